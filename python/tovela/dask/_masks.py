# mypy: disable-error-code="no-untyped-call"
"""Polygon masks of rectilinear grids, by bands of rows."""

from __future__ import annotations

from typing import Any

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike, NDArray

import tovela

from .._checks import F64, parse_mask
from .._threads import check_threads
from ._bands import default_rows

__all__ = ["poly_grid_contains"]


def _mask_block(
    grid_y: F64, grid_x: F64, poly_x: F64, poly_y: F64, *, threads: int | None
) -> NDArray[np.bool_]:
    return tovela.poly_grid_contains(poly_x, poly_y, grid_x, grid_y, threads=threads)


def poly_grid_contains(
    poly_x: ArrayLike,
    poly_y: ArrayLike,
    grid_x: ArrayLike,
    grid_y: ArrayLike,
    *,
    chunks: Any = None,
    threads: int | None = None,
) -> da.Array:
    """`tovela.poly_grid_contains` over bands of rows (or blocks of rows and columns).

    A point's state depends only on the crossings of its row and its own x, so a block's
    mask is the same slice of the whole mask, bit for bit. The arguments are checked here
    as the single-process function checks them (over the whole grid: blocks of a grid_x
    that is not sorted may each be sorted).

    Parameters
    ----------
    poly_x, poly_y : array_like, shape (n,)
        The polygon, as for `tovela.poly_grid_contains`.
    grid_x : array_like, shape (cols,)
        Column x values, finite, non-decreasing.
    grid_y : array_like, shape (rows,)
        Row y values, finite, any order.
    chunks : chunk specification, optional
        Blocks of (rows, cols). By default bands of whole rows, up to 256 rows and 4 Mi
        points each: a block of columns visits every edge of the polygon again for each
        of its rows.
    threads : int, optional
        Threads of each task's call (see `tovela.set_threads`); by default the setting in
        the worker process.

    Returns
    -------
    dask array of bool, shape (rows, cols)

    Examples
    --------
    >>> g = [-0.5, 0, 0.5, 1, 1.5]
    >>> m = poly_grid_contains([0, 1, 1, 0], [0, 0, 1, 1], g, g, chunks=2)
    >>> m.compute(scheduler="sync").astype(int)[2:4]
    array([[0, 0, 1, 1, 0],
           [0, 0, 1, 1, 0]])
    """
    px, py, gx, gy = parse_mask(poly_x, poly_y, grid_x, grid_y)
    shape = (gy.size, gx.size)
    if chunks is None:
        chunks = (default_rows(gx.size), -1)
    rows, cols = da.core.normalize_chunks(chunks, shape, dtype=np.bool_)
    mask: da.Array = da.blockwise(
        _mask_block, "ij",
        da.from_array(gy, chunks=(rows,)), "i",
        da.from_array(gx, chunks=(cols,)), "j",
        da.from_array(px, chunks=-1), "k",
        da.from_array(py, chunks=-1), "k",
        concatenate=True, dtype=np.bool_, meta=np.empty((0, 0), dtype=np.bool_),
        threads=check_threads(threads),
    )  # fmt: skip
    return mask
