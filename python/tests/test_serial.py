"""The stored form from Python: bytes, files, pickles (through spawned processes too) and
deep copies give back objects that map to the same bits."""
import copy
import multiprocessing
import pickle

import numpy as np
import pytest

import orbnlxf


def _grid(columns=6, rows=5):
    xs, ys = np.meshgrid(np.linspace(10.0, 630.0, columns), np.linspace(10.0, 470.0, rows))
    return np.column_stack([xs.ravel(), ys.ravel()])


def _warp(p):
    d = p - [320.0, 240.0]
    k = 1.0 + 4e-8 * (d ** 2).sum(axis=1, keepdims=True)
    return [320.0, 240.0] + d * k + 1e-5 * d[:, ::-1] * d[:, :1]


SRC = _grid()
DST = _warp(SRC)
PROBES = np.column_stack([np.linspace(-20.0, 660.0, 41), np.linspace(-30.0, 500.0, 41)])


def _objects():
    return {
        "polar": orbnlxf.Polar((320.0, 240.0), (20.0, 200.0), (-0.5, 2.0)),
        "polar-inverse": orbnlxf.Polar((320.0, 240.0), (20.0, 200.0), (-0.5, 2.0)).inverse(),
        "perspective": orbnlxf.Perspective.from_points(SRC, DST),
        "poly": orbnlxf.Poly.fit(SRC, DST, 3),
        "poly-inverse": orbnlxf.Poly.fit(SRC, DST, 4).inverse(),
        "deform": orbnlxf.Deform.fit(SRC, DST, 0.01),
        "deform-inverse": orbnlxf.Deform.fit(SRC, DST).inverse(),
    }


def _same_bits(a, b, points):
    pa, pb = a(points, errors="nan"), b(points, errors="nan")
    return pa.tobytes() == pb.tobytes()


@pytest.mark.parametrize("name", sorted(_objects()))
def test_bytes_pickles_files_and_deep_copies_map_bit_for_bit(name, tmp_path):
    t = _objects()[name]
    data = t.to_bytes()
    assert type(t).from_bytes(data).to_bytes() == data
    assert _same_bits(t, orbnlxf.load(data), PROBES)
    assert _same_bits(t, pickle.loads(pickle.dumps(t)), PROBES)
    assert _same_bits(t, copy.deepcopy(t), PROBES)
    path = tmp_path / "t.oxf"
    t.save(path)
    loaded = orbnlxf.load(path)
    assert type(loaded) is type(t)
    assert _same_bits(t, loaded, PROBES)
    assert orbnlxf.load(str(path)).to_bytes() == data


def test_malformed_bytes_raise_bad_format():
    data = bytearray(orbnlxf.Poly.fit(SRC, DST, 2).to_bytes())
    with pytest.raises(orbnlxf.BadFormatError):
        orbnlxf.load(bytes(data[:-1]))
    data[-1] ^= 1
    with pytest.raises(orbnlxf.BadFormatError):
        orbnlxf.load(data)
    with pytest.raises(orbnlxf.BadFormatError):
        orbnlxf.Deform.from_bytes(orbnlxf.Perspective().to_bytes())
    with pytest.raises(TypeError):
        orbnlxf.load(12)  # type: ignore[arg-type]


def _map_in_child(args):
    t, points = args
    return t(points, errors="nan")


def test_pickles_cross_spawned_processes():
    objects = _objects()
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(2) as pool:
        results = pool.map(_map_in_child, [(t, PROBES) for t in objects.values()])
    for t, got in zip(objects.values(), results):
        assert t(PROBES, errors="nan").tobytes() == got.tobytes()


@pytest.mark.parametrize("name", sorted(_objects()))
def test_json_and_dicts_round_trip_exactly(name):
    t = _objects()[name]
    text = t.to_json()
    assert type(t).from_json(text).to_bytes() == t.to_bytes()
    d = t.to_dict()
    assert d["version"] == 1 and d["class"] in ("polar", "perspective", "poly", "deform")
    assert type(t).from_dict(d).to_bytes() == t.to_bytes()


def test_bad_text_raises_bad_format():
    with pytest.raises(orbnlxf.BadFormatError):
        orbnlxf.Poly.from_json("{not json")
    with pytest.raises(orbnlxf.BadFormatError):
        orbnlxf.Poly.from_json(orbnlxf.Perspective().to_json())
    d = orbnlxf.Poly.fit(SRC, DST, 2).to_dict()
    d["order"] = 0
    with pytest.raises(orbnlxf.BadOrderError):
        orbnlxf.Poly.from_dict(d)


@pytest.mark.parametrize("name", ["poly", "deform", "perspective", "polar"])
def test_threads_map_bit_for_bit_as_one_thread(name):
    t = _objects()[name]
    rng = np.random.default_rng(3)
    points = rng.uniform([-20.0, -30.0], [660.0, 500.0], size=(50001, 2))
    one = t(points, errors="nan")
    assert t.transform(points, threads=4, errors="nan").tobytes() == one.tobytes()
    out = np.empty_like(points)
    assert t.transform(points, threads=3, out=out, errors="nan") is out
    assert out.tobytes() == one.tobytes()
    with pytest.raises(ValueError):
        t.transform(points, threads=0)


def test_threads_report_failures_of_every_slice():
    # Points on the line the homography sends to infinity fail, in every slice.
    h = orbnlxf.Perspective.from_points(SRC, DST)
    m = np.asarray(h.to_dict()["matrix"]).reshape(3, 3)
    xs = np.linspace(0.0, 600.0, 40000)
    horizon = np.column_stack([xs, -(m[2, 0] * xs + m[2, 2]) / m[2, 1]])
    with pytest.raises(orbnlxf.Error) as caught:
        h.transform(horizon, threads=4)
    one = h(horizon, errors="nan")
    assert caught.value.failed_count == int(np.isnan(one[:, 0]).sum()) > 0
