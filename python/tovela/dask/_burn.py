# mypy: disable-error-code="no-untyped-call"
"""Burning many features into a raster, by bands of rows."""

from __future__ import annotations

from typing import Any

import dask.array as da
import numpy as np
from dask.delayed import delayed
from numpy.typing import NDArray

from .._burning import BurnPlan, burn_plan, settle_bools
from .._features import PreparedFeatures, burn_rows, prepare_features
from .._outputs import fresh_array
from .._regions import affine_grid
from .._threads import check_threads
from ..geometry import AffineMap, MappedPixels
from ._bands import band_bounds, row_bands
from ._grids import DaskMappedPixels, grid_affine

__all__ = ["rasterize"]


def rasterize(
    pixels: MappedPixels | DaskMappedPixels,
    geometries: object,
    values: object = 1,
    *,
    all_touched: bool = False,
    fill: object = 0,
    dtype: object = None,
    merge: object = "replace",
    fill_rule: str = "union",
    chunks: Any = None,
    threads: int | None = None,
) -> da.Array:
    """`tovela.rasterize` by bands of rows; bit for bit the single-process result.

    The features are read and checked once, here, by the code of `tovela.rasterize`
    (every error it raises for them or for the values, fill, dtype and merge is raised
    here), and held by one task that every band task reads. Each band task burns every
    feature into its rows with the native pass of the one-process call: a pixel receives
    its features in feature order whatever band it is in, so the bands hold exactly the
    rows of one call, for any bands.

    Parameters
    ----------
    pixels : MappedPixels or DaskMappedPixels
        The grid, with one affine map; its fields are never computed.
    geometries, values, all_touched, fill, dtype, merge
        As for `tovela.rasterize` (``fill=None`` means 0: there is no `out` here).
    chunks : int or sequence of int, optional
        Rows per band (an int), or the bands' row counts (adding up to the rows). By
        default up to 256 rows, at most 4 Mi pixels per band. Columns are never split.
    threads : int, optional
        Threads of each task's call (see `tovela.set_threads`); by default the setting in
        the worker process. The result never depends on it.

    Returns
    -------
    dask array
        Of the grid's shape and the dtype `tovela.rasterize` would return, chunked by the
        bands.

    Examples
    --------
    >>> import shapely
    >>> pixels = MappedPixels.from_transform((0.0, 1.0, 0.0, 3.0, 0.0, -1.0), (3, 4))
    >>> burned = rasterize(pixels, [shapely.box(0, 0, 2, 2), shapely.box(1, 1, 4, 3)],
    ...                    [1, 2], chunks=2)
    >>> burned.chunks
    ((2, 1), (4,))
    >>> burned.compute(scheduler="sync")
    array([[0, 2, 2, 2],
           [1, 2, 2, 2],
           [1, 1, 0, 0]], dtype=uint8)
    """
    grid = affine_grid(grid_affine(pixels), type(pixels).__name__)
    count = check_threads(threads)
    prepared = prepare_features(geometries, threads, fill_rule)
    plan = burn_plan(prepared.count, values, fill, dtype, None, merge, all_touched)
    rows, cols = grid.shape
    # One task holds the features; every band task reads them from it.
    held = delayed((prepared, plan), pure=True)
    bounds = band_bounds(row_bands(chunks, rows, cols))
    meta = np.empty((0, 0), dtype=plan.dtype)
    bands = [
        da.from_delayed(
            delayed(_burn_band, pure=True)(held, grid, begin, end, count),
            (end - begin, cols),
            dtype=plan.dtype,
            meta=meta,
        )  # fmt: skip
        for begin, end in bounds
    ]
    burned: da.Array = da.concatenate(bands, axis=0)
    return burned


def _burn_band(
    held: tuple[PreparedFeatures, BurnPlan],
    grid: AffineMap,
    begin: int,
    end: int,
    threads: int | None,
) -> NDArray[Any]:
    prepared, plan = held
    # Every pixel gets the fill: a large band is a mapping of its own, faulted in by the
    # threads that burn it.
    band = fresh_array((end - begin, grid.shape[1]), plan.dtype)
    fill = plan.fill if plan.fill is not None else np.zeros((), dtype=plan.native)
    raw = band.view(plan.native)
    burn_rows(prepared, grid, begin, raw, plan.values, fill, plan.touched, plan.add, threads)
    settle_bools(plan, raw)
    return band
