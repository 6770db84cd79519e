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
        orbnlxf.load(12)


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
