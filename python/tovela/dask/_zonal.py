# mypy: disable-error-code="no-untyped-call"
"""Coverage-weighted statistics of a dask array raster over many features, by bands of
the raster's own row chunks."""

from __future__ import annotations

import bisect
import math
from collections.abc import Sequence
from typing import Any

import dask.array as da
import numpy as np
from dask.delayed import Delayed, delayed
from numpy.typing import NDArray

from .._checks import F64, real
from .._features import (
    CATEGORICAL,
    MAX,
    MIN,
    MOMENTS,
    STAT_COLUMNS,
    WEIGHTED_STATS,
    PreparedFeatures,
    RasterBand,
    combine_stats,
    feature_stats,
    finish_stats,
    prepare_features,
    raster_band,
    raster_values,
    stat_names,
)
from .._regions import affine_grid
from .._threads import check_threads
from ..geometry import AffineMap, MappedPixels
from ._grids import DaskMappedPixels, grid_affine

__all__ = ["zonal_stats"]


def zonal_stats(
    values: object,
    pixels: MappedPixels | DaskMappedPixels,
    geometries: object,
    stats: str | Sequence[str] = ("count", "sum", "mean"),
    *,
    weights: object = None,
    nodata: float | None = None,
    fill_rule: str = "union",
    threads: int | None = None,
) -> dict[str, da.Array]:
    """`tovela.zonal_stats` of a dask array raster, one task per band of its row chunks.

    The features are read and checked once, here, by the code of `tovela.zonal_stats`
    (every error it raises for them is raised here), and held by one task of the graph
    that every band task reads, so they travel to each worker once. Each band task reads
    its rows of `values` (and of `weights`) and reduces only the features whose rows meet
    the band, with the native pass of the one-process call; the bands' raw sums are then
    combined in row order. The raster is never held whole: a task holds one band.

    Bits: every feature whose rows (its vertices' rows, widened by two) span at most
    4 Mi cells, or the largest band's cells, gets exactly the bits of `tovela.zonal_stats`,
    for any chunking. A feature within one band is reduced by that band's task, over the
    band's rows; the features crossing out of a band are reduced together by one more task
    that joins their rows from the bands' blocks. Either way the native pass sees all of
    the feature's rows in one call: each row's sums, and their compensated combination in
    row order, are those of the one-process pass. A taller feature is reduced by every
    band it meets and combined in band order: min and max exactly; count, sum, weighted
    sum and weights one rounded addition of each band's compensated sum per band crossed;
    m2 by the pairwise update of Chan, Golub and LeVeque; so within a few units in the
    last place of the one-process result (measured within 8 ulp over every statistic).

    majority, minority and variety are not computed here (they need every cell's value
    grouped per feature across bands): they raise a ValueError.

    Parameters
    ----------
    values : dask array or array_like, (rows, cols)
        The raster, shaped like `pixels`; float or integer, or chunks that are numpy masked
        arrays (``dask.array.ma``). Its row chunks are the bands; column chunks of one band
        are joined into whole rows in its task (the native pass reads whole rows).
    pixels : MappedPixels or DaskMappedPixels
        The raster's grid, with one affine map (`MappedPixels.from_transform`,
        `DaskMappedPixels.from_affine`); its fields are never computed.
    geometries : sequence
        The features, as `tovela.zonal_stats` takes them.
    stats : str or sequence of str
        Names from `tovela.zonal_stats` but majority, minority and variety.
    weights : dask array or array_like, (rows, cols), optional
        The weights raster of ``weighted_sum`` and ``weighted_mean``; rechunked to the
        bands of `values`.
    nodata : float, optional
        A value that marks cells to leave out.
    fill_rule : {"union", "evenodd", "nonzero"}
        How each feature's overlapping parts or crossing rings combine, as for
        `enclosed_polygon`: by default a feature covers the union of its parts.
    threads : int, optional
        Threads of each band task's native pass; by default the setting in the worker
        process (see `tovela.set_threads`). The bits never depend on it.

    Returns
    -------
    dict of str to dask array
        One float64 array of one value per feature per requested statistic, in the order
        asked, all from one final task: compute them together (``dask.compute(result)``).

    Raises
    ------
    ValueError
        As `tovela.zonal_stats`; majority, minority or variety; a raster of unknown chunk
        sizes.
    TypeError
        As `tovela.zonal_stats`.

    Examples
    --------
    >>> import dask, shapely
    >>> pixels = MappedPixels.from_affine((4, 2), [[1.0, 0.0], [0.0, 1.0]])
    >>> values = da.from_array(np.arange(8.0).reshape(4, 2), chunks=(2, 1))
    >>> result = zonal_stats(values, pixels, [shapely.box(-0.5, 0.0, 1.5, 2.5)], ["count", "sum"])
    >>> dask.compute(result, scheduler="sync")[0]
    {'count': array([5.]), 'sum': array([14.5])}
    """
    names = stat_names(stats)
    refused = sorted(CATEGORICAL & set(names))
    if refused:
        raise ValueError(
            f"stats: {refused[0]!r} is not computed over Dask rasters (it groups every "
            "cell's value per feature across bands); use tovela.zonal_stats"
        )
    grid = affine_grid(grid_affine(pixels), type(pixels).__name__)
    shape = grid.shape
    raster = _raster("values", values, shape)
    weight_raster = None
    if weights is not None:
        weight_raster = _raster("weights", weights, shape).astype(np.float64)
    elif WEIGHTED_STATS & set(names):
        raise ValueError(
            f"weights: {sorted(WEIGHTED_STATS & set(names))[0]!r} needs a weights raster"
        )
    no = None if nodata is None else real("nodata", nodata)
    count = check_threads(threads)
    moments = bool(MOMENTS & set(names))

    prepared = prepare_features(geometries, threads, fill_rule)
    # Every vertex mapped into pixel space now, as the one-process call maps them: a
    # feature that maps outside float64 is named here, not when the result is computed.
    # (No rows are read, so any value type the native pass takes will do.)
    empty = np.empty((0, shape[1]), dtype=np.float64)
    feature_stats(prepared, grid, RasterBand(empty, None, None, None, 0, 0), False, count)
    first, end = _feature_rows(prepared, grid)

    rows = raster.chunks[0]
    raster = raster.rechunk({1: shape[1]})
    if weight_raster is not None:
        weight_raster = weight_raster.rechunk((rows, shape[1]))
    held = delayed(prepared, pure=True)
    value_blocks = list(raster.to_delayed()[:, 0])
    weight_blocks = None if weight_raster is None else list(weight_raster.to_delayed()[:, 0])
    cuts = np.cumsum(rows).tolist()

    def task(features: NDArray[np.int64], begin: int, end: int) -> Delayed:
        """The raw sums of `features` over rows [begin, end), read from the blocks of the
        bands those rows lie in (one band's block, or rows joined from several)."""
        top = bisect.bisect_right(cuts, begin)
        bottom = bisect.bisect_left(cuts, end) + 1
        start = cuts[top] - rows[top]
        weight = None if weight_blocks is None else weight_blocks[top:bottom]
        stats: Delayed = delayed(_band_stats, pure=True)(
            held, features, grid, value_blocks[top:bottom], weight, start, begin, end, no,
            names, moments, count,
        )  # fmt: skip
        return stats

    plan = _plan(first, end, rows, shape[1])
    parts = [(meets, task(meets, a, b)) for meets, a, b in plan]
    total = delayed(_combined, pure=True)(
        prepared.count, [p[0] for p in parts], [p[1] for p in parts]
    )
    finished = delayed(finish_stats, pure=True)(total, names, grid)
    n = prepared.count
    return {
        name: da.from_delayed(finished[name], (n,), dtype=np.float64, meta=np.empty(0))
        for name in names
    }


# Rows a task may join out of neighbouring bands for the features that cross from one into
# the next: at most this many cells, or the largest band's.
SPAN_CELLS = 1 << 22


def _plan(
    first: NDArray[np.int64], end: NDArray[np.int64], rows: tuple[int, ...], cols: int
) -> list[tuple[NDArray[np.int64], int, int]]:
    """The tasks: (features, first row, end row), band tasks first in row order. A
    feature whose rows lie in one band goes to that band's task; one that crosses
    bands, with rows that fit in `SPAN_CELLS`, to the task of the features crossing out of
    the band it starts in, which reads all their rows at once (so the native pass combines
    their rows as one call does); a taller one to the task of every band it meets."""
    cuts = np.cumsum(rows, dtype=np.int64)
    starts = cuts - np.asarray(rows, dtype=np.int64)
    total = int(cuts[-1]) if cuts.size else 0
    lo, hi = np.clip(first, 0, total), np.clip(end, 0, total)
    some = hi > lo
    top = np.searchsorted(cuts, lo, side="right")
    bottom = np.searchsorted(cuts, hi - 1, side="right")
    cap = max(SPAN_CELLS, max(rows, default=0) * cols) // max(cols, 1)
    crossing = some & (top != bottom)
    spans = crossing & (hi - lo <= cap)
    tall = crossing & ~spans
    plan: list[tuple[NDArray[np.int64], int, int]] = []
    for band, (begin, stop) in enumerate(zip(starts.tolist(), cuts.tolist())):
        if begin == stop:
            continue  # an empty chunk of rows: no feature meets it, and it has no block
        alone = some & ~crossing & (top == band)
        meets = np.flatnonzero(alone | (tall & (lo < stop) & (hi > begin)))
        if meets.size:
            plan.append((meets, begin, stop))
    for band in np.unique(top[spans]).tolist():
        meets = np.flatnonzero(spans & (top == band))
        plan.append((meets, int(lo[meets].min()), int(hi[meets].max())))
    return plan


def _raster(name: str, raster: object, shape: tuple[int, int]) -> da.Array:
    """`raster` as a dask array of `shape` and of a type the native pass reads (checked by
    the one-process code on an empty array of its type)."""
    array = raster if isinstance(raster, da.Array) else da.asanyarray(raster)
    if any(math.isnan(k) for k in array.shape):
        raise ValueError(f"{name}: the raster needs known chunk sizes (compute_chunk_sizes)")
    if array.shape != shape:
        raise ValueError(f"{name}: expected the pixels' shape {shape}, got {array.shape}")
    raster_values(name, np.empty((0, 0), dtype=array.dtype), (0, 0))
    return array


def _feature_rows(
    prepared: PreparedFeatures, grid: AffineMap
) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Rows [first, end) of each feature, a superset of the rows the native pass gives its
    cells: its vertices' pixel rows, mapped here by the inverse matrix, widened by two rows
    and by far more than the rounding of this mapping. Features without rings meet none."""
    n = prepared.count
    first = np.zeros(n, dtype=np.int64)
    end = np.zeros(n, dtype=np.int64)
    vertices = np.diff(prepared.ring_offsets[prepared.feature_rings])
    owner = np.repeat(np.arange(n), vertices)
    if owner.size == 0:
        return first, end
    (a, b), (c, d) = grid.matrix
    ox, oy = grid.offset
    det = a * d - b * c
    dx, dy = prepared.xy[:, 0] - ox, prepared.xy[:, 1] - oy
    with np.errstate(all="ignore"):
        v = (a * dy - c * dx) / det
        slack = 2.0 + 1e-9 * ((abs(a) * abs(dy) + abs(c) * abs(dx)) / abs(det) + abs(v))
        lo = np.full(n, np.inf)
        hi = np.full(n, -np.inf)
        np.minimum.at(lo, owner, v - slack)
        np.maximum.at(hi, owner, v + slack)
    rows = grid.shape[0]
    has = vertices > 0
    # A vertex at pixel row v reaches the cells of rows floor(v + 0.5) and the next.
    bad = has & ~(np.isfinite(lo) & np.isfinite(hi))
    lo_rows = np.clip(np.floor(np.nan_to_num(lo, nan=-1.0, neginf=-1.0, posinf=rows)), -1, rows)
    hi_rows = np.clip(
        np.ceil(np.nan_to_num(hi, nan=rows, posinf=rows, neginf=-1.0)) + 1, 0, rows + 1
    )
    first[has] = lo_rows[has].astype(np.int64)
    end[has] = hi_rows[has].astype(np.int64)
    first[bad], end[bad] = 0, rows
    return first, end


def _select(prepared: PreparedFeatures, features: NDArray[np.int64]) -> PreparedFeatures:
    """The given features alone, in the given order, with the bits of their rings."""
    fr = prepared.feature_rings
    ring_counts = fr[features + 1] - fr[features]
    ring_ids = _ranges(fr[features], ring_counts)
    ro = prepared.ring_offsets
    vertex_counts = ro[ring_ids + 1] - ro[ring_ids]
    vertex_ids = _ranges(ro[ring_ids], vertex_counts)
    ring_offsets = np.zeros(ring_ids.size + 1, dtype=np.int64)
    np.cumsum(vertex_counts, out=ring_offsets[1:])
    feature_rings = np.zeros(features.size + 1, dtype=np.int64)
    np.cumsum(ring_counts, out=feature_rings[1:])
    return PreparedFeatures(
        int(features.size),
        np.ascontiguousarray(prepared.xy[vertex_ids]),
        ring_offsets,
        np.ascontiguousarray(prepared.exterior[ring_ids]),
        feature_rings,
    )


def _ranges(starts: NDArray[np.int64], counts: NDArray[np.int64]) -> NDArray[np.int64]:
    """The concatenation of arange(s, s + c) for each start s and count c."""
    total = int(counts.sum())
    if total == 0:
        return np.zeros(0, dtype=np.int64)
    ends = np.cumsum(counts)
    shift = np.repeat(starts - (ends - counts), counts)
    return np.arange(total, dtype=np.int64) + shift


def _joined(blocks: list[Any], start: int, begin: int, end: int) -> Any:
    """Rows [begin, end) of the bands `blocks`, the first of which starts at row `start`."""
    if len(blocks) == 1 and begin == start and end == start + np.shape(blocks[0])[0]:
        return blocks[0]
    if any(isinstance(b, np.ma.MaskedArray) for b in blocks):
        return np.ma.concatenate(blocks)[begin - start : end - start]
    return np.concatenate(blocks)[begin - start : end - start]


def _band_stats(
    prepared: PreparedFeatures,
    features: NDArray[np.int64],
    grid: AffineMap,
    values: list[Any],
    weights: list[Any] | None,
    start: int,
    begin: int,
    end: int,
    nodata: float | None,
    names: list[str],
    moments: bool,
    threads: int | None,
) -> F64:
    band_values = _joined(values, start, begin, end)
    band_weights = None if weights is None else _joined(weights, start, begin, end)
    band = raster_band(
        band_values, band_weights, nodata, (end - begin, grid.shape[1]), names, begin
    )
    return feature_stats(_select(prepared, features), grid, band, moments, threads)


def _combined(count: int, features: list[NDArray[np.int64]], parts: list[F64]) -> F64:
    """Every feature's raw sums from the tasks' (each feature in one task, or in band tasks
    given in row order): a feature no task reaches keeps those of no cell, as the native
    pass gives them."""
    total = np.zeros((count, STAT_COLUMNS))
    total[:, MIN] = total[:, MAX] = np.nan
    for meets, part in zip(features, parts):
        total[meets] = combine_stats([total[meets], part])
    return total
