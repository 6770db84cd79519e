"""The homography against NumPy's own projective arithmetic, direct linear estimates and
SciPy's least squares."""
import numpy as np
import pytest

import orbnlxf
from conftest import central_jacobian, max_error

TRUE_H = np.array([[1.1, 0.05, 12.0],
                   [-0.03, 0.95, -7.0],
                   [2e-4, -1e-4, 1.0]])

# Points of about 100 mapped by the same matrix two ways: rounding of a few
# ulps of 100.
MAP_TOL = 1e-11
# Exact pairs: every estimate recovers the matrix to rounding amplified by the
# conditioning of the (normalised) equations.
EXACT_TOL = 1e-8
# Two minimisers of the same transfer error stop within their convergence
# tolerances of one optimum: far below the 0.05-pixel noise.
OPTIMUM_TOL = 1e-5
# Central differences with step 1e-4 on coordinates of about 100.
JACOBIAN_TOL = 1e-7


def project(h, points):
    homogeneous = np.column_stack([points, np.ones(len(points))]) @ h.T
    return homogeneous[:, :2] / homogeneous[:, 2:]


def normalized(h):
    return h / h[2, 2]


def dlt(src, dst):
    """The homogeneous direct linear estimate: the null vector of the 2n x 9 design."""
    rows = []
    for (x, y), (u, v) in zip(src, dst):
        rows.append([x, y, 1, 0, 0, 0, -u * x, -u * y, -u])
        rows.append([0, 0, 0, x, y, 1, -v * x, -v * y, -v])
    return np.linalg.svd(np.array(rows))[2][-1].reshape(3, 3)


def grid(n=6):
    x, y = np.meshgrid(np.linspace(0.0, 200.0, n), np.linspace(0.0, 150.0, n))
    return np.column_stack([x.ravel(), y.ravel()])


def test_matrix_maps_as_projective_arithmetic(rng):
    points = rng.uniform(-50.0, 250.0, size=(500, 2))
    h = orbnlxf.Perspective(TRUE_H)
    assert max_error(h(points), project(TRUE_H, points)) <= MAP_TOL * 300
    assert max_error(h.matrix, TRUE_H) <= 0.0
    # The matrix is homogeneous: multiples map alike.
    assert max_error(orbnlxf.Perspective(-3.0 * TRUE_H)(points), h(points)) <= MAP_TOL * 300
    identity = orbnlxf.Perspective()
    assert max_error(identity.matrix, np.eye(3)) <= 0.0 and identity.is_linear


@pytest.mark.parametrize("method", ["nonlinear", "linear", "exact4"])
def test_exact_pairs_give_back_the_matrix(method):
    src = grid() if method != "exact4" else np.array([[0.0, 0.0], [200.0, 10.0], [5.0, 150.0], [190.0, 160.0]])
    dst = project(TRUE_H, src)
    fitted = orbnlxf.Perspective.from_points(src, dst, method=method)
    assert max_error(normalized(fitted.matrix), TRUE_H) <= EXACT_TOL
    assert max_error(normalized(fitted.matrix), normalized(dlt(src, dst))) <= EXACT_TOL
    assert max_error(fitted(src), dst) <= EXACT_TOL * 200


@pytest.mark.parametrize("collinear_side", ["src", "dst"])
def test_exact4_refuses_three_collinear_points(collinear_side):
    # p00, p10 and p11 on one line: no homography matches the four pairs (a
    # composition of unit-square maps once returned entries near 1e18).
    collinear = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [2.0, 0.0]])
    general = np.array([[10.0, 20.0], [110.0, 25.0], [15.0, 130.0], [120.0, 140.0]])
    src, dst = (collinear, general) if collinear_side == "src" else (general, collinear)
    with pytest.raises(orbnlxf.DegenerateError):
        orbnlxf.Perspective.from_points(src, dst, method="exact4")


def test_nonlinear_fit_reaches_the_least_squares_optimum(rng):
    optimize = pytest.importorskip("scipy.optimize")
    src = grid(8)
    dst = project(TRUE_H, src) + rng.normal(0.0, 0.05, size=src.shape)
    fitted = orbnlxf.Perspective.from_points(src, dst)

    def transfer(h8):
        return (project(np.append(h8, 1.0).reshape(3, 3), src) - dst).ravel()

    start = normalized(dlt(src, dst)).ravel()[:8]
    best = optimize.least_squares(transfer, start, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15)
    reference = np.append(best.x, 1.0).reshape(3, 3)
    assert max_error(fitted(src), project(reference, src)) <= OPTIMUM_TOL
    assert fitted.rms(src, dst) <= np.sqrt(np.sum(transfer(best.x) ** 2) / len(src)) + OPTIMUM_TOL
    # The linear estimate minimises another cost: no better on the transfer error.
    linear = orbnlxf.Perspective.from_points(src, dst, method="linear")
    assert fitted.rms(src, dst) <= linear.rms(src, dst) + OPTIMUM_TOL


def test_inverse_round_trip_and_residuals(rng):
    points = rng.uniform(0.0, 200.0, size=(300, 2))
    h = orbnlxf.Perspective(TRUE_H)
    back = h.inverse()
    assert max_error(back(h(points)), points) <= MAP_TOL * 1e3
    assert max_error(normalized(back.matrix), normalized(np.linalg.inv(TRUE_H))) <= EXACT_TOL
    shifted = project(TRUE_H, points) + [3.0, 4.0]
    assert max_error(h.residuals(points, shifted), np.full(len(points), 5.0)) <= MAP_TOL * 1e3
    assert abs(h.rms(points, shifted) - 5.0) <= MAP_TOL * 1e3


def test_linearization_is_the_tangent_map():
    h = orbnlxf.Perspective(TRUE_H)
    for at in ([0.0, 0.0], [120.0, 40.0], [200.0, 150.0]):
        matrix, translation = h.linearize(at)
        assert max_error(matrix, central_jacobian(h, at, 1e-4)) <= JACOBIAN_TOL
        assert max_error(matrix @ at + translation, h(np.array(at))) <= MAP_TOL * 300
    assert not h.is_linear
    affine = TRUE_H.copy()
    affine[2, :2] = 0.0
    assert orbnlxf.Perspective(affine).is_linear


def test_points_on_the_vanishing_line_fail_alone():
    # w = 1 + 0.01 x vanishes at x = -100.
    h = orbnlxf.Perspective([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.01, 0.0, 1.0]])
    points = np.array([[0.0, 0.0], [-100.0, 5.0], [100.0, 1.0], [-100.0, -3.0]])
    with pytest.raises(orbnlxf.DegenerateError) as caught:
        h(points)
    assert caught.value.failed_count == 2
    mapped = h(points, errors="nan")
    assert np.isnan(mapped[[1, 3]]).all()
    assert max_error(mapped[[0, 2]], project(h.matrix, points[[0, 2]])) <= MAP_TOL * 100
    distances = h.residuals(points, points, errors="nan")
    assert np.isnan(distances[[1, 3]]).all() and np.isfinite(distances[[0, 2]]).all()
    with pytest.raises(orbnlxf.DegenerateError):
        h.rms(points, points)
