"""Properties that hold for every well-conditioned transform, checked on inputs drawn by
Hypothesis: inverse round trips where a class inverts exactly, the linearisation against
central differences, a batch mapping against the same points mapped one by one, and
pickling round trips."""
import math
import pickle

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import orbnlxf
from conftest import central_jacobian, max_error

# A fixed, derandomised profile short enough for CI: the same examples on every
# run, nothing written into the source tree (no example database).
settings.register_profile("orbnlxf", derandomize=True, max_examples=40, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("orbnlxf")

# Coordinates of about 10 and transforms of moderate condition: a round trip
# loses a few ulps per operation, amplified by the condition (at most ~1e2 here).
ROUND_TRIP_TOL = 1e-9
# Central differences with a step of 1e-5 on coordinates of about 10:
# truncation about 1e-10 times the third derivatives, rounding about 1e-16 * 10 / 1e-5.
JACOBIAN_STEP = 1e-5
JACOBIAN_TOL = 1e-5

small = st.floats(-0.3, 0.3)
points = st.lists(st.tuples(st.floats(-10.0, 10.0), st.floats(-10.0, 10.0)), min_size=1, max_size=20).map(
    lambda p: np.array(p, dtype=np.float64))


@st.composite
def perspectives(draw):
    """The identity plus a bounded perturbation, with a mild projective row."""
    h = np.eye(3)
    h[:2, :2] += np.array(draw(st.lists(small, min_size=4, max_size=4))).reshape(2, 2)
    h[:2, 2] = draw(st.lists(st.floats(-5.0, 5.0), min_size=2, max_size=2))
    h[2, :2] = np.array(draw(st.lists(st.floats(-0.004, 0.004), min_size=2, max_size=2)))
    return orbnlxf.Perspective(h)


@st.composite
def affine_polys(draw):
    """An order-1 fit through exact affine pairs: inverted exactly, not by a reverse fit."""
    a = np.eye(2) + np.array(draw(st.lists(small, min_size=4, max_size=4))).reshape(2, 2)
    t = np.array(draw(st.lists(st.floats(-5.0, 5.0), min_size=2, max_size=2)))
    src = np.array([[x, y] for x in (-8.0, 0.0, 8.0) for y in (-8.0, 0.0, 8.0)])
    return orbnlxf.Poly.fit(src, src @ a.T + t, 1)


@st.composite
def curved_polys(draw):
    order = draw(st.integers(2, 5))
    src = np.array([[x, y] for x in np.linspace(-10, 10, 7) for y in np.linspace(-10, 10, 7)])
    bend = draw(st.floats(-0.02, 0.02))
    return orbnlxf.Poly.fit(src, src + bend * np.sin(src[:, ::-1] / 3.0), order)


@st.composite
def splines(draw):
    grid = np.array([[x, y] for x in np.linspace(-10, 10, 4) for y in np.linspace(-10, 10, 4)])
    shifts = np.array(draw(st.lists(st.floats(-0.5, 0.5), min_size=32, max_size=32))).reshape(16, 2)
    return orbnlxf.Deform.fit(grid, grid + shifts, draw(st.sampled_from([0.0, 0.1])))


@st.composite
def polars(draw):
    center = (draw(st.floats(-5.0, 5.0)), draw(st.floats(-5.0, 5.0)))
    inner = draw(st.floats(1.0, 3.0))
    outer = inner + draw(st.floats(2.0, 8.0))
    start = draw(st.floats(-math.pi, math.pi))
    return orbnlxf.Polar(center, (inner, outer), (start, start + draw(st.floats(0.5, 6.0))),
                         draw(st.booleans()))


def inside(polar, fractions):
    """Points of the annulus sector at the given (radial, angular) fractions in [0, 1]."""
    (cx, cy), (inner, outer), (start, end) = polar.center, polar.radii, polar.angles
    radius = inner + fractions[:, 0] * (outer - inner)
    angle = start + fractions[:, 1] * (end - start) * (1 if polar.increasing else -1)
    return np.column_stack([cx + radius * np.cos(angle), cy + radius * np.sin(angle)])


fractions = st.lists(st.tuples(st.floats(0.05, 0.95), st.floats(0.05, 0.95)), min_size=1, max_size=20).map(
    lambda p: np.array(p, dtype=np.float64))
exactly_invertible = st.one_of(perspectives(), affine_polys(),
                               st.tuples(perspectives(), affine_polys()).map(lambda ab: ab[0] @ ab[1]))
any_transform = st.one_of(perspectives(), affine_polys(), curved_polys(), splines(),
                          st.tuples(curved_polys(), perspectives()).map(lambda ab: ab[0] @ ab[1]))


@given(exactly_invertible, points)
def test_inverse_undoes_the_transform(transform, p):
    assert max_error(transform.inverse()(transform(p)), p) <= ROUND_TRIP_TOL * 10.0


@given(polars(), fractions)
def test_polar_inverse_undoes_the_unwrapping_inside_its_annulus(polar, f):
    p = inside(polar, f)
    scale = max(1.0, float(np.max(np.abs(p))))
    assert max_error(polar.inverse()(polar(p)), p) <= ROUND_TRIP_TOL * scale


# Polar is left out: its linearisation is, by its definition, the rotation by
# the image angle (test_polar.py checks it), not the derivative of the unwrapping.
@given(any_transform, points)
def test_jacobian_matches_central_differences(transform, p):
    for at in p[:3]:
        expected = central_jacobian(transform, at, JACOBIAN_STEP)
        assert max_error(transform.jacobian(at), expected) <= JACOBIAN_TOL
        matrix, translation = transform.linearize(at)
        # The affine map touches the transform at the point itself.
        assert max_error(matrix @ at + translation, transform(at)) <= ROUND_TRIP_TOL * 10.0


@given(st.one_of(any_transform, polars()), points)
def test_batch_mapping_equals_point_by_point(transform, p):
    batch = transform(p, errors="nan")
    one_by_one = np.array([transform(q, errors="nan") for q in p])
    assert batch.shape == p.shape and batch.dtype == np.float64
    # Bit for bit, NaN where a point fails in both.
    assert np.array_equal(batch, one_by_one, equal_nan=True)
    # float32 input maps as its float64 copy.
    single = p.astype(np.float32)
    assert np.array_equal(transform(single, errors="nan"), transform(single.astype(np.float64), errors="nan"),
                          equal_nan=True)


@given(st.one_of(any_transform.filter(lambda t: not isinstance(t, orbnlxf.Composed)), polars()), points)
def test_pickling_round_trips(transform, p):
    twin = pickle.loads(pickle.dumps(transform))
    assert type(twin) is type(transform)
    assert np.array_equal(twin(p, errors="nan"), transform(p, errors="nan"), equal_nan=True)
