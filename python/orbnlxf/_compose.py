"""Composition of transforms: ``a @ b`` maps a point through b, then through a.

The product reads as matrices do, ``(a @ b)(p) == a(b(p))``, so that for two
homographies ``(a @ b).params == a.params @ b.params``; (scikit-image's
``a + b`` is the other order: ``b @ a`` here.) Two Perspective objects compose
into one Perspective, the product of their matrices. Any other pair gives a
Composed object that holds both transforms and works through them:

- mapping is one call of each (inner first), so it costs their sum;
- linearize at p is the chain rule: the outer's linearisation at inner(p)
  times the inner's at p, around the composed image of p (a Polar operand
  contributes its own linearisation, the rotation by the image angle);
- inverse is the composition of the inverses in reverse order; it is exact
  where both are (a Poly's or a Deform's inverse is a fit of its own).
"""
from __future__ import annotations

import math
from typing import Any, Optional, Tuple

import numpy as np


def _is_transform(obj: Any) -> bool:
    return callable(obj) and hasattr(obj, "linearize") and hasattr(obj, "inverse")


class Composed:
    """outer @ inner: the transform p -> outer(inner(p)).

    Parameters
    ----------
    outer, inner : transform
        Any of the package's transforms, or Composed objects.

    Examples
    --------
    >>> import numpy as np
    >>> shift = orbnlxf.Poly.fit([[0, 0], [1, 0], [0, 1]], [[1, 0], [2, 0], [1, 1]], 1)
    >>> ring = orbnlxf.Polar((0.0, 0.0), (1.0, 4.0), (0.0, 3.0))
    >>> both = ring @ shift
    >>> p = np.array([[2.0, 1.0]])
    >>> bool(np.allclose(both(p), ring(shift(p))))
    True
    >>> bool(np.allclose(both.inverse()(both(p)), p))
    True
    """

    __slots__ = ("outer", "inner")
    __array_ufunc__ = None

    def __init__(self, outer: Any, inner: Any) -> None:
        if not (_is_transform(outer) and _is_transform(inner)):
            raise TypeError("both operands of @ must be transforms")
        self.outer = outer
        self.inner = inner

    def __call__(self, points: Any, *, out: Optional[np.ndarray] = None, errors: str = "raise") -> np.ndarray:
        """Map points through inner, then outer; arguments and result as for any transform's call."""
        middle = self.inner(points, errors=errors)
        return self.outer(middle, out=out, errors=errors)

    def linearize(self, point: Any = None) -> Tuple[np.ndarray, np.ndarray]:
        """The affine map at point by the chain rule: (matrix (2, 2), translation (2,))."""
        if point is None:
            inner_matrix, inner_translation = self.inner.linearize()
            outer_matrix, outer_translation = self.outer.linearize()
        else:
            at = np.asarray(point, dtype=np.float64)
            inner_matrix, inner_translation = self.inner.linearize(at)
            outer_matrix, outer_translation = self.outer.linearize(self.inner(at))
        return outer_matrix @ inner_matrix, outer_matrix @ inner_translation + outer_translation

    def jacobian(self, point: Any = None) -> np.ndarray:
        """The 2x2 matrix of linearize(point)."""
        return self.linearize(point)[0]

    def inverse(self) -> "Composed":
        """inner.inverse() @ outer.inverse()."""
        return Composed(self.inner.inverse(), self.outer.inverse())

    @property
    def is_linear(self) -> bool:
        """Whether both transforms are affine."""
        return bool(self.outer.is_linear and self.inner.is_linear)

    def residuals(self, src: Any, dst: Any, *, errors: str = "raise") -> np.ndarray:
        """The distances |self(src[i]) - dst[i]|, shape (N,)."""
        src_array = np.asarray(src, dtype=np.float64)
        dst_array = np.asarray(dst, dtype=np.float64)
        if src_array.shape != dst_array.shape or src_array.ndim != 2 or src_array.shape[-1:] != (2,):
            raise ValueError(f"src and dst must have one shape (N, 2), not {src_array.shape} and {dst_array.shape}")
        if len(src_array) == 0:
            return np.empty(0)
        difference = self(src_array, errors=errors) - dst_array
        return np.hypot(difference[:, 0], difference[:, 1])

    def rms(self, src: Any, dst: Any) -> float:
        """The root mean square of residuals(src, dst)."""
        distances = self.residuals(src, dst)
        return math.sqrt(float(np.mean(distances * distances))) if distances.size else 0.0

    def __matmul__(self, other: Any) -> Any:
        return compose(self, other)

    def __rmatmul__(self, other: Any) -> Any:
        return compose(other, self)

    def __repr__(self) -> str:
        return f"({self.outer!r} @ {self.inner!r})"


def compose(outer: Any, inner: Any) -> Any:
    """outer @ inner; NotImplemented when either is not a transform."""
    if not (_is_transform(outer) and _is_transform(inner)):
        return NotImplemented
    from . import Perspective  # the extension's class, imported by then

    if isinstance(outer, Perspective) and isinstance(inner, Perspective):
        return Perspective(outer.params @ inner.params)
    return Composed(outer, inner)
