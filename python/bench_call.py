"""What __call__ costs over the C batch call it makes: 1e6 points mapped through each class, by
the module and by the library's batch entry point called directly (ctypes) on the same array.

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench_call.py [points] [repeats]

The target: __call__ within 1.2x the C call. "out=" maps into a preallocated array, as the C call
does; without it __call__ also allocates its result. Medians of the repeats.
"""
import ctypes
import statistics
import sys
import time

import numpy as np

import orbnlxf

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
STORAGE = 4096  # bytes for one C object: more than any class's record

lib = ctypes.CDLL("liborbnlxf.so.0")  # the library the module loaded
pointer = ctypes.c_void_p


def address(array):
    return array.ctypes.data_as(pointer)


class Annulus(ctypes.Structure):
    _fields_ = [("centerX", ctypes.c_double), ("centerY", ctypes.c_double),
                ("innerRadius", ctypes.c_double), ("outerRadius", ctypes.c_double),
                ("startAngle", ctypes.c_double), ("endAngle", ctypes.c_double),
                ("isAngleIncreasing", ctypes.c_int32), ("extraFlag", ctypes.c_int32)]


def check(result):
    if result < 0:
        raise RuntimeError(orbnlxf._format_result(result))


rng = np.random.default_rng(1)
fit_src = rng.uniform(0.0, 640.0, size=(200, 2))
fit_dst = fit_src + 3.0 * np.sin(fit_src[:, ::-1] / 100.0)
control_src, control_dst = fit_src[:100].copy(), fit_dst[:100].copy()


def polar(c):
    check(lib.jmath_xformPolar_construct(c))
    annulus = Annulus(320.0, 240.0, 50.0, 300.0, 0.0, 6.0, 1, 1)
    check(lib.jmath_xformPolar_assignAnnulus(c, ctypes.byref(annulus)))
    return orbnlxf.Polar((320.0, 240.0), (50.0, 300.0), (0.0, 6.0))


def perspective(c):
    check(lib.jmath_xformPerspective_constructPointsAllowNonUnique(c, address(fit_dst), address(fit_src), 200))
    return orbnlxf.Perspective.from_points(fit_src, fit_dst, method="linear")


def poly(c):
    check(lib.jmath_xformPoly_constructPoints(c, address(fit_dst), address(fit_src), 200, 3))
    return orbnlxf.Poly.fit(fit_src, fit_dst, 3)


def deform(c):
    check(lib.jmath_xformDeform_constructPoints(c, address(control_dst), address(control_src), 100,
                                                ctypes.c_double(0.0)))
    return orbnlxf.Deform.fit(control_src, control_dst)


def median_seconds(run):
    run()
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


points = rng.uniform(0.0, 640.0, size=(COUNT, 2))
out = np.empty_like(points)
print(f"{COUNT} points, median of {REPEATS}")
print(f"{'class':12} {'C batch ms':>11} {'out= ms':>9} {'ratio':>6} {'new ms':>8} {'ratio':>6}")
for name, make in (("Polar", polar), ("Perspective", perspective), ("Poly", poly), ("Deform", deform)):
    storage = ctypes.create_string_buffer(STORAGE)
    c = ctypes.cast(storage, pointer)
    transform = make(c)
    batch = getattr(lib, f"jmath_xform{name}_mapPoints")
    batch.argtypes = [pointer, pointer, pointer, ctypes.c_int32, pointer]
    in_ptr, out_ptr = address(points), address(out)
    check(batch(c, in_ptr, out_ptr, COUNT, None))
    if not np.array_equal(out, transform(points)):
        raise RuntimeError(f"{name}: the module and the C call disagree")
    c_time = median_seconds(lambda: batch(c, in_ptr, out_ptr, COUNT, None))
    out_time = median_seconds(lambda: transform(points, out=out))
    new_time = median_seconds(lambda: transform(points))
    print(f"{name:12} {c_time * 1e3:11.3f} {out_time * 1e3:9.3f} {out_time / c_time:6.3f} "
          f"{new_time * 1e3:8.3f} {new_time / c_time:6.3f}")
    getattr(lib, f"jmath_xform{name}_destruct")(c)
