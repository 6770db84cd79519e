"""Mapping at scale on a Dask cluster of worker processes: points through a
polynomial and a 200-point spline on a LocalCluster of 1 and of 4 processes
(one thread each), the points made on the workers and reduced there, so that
the figure is the mapping's and not the transfer's.

    PYTHONPATH=build/default/python python3 bench/dask_scale.py [points] [workers]

points defaults to 1e8, workers to 4. Prints seconds per run and the speed-up.
The same code runs on a real cluster: give distributed.Client the scheduler's
address instead of a LocalCluster.
"""
import sys
import time

import numpy as np
import dask.array as da
import distributed

import orbnlxf
import orbnlxf.dask


def transforms():
    rng = np.random.default_rng(1)
    src = rng.uniform([0.0, 0.0], [640.0, 480.0], size=(200, 2))
    d = src - [320.0, 240.0]
    dst = [320.0, 240.0] + d * (1.0 + 8e-7 * (d ** 2).sum(axis=1, keepdims=True))
    return {"poly5": orbnlxf.Poly.fit(src, dst, 5), "spline200": orbnlxf.Deform.fit(src, dst)}


def run(client, t, n, chunk):
    points = da.random.uniform(0.0, 480.0, size=(n, 2), chunks=(chunk, 2))
    total = orbnlxf.dask.map_points(t, points, errors="nan").sum()
    start = time.perf_counter()
    client.compute(total).result()
    return time.perf_counter() - start


def main():
    n = int(float(sys.argv[1])) if len(sys.argv) > 1 else 100_000_000
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    chunk = 1_000_000
    for name, t in transforms().items():
        times = {}
        for w in (1, workers):
            with distributed.LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                                          dashboard_address=None) as cluster, distributed.Client(cluster) as c:
                run(c, t, chunk * w, chunk)  # warm-up: workers import the package
                times[w] = run(c, t, n, chunk)
        print(f"{name}: {n:.0e} points, 1 process {times[1]:.2f} s, {workers} processes "
              f"{times[workers]:.2f} s, speed-up {times[1] / times[workers]:.2f}")


if __name__ == "__main__":
    main()
