"""The thin-plate spline against a direct solve of the spline system with NumPy."""
import numpy as np
import pytest

import orbnlxf
from conftest import central_jacobian, max_error

# Two dense solves of one system of a few dozen unknowns, coordinates of
# about 10: rounding amplified by the system's condition number (about 1e4).
SOLVE_TOL = 1e-9
# Central differences with step 1e-5 on coordinates of about 10.
JACOBIAN_TOL = 1e-6
# The library's kernel is 0 below this squared distance.
KERNEL_FLOOR = 1e-15


def kernel(a, b):
    d = np.sum((a[:, None, :] - b[None, :, :]) ** 2, axis=2)
    return np.where(d < KERNEL_FLOOR, 0.0, d * np.log2(np.maximum(d, KERNEL_FLOOR)))


def affine_part(u):
    return np.column_stack([u, np.ones(len(u))])


class Spline:
    """The spline through `control` with `smoothness` on the diagonal, in the control points' frame:
    centroid at the origin, mean distance from it sqrt 2. (The output frame changes nothing: the
    solution is linear in the targets and holds every affine map of them.)"""

    def __init__(self, control, smoothness=0.0):
        self.center = control.mean(axis=0)
        self.scale = np.sqrt(2.0) / np.mean(np.linalg.norm(control - self.center, axis=1))
        self.u = self.frame(control)
        n = len(control)
        system = np.zeros((n + 3, n + 3))
        system[:n, :n] = kernel(self.u, self.u) + smoothness * np.eye(n)
        system[:n, n:] = affine_part(self.u)
        system[n:, :n] = affine_part(self.u).T
        # Columns meeting the targets: values anywhere are linear in them.
        self.columns = np.linalg.solve(system, np.vstack([np.eye(n), np.zeros((3, n))]))

    def frame(self, points):
        return (points - self.center) * self.scale

    def evaluation(self, points):
        """The matrix carrying the control points' targets to the spline's values at points."""
        u = self.frame(points)
        return np.hstack([kernel(u, self.u), affine_part(u)]) @ self.columns


def warp(points):
    return points + 0.3 * np.sin(points[:, ::-1] / 2.0) + [1.0, -0.5]


@pytest.fixture
def scattered(rng):
    src = rng.uniform(0.0, 10.0, size=(30, 2))
    return src, warp(src)


@pytest.mark.parametrize("smoothness", [0.0, 0.05, 2.0])
def test_fit_is_the_solution_of_the_spline_system(scattered, rng, smoothness):
    src, dst = scattered
    spline = orbnlxf.Deform.fit(src, dst, smoothness)
    reference = Spline(src, smoothness)
    points = np.vstack([src, rng.uniform(-2.0, 12.0, size=(500, 2))])
    assert max_error(spline(points), reference.evaluation(points) @ dst) <= SOLVE_TOL * 10
    assert max_error(spline.control_points, src) <= 0.0
    assert max_error(spline.target_points, dst) <= 0.0
    assert spline.smoothness == smoothness
    assert not spline.is_linear


def test_large_smoothness_tends_to_the_least_squares_affine_map(scattered):
    src, dst = scattered
    affine = np.linalg.lstsq(affine_part(src), dst, rcond=None)[0]
    # The radial weights shrink like 1 / smoothness: at 1e6 the spline is
    # within about 1e-5 of the affine map for these pairs.
    assert max_error(orbnlxf.Deform.fit(src, dst, 1e6)(src), affine_part(src) @ affine) <= 1e-4


def test_least_squares_fit_to_pairs(rng):
    x, y = np.meshgrid(np.linspace(0.0, 10.0, 4), np.linspace(0.0, 10.0, 4))
    control = np.column_stack([x.ravel(), y.ravel()])
    src = rng.uniform(0.0, 10.0, size=(200, 2))
    dst = warp(src) + rng.normal(0.0, 0.01, size=src.shape)
    spline = orbnlxf.Deform.fit_lsq(control, src, dst)
    evaluation = Spline(control).evaluation(src)
    targets = np.linalg.lstsq(evaluation, dst, rcond=None)[0]
    assert max_error(spline.control_points, control) <= 0.0
    assert max_error(spline.target_points, targets) <= SOLVE_TOL * 10
    assert max_error(spline(src), evaluation @ targets) <= SOLVE_TOL * 10


def test_least_squares_fit_to_lines(rng):
    x, y = np.meshgrid(np.linspace(0.0, 10.0, 3), np.linspace(0.0, 10.0, 3))
    control = np.column_stack([x.ravel(), y.ravel()])
    # Samples seen on the rows (y = k, normal angle pi/2) and the columns
    # (x = k, normal angle 0) of a checkerboard, bent by the warp.
    along = rng.uniform(0.0, 10.0, size=(40, 1))
    levels = np.repeat([0.0, 2.5, 5.0, 7.5, 10.0], 8)[:, None]
    on_rows, on_columns = np.hstack([along, levels]), np.hstack([levels, along])
    line_points = np.vstack([on_rows, on_columns])
    angles = np.concatenate([np.full(40, np.pi / 2), np.zeros(40)])
    samples = warp(line_points) - [1.0, -0.5]
    weights = rng.uniform(0.5, 2.0, size=80)
    spline = orbnlxf.Deform.fit_lines(control, samples, line_points, angles, weights)

    evaluation = Spline(control).evaluation(samples)
    normals = np.column_stack([np.cos(angles), np.sin(angles)])
    design = weights[:, None] * np.hstack([normals[:, :1] * evaluation, normals[:, 1:] * evaluation])
    rhs = weights * np.sum(normals * line_points, axis=1)
    solution = np.linalg.lstsq(design, rhs, rcond=None)[0]
    targets = np.column_stack([solution[:9], solution[9:]])
    assert max_error(spline.target_points, targets) <= SOLVE_TOL * 10
    # Without weights every sample counts once.
    unweighted = orbnlxf.Deform.fit_lines(control, samples, line_points, angles)
    plain = np.linalg.lstsq(design / weights[:, None], rhs / weights, rcond=None)[0]
    assert max_error(unweighted.target_points, np.column_stack([plain[:9], plain[9:]])) <= SOLVE_TOL * 10


def test_inverse_carries_the_targets_back(scattered):
    src, dst = scattered
    spline = orbnlxf.Deform.fit(src, dst)
    back = spline.inverse()
    assert max_error(back(dst), src) <= SOLVE_TOL * 10
    assert max_error(back.control_points, dst) <= 0.0
    assert max_error(back.inverse()(src), dst) <= SOLVE_TOL * 10


def test_linearization_is_the_tangent_map(scattered):
    spline = orbnlxf.Deform.fit(*scattered)
    for at in ([1.0, 2.0], [5.0, 5.0], [9.5, 0.5]):
        matrix, translation = spline.linearize(at)
        assert max_error(matrix, central_jacobian(spline, at, 1e-5)) <= JACOBIAN_TOL
        assert max_error(matrix @ at + translation, spline(np.array(at))) <= SOLVE_TOL


def test_affine_pairs_and_the_identity_are_linear(scattered, rng):
    src = scattered[0]
    a, b = np.array([[0.9, 0.2], [-0.1, 1.1]]), np.array([4.0, 1.0])
    spline = orbnlxf.Deform.fit(src, src @ a.T + b)
    assert spline.is_linear
    points = rng.uniform(0.0, 10.0, size=(50, 2))
    assert max_error(spline(points), points @ a.T + b) <= SOLVE_TOL * 10
    identity = orbnlxf.Deform()
    assert identity.is_linear and identity.control_points.shape == (0, 2)
    assert max_error(identity(points), points) <= 0.0
