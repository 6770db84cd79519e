"""Grid maps against mapping the same points one array at a time, the polar unwrapping against
its geometry, the approximate grid against the exact one, and warp on a synthetic image."""
import importlib.util
from typing import Callable, Dict, Union

import numpy as np
import pytest

import orbnlxf

# The approximation within tolerance / 2 at its checks; the whole grid of a smooth warp within
# the tolerance, with float32 rounding on top.
FLOAT32_ROUNDING = 1e-4


def grid_points(shape, origin, step):
    h, w = shape
    x = origin[0] + np.arange(w, dtype=np.float64) * step[0]
    y = origin[1] + np.arange(h, dtype=np.float64) * step[1]
    xx, yy = np.meshgrid(x, y)
    return np.ascontiguousarray(np.column_stack([xx.ravel(), yy.ravel()]))


def lens_spline(n=30):
    rng = np.random.default_rng(4)
    src = rng.uniform(20.0, 300.0, size=(n, 2))
    d = src - 160.0
    dst = 160.0 + d * (1.0 + 2e-6 * (d ** 2).sum(axis=1))[:, None]
    return orbnlxf.Deform.fit(src, dst, 0.1)


def sector() -> orbnlxf.Polar:
    return orbnlxf.Polar((160.0, 120.0), (20.0, 100.0), (0.3, 2.8))


Transform = Union[orbnlxf.Polar, orbnlxf.Perspective, orbnlxf.Poly, orbnlxf.Deform]
TRANSFORMS: Dict[str, Callable[[], Transform]] = {
    "polar": sector,
    "polar_inverse": lambda: sector().inverse(),
    "perspective": lambda: orbnlxf.Perspective([[1.1, 0.02, 3.0], [-0.01, 0.95, 2.0], [1e-4, 2e-4, 1.0]]),
    "poly": lambda: orbnlxf.Poly.fit(grid_points((6, 6), (0.0, 0.0), (50.0, 40.0)),
                                     grid_points((6, 6), (0.0, 0.0), (50.0, 40.0)) ** 1.01, 3),
    "deform": lens_spline,
}


@pytest.mark.parametrize("name", sorted(TRANSFORMS))
@pytest.mark.parametrize("shape,origin,step", [((7, 13), (0.0, 0.0), (1.0, 1.0)),
                                               ((1, 1), (5.0, 6.0), (1.0, 1.0)),
                                               ((9, 31), (-3.5, 2.25), (2.5, -0.75))])
def test_grid_equals_mapping_the_points(name, shape, origin, step):
    t = TRANSFORMS[name]()
    expected = t(grid_points(shape, origin, step)).reshape(shape + (2,))
    mx, my = t.grid(shape, origin=origin, step=step, dtype=np.float64)
    assert mx.shape == shape and my.shape == shape
    np.testing.assert_array_equal(mx, expected[..., 0])
    np.testing.assert_array_equal(my, expected[..., 1])
    fx, fy = t.grid(shape, origin=origin, step=step)
    assert fx.dtype == np.float32 and fx.flags.c_contiguous
    # Poly and Perspective planes: within one float32 ulp (away from zero, where the test's
    # coordinates stay).
    for plane, exact in ((fx, expected[..., 0]), (fy, expected[..., 1])):
        if name in ("poly", "perspective"):
            np.testing.assert_array_max_ulp(plane, exact.astype(np.float32), maxulp=1)
        else:
            np.testing.assert_array_equal(plane, exact.astype(np.float32))


def test_approximate_grid_within_tolerance():
    t = lens_spline()
    shape = (120, 150)
    exact_x, exact_y = t.grid(shape, step=(2.0, 2.0), dtype=np.float64)
    for tolerance in (0.5, 0.05):
        ax, ay = t.grid(shape, step=(2.0, 2.0), tolerance=tolerance)
        err = np.hypot(ax - exact_x, ay - exact_y).max()
        assert err <= tolerance + FLOAT32_ROUNDING


def test_bad_requests_raise():
    t = TRANSFORMS["perspective"]()
    with pytest.raises(ValueError):
        t.grid((0, 4))
    with pytest.raises(ValueError):
        t.grid((4,))  # type: ignore[arg-type]
    with pytest.raises(orbnlxf.BadArgumentError):
        t.grid((4, 4), origin=(np.nan, 0.0))
    with pytest.raises(orbnlxf.BadArgumentError):
        t.grid((4, 4), tolerance=0.0)
    with pytest.raises(ValueError):
        t.grid((4, 4), dtype=np.float64, tolerance=0.1)
    with pytest.raises(TypeError):
        t.grid((4, 4), dtype=np.int32)
    with pytest.raises(ValueError):
        sector().unwrap_grid(0, 3)
    with pytest.raises(orbnlxf.SingularError):
        orbnlxf.Polar((0.0, 0.0), (0.0, 0.0), (0.0, 1.0)).unwrap_grid(4, 4)


def same_bits(a, b):
    return a.tobytes() == b.tobytes()


@pytest.mark.parametrize("name", sorted(TRANSFORMS))
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_grid_out_gives_the_bits_of_fresh_planes(name, dtype):
    # Written twice into the same pair (C-contiguous, then as rows of wider arrays, padding
    # untouched): each time the fresh planes' bits, and the pair itself comes back.
    t = TRANSFORMS[name]()
    shape, origin, step = (9, 31), (-3.5, 2.25), (2.5, -0.75)
    fresh = t.grid(shape, origin=origin, step=step, dtype=dtype)
    out = (np.full(shape, 7.0, dtype), np.full(shape, 7.0, dtype))
    wide = (np.full((9, 40), 7.0, dtype), np.full((9, 40), 7.0, dtype))
    for target in (out, out, (wide[0][:, 3:34], wide[1][:, 3:34])):
        got = t.grid(shape, origin=origin, step=step, dtype=dtype, out=target)
        assert got[0] is target[0] and got[1] is target[1]
        assert same_bits(np.ascontiguousarray(got[0]), fresh[0])
        assert same_bits(np.ascontiguousarray(got[1]), fresh[1])
    for plane in wide:
        assert (plane[:, :3] == 7.0).all() and (plane[:, 34:] == 7.0).all()


def test_unwrap_grid_out_gives_the_bits_of_fresh_planes():
    polar = sector()
    fresh = polar.unwrap_grid(37, 5)
    out = (np.empty((5, 37), np.float32), np.empty((5, 37), np.float32))
    for _ in range(2):
        got = polar.unwrap_grid(37, 5, out=out)
        assert got[0] is out[0] and got[1] is out[1]
        assert same_bits(out[0], fresh[0]) and same_bits(out[1], fresh[1])


def bad_outs(shape, dtype):
    h, w = shape
    good = lambda: np.full(shape, 7.0, dtype)  # noqa: E731
    locked = good()
    locked.flags.writeable = False
    both = np.full((2,) + shape, 7.0, dtype)
    wide = np.full((h, 2 * w), 7.0, dtype)
    other = np.float64 if dtype == np.float32 else np.float32
    return [
        (TypeError, good()),  # not a pair
        (TypeError, (good(), [[0.0] * w] * h)),  # a list, not an array
        (TypeError, (good(), np.full(shape, 7.0, other))),
        (ValueError, (good(), np.full((h, w + 1), 7.0, dtype))),
        (ValueError, (good(), np.full((h * w,), 7.0, dtype))),
        (ValueError, (good(), locked)),
        (ValueError, (good(), wide[:, ::2])),  # strided columns
        (ValueError, (good(), np.asfortranarray(good()))),
        (ValueError, (good(), np.full((h, w + 2), 7.0, dtype)[:, :w])),  # another row stride
        (ValueError, (wide[:, :w], wide[:, 1:w + 1])),  # overlapping
        (ValueError, (both[0], both[0])),
    ]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_bad_out_is_refused_with_nothing_written(dtype):
    t = TRANSFORMS["poly"]()
    shape = (4, 5)
    for error, out in bad_outs(shape, dtype):
        with pytest.raises(error):
            t.grid(shape, dtype=dtype, out=out)
        for a in out if isinstance(out, tuple) else (out,):
            if isinstance(a, np.ndarray):
                assert (a == 7.0).all()
    if dtype == np.float32:
        for error, out in bad_outs((4, 5), dtype):
            with pytest.raises(error):
                sector().unwrap_grid(5, 4, out=out)
    # The library's own refusals write nothing either.
    out = (np.full(shape, 7.0, dtype), np.full(shape, 7.0, dtype))
    with pytest.raises(orbnlxf.BadArgumentError):
        t.grid(shape, origin=(np.inf, 0.0), dtype=dtype, out=out)
    assert (out[0] == 7.0).all() and (out[1] == 7.0).all()


def test_unwrap_grid_pixel_centres_sit_on_the_sector():
    start, end, inner, outer, centre = 0.3, 2.8, 20.0, 100.0, np.array([160.0, 120.0])
    for polar in (orbnlxf.Polar(centre, (inner, outer), (start, end)),
                  orbnlxf.Polar(centre, (inner, outer), (start, end)).inverse()):
        width, height = 64, 16
        mx, my = polar.unwrap_grid(width, height)
        assert mx.shape == (height, width)
        angle = np.arctan2(my - centre[1], mx - centre[0])
        radius = np.hypot(mx - centre[0], my - centre[1])
        i = np.arange(width)
        np.testing.assert_allclose(angle[0], start + (i + 0.5) * (end - start) / width, atol=1e-5)
        np.testing.assert_allclose(radius[:, 0], outer - (np.arange(height) + 0.5) * (outer - inner) / height,
                                   atol=1e-3)


@pytest.mark.skipif(not hasattr(orbnlxf, "warp"), reason="orbnlxf.warp needs OpenCV or SciPy")
def test_warp_unwraps_rings_into_stripes():
    # Concentric rings whose value is the radius: unwrapped, each row is constant and the rows
    # fall off from the outer radius inward.
    yy, xx = np.mgrid[0:240, 0:320].astype(np.float64)
    image = np.hypot(xx - 160.0, yy - 120.0).astype(np.float32)
    polar = orbnlxf.Polar((160.0, 120.0), (20.0, 100.0), (0.0, 6.0))
    out = orbnlxf.warp(image, polar, (40, 200))
    assert out.shape == (40, 200)
    expected = 100.0 - (np.arange(40) + 0.5) * 2.0
    np.testing.assert_allclose(out.mean(axis=1), expected, atol=0.05)
    assert importlib.util.find_spec("orbnlxf.warp") is not None
