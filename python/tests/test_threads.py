"""Python threads mapping and fitting at once, and the GIL let go during the library's work."""
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import orbnlxf

THREADS = 8


def transforms():
    rng = np.random.default_rng(5)
    src = rng.uniform(0.0, 100.0, size=(60, 2))
    dst = src + 2.0 * np.sin(src[:, ::-1] / 20.0)
    return {
        "polar": orbnlxf.Polar((50.0, 50.0), (10.0, 80.0), (0.0, 5.0)),
        "perspective": orbnlxf.Perspective.from_points(src, dst),
        "poly": orbnlxf.Poly.fit(src, dst, 4),
        "deform": orbnlxf.Deform.fit(src, dst, 0.01),
        # Solved before it is handed out, so threads may share it at once.
        "deform inverse": orbnlxf.Deform.fit(src, dst).inverse(),
    }


@pytest.mark.parametrize("name", ["polar", "perspective", "poly", "deform", "deform inverse"])
def test_threads_sharing_one_object_map_as_one_thread_does(name):
    transform = transforms()[name]
    points = np.random.default_rng(6).uniform(0.0, 100.0, size=(THREADS, 20_000, 2))
    serial = [transform(chunk) for chunk in points]
    with ThreadPoolExecutor(THREADS) as pool:
        parallel = list(pool.map(transform, points))
    for a, b in zip(serial, parallel):
        assert np.array_equal(a, b)


def test_threads_fitting_at_once_fit_as_one_thread_does():
    rng = np.random.default_rng(7)
    problems = [(s, s + rng.normal(0.0, 0.5, size=s.shape)) for s in rng.uniform(0.0, 50.0, size=(THREADS, 40, 2))]
    probe = rng.uniform(0.0, 50.0, size=(100, 2))

    def fit_all(pair):
        src, dst = pair
        return [orbnlxf.Poly.fit(src, dst, 3)(probe), orbnlxf.Deform.fit(src, dst, 0.1)(probe),
                orbnlxf.Perspective.from_points(src, dst)(probe)]

    serial = [fit_all(pair) for pair in problems]
    with ThreadPoolExecutor(THREADS) as pool:
        parallel = list(pool.map(fit_all, problems))
    for a, b in zip(serial, parallel):
        assert all(np.array_equal(x, y) for x, y in zip(a, b))


def main_thread_steps_during(work):
    """How often this thread ran while another ran `work`. The switch interval is made so long
    that the other thread never hands the GIL over by itself: this thread can run between its
    start and end marks only if the library let the GIL go."""
    marks = {"started": False, "finished": False}

    def worker():
        marks["started"] = True
        work()
        marks["finished"] = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        steps = 0
        while not marks["finished"]:
            if marks["started"]:
                steps += 1
            threading.Event().wait(0.0005)  # lets the GIL go, as the library should
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    return steps


def big_deform():
    rng = np.random.default_rng(8)
    src = rng.uniform(0.0, 100.0, size=(600, 2))
    return src, src + rng.normal(0.0, 1.0, size=src.shape)


def test_the_probe_sees_a_call_that_keeps_the_gil():
    assert main_thread_steps_during(lambda: sum(range(10_000_000))) == 0


@pytest.mark.parametrize("name", ["polar", "perspective", "poly", "deform"])
def test_mapping_lets_the_gil_go(name):
    transform = transforms()[name]
    points = np.random.default_rng(9).uniform(0.0, 100.0, size=(3_000_000 if name != "deform" else 300_000, 2))
    assert main_thread_steps_during(lambda: transform(points)) > 0


def test_fits_and_residuals_let_the_gil_go():
    src, dst = big_deform()
    assert main_thread_steps_during(lambda: orbnlxf.Deform.fit(src, dst)) > 0
    many = np.random.default_rng(10).uniform(0.0, 100.0, size=(3_000_000, 2))
    poly = orbnlxf.Poly.fit(src, dst, 5)
    assert main_thread_steps_during(lambda: poly.residuals(many, many)) > 0
    assert main_thread_steps_during(lambda: orbnlxf.Poly.fit(many[:200_000], many[:200_000], 5)) > 0
