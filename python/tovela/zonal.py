"""Coverage-weighted statistics of a raster over many features."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._checks import F64, real
from ._features import (
    COUNT,
    M2,
    MAX,
    MIN,
    SUM,
    VALUE_TYPES,
    WEIGHT,
    WEIGHTED,
    PreparedFeatures,
    RasterBand,
    feature_cells,
    feature_stats,
    prepare_features,
)
from .coverage import _pixels
from .geometry import AffineMap, MappedPixels, pixels_map
from .polygon import affine_grid

__all__ = ["STATS", "zonal_stats"]

# Every statistic zonal_stats computes; the last three need an integer raster.
STATS = (
    "count", "sum", "mean", "min", "max", "variance", "stdev", "weighted_sum",
    "weighted_mean", "coverage_area", "majority", "minority", "variety",
)  # fmt: skip
_CATEGORICAL = frozenset({"majority", "minority", "variety"})
_WEIGHTED = frozenset({"weighted_sum", "weighted_mean"})
_MOMENTS = frozenset({"variance", "stdev"})


def zonal_stats(
    values: object,
    pixels: MappedPixels,
    geometries: object,
    stats: str | Sequence[str] = ("count", "sum", "mean"),
    *,
    weights: object = None,
    nodata: float | None = None,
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

    A feature with no cell taking part has count, sum, coverage_area and variety 0 and NaN
    for the others. Each feature's rows are summed in
    column order and combined in row order with compensated sums: the bits depend neither
    on the thread count nor on the other features. majority, minority and variety list the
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
    threads : int, optional
        Threads to spread the features over; the bits never depend on it.

    Returns
    -------
    dict of str to ndarray
        One array per requested statistic, in the order asked, one value per feature
        (float64; int64 for variety).

    Raises
    ------
    ValueError
        An unknown statistic; `values` or `weights` not of the pixels' shape; weighted
        statistics without `weights`; pixels without one affine map; a feature with a
        vertex that is not finite or maps outside float64 (``geometries[k]: ...``).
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
    names = _stat_names(stats)
    p = _pixels(pixels)
    grid = affine_grid(pixels_map(p), "MappedPixels")
    band = _raster_band(values, weights, nodata, grid, names)
    prepared = prepare_features(geometries, threads)
    raw = feature_stats(prepared, grid, band, bool(_MOMENTS & set(names)), threads)
    result = finish_stats(raw, names, grid)
    if _CATEGORICAL & set(names):
        result.update(_categorical(band, grid, prepared, names, threads))
    return {name: result[name] for name in names}


def _stat_names(stats: object) -> list[str]:
    names = [stats] if isinstance(stats, str) else stats
    if not isinstance(names, Sequence) or not all(isinstance(n, str) for n in names):
        raise TypeError(f"stats: expected a statistic name or a sequence of them, got {stats!r}")
    if not names:
        raise ValueError("stats: expected at least one statistic name")
    unknown = [n for n in names if n not in STATS]
    if unknown:
        raise ValueError(f"stats: unknown statistic {unknown[0]!r}; expected names from {STATS}")
    return list(names)


def _raster_band(
    values: object, weights: object, nodata: object, grid: AffineMap, names: list[str]
) -> RasterBand:
    """The whole raster checked, as the native pass reads it."""
    mask = None
    if isinstance(values, np.ma.MaskedArray):
        if np.ma.getmask(values) is not np.ma.nomask:
            mask = np.ascontiguousarray(np.ma.getmaskarray(values), dtype=np.uint8)
        data = np.asarray(values.data)
    else:
        data = np.asarray(values)
    data = raster_values("values", data, grid.shape)
    if _CATEGORICAL & set(names) and data.dtype.kind not in "iub":
        bad = sorted(_CATEGORICAL & set(names))[0]
        raise TypeError(f"stats: {bad!r} needs an integer raster, got values of dtype {data.dtype}")
    w = None
    if weights is not None:
        w = np.ascontiguousarray(
            raster_values("weights", np.asarray(weights), grid.shape), np.float64
        )
    elif _WEIGHTED & set(names):
        bad = sorted(_WEIGHTED & set(names))[0]
        raise ValueError(f"weights: {bad!r} needs a weights raster")
    no = None if nodata is None else real("nodata", nodata)
    return RasterBand(data, mask, w, no, 0, grid.shape[0])


def raster_values(name: str, array: NDArray[Any], shape: tuple[int, int]) -> NDArray[Any]:
    """`array` of `shape` as a C-contiguous array of a type the native pass reads."""
    if array.shape != shape:
        raise ValueError(f"{name}: expected the pixels' shape {shape}, got {array.shape}")
    if array.dtype == np.bool_:
        array = array.view(np.uint8)
    elif array.dtype.kind == "f" and array.dtype not in VALUE_TYPES:
        array = array.astype(np.float64)
    if array.dtype.newbyteorder("=") in VALUE_TYPES and not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    if array.dtype not in VALUE_TYPES:
        raise TypeError(f"{name}: expected real numbers, got dtype {array.dtype}")
    return np.ascontiguousarray(array)


def finish_stats(raw: F64, names: list[str], grid: AffineMap) -> dict[str, NDArray[Any]]:
    """The requested statistics from the native pass's raw sums."""
    (a, b), (c, d) = grid.matrix
    count = raw[:, COUNT]
    out: dict[str, NDArray[Any]] = {}
    with np.errstate(invalid="ignore", divide="ignore"):
        for name in names:
            if name == "count":
                out[name] = count.copy()
            elif name == "sum":
                out[name] = raw[:, SUM].copy()
            elif name == "mean":
                out[name] = np.where(count > 0, raw[:, SUM] / count, np.nan)
            elif name == "min":
                out[name] = raw[:, MIN].copy()
            elif name == "max":
                out[name] = raw[:, MAX].copy()
            elif name in _MOMENTS:
                variance = np.where(count > 0, raw[:, M2] / count, np.nan)
                out[name] = variance if name == "variance" else np.sqrt(variance)
            elif name == "weighted_sum":
                out[name] = raw[:, WEIGHTED].copy()
            elif name == "weighted_mean":
                out[name] = np.where(raw[:, WEIGHT] != 0, raw[:, WEIGHTED] / raw[:, WEIGHT], np.nan)
            elif name == "coverage_area":
                out[name] = count * math.fabs(a * d - b * c)
    return out


def _categorical(
    band: RasterBand, grid: AffineMap, prepared: PreparedFeatures, names: list[str], threads: object
) -> dict[str, NDArray[Any]]:
    """majority, minority and variety from the features' listed cells, grouped by value."""
    offsets, rows, cols, fractions = feature_cells(prepared, grid, threads)
    v = band.values[rows, cols].astype(np.int64)
    owner = np.repeat(np.arange(prepared.count, dtype=np.int64), np.diff(offsets))
    keep = np.ones(v.size, dtype=np.bool_)
    if band.mask is not None:
        keep &= band.mask[rows, cols] == 0
    if band.nodata is not None:
        keep &= v.astype(np.float64) != band.nodata
    v, owner, f = v[keep], owner[keep], fractions[keep]
    order = np.lexsort((v, owner))
    v, owner, f = v[order], owner[order], f[order]
    starts = np.flatnonzero(np.r_[True, (owner[1:] != owner[:-1]) | (v[1:] != v[:-1])])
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
