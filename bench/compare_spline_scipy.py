#!/usr/bin/python3
"""The spline's set-up beside a thin-plate-spline fit of a peer library.

Runs the peer's RBFInterpolator(kernel='thin_plate_spline') on the points that
deform_bench's init rows use (the same generator, re-implemented below) and
then deform_bench's init rows, one core each, and prints the ratios measured
in this one run. Not part of CI: the peer is a comparison, not a dependency.

  bench/compare_spline_scipy.py build/default/bin/deform_bench

For the peer on a single-threaded optimised BLAS (what most of its users
have), point the loader at Debian's serial OpenBLAS (libopenblas0-serial):

  LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-serial \\
      bench/compare_spline_scipy.py build/default/bin/deform_bench

The points differ from the benchmark's Mersenne-Twister draws, which NumPy
does not reproduce bit for bit through std::uniform_real_distribution, but
they are drawn alike (uniform over 640 x 480): the fit's cost depends on n,
not on where the points lie.
"""

import json
import os
import subprocess
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.interpolate import RBFInterpolator  # noqa: E402

SIZES = (250, 1000, 4000)


def peer_fit_ms(n, repeats):
    rng = np.random.default_rng(5)
    points = np.column_stack((rng.uniform(0, 640, n), rng.uniform(0, 480, n)))
    targets = points + rng.uniform(-2, 2, points.shape)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        RBFInterpolator(points, targets, kernel="thin_plate_spline")
        best = min(best, time.perf_counter() - start)
    return best * 1e3


def ours_ms(bench):
    out = subprocess.run(
        ["taskset", "-c", str(os.sched_getaffinity(0).pop()), bench, "--benchmark_filter=BM_Init/",
         "--benchmark_format=json", "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    rows = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            n = int(b["run_name"].split("/")[1])
            rows[n] = b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6
    return rows


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/deform_bench"
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    peer = {n: peer_fit_ms(n, 5 if n < 4000 else 2) for n in SIZES}
    libraries = {os.path.realpath(m) for m in open("/proc/self/maps").read().split()
                 if os.path.basename(m).startswith(("libblas", "liblapack", "libopenblas"))}
    print("peer's BLAS/LAPACK:", ", ".join(sorted(libraries)) or "(none mapped)")
    ours = ours_ms(bench)
    print(f"{'n':>6} {'peer fit ms':>12} {'our init ms':>12} {'ours/peer':>10}")
    for n in SIZES:
        o = ours.get(n, float("nan"))
        print(f"{n:>6} {peer[n]:>12.2f} {o:>12.2f} {o / peer[n]:>10.2f}")


if __name__ == "__main__":
    main()
