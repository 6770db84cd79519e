"""Nonlinear 2-D transforms on NumPy arrays: Polar, Perspective, Poly and Deform.

The classes and the exceptions come from the compiled extension beside this
file; pure-Python helpers of the package live in modules of their own.
"""

from ._orbnlxf import *  # noqa: F401,F403
from ._orbnlxf import __doc__ as _extension_doc, __version__  # noqa: F401
from ._orbnlxf import Deform, Perspective, Polar, Poly, _load_bytes
from ._compose import Composed, compose

import os as _os

__doc__ = _extension_doc

# a @ b composes (b first). NumPy's operators defer to the transforms, so that
# a transform @ an array raises TypeError instead of being taken for a scalar.
for _cls in (Polar, Perspective, Poly, Deform):
    _cls.__matmul__ = compose  # type: ignore[attr-defined]
    _cls.__array_ufunc__ = None  # type: ignore[attr-defined]
del _cls


def load(data):
    """The transform stored in data: bytes (as to_bytes() gives them, or a pickle's
    payload) or a path to a file written by save(). The class is the one stored.

    Raises BadFormatError for bytes that are truncated, corrupted, of an unknown
    version or class.
    """
    if isinstance(data, (bytes, bytearray, memoryview)):
        return _load_bytes(data)
    if not isinstance(data, (str, _os.PathLike)):
        raise TypeError(f"expected bytes or a path, not {type(data).__name__}")
    with open(data, "rb") as f:
        return _load_bytes(f.read())


def _save(path, data):
    with open(path, "wb") as f:
        f.write(data)


try:
    from .warp import warp  # noqa: F401  (only with OpenCV or SciPy installed)
except ImportError:
    pass
