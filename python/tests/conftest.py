"""Shared helpers of the orbnlxf tests: run against the installed package, or the build
tree's with PYTHONPATH=<build>/python (ctest does)."""
import ctypes
import sys

import numpy as np
import pytest

try:
    import orbnlxf  # noqa: F401
except ImportError as error:  # pragma: no cover - a set-up fault, not a test
    raise ImportError(
        "orbnlxf is not importable: install it (pip install --no-build-isolation .), or "
        "build the target orbnlxf_python and put "
        "<build>/python on PYTHONPATH (ctest does)") from error


def signed(code):
    """A result code written as the headers write it (0x80000582) as the int32 the library returns."""
    return code - (1 << 32) if code >= 1 << 31 else code


def max_error(a, b):
    """The largest absolute difference; NaN anywhere makes it NaN, so `max_error(...) <= tol` fails."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    assert a.shape == b.shape, (a.shape, b.shape)
    return float(np.max(np.abs(a - b))) if a.size else 0.0


def central_jacobian(transform, at, step):
    """The 2x2 Jacobian of transform at `at` by central differences."""
    at = np.asarray(at, dtype=float)
    columns = []
    for axis in range(2):
        delta = np.zeros(2)
        delta[axis] = step
        columns.append((transform(at + delta) - transform(at - delta)) / (2 * step))
    return np.column_stack(columns)


class Orbsys:
    """The stand-in allocator's test controls, reached through the library the module loaded."""

    def __init__(self):
        self.sys = ctypes.CDLL("liborbsys.so.0")
        self.math = ctypes.CDLL("liborbmath.so.0")
        self.sys.jsys_testing_failFaultSite.argtypes = [ctypes.c_int64, ctypes.c_int32]
        for lib, name in ((self.sys, "jsys_testing_liveBlocks"), (self.sys, "jsys_testing_allocationCalls"),
                          (self.math, "jmath_testing_liveObjects")):
            getattr(lib, name).restype = ctypes.c_int64

    def fail_allocation(self, nth, persistent):
        self.sys.jsys_testing_failFaultSite(nth, 1 if persistent else 0)

    def clear(self):
        self.sys.jsys_testing_clearFaults()

    def live_blocks(self):
        return self.sys.jsys_testing_liveBlocks()

    def live_objects(self):
        return self.math.jmath_testing_liveObjects()

    def allocation_calls(self):
        return self.sys.jsys_testing_allocationCalls()


@pytest.fixture(scope="session")
def orbsys():
    if not sys.platform.startswith("linux"):
        pytest.skip("the allocator's controls are reached by their Linux soname")
    try:
        return Orbsys()
    except OSError as error:
        pytest.skip(f"the allocator's test controls are not loadable: {error}")


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)
