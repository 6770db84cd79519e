"""Nonlinear 2-D transforms on NumPy arrays: Polar, Perspective, Poly and Deform.

The classes and the exceptions come from the compiled extension beside this
file; pure-Python helpers of the package live in modules of their own.
"""

from ._orbnlxf import *  # noqa: F401,F403
from ._orbnlxf import __doc__ as _extension_doc, __version__  # noqa: F401

__doc__ = _extension_doc

try:
    from .warp import warp  # noqa: F401  (only with OpenCV or SciPy installed)
except ImportError:
    pass
