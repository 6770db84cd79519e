"""The polynomial transform against least squares computed here with NumPy."""
import copy

import numpy as np
import pytest

import orbnlxf
from conftest import central_jacobian, max_error

# Exponents (of x, of y) of the monomials, in the library's coefficient order.
MONOMIALS = [(0, 0),
             (1, 0), (0, 1),
             (2, 0), (0, 2), (1, 1),
             (3, 0), (0, 3), (2, 1), (1, 2),
             (4, 0), (0, 4), (2, 2), (3, 1), (1, 3),
             (5, 0), (0, 5), (3, 2), (2, 3), (4, 1), (1, 4)]

# Two least-squares solvers on the same well-scaled data agree to rounding
# amplified by the design matrix's condition number (about 1e5 at order 5).
FIT_TOL = 1e-9
# Central differences with step 1e-5 on coordinates of about 10: truncation
# about 1e-10 times the third derivatives, rounding about 1e-11 / 1e-5.
JACOBIAN_TOL = 1e-6
# Evaluating the same polynomial two ways on coordinates of about 10.
MAP_TOL = 1e-12


def design(points, order):
    count = (order + 1) * (order + 2) // 2
    return np.column_stack([points[:, 0] ** px * points[:, 1] ** py for px, py in MONOMIALS[:count]])


def lens(points):
    """A barrel distortion about (5, 4), what a fit is meant to undo."""
    d = points - [5.0, 4.0]
    k = 1.0 - 0.02 * np.sum(d * d, axis=1, keepdims=True) / 25.0
    return [5.0, 4.0] + d * k + 0.01 * np.sin(3.0 * points[:, ::-1])


@pytest.fixture
def pairs(rng):
    src = rng.uniform([0.0, 0.0], [10.0, 8.0], size=(80, 2))
    return src, lens(src)


@pytest.mark.parametrize("order", [1, 2, 3, 4, 5])
def test_fit_and_its_reverse_are_the_least_squares_solutions(pairs, order):
    src, dst = pairs
    poly = orbnlxf.Poly.fit(src, dst, order)
    assert (poly.order, poly.fit_order) == (order, order)

    forward = np.linalg.lstsq(design(src, order), dst, rcond=None)[0]
    reverse = np.linalg.lstsq(design(dst, order), src, rcond=None)[0]
    scale = np.max(np.abs(forward))
    assert max_error(poly.coefficients, forward) <= FIT_TOL * scale
    assert max_error(poly(src), design(src, order) @ forward) <= FIT_TOL * 10.0
    inverse = poly.inverse()
    if order == 1:
        # An affine map inverts exactly, not through a reverse fit.
        assert max_error(inverse(poly(src)), src) <= FIT_TOL * 10.0
        return
    assert max_error(inverse.coefficients, reverse) <= FIT_TOL * np.max(np.abs(reverse))
    assert max_error(inverse(dst), design(dst, order) @ reverse) <= FIT_TOL * 10.0
    # Inverting twice exchanges the two polynomials back.
    assert max_error(inverse.inverse().coefficients, poly.coefficients) <= 0.0


def test_mapping_evaluates_the_coefficients(pairs, rng):
    poly = orbnlxf.Poly.fit(pairs[0], pairs[1], 4)
    points = rng.uniform(-2.0, 12.0, size=(1000, 2))
    assert max_error(poly(points), design(points, 4) @ poly.coefficients) <= MAP_TOL * 1e3
    # One point alone maps as it does in a batch, and lists are taken too.
    assert poly(points[7]).shape == (2,)
    assert max_error(poly(points[7]), poly(points)[7]) <= 0.0
    assert max_error(poly(points[:3].tolist()), poly(points[:3])) <= 0.0


@pytest.mark.parametrize("order", [2, 5])
def test_linearization_is_the_tangent_map(pairs, order):
    poly = orbnlxf.Poly.fit(pairs[0], pairs[1], order)
    for at in ([1.0, 1.0], [5.5, 3.25], [9.0, 7.5]):
        matrix, translation = poly.linearize(at)
        assert max_error(matrix, central_jacobian(poly, at, 1e-5)) <= JACOBIAN_TOL
        assert max_error(matrix @ at + translation, poly(np.array(at))) <= MAP_TOL * 10
        assert max_error(poly.jacobian(at), matrix) <= 0.0
    assert not poly.is_linear


def test_order_one_is_the_affine_map(rng):
    a, b = np.array([[1.5, -0.25], [0.125, 0.75]]), np.array([3.0, -2.0])
    src = rng.uniform(-5.0, 5.0, size=(20, 2))
    poly = orbnlxf.Poly.fit(src, src @ a.T + b, 1)
    assert poly.is_linear
    matrix, translation = poly.linearize()  # an affine map needs no point
    assert max_error(matrix, a) <= FIT_TOL
    assert max_error(translation, b) <= FIT_TOL
    assert max_error(poly.coefficients, [b, a[:, 0], a[:, 1]]) <= FIT_TOL
    identity = orbnlxf.Poly()
    assert identity.is_linear and identity.order == 1
    assert max_error(identity(src), src) <= 0.0


def test_copies_are_independent_objects_that_map_alike(pairs):
    poly = orbnlxf.Poly.fit(pairs[0], pairs[1], 3)
    for twin in (copy.copy(poly), copy.deepcopy(poly)):
        assert twin is not poly
        assert max_error(twin.coefficients, poly.coefficients) <= 0.0
        del twin
    assert repr(poly).startswith(f"<orbnlxf.Poly order=3 fit_order=3 coefficients=[{poly.coefficients[0, 0]:.6g}, ")
