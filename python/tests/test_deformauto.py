"""The data-driven spline from Python: the smoothness chosen as the C interface chooses it,
leave-one-out residuals against refits, outlier rejection against planted outliers, the
errors, and the GIL released while the C calls run."""
import threading

import numpy as np
import pytest

import orbnlxf

# Refits agree with the stored-inverse residuals to the rounding of a solve.
REFIT_TOLERANCE = 1e-9


def warp(points):
    x, y = points[:, 0], points[:, 1]
    return np.column_stack([5 + 1.01 * x + 0.02 * y + 4 * np.sin(x / 150),
                            -3 + 0.99 * y - 0.01 * x + 3 * np.cos(y / 120)])


def grid_pairs(noise=0.3, seed=3):
    g = np.stack(np.meshgrid(np.linspace(0, 600, 10), np.linspace(0, 450, 8)), -1).reshape(-1, 2)
    rng = np.random.default_rng(seed)
    return g, warp(g) + rng.normal(0, noise, g.shape)


def test_chosen_smoothness_beats_interpolation_and_reports_its_degrees_of_freedom():
    src, dst = grid_pairs(noise=0.8)
    chosen = orbnlxf.Deform.fit(src, dst, smoothness="gcv")
    loo = orbnlxf.Deform.fit(src, dst, smoothness="loo")
    exact = orbnlxf.Deform.fit(src, dst)
    assert chosen.smoothness > 0 and loo.smoothness > 0
    assert 3 < chosen.effective_dof < len(src)
    assert exact.effective_dof == pytest.approx(len(src), rel=1e-9)
    probe = np.stack(np.meshgrid(np.linspace(30, 570, 23), np.linspace(30, 420, 17)), -1).reshape(-1, 2)
    err_chosen = np.sqrt(np.mean(np.sum((chosen(probe) - warp(probe)) ** 2, axis=1)))
    err_exact = np.sqrt(np.mean(np.sum((exact(probe) - warp(probe)) ** 2, axis=1)))
    assert err_chosen < err_exact


def test_leave_one_out_equals_fits_without_each_point():
    src, dst = grid_pairs()
    d = orbnlxf.Deform.fit(src, dst)
    residuals = d.leave_one_out()
    assert residuals.shape == src.shape
    spread = np.ptp(dst)
    for i in range(0, len(src), 9):
        keep = np.arange(len(src)) != i
        without = orbnlxf.Deform.fit(src[keep], dst[keep])
        expected = dst[i] - without(src[i])
        assert np.max(np.abs(residuals[i] - expected)) <= REFIT_TOLERANCE * spread


@pytest.mark.parametrize("prefit", [None, "affine"])
def test_fit_robust_keeps_exactly_the_planted_inliers(prefit):
    src, dst = grid_pairs()
    bad = dst.copy()
    planted = [4, 23, 41, 66]
    bad[planted] += np.array([[35.0, -10.0], [-20.0, 60.0], [15.0, 15.0], [-80.0, 5.0]])
    fit = orbnlxf.Deform.fit_robust(src, bad, threshold=5.0, prefit=prefit)
    deform, kept = fit
    expected = np.ones(len(src), bool)
    expected[planted] = False
    np.testing.assert_array_equal(kept, expected)
    assert fit.stats.removed == len(planted)
    assert fit.stats.smoothness == deform.smoothness
    assert np.max(np.abs(deform(src[kept]) - dst[kept])) < 3.0


@pytest.mark.parametrize("call, error", [
    (lambda s, d: orbnlxf.Deform.fit_robust(s, d, threshold=0.0), orbnlxf.BadArgumentError),
    (lambda s, d: orbnlxf.Deform.fit_robust(s, d, threshold=float("nan")), orbnlxf.BadArgumentError),
    (lambda s, d: orbnlxf.Deform.fit_robust(s, d, max_removed_fraction=1.0), orbnlxf.BadArgumentError),
    (lambda s, d: orbnlxf.Deform.fit(s[:3], d[:3], smoothness="gcv"), orbnlxf.FewActivePointsError),
    (lambda s, d: orbnlxf.Deform.fit(np.column_stack([s[:, 0], s[:, 0]]), d, smoothness="gcv"),
     orbnlxf.DegenerateError),
    (lambda s, d: orbnlxf.Deform.fit(s, d, smoothness="best"), ValueError),  # type: ignore[arg-type]
    (lambda s, d: orbnlxf.Deform.fit_robust(s, d, prefit="cubic"), ValueError),  # type: ignore[arg-type]
    (lambda s, d: orbnlxf.Deform().leave_one_out(), orbnlxf.FewActivePointsError),
])
def test_bad_input_raises(call, error):
    src, dst = grid_pairs()
    with pytest.raises(error):
        call(src, dst)


def test_fits_run_in_parallel_threads():
    src, dst = grid_pairs()
    expected = orbnlxf.Deform.fit(src, dst, smoothness="gcv").smoothness
    results = []

    def work():
        results.append(orbnlxf.Deform.fit(src, dst, smoothness="gcv").smoothness)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4
