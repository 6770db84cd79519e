"""a @ b maps through b, then a: as the product of matrices, checked on homographies, and
through any pair of classes by mapping, linearising and inverting step by step."""
import numpy as np
import pytest

import orbnlxf
from conftest import max_error

# Coordinates of about 10 through two or three transforms of moderate condition.
TOL = 1e-10

A = orbnlxf.Perspective([[1.1, 0.1, 2.0], [-0.05, 0.9, -1.0], [0.002, -0.001, 1.0]])
B = orbnlxf.Perspective([[0.8, -0.2, 0.5], [0.1, 1.2, 3.0], [-0.003, 0.001, 1.0]])
GRID = np.array([[x, y] for x in range(-4, 5, 2) for y in range(-3, 4, 2)], dtype=float)
POLY = orbnlxf.Poly.fit(GRID, GRID + 0.02 * GRID[:, ::-1] ** 2, 2)
SPLINE = orbnlxf.Deform.fit(GRID, GRID + 0.1 * np.sin(GRID), 0.0)


def test_homographies_compose_into_the_product_of_their_matrices():
    both = A @ B
    assert isinstance(both, orbnlxf.Perspective)
    assert max_error(both.params, A.params @ B.params) <= 0.0
    assert max_error(both(GRID), A(B(GRID))) <= TOL


@pytest.mark.parametrize("outer,inner", [(POLY, A), (A, POLY), (SPLINE, POLY), (POLY @ A, SPLINE)],
                         ids=["poly@perspective", "perspective@poly", "deform@poly", "composed@deform"])
def test_composed_transforms_map_linearise_and_invert_step_by_step(outer, inner):
    both = outer @ inner
    assert isinstance(both, orbnlxf.Composed) and repr(both) == f"({outer!r} @ {inner!r})"
    assert max_error(both(GRID), outer(inner(GRID))) <= 0.0
    at = GRID[3]
    inner_matrix, _ = inner.linearize(at)
    matrix, translation = both.linearize(at)
    assert max_error(matrix, outer.jacobian(inner(at)) @ inner_matrix) <= TOL
    assert max_error(matrix @ at + translation, both(at)) <= TOL
    back = both.inverse()
    assert max_error(back(GRID), inner.inverse()(outer.inverse()(GRID))) <= 0.0
    out = np.empty_like(GRID)
    assert both(GRID, out=out) is out and max_error(out, both(GRID)) <= 0.0
    assert max_error(both.residuals(GRID, both(GRID)), np.zeros(len(GRID))) <= 0.0
    assert both.rms(GRID, both(GRID) + [3.0, 4.0]) == pytest.approx(5.0, rel=TOL)


def test_only_transforms_compose():
    with pytest.raises(TypeError):
        POLY @ np.eye(3)
    with pytest.raises(TypeError):
        orbnlxf.Composed(POLY, "not a transform")


@pytest.mark.parametrize("make,other", [
    (lambda: orbnlxf.Perspective(A.params), B),
    (lambda: orbnlxf.Poly.fit(GRID, GRID + 0.02 * GRID[:, ::-1] ** 2, 2), orbnlxf.Poly.fit(GRID, GRID, 2)),
    (lambda: orbnlxf.Deform.fit(GRID, GRID + 0.1 * np.sin(GRID), 0.0), orbnlxf.Deform.fit(GRID, GRID, 0.0)),
], ids=["Perspective", "Poly", "Deform"])
def test_equality_goes_through_the_class_comparison(make, other):
    first, second = make(), make()
    assert first is not second and first == second and not first != second
    assert first != other and not first == other
    assert first.__eq__("not a transform") is NotImplemented
