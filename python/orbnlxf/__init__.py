"""Nonlinear 2-D transforms on NumPy arrays: Polar, Perspective, Poly and Deform.

The classes and the exceptions come from the compiled extension beside this
file; pure-Python helpers of the package live in modules of their own.
"""

from ._orbnlxf import *  # noqa: F401,F403
from ._orbnlxf import __doc__ as _extension_doc, __version__  # noqa: F401
from ._orbnlxf import Deform, Perspective, Polar, Poly
from ._compose import Composed, compose

__doc__ = _extension_doc

# a @ b composes (b first). NumPy's operators defer to the transforms, so that
# a transform @ an array raises TypeError instead of being taken for a scalar.
for _cls in (Polar, Perspective, Poly, Deform):
    _cls.__matmul__ = compose  # type: ignore[attr-defined]
    _cls.__array_ufunc__ = None  # type: ignore[attr-defined]
del _cls
