#!/usr/bin/python3
"""Robust homography fits of this library beside OpenCV's on the same data.

Not part of the build or of CI: it needs OpenCV's Python module (Debian's
python3-opencv for /usr/bin/python3) and a built library. Run as

    /usr/bin/python3 bench/compare_robust.py [--lib build/default/lib/liborbnlxf.so]

Data as in bench/robust_bench.cpp: sources uniform in 1000 x 1000,
destinations through a fixed strong homography plus Gaussian noise of 1 px,
a fraction of the pairs at random positions replaced by uniform outliers;
threshold 3 px, confidence 0.999. For every case and seed both estimators
fit the same arrays in the same run, on one core each (OpenCV is held to one
thread; the library has none). Reported per case: the mean and median time
of each, their ratio (library / OpenCV), the mean transfer error to the true
homography over the true inliers, the ratio of the library's error to the
gold standard (the library's nonlinear fit on the true inliers alone), and
the share of seeds with an error below 1 px.

The library is called through ctypes on its C interface, so that the
comparison needs nothing but the shared library.
"""

import argparse
import ctypes
import statistics
import sys
import time
from pathlib import Path

import numpy as np

try:
    import cv2
except ImportError:  # pragma: no cover - a tool, not a test
    sys.exit("this comparison needs OpenCV's Python module (python3-opencv)")

TRUE_H = np.array([[1.2, 0.3, 50.0], [-0.2, 0.9, 80.0], [6e-4, 5e-4, 1.0]])
SIDE = 1000.0
NOISE = 1.0
THRESHOLD = 3.0
CONFIDENCE = 0.999
SUCCESS_ERROR = 1.0


class Options(ctypes.Structure):
    _fields_ = [("threshold", ctypes.c_double), ("confidence", ctypes.c_double), ("seed", ctypes.c_uint64),
                ("maxIterations", ctypes.c_int32), ("flags", ctypes.c_int32)]


class Stats(ctypes.Structure):
    _fields_ = [("samples", ctypes.c_int32), ("models", ctypes.c_int32), ("inliers", ctypes.c_int32),
                ("stopReason", ctypes.c_int32), ("inlierRms", ctypes.c_double)]


class Library:
    # Storage for one perspective object: larger than the record, aligned
    # for doubles.
    OBJECT_DOUBLES = 64

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        p = ctypes.c_void_p
        self.lib.jmath_xformRobustOptions_init.argtypes = [p]
        self.lib.jmath_xformPerspective_constructRobust.argtypes = [p, p, p, ctypes.c_int32, p, p, p]
        self.lib.jmath_xformPerspective_constructPoints.argtypes = [p, p, p, ctypes.c_int32]
        self.lib.jmath_xformPerspective_mapPoints.argtypes = [p, p, p, ctypes.c_int32, p]
        self.lib.jmath_xformPerspective_destruct.argtypes = [p]
        self.object = (ctypes.c_double * self.OBJECT_DOUBLES)()

    def options(self, seed, cap):
        o = Options()
        self.lib.jmath_xformRobustOptions_init(ctypes.byref(o))
        o.threshold, o.confidence, o.seed, o.maxIterations = THRESHOLD, CONFIDENCE, seed, cap
        return o

    def robust(self, src, dst, options):
        """Returns (seconds, mapping function or None)."""
        x = ctypes.addressof(self.object)
        d, s, n, o = dst.ctypes.data, src.ctypes.data, len(src), ctypes.addressof(options)
        start = time.perf_counter()
        r = self.lib.jmath_xformPerspective_constructRobust(x, d, s, n, o, None, None)
        elapsed = time.perf_counter() - start
        return elapsed, (self._mapper() if r >= 0 else None)

    def gold(self, src, dst):
        x = ctypes.addressof(self.object)
        r = self.lib.jmath_xformPerspective_constructPoints(x, dst.ctypes.data, src.ctypes.data, len(src))
        return self._mapper() if r >= 0 else None

    def _mapper(self):
        """Maps through the object as it stands: call before the next fit."""
        x, lib = ctypes.addressof(self.object), self.lib

        def mapping(points):
            points = np.ascontiguousarray(points, dtype=np.float64)
            out = np.empty_like(points)
            lib.jmath_xformPerspective_mapPoints(x, points.ctypes.data, out.ctypes.data, len(points), None)
            return out

        return mapping

    def release(self):
        self.lib.jmath_xformPerspective_destruct(ctypes.addressof(self.object))


def plant(rng, count, fraction):
    src = rng.uniform(0.0, SIDE, (count, 2))
    h = np.c_[src, np.ones(count)] @ TRUE_H.T
    dst = h[:, :2] / h[:, 2:] + rng.normal(0.0, NOISE, (count, 2))
    outlier = np.zeros(count, dtype=bool)
    outlier[: int(round(fraction * count))] = True
    rng.shuffle(outlier)
    dst[outlier] = rng.uniform(0.0, SIDE, (outlier.sum(), 2))
    return np.ascontiguousarray(src), np.ascontiguousarray(dst), ~outlier


def apply(h, points):
    q = np.c_[points, np.ones(len(points))] @ h.T
    return q[:, :2] / q[:, 2:]


def mean_error(mapped, truth):
    return float(np.mean(np.hypot(*(mapped - truth).T)))


def run_case(lib, fraction, count, cap, seeds):
    ours, theirs, err_ours, err_theirs, err_gold = [], [], [], [], []
    for seed in range(seeds):
        rng = np.random.default_rng(10_000 + seed)
        src, dst, inlier = plant(rng, count, fraction)
        truth = apply(TRUE_H, src[inlier])

        options = lib.options(seed, cap)
        elapsed, mapping = lib.robust(src, dst, options)
        ours.append(elapsed)
        err_ours.append(mean_error(mapping(src[inlier]), truth) if mapping else np.inf)
        if mapping:
            lib.release()

        start = time.perf_counter()
        h, _ = cv2.findHomography(src, dst, cv2.USAC_MAGSAC, THRESHOLD, confidence=CONFIDENCE)
        theirs.append(time.perf_counter() - start)
        err_theirs.append(mean_error(apply(h, src[inlier]), truth) if h is not None else np.inf)

        gold = lib.gold(src[inlier].copy(), dst[inlier].copy())
        err_gold.append(mean_error(gold(src[inlier]), truth))
        lib.release()

    def clipped_mean(errors):
        return float(np.mean(np.minimum(errors, SUCCESS_ERROR)))

    return {
        "ours_ms": (1e3 * statistics.fmean(ours), 1e3 * statistics.median(ours)),
        "cv2_ms": (1e3 * statistics.fmean(theirs), 1e3 * statistics.median(theirs)),
        "ratio_time": statistics.fmean(ours) / statistics.fmean(theirs),
        "ratio_time_median": statistics.median(ours) / statistics.median(theirs),
        "err": (clipped_mean(err_ours), clipped_mean(err_theirs), float(np.mean(err_gold))),
        "success": (float(np.mean(np.array(err_ours) < SUCCESS_ERROR)),
                    float(np.mean(np.array(err_theirs) < SUCCESS_ERROR))),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    root = Path(__file__).resolve().parent.parent
    parser.add_argument("--lib", default=root / "build" / "default" / "lib" / "liborbnlxf.so", type=Path)
    parser.add_argument("--seeds", default=100, type=int)
    args = parser.parse_args()
    cv2.setNumThreads(1)
    lib = Library(args.lib)
    cases = [(0.3, 500, 100000), (0.3, 1000, 100000), (0.5, 500, 100000), (0.5, 1000, 100000),
             (0.8, 500, 100000), (0.8, 1000, 100000), (0.9, 2000, 100000)]
    print(f"{'outliers':>8} {'n':>5} | {'ours ms (mean/median)':>21} | {'cv2 ms (mean/median)':>20} | "
          f"{'time ratio':>10} | {'err ours/cv2/gold px':>20} | {'ours/gold':>9} | {'success ours/cv2':>16}")
    for fraction, count, cap in cases:
        r = run_case(lib, fraction, count, cap, args.seeds)
        eo, ec, eg = r["err"]
        print(f"{fraction:8.0%} {count:5d} | {r['ours_ms'][0]:10.3f} {r['ours_ms'][1]:10.3f} | "
              f"{r['cv2_ms'][0]:9.3f} {r['cv2_ms'][1]:10.3f} | {r['ratio_time']:10.2f} | "
              f"{eo:6.3f} {ec:6.3f} {eg:6.3f} | {eo / eg:9.3f} | {r['success'][0]:7.1%} {r['success'][1]:8.1%}")


if __name__ == "__main__":
    main()
