"""Mapping Dask arrays of points through any transform of the package.

Every transform pickles through its stored form (to_bytes), so the graph
carries it to worker processes and machines; each block is mapped there by
one call of the library, exactly as a local call maps it, so the results are
bit-identical to ``transform(points)`` on the whole array.

The same code runs on a real cluster: connect a ``distributed.Client`` to its
scheduler (``Client("tcp://scheduler:8786")``) and install orbnlxf where the
workers run; nothing here knows where the blocks go.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal

import numpy as _np
import numpy.typing as _npt

if TYPE_CHECKING:
    import dask.array


def _map_block(block: _npt.NDArray[Any], transform: Any, errors: str) -> _npt.NDArray[_np.float64]:
    # A block that arrives from another process may lie in the message's
    # buffer unaligned: the library reads only aligned float64.
    points = _np.require(block, dtype=_np.float64, requirements=["C", "A"])
    return transform(points, errors=errors)


def map_points(transform: Any, points: Any, *, errors: Literal["raise", "nan"] = "raise") -> dask.array.Array:
    """transform applied to a Dask array of points, lazily.

    Each block is mapped by one call of transform wherever the scheduler
    runs it. Equivalent to ``points.map_blocks(transform, dtype=float)`` when
    the blocks hold whole points in aligned, contiguous float64.

    Parameters
    ----------
    transform : Polar, Perspective, Poly, Deform or Composed
        Any transform of the package (it travels pickled).
    points : dask.array.Array or array_like, shape (N, 2)
        Rechunked so that each block holds whole points (both columns), the
        row chunks kept.
    errors : {"raise", "nan"}
        As for a transform's own call.

    Returns
    -------
    dask.array.Array of float64, shape (N, 2)
        With the chunks of points; ``.compute()`` maps the blocks.

    Raises
    ------
    ValueError
        For another shape (the mapping's own errors at compute time).

    Examples
    --------
    >>> import numpy as np, dask.array as da
    >>> from orbnlxf.dask import map_points
    >>> points = da.from_array(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), chunks=(2, 2))
    >>> shift = orbnlxf.Perspective([[1.0, 0.0, 1.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    >>> map_points(shift, points).compute().tolist()
    [[2.0, 2.0], [4.0, 4.0], [6.0, 6.0]]
    """
    import dask.array as da

    points = da.asarray(points)
    if points.ndim != 2 or points.shape[1] != 2:
        raise ValueError(f"points must have shape (N, 2), not {points.shape}")
    if len(points.chunks[1]) != 1:
        points = points.rechunk({1: 2})
    return points.map_blocks(_map_block, transform, errors, dtype=_np.float64,
                             meta=_np.empty((0, 2), dtype=_np.float64))
