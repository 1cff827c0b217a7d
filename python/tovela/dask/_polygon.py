# mypy: disable-error-code="no-untyped-call"
"""Exact polygon coverage of an affine grid, by bands of rows."""

from __future__ import annotations

from typing import Any

import dask.array as da
from dask.delayed import delayed

from .._checks import F64, address
from .._outputs import fresh_array
from .._regions import I64, affine_grid, check_fill_rule, cover_rows, pixel_rings
from .._threads import check_threads
from ._bands import band_bounds, row_bands, stacked
from ._grids import DaskMappedPixels, require_pixels

__all__ = ["enclosed_polygon"]


def enclosed_polygon(
    pixels: DaskMappedPixels,
    geometry: object,
    *,
    fill_rule: str = "union",
    chunks: Any = None,
    threads: int | None = None,
) -> da.Array:
    """`tovela.enclosed_polygon` by bands of rows; bit for bit the single-process result.

    The geometry is read and its region formed once, here, by the code of
    `tovela.enclosed_polygon` (so every error it raises is raised here); the rings, in
    the grid's pixel space, go to every task. Each task covers its band of rows: every
    edge walked into those rows, as one call walks it into every row, so the band holds
    exactly the bits of those rows of one call, for any bands.

    Parameters
    ----------
    pixels : DaskMappedPixels
        A grid built by `DaskMappedPixels.from_affine` or `DaskMappedPixels.centered_grid`,
        which keep its one affine map; its fields are never computed.
    geometry : shapely geometry, sequence of them, or sequence of rings
        As for `tovela.enclosed_polygon`.
    fill_rule : {"union", "evenodd", "nonzero"}
        As for `tovela.enclosed_polygon`.
    chunks : int or sequence of int, optional
        Rows per band (an int), or the bands' row counts (adding up to the rows). By
        default up to 256 rows, at most 4 Mi pixels per band. Columns are never split.
    threads : int, optional
        Threads of each task's call (see `tovela.set_threads`); by default the setting in
        the worker process.

    Returns
    -------
    dask array of float64
        One fraction per pixel, in [0, 1], chunked by the bands.

    Examples
    --------
    >>> import shapely
    >>> pixels = DaskMappedPixels.from_affine((3, 3), [[1.0, 0.0], [0.0, 1.0]])
    >>> cover = enclosed_polygon(pixels, shapely.box(-0.5, -0.5, 1.0, 1.5), chunks=2)
    >>> cover.chunks
    ((2, 1), (3,))
    >>> cover.compute(scheduler="sync")
    array([[1. , 0.5, 0. ],
           [1. , 0.5, 0. ],
           [0. , 0. , 0. ]])
    """
    p = require_pixels(pixels)
    check_fill_rule(fill_rule)
    grid = affine_grid(p.affine, "DaskMappedPixels")
    shape = grid.shape
    count = check_threads(threads)
    # One task holds the rings, mapped into pixel space once, here; every band task reads
    # them from it. (Sending the plane rings for each band to map again, as one call does,
    # cost 1.18 times as much on 17 bands of a 100k-vertex pupil.)
    rings = delayed(pixel_rings(geometry, fill_rule, grid), pure=True)
    bounds = band_bounds(row_bands(chunks, *shape))
    tasks = [delayed(_cover_band, pure=True)(rings, shape, *rows, count) for rows in bounds]
    return stacked(tasks, bounds, shape[1])


def _cover_band(
    rings: tuple[F64, F64, I64],
    shape: tuple[int, int],
    begin: int,
    end: int,
    threads: int | None,
) -> F64:
    band = fresh_array((end - begin, shape[1]))
    cover_rows(rings, shape, begin, end, address(band), threads)
    return band
