"""Mapping Dask arrays of points through any transform of the package.

Every transform pickles through its stored form (to_bytes), so the graph
carries it to worker processes and machines; each block is mapped there by
one call of the library, exactly as a local call maps it, so the results are
bit-identical to ``transform(points)`` on the whole array.

The same code runs on a real cluster: connect a ``distributed.Client`` to its
scheduler (``Client("tcp://scheduler:8786")``) and install orbnlxf where the
workers run; nothing here knows where the blocks go.
"""
import numpy as _np


def _map_block(block, transform, errors):
    # A block that arrives from another process may lie in the message's
    # buffer unaligned: the library reads only aligned float64.
    points = _np.require(block, dtype=_np.float64, requirements="CA")
    return transform(points, errors=errors)


def map_points(transform, points, *, errors="raise"):
    """transform applied to a Dask array of points, shape (N, 2), lazily.

    points: a dask.array of shape (N, 2); it is rechunked so that each block
    holds whole points (both columns), the row chunks kept. errors: as for a
    transform's own call ("raise" or "nan"). Returns a dask.array of float64
    with the chunks of points; ``.compute()`` maps the blocks wherever the
    scheduler runs them. Equivalent to
    ``points.map_blocks(transform, dtype=float)`` when the blocks hold whole
    points in aligned, contiguous float64.
    """
    import dask.array as da

    points = da.asarray(points)
    if points.ndim != 2 or points.shape[1] != 2:
        raise ValueError(f"points must have shape (N, 2), not {points.shape}")
    if len(points.chunks[1]) != 1:
        points = points.rechunk({1: 2})
    return points.map_blocks(_map_block, transform, errors, dtype=_np.float64,
                             meta=_np.empty((0, 2), dtype=_np.float64))
