"""Image warping through a transform's grid: orbnlxf.warp, present when OpenCV
or SciPy is installed (the package itself needs NumPy only)."""

import numpy as _np

try:
    import cv2 as _cv2
except ImportError:  # pragma: no cover - depends on the installation
    _cv2 = None
if _cv2 is None:
    try:
        from scipy import ndimage as _ndimage
    except ImportError:  # pragma: no cover
        _ndimage = None
    if _ndimage is None:
        raise ImportError("orbnlxf.warp needs OpenCV (cv2) or SciPy")

_CV2_ORDERS = {0: "INTER_NEAREST", 1: "INTER_LINEAR", 3: "INTER_CUBIC"}


def warp(image, transform, output_shape, order=1):
    """The image resampled onto an output of output_shape (height, width) pixels.

    transform carries output pixel coordinates (x along the width, y down the height) to the
    image's: output pixel (i, j) takes the image's value at transform of (i, j), interpolated
    with the given spline order (0 nearest, 1 bilinear, 3 cubic); points outside the image, and
    points the transform cannot map, give 0. A Polar transform is used as its unwrap_grid of
    that size (the unwrapped image of its annulus sector); any other through its grid.
    Uses cv2.remap when OpenCV is installed, scipy.ndimage.map_coordinates otherwise.
    """
    height, width = (int(n) for n in output_shape)
    image = _np.asarray(image)
    if hasattr(transform, "unwrap_grid"):
        map_x, map_y = transform.unwrap_grid(width, height)
    else:
        map_x, map_y = transform.grid((height, width))
    if _cv2 is not None:
        if order not in _CV2_ORDERS:
            raise ValueError("order must be 0, 1 or 3 with OpenCV")
        # remap leaves NaN entries to the border rule only when they are
        # outside: make them so.
        bad = ~(_np.isfinite(map_x) & _np.isfinite(map_y))
        if bad.any():
            map_x = _np.where(bad, -1e6, map_x).astype(_np.float32)
            map_y = _np.where(bad, -1e6, map_y).astype(_np.float32)
        return _cv2.remap(image, map_x, map_y, getattr(_cv2, _CV2_ORDERS[order]),
                          borderMode=_cv2.BORDER_CONSTANT, borderValue=0)
    coords = _np.stack([_np.nan_to_num(map_y, nan=-1e6), _np.nan_to_num(map_x, nan=-1e6)])
    if image.ndim == 2:
        return _ndimage.map_coordinates(image, coords, order=order, cval=0)
    channels = [_ndimage.map_coordinates(image[..., c], coords, order=order, cval=0)
                for c in range(image.shape[2])]
    return _np.stack(channels, axis=-1)
