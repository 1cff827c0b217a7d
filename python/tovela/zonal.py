"""Coverage-weighted statistics of a raster over many features."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._arguments import require_pixels
from ._features import (
    CATEGORICAL,
    MOMENTS,
    STATS,
    PreparedFeatures,
    RasterBand,
    feature_cells,
    feature_stats,
    finish_stats,
    prepare_features,
    raster_band,
    stat_names,
)
from ._regions import affine_grid
from .geometry import AffineMap, MappedPixels, pixels_map

__all__ = ["STATS", "finish_stats", "zonal_stats"]


def zonal_stats(
    values: object,
    pixels: MappedPixels,
    geometries: object,
    stats: str | Sequence[str] = ("count", "sum", "mean"),
    *,
    weights: object = None,
    nodata: float | None = None,
    fill_rule: str = "union",
    threads: int | None = None,
) -> dict[str, NDArray[Any]]:
    """Coverage-weighted statistics of a raster over each of many features.

    Each feature's cells and fractions f are those of `coverage_fractions` (the bits of
    `enclosed_polygon`), reduced in the same native pass without being listed. A cell takes
    part when f > 0 and its value v is not NaN, not equal to `nodata` and not masked (a
    numpy masked array). Overlapping features each count a shared cell in full.

    ==============  ==========================================================
    count           sum of f
    sum             sum of f v
    mean            sum / count
    min, max        of v over the cells taking part
    variance        sum of f (v - mean)^2 / count (population, coverage-weighted)
    stdev           sqrt(variance)
    weighted_sum    sum of f w v, w the `weights` raster (cells whose w is NaN left out)
    weighted_mean   weighted_sum / sum of f w
    coverage_area   count times the area of one pixel in plane units
    majority        the value of the largest sum of f (ties: the smaller value)
    minority        the value of the smallest sum of f (ties: the smaller value)
    variety         how many distinct values take part
    ==============  ==========================================================

    A feature with no cell taking part has count, sum, weighted_sum, coverage_area and
    variety 0 and NaN for the others. Each feature's row is summed in a fixed order (four
    lanes of columns, taken column by column and added pairwise) and the rows are combined
    in row order with compensated sums: the bits depend neither on the thread count nor on
    the other features. majority, minority and variety list the
    features' cells (as `coverage_fractions` does) and group them with numpy.

    Parameters
    ----------
    values : array_like, (rows, cols)
        The raster, shaped like `pixels`; float or integer (integers are read as float64,
        exact up to 2^53). A numpy masked array leaves its masked cells out.
    pixels : MappedPixels
        The grid of the raster (one affine map: `MappedPixels.from_transform` for a
        rasterio dataset's ``transform``).
    geometries : sequence
        The features, as `coverage_fractions` takes them.
    stats : str or sequence of str
        Names from the table above.
    weights : array_like, (rows, cols), optional
        The weights raster of ``weighted_sum`` and ``weighted_mean`` (needed by them).
    nodata : float, optional
        A value that marks cells to leave out.
    fill_rule : {"union", "evenodd", "nonzero"}
        How each feature's overlapping parts or crossing rings combine, as for
        `enclosed_polygon`: by default a feature covers the union of its parts.
    threads : int, optional
        Threads to spread the features over; the bits never depend on it.

    Returns
    -------
    dict of str to ndarray
        One array per requested statistic, in the order asked, one value per feature
        (float64; int64 for variety).

    Raises
    ------
    MemoryError
        A feature whose crossing rings would make an arrangement beyond
        ``tovela.polygon.ARRANGEMENT_LIMIT`` segments (``geometries[k]: ...``).
    ValueError
        An unknown statistic; `values` or `weights` not of the pixels' shape; weighted
        statistics without `weights`; an unknown `fill_rule`; pixels without one affine
        map; a feature with a vertex that is not finite or maps outside float64
        (``geometries[k]: ...``).
    TypeError
        majority, minority or variety on a float raster; a raster that is not real
        numbers; a feature that is not areal (``geometries[k]: ...``).

    Examples
    --------
    >>> import shapely
    >>> pixels = MappedPixels.from_affine((2, 2), [[1.0, 0.0], [0.0, 1.0]])
    >>> values = np.array([[1.0, 2.0], [3.0, 4.0]])
    >>> zonal_stats(values, pixels, [shapely.box(-0.5, -0.5, 1.5, 0.0)], ["count", "mean"])
    {'count': array([1.]), 'mean': array([1.5])}
    """
    names = stat_names(stats)
    p = require_pixels(pixels)
    grid = affine_grid(pixels_map(p), "MappedPixels")
    band = raster_band(values, weights, nodata, grid.shape, names)
    prepared = prepare_features(geometries, threads, fill_rule)
    raw = feature_stats(prepared, grid, band, bool(MOMENTS & set(names)), threads)
    result = finish_stats(raw, names, grid)
    if CATEGORICAL & set(names):
        result.update(_categorical(band, grid, prepared, names, threads))
    return {name: result[name] for name in names}


def _categorical(
    band: RasterBand, grid: AffineMap, prepared: PreparedFeatures, names: list[str], threads: object
) -> dict[str, NDArray[Any]]:
    """majority, minority and variety from the features' listed cells, grouped by value."""
    offsets, rows, cols, fractions = feature_cells(prepared, grid, threads)
    # The raster's own integers: a cast to int64 would wrap uint64 values past 2**63, and
    # nodata is then compared as the native pass compares it, in float64.
    v = band.values[rows, cols]
    owner = np.repeat(np.arange(prepared.count, dtype=np.int64), np.diff(offsets))
    keep = np.ones(v.size, dtype=np.bool_)
    if band.mask is not None:
        keep &= band.mask[rows, cols] == 0
    if band.nodata is not None:
        keep &= v.astype(np.float64) != band.nodata
    v, owner, f = v[keep], owner[keep], fractions[keep]
    order = np.lexsort((v, owner))
    v, owner, f = v[order], owner[order], f[order]
    starts = (
        np.flatnonzero(np.r_[True, (owner[1:] != owner[:-1]) | (v[1:] != v[:-1])])
        if v.size
        else np.zeros(0, dtype=np.int64)
    )
    group_owner, group_value = owner[starts], v[starts]
    group_f = np.add.reduceat(f, starts) if starts.size else f[:0]
    n = prepared.count
    out: dict[str, NDArray[Any]] = {}
    if "variety" in names:
        out["variety"] = np.bincount(group_owner, minlength=n).astype(np.int64)
    for name, sign in (("majority", -1.0), ("minority", 1.0)):
        if name in names:
            # Per feature, the group of the extreme sum; ties to the smaller value.
            pick = np.lexsort((group_value, sign * group_f, group_owner))
            first = (
                pick[np.r_[True, group_owner[pick][1:] != group_owner[pick][:-1]]]
                if pick.size
                else pick
            )
            result = np.full(n, np.nan)
            result[group_owner[first]] = group_value[first]
            out[name] = result
    return out
