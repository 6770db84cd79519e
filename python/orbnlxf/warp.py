"""Image warping through a transform's grid: orbnlxf.warp, present when OpenCV
or SciPy is installed (the package itself needs NumPy only)."""
from __future__ import annotations

import importlib as _importlib
from typing import Any, Tuple, Union

import numpy as _np
import numpy.typing as _npt

# The package has bound its classes before it imports this module.
from . import Deform, Perspective, Polar, Poly


def _optional(name: str) -> Any:
    # Imported by name: neither is a dependency of the package, and neither
    # ships type information.
    try:
        return _importlib.import_module(name)
    except ImportError:  # pragma: no cover - depends on the installation
        return None


_cv2 = _optional("cv2")
_ndimage = _optional("scipy.ndimage") if _cv2 is None else None
if _cv2 is None and _ndimage is None:
    raise ImportError("orbnlxf.warp needs OpenCV (cv2) or SciPy")

_CV2_ORDERS = {0: "INTER_NEAREST", 1: "INTER_LINEAR", 3: "INTER_CUBIC"}


def warp(image: _npt.ArrayLike, transform: Union[Polar, Perspective, Poly, Deform], output_shape: Tuple[int, int],
         order: int = 1) -> _npt.NDArray[Any]:
    """The image resampled onto an output of output_shape pixels.

    transform carries output pixel coordinates (x along the width, y down
    the height) to the image's: output pixel (i, j) takes the image's value
    at transform of (i, j), interpolated with the given spline order; points
    outside the image, and points the transform cannot map, give 0. A Polar
    transform is used as its unwrap_grid of that size (the unwrapped image of
    its annulus sector); any other through its grid. Uses cv2.remap when
    OpenCV is installed, scipy.ndimage.map_coordinates otherwise.

    Parameters
    ----------
    image : array_like, shape (H, W) or (H, W, channels)
        The source image.
    transform : Polar, Perspective, Poly or Deform
        From output pixel coordinates to the image's.
    output_shape : tuple of int, (height, width)
        The output's size in pixels.
    order : {0, 1, 3}
        0 nearest, 1 bilinear, 3 cubic (SciPy also takes 2, 4 and 5).

    Returns
    -------
    numpy.ndarray, shape (height, width) or (height, width, channels)
        Of the image's dtype with OpenCV, of SciPy's output type otherwise.

    Raises
    ------
    ValueError
        For an order OpenCV does not offer.
    orbnlxf.Error
        As the transform's grid (or unwrap_grid) raises.

    Examples
    --------
    >>> import numpy as np
    >>> image = np.arange(48, dtype=np.float32).reshape(6, 8)
    >>> shift = orbnlxf.Perspective([[1.0, 0.0, 2.0], [0.0, 1.0, 1.0], [0.0, 0.0, 1.0]])
    >>> out = orbnlxf.warp(image, shift, (3, 4))
    >>> out.shape, bool(np.array_equal(out, image[1:4, 2:6]))
    ((3, 4), True)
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
