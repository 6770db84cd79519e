"""Result codes as exceptions, argument checks before the library runs, and the
allocation-failure loop over every call that allocates."""
import copy
import gc
import tracemalloc

import numpy as np
import pytest

import orbnlxf
from conftest import signed

GRID = np.array([[x, y] for y in range(5) for x in range(6)], dtype=float)
BENT = GRID + 0.05 * np.sin(GRID[:, ::-1])
NAN_GRID = np.where(np.arange(60).reshape(30, 2) == 7, np.nan, GRID)
FLAT = orbnlxf.Perspective([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.01, 0.0, 1.0]])


@pytest.mark.parametrize("call,error,code,name", [
    (lambda: orbnlxf.Poly.fit(GRID, BENT, 0), orbnlxf.BadOrderError, 0x80000591, "JMATH_ERR_BAD_ORDER"),
    (lambda: orbnlxf.Poly.fit(GRID, BENT, 6), orbnlxf.UnsupportedError, 0x80000586, "JMATH_ERR_UNSUPPORTED"),
    (lambda: orbnlxf.Poly.fit(GRID[:9], BENT[:9], 3), orbnlxf.FewPointsForOrderError, 0x80000592,
     "JMATH_ERR_FEW_POINTS_FOR_ORDER"),
    (lambda: orbnlxf.Poly.fit(NAN_GRID, BENT, 2), orbnlxf.BadPointsError, 0x80000593, "JMATH_ERR_BAD_POINTS"),
    (lambda: orbnlxf.Poly.fit(GRID, BENT, 2).linearize(), orbnlxf.NeedsPointError, 0x80000585,
     "JMATH_ERR_NEEDS_POINT"),
    (lambda: orbnlxf.Perspective.from_points(GRID[:3], BENT[:3]), orbnlxf.FewPointsError, 0x80000589,
     "JMATH_ERR_FEW_POINTS"),
    (lambda: orbnlxf.Perspective.from_points(NAN_GRID, BENT, method="linear"), orbnlxf.NotFiniteError,
     0x800005A1, "JMATH_ERR_NOT_FINITE"),
    (lambda: orbnlxf.Perspective(np.zeros((3, 3))).inverse(), orbnlxf.SingularError, 0x80000582,
     "JMATH_ERR_SINGULAR"),
    (lambda: FLAT([[-100.0, 0.0]]), orbnlxf.DegenerateError, 0x80000583, "JMATH_ERR_DEGENERATE"),
    (lambda: orbnlxf.Deform.fit(GRID[:2], BENT[:2]), orbnlxf.FewActivePointsError, 0x80000588,
     "JMATH_ERR_FEW_ACTIVE_POINTS"),
    (lambda: orbnlxf.Deform.fit(GRID, BENT, -1.0), orbnlxf.NegativeSmoothnessError, 0x80000587,
     "JMATH_ERR_NEGATIVE_SMOOTHNESS"),
    (lambda: orbnlxf.Deform.fit(GRID, BENT, np.nan), orbnlxf.NegativeSmoothnessError, 0x80000587,
     "JMATH_ERR_NEGATIVE_SMOOTHNESS"),
    (lambda: orbnlxf.Deform.fit(NAN_GRID, BENT), orbnlxf.BadPointsError, 0x80000593, "JMATH_ERR_BAD_POINTS"),
    (lambda: orbnlxf.Deform.fit_lsq(GRID, np.empty((0, 2)), np.empty((0, 2))), orbnlxf.FewPointsError,
     0x80000589, "JMATH_ERR_FEW_POINTS"),
    (lambda: orbnlxf.Deform.fit_lines(GRID, BENT, GRID, np.full(30, np.inf)), orbnlxf.BadPointsError,
     0x80000593, "JMATH_ERR_BAD_POINTS"),
    (lambda: orbnlxf.Polar((0, 0), (0, 0), (0, 1)).inverse(), orbnlxf.SingularError, 0x80000582,
     "JMATH_ERR_SINGULAR"),
])
def test_each_code_raises_its_class(call, error, code, name):
    with pytest.raises(orbnlxf.Error) as caught:
        call()
    e = caught.value
    assert type(e) is error and error.code == signed(code)
    assert (e.code, e.name) == (signed(code), name)
    assert e.description and str(e) == f"{name} (0x{code:08X}): {e.description}"


def test_errors_are_exceptions_with_their_fields():
    assert issubclass(orbnlxf.OutOfMemoryError, MemoryError)
    assert issubclass(orbnlxf.SingularError, orbnlxf.Error) and issubclass(orbnlxf.Error, Exception)
    # A code without a class of its own raises the base, with the library's generic text.
    e = orbnlxf.Error(signed(0x8000FFF0), "unknown code", "a failure that no library of the family defines")
    assert str(e) == "unknown code 0x8000FFF0: a failure that no library of the family defines"


def fresh_objects():
    """What the allocation-failure loop calls, each on fresh arguments."""
    poly = orbnlxf.Poly.fit(GRID, BENT, 3)
    spline = orbnlxf.Deform.fit(GRID, BENT, 0.1)
    angles = np.where(np.arange(30) % 2 == 0, 0.0, np.pi / 2)
    control = np.ascontiguousarray(GRID[::3])
    return [
        ("Poly.fit", lambda: orbnlxf.Poly.fit(GRID, BENT, 3)),
        ("Poly.inverse", poly.inverse),
        ("Poly copy", lambda: copy.copy(poly)),
        ("Perspective nonlinear", lambda: orbnlxf.Perspective.from_points(GRID, BENT)),
        ("Perspective linear", lambda: orbnlxf.Perspective.from_points(GRID, BENT, method="linear")),
        ("Deform.fit", lambda: orbnlxf.Deform.fit(GRID, BENT, 0.1)),
        ("Deform.fit_lsq", lambda: orbnlxf.Deform.fit_lsq(control, GRID, BENT)),
        ("Deform.fit_lines", lambda: orbnlxf.Deform.fit_lines(control, BENT, GRID, angles)),
        ("Deform.inverse", spline.inverse),
        ("Deform copy", lambda: copy.deepcopy(spline)),
    ]


@pytest.mark.parametrize("persistent", [False, True])
@pytest.mark.parametrize("index", range(10))
def test_allocation_failures_raise_memory_errors_and_leak_nothing(orbsys, index, persistent):
    name, call = fresh_objects()[index]
    blocks, objects = orbsys.live_blocks(), orbsys.live_objects()
    for nth in range(1, 10000):
        orbsys.fail_allocation(nth, persistent)
        try:
            result = call()
        except orbnlxf.OutOfMemoryError as error:
            assert isinstance(error, MemoryError) and error.name == "JSYS_ERR_OUT_OF_MEMORY"
        else:
            del result
            break
        finally:
            orbsys.clear()
            gc.collect()
        assert (orbsys.live_blocks(), orbsys.live_objects()) == (blocks, objects), (name, nth)
    else:
        pytest.fail(f"{name} never succeeded")
    assert nth > 1, f"{name} allocates nothing"
    gc.collect()
    assert (orbsys.live_blocks(), orbsys.live_objects()) == (blocks, objects), name


POINTS = np.arange(20.0).reshape(10, 2)


def misaligned():
    raw = np.zeros(10 * 16 + 1, dtype=np.uint8)
    return np.frombuffer(raw.data, dtype=np.float64, count=20, offset=1).reshape(10, 2)


@pytest.mark.parametrize("call,error,words", [
    (lambda: orbnlxf.Poly.fit(np.zeros((10, 3)), POINTS, 1), ValueError, "shape (N, 2)"),
    (lambda: orbnlxf.Poly.fit(np.zeros((2, 5, 2)), POINTS, 1), ValueError, "shape (N, 2)"),
    (lambda: orbnlxf.Poly.fit(np.zeros(2), POINTS, 1), ValueError, "shape (N, 2)"),
    (lambda: orbnlxf.Poly.fit(POINTS.astype(np.complex128), POINTS, 1), TypeError, "real numbers"),
    (lambda: orbnlxf.Poly.fit(POINTS.astype(object), POINTS, 1), TypeError, "real numbers"),
    (lambda: orbnlxf.Poly.fit(POINTS > 3, POINTS, 1), TypeError, "real numbers"),
    (lambda: orbnlxf.Poly.fit([["a", "b"]] * 10, POINTS, 1), TypeError, "real numbers"),
    (lambda: orbnlxf.Poly.fit([[1j, 2]] * 10, POINTS, 1), TypeError, "real numbers"),
    (lambda: orbnlxf.Poly.fit(POINTS, POINTS[:9], 1), ValueError, "as many points"),
    (lambda: orbnlxf.Poly.fit(POINTS, POINTS, 2.0), TypeError, ""),  # type: ignore[arg-type]
    (lambda: orbnlxf.Poly.fit(POINTS, POINTS, 1 << 40), TypeError, ""),
    (lambda: orbnlxf.Perspective.from_points(POINTS, POINTS, method="exact4"), ValueError, "exactly 4"),
    (lambda: orbnlxf.Perspective.from_points(POINTS, POINTS, method="dlt"), ValueError, "method"),  # type: ignore[arg-type]
    (lambda: orbnlxf.Perspective(np.eye(2)), ValueError, "shape (3, 3)"),
    (lambda: orbnlxf.Polar((0, 0, 0), (1, 2), (0, 1)), ValueError, "shape (2,)"),
    # A non-finite number would make the transform map nothing.
    (lambda: orbnlxf.Polar((np.nan, 0), (1, 2), (0, 1)), ValueError, "center must be finite"),
    (lambda: orbnlxf.Polar((0, -np.inf), (1, 2), (0, 1)), ValueError, "center must be finite"),
    (lambda: orbnlxf.Polar((0, 0), (1, np.nan), (0, 1)), ValueError, "radii must be finite"),
    (lambda: orbnlxf.Polar((0, 0), (np.inf, 2), (0, 1)), ValueError, "radii must be finite"),
    (lambda: orbnlxf.Polar((0, 0), (1, 2), (np.nan, 1)), ValueError, "angles must be finite"),
    (lambda: orbnlxf.Polar((0, 0), (1, 2), (0, np.inf)), ValueError, "angles must be finite"),
    (lambda: orbnlxf.Deform.fit_lines(POINTS, POINTS, POINTS, np.zeros(9)), ValueError, "angles"),
    (lambda: orbnlxf.Deform.fit_lines(POINTS, POINTS, POINTS[:9], np.zeros(10)), ValueError, "line_points"),
    (lambda: orbnlxf.Deform.fit_lines(POINTS, POINTS, POINTS, np.zeros(10), np.ones(11)), ValueError, "weights"),
    # A count beyond the C interface's int32, in no memory at all: refused
    # before the 32 GB conversion it would need.
    (lambda: orbnlxf.Deform.fit(np.lib.stride_tricks.as_strided(np.zeros(2), (1 << 31, 2), (0, 8)), POINTS),
     ValueError, "holds more than 2147483647 points"),
])
def test_bad_arguments_are_refused_before_the_library_runs(orbsys, call, error, words):
    calls = orbsys.allocation_calls()
    with pytest.raises(error) as caught:
        call()
    assert words in str(caught.value)
    assert orbsys.allocation_calls() == calls


@pytest.mark.parametrize("call,error,words", [
    (lambda p: FLAT(p, errors="ignore"), ValueError, "errors"),  # type: ignore[arg-type]
    (lambda p: FLAT(p, out=np.zeros((9, 2))), ValueError, "shape of points"),
    (lambda p: FLAT(p, out=np.zeros((10, 2), dtype=np.float32)), TypeError, "float64"),
    (lambda p: FLAT(p, out=[[0.0, 0.0]] * 10), TypeError, "numpy array"),  # type: ignore[arg-type]
    (lambda p: FLAT(p, out=np.broadcast_to(np.zeros(2), (10, 2))), ValueError, "C-contiguous"),
    (lambda p: FLAT(p, out=np.asfortranarray(np.zeros((10, 2)))), ValueError, "C-contiguous"),
    (lambda p: FLAT(p, out=misaligned()), ValueError, "aligned"),
    (lambda p: FLAT(p, out=np.frombuffer(bytes(160)).reshape(10, 2)), ValueError, "writeable"),
    (lambda p: FLAT(p[:9], out=p[1:]), ValueError, "overlaps"),
    (lambda p: FLAT(np.zeros((3, 2, 2))), ValueError, "shape (N, 2) or (2,)"),
    (lambda p: FLAT.linearize([1.0, 2.0, 3.0]), ValueError, "shape (2,)"),
    (lambda p: FLAT.linearize(None), TypeError, "point is required"),
    (lambda p: FLAT.residuals(p, p, errors="skip"), ValueError, "errors"),  # type: ignore[arg-type]
])
def test_bad_mapping_arguments_are_refused(call, error, words):
    points = POINTS.copy()
    with pytest.raises(error) as caught:
        call(points)
    assert words in str(caught.value)
    assert (points == POINTS).all()


def test_accepted_inputs_map_in_place_and_read_in_place():
    poly = orbnlxf.Poly.fit(GRID, BENT, 2)
    expected = poly(GRID)
    assert (poly(GRID.tolist()) == expected).all()
    assert (poly([tuple(p) for p in GRID.astype(int)]) == poly(GRID.astype(int).astype(float))).all()
    frozen = GRID.copy()
    frozen.setflags(write=False)
    assert (poly(frozen) == expected).all()
    assert poly(np.empty((0, 2))).shape == (0, 2)
    assert orbnlxf.Deform.fit(GRID, BENT).residuals(np.empty((0, 2)), np.empty((0, 2))).shape == (0,)
    # NaN coordinates map to NaN: plain arithmetic, not a failure.
    assert np.isnan(poly([[np.nan, 1.0]])).all()
    in_place = GRID.copy()
    assert poly(in_place, out=in_place) is in_place and (in_place == expected).all()
    out = np.empty_like(GRID)
    assert poly(GRID, out=out) is out and (out == expected).all()

    # A float64 C-contiguous array is read where it lies: mapping a large one
    # allocates only the result (and nothing with out=).
    many = np.random.default_rng(0).uniform(0.0, 5.0, size=(200_000, 2))
    target = np.empty_like(many)
    tracemalloc.start()
    try:
        poly(many, out=target)
        with_out = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        result = poly(many)
        fresh = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert with_out < many.nbytes // 10
    assert fresh < many.nbytes * 1.1 and result.shape == many.shape


# What other real arrays become: one float64 C-contiguous copy, mapped and
# fitted exactly as that copy is.
@pytest.mark.parametrize("convert", [
    lambda a: a.astype(np.float32),
    lambda a: a.astype(np.int32),
    lambda a: a.astype(np.uint16),
    lambda a: a.astype(">f8"),
    lambda a: np.asfortranarray(a),
    lambda a: np.repeat(a, 2, axis=0)[::2],
    lambda a: np.column_stack([a, a[:, :1]])[:, :2],
    lambda a: misaligned_copy(a),
], ids=["float32", "int32", "uint16", "big-endian", "fortran", "strided", "sliced-columns", "unaligned"])
def test_other_real_arrays_are_converted_once(convert):
    given = convert(POINTS)
    as_float64 = np.ascontiguousarray(given, dtype=np.float64)
    assert given.dtype != np.float64 or not given.flags.c_contiguous or not given.flags.aligned
    bent = as_float64 + 0.05 * np.sin(as_float64[:, ::-1])
    poly = orbnlxf.Poly.fit(given, bent, 2)
    assert poly == orbnlxf.Poly.fit(as_float64, bent, 2)
    mapped = poly(given)
    assert mapped.dtype == np.float64 and mapped.flags.c_contiguous
    assert (mapped == poly(as_float64)).all()
    assert (poly.residuals(given, bent) == poly.residuals(as_float64, bent)).all()
    # The input itself is left as it was.
    assert (np.asarray(given, dtype=np.float64) == as_float64).all()


def misaligned_copy(a):
    raw = np.zeros(a.size * 8 + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=np.float64, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def test_float64_arrays_are_read_and_written_where_they_lie():
    poly = orbnlxf.Poly.fit(GRID, BENT, 2)
    points = GRID.copy()
    mapped = poly(points, out=points)
    assert mapped is points and np.shares_memory(mapped, points)
    # Only the result is new: the input of a mapping is not copied, even
    # when it is a contiguous slice of a larger array.
    rows = np.vstack([GRID, GRID])[10:40]
    out = np.empty_like(rows)
    assert poly(rows, out=out) is out and (out == poly(np.array(rows))).all()
    # The library sees the caller's memory itself: an out that overlaps it
    # by one point is caught.
    with pytest.raises(ValueError, match="overlaps"):
        poly(points[:-1], out=points[1:])
    # A strided view is copied before the mapping, so an out over the same
    # memory cannot clobber the points it reads.
    wide = np.column_stack([GRID, np.zeros_like(GRID)])
    expected = poly(np.ascontiguousarray(wide[:, :2]))
    same_memory = wide.reshape(-1)[:GRID.size].reshape(GRID.shape)
    assert np.shares_memory(same_memory, wide[:, :2])
    assert poly(wide[:, :2], out=same_memory) is same_memory and (same_memory == expected).all()
