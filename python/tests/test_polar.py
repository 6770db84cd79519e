"""The polar transform against the unwrapping written out with NumPy."""
import copy

import numpy as np
import pytest

import orbnlxf
from conftest import max_error

CENTER = np.array([30.0, -20.0])
INNER, OUTER = 15.0, 60.0
# Coordinates of about 100 computed two ways: a few ulps, times the angle's
# rounding carried out along the radius.
MAP_TOL = 1e-11


def sector_points(rng, start, span, increasing, count=400):
    radius = rng.uniform(INNER, OUTER, size=count)
    offset = rng.uniform(0.0, span, size=count)
    angle = start + offset if increasing else start - offset
    return CENTER + radius[:, None] * np.column_stack([np.cos(angle), np.sin(angle)])


def unwrap(points, start, end, increasing):
    """x: arc length along the outer circle, counter-clockwise from the sector's first angle (the
    start angle, the end angle of a decreasing sector), with the angle of atan2, not wrapped; y:
    depth below the outer circle."""
    d = points - CENTER
    origin = start if increasing else end
    return np.column_stack([OUTER * (np.arctan2(d[:, 1], d[:, 0]) - origin),
                            OUTER - np.hypot(d[:, 0], d[:, 1])])


@pytest.mark.parametrize("start,span,increasing", [
    (0.3, 2.0, True),
    (-2.5, 4.0, True),
    (2.5, 2.0, True),     # across the cut of atan2: x jumps by a turn there
    (1.0, 1.5, False),
    (3.0, 5.5, False),
])
def test_unwraps_the_sector_and_maps_back(rng, start, span, increasing):
    end = start + span if increasing else start - span
    polar = orbnlxf.Polar(CENTER, (INNER, OUTER), (start, end), increasing=increasing)
    points = sector_points(rng, start, span, increasing)
    unwrapped = polar(points)
    assert max_error(unwrapped, unwrap(points, start, end, increasing)) <= MAP_TOL * 400
    back = polar.inverse()
    assert back.is_inverse and not polar.is_inverse
    assert max_error(back(unwrapped), points) <= MAP_TOL * 400
    assert max_error(back.inverse()(points), unwrapped) <= MAP_TOL * 400


def test_linearization_rotates_by_the_image_angle(rng):
    polar = orbnlxf.Polar(CENTER, (INNER, OUTER), (0.0, 3.0))
    for at in sector_points(rng, 0.0, 3.0, True, count=5):
        matrix, translation = polar.linearize(at)
        angle = np.arctan2(*(at - CENTER)[::-1])
        rotation = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
        assert max_error(matrix, rotation) <= MAP_TOL
        assert max_error(translation, polar(at)) <= MAP_TOL * 100
        back_matrix, back_translation = polar.inverse().linearize(polar(at))
        assert max_error(back_matrix, np.eye(2)) <= 0.0
        assert max_error(back_translation, at) <= MAP_TOL * 100
    assert not polar.is_linear


def test_properties_give_back_the_annulus():
    polar = orbnlxf.Polar([1, 2], [3, 4], [0.5, 1.5], increasing=False)
    assert polar.center == (1.0, 2.0) and polar.radii == (3.0, 4.0) and polar.angles == (0.5, 1.5)
    assert polar.increasing is False
    twin = copy.copy(polar)
    assert (twin.center, twin.radii, twin.angles, twin.increasing) == ((1.0, 2.0), (3.0, 4.0), (0.5, 1.5), False)
    assert repr(polar).startswith("Polar(center=(1.0, 2.0)")


def test_a_zero_outer_radius_makes_every_operation_fail():
    polar = orbnlxf.Polar((0.0, 0.0), (0.0, 0.0), (0.0, 1.0))
    points = np.ones((3, 2))
    for operation in (lambda: polar(points), polar.inverse, lambda: polar.is_linear,
                      lambda: polar.linearize((1.0, 1.0)), lambda: polar.rms(points, points)):
        with pytest.raises(orbnlxf.SingularError):
            operation()
    with pytest.raises(orbnlxf.SingularError) as caught:
        polar(points)
    assert caught.value.failed_count == 3
    assert np.isnan(polar(points, errors="nan")).all()
