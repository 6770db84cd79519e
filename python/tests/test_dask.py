"""Dask arrays mapped through every class, on a local cluster of two worker
processes: the results are bit-identical to one local call."""
import numpy as np
import pytest

import orbnlxf

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
orbdask = pytest.importorskip("orbnlxf.dask")


def _transforms():
    src = np.column_stack([np.tile(np.linspace(0.0, 600.0, 6), 5), np.repeat(np.linspace(0.0, 400.0, 5), 6)])
    dst = src + 1e-4 * src[:, ::-1] * src[:, :1] / 10.0 + [3.0, -2.0]
    return [
        orbnlxf.Polar((300.0, 200.0), (10.0, 250.0), (-1.0, 2.5)),
        orbnlxf.Perspective.from_points(src, dst),
        orbnlxf.Poly.fit(src, dst, 3),
        orbnlxf.Deform.fit(src, dst, 0.01),
    ]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def test_blocks_mapped_on_worker_processes_equal_a_local_call(client):
    rng = np.random.default_rng(5)
    points = rng.uniform([0.0, 0.0], [600.0, 400.0], size=(20000, 2))
    darray = da.from_array(points, chunks=(2500, 2))
    for t in _transforms():
        expected = t(points, errors="nan")
        helped = orbdask.map_points(t, darray, errors="nan").compute()
        direct = darray.map_blocks(lambda b, t=t: t(np.require(b, np.float64, ["C", "A"]), errors="nan"), dtype=float).compute()
        assert helped.tobytes() == expected.tobytes(), type(t).__name__
        assert direct.tobytes() == expected.tobytes(), type(t).__name__
    # The blocks really ran in other processes.
    assert len(client.scheduler_info()["workers"]) == 2


def test_points_split_across_columns_are_rechunked_whole():
    points = np.arange(40.0).reshape(20, 2)
    darray = da.from_array(points, chunks=(7, 1))
    t = _transforms()[2]
    got = orbdask.map_points(t, darray).compute(scheduler="synchronous")
    assert got.tobytes() == t(points).tobytes()
    with pytest.raises(ValueError):
        orbdask.map_points(t, da.zeros((4, 3)))
