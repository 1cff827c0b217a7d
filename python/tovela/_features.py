"""Many features parsed and checked once, then covered in one native pass.

`prepare_features` turns a sequence of geometries into one set of flat ring arrays (the
layout of src/feature_coverage.hpp); `feature_cells` and `feature_stats` run the native
pass on them over a grid, or over a band of its rows. The public calls and the Dask layer
share these, so a feature is read and checked once however its grid is cut.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, TypedDict

import numpy as np
from numpy.typing import NDArray

from . import _native, _ring_validity
from ._checks import F64, address, all_finite, real
from ._regions import EDGE_CELLS, check_fill_rule, plane_rings, region_polygons
from ._threads import resolve
from .geometry import AffineMap

I64 = NDArray[np.int64]
U8 = NDArray[np.uint8]

# shapely type ids of the features that take the vectorized path.
_POLYGON, _MULTIPOLYGON = 3, 6


def set_aligned_state(obj: object, state: dict[str, Any]) -> None:
    """Unpickling of a frozen dataclass whose arrays the native passes read: a copy
    received by another process (a Dask worker's) may hold views of the message's buffer
    at any offset, which are copied to aligned memory."""
    for name, value in state.items():
        if isinstance(value, np.ndarray) and not value.flags.aligned:
            value = value.copy()
        object.__setattr__(obj, name, value)


@dataclass(frozen=True)
class PreparedFeatures:
    """The rings of every feature, in feature order.

    ``xy`` (n, 2) plane vertices, ring after ring (shapely's closing vertices kept);
    ``ring_offsets`` (rings + 1); ``exterior`` (rings) 1 for an exterior, 0 for a hole;
    ``feature_rings`` (count + 1): feature k owns the rings [feature_rings[k],
    feature_rings[k + 1]). Each feature's rings are those `enclosed_polygon` covers for it.
    """

    count: int
    xy: F64
    ring_offsets: I64
    exterior: U8
    feature_rings: I64

    def __setstate__(self, state: dict[str, Any]) -> None:
        set_aligned_state(self, state)

    def native(self) -> dict[str, int]:
        """The arguments that describe the features to the native pass, by name."""
        return {
            "xy": address(self.xy), "n_vertices": self.xy.shape[0],
            "ring_offsets": address(self.ring_offsets), "exterior": address(self.exterior),
            "n_rings": self.exterior.size, "feature_rings": address(self.feature_rings),
            "n_features": self.count,
        }  # fmt: skip


# Features per share of the validity test handed to a thread: below it, one call.
_VALIDITY_SHARE = 1024


def _shapely_validity(geometries: NDArray[np.object_], threads: object) -> NDArray[np.bool_]:
    """One bool per Polygon or MultiPolygon: shapely's validity, asked only about the
    features whose rings the native test leaves undecided (rings that touch).

    The library's test releases the interpreter lock, so shares of the features go to
    threads of a pool made for the call (a pool kept between calls would not survive a
    fork)."""
    import shapely

    n = geometries.size
    count = min(resolve(threads, n * 64, n // _VALIDITY_SHARE), 16) if n else 1
    if count <= 1:
        return np.asarray(shapely.is_valid(geometries), dtype=np.bool_)
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(count) as pool:
        shares = list(pool.map(shapely.is_valid, np.array_split(geometries, count)))
    return np.concatenate(shares).astype(np.bool_)


def _fast_rings(
    polygons: NDArray[np.object_], kinds: I64, coordinates: I64, threads: object
) -> tuple[NDArray[np.bool_], F64, I64, U8, I64]:
    """Which of the non-empty Polygons and MultiPolygons take the fast path, decided as
    `enclosed_polygon` decides it for each alone (one native call over all of them), and
    the rings of those that do (`_bulk_rings`' arrays without the others' rings). A feature
    with a vertex that is not finite is left to the per-feature path, which names it.
    `coordinates` holds each one's number of vertices."""
    xy, ring_offsets, exterior, rings_of = _bulk_rings(polygons, kinds, coordinates)
    keep = np.ones(polygons.size, dtype=np.bool_)
    if not all_finite(xy):
        ring_owner = np.repeat(np.arange(polygons.size), rings_of)
        vertex_owner = np.repeat(ring_owner, np.diff(ring_offsets))
        keep[vertex_owner[~np.isfinite(xy).all(axis=1)]] = False
        xy, ring_offsets, exterior, rings_of = _kept_rings(
            xy, ring_offsets, exterior, rings_of, keep
        )
    if rings_of.size:
        kept = polygons[keep]
        feature_offsets = np.zeros(rings_of.size + 1, dtype=np.int64)
        np.cumsum(rings_of, out=feature_offsets[1:])
        fast = _ring_validity.fast_features(
            xy, ring_offsets, exterior, feature_offsets,
            lambda undecided: _shapely_validity(kept[undecided], threads), threads,
        )  # fmt: skip
        if not fast.all():
            xy, ring_offsets, exterior, rings_of = _kept_rings(
                xy, ring_offsets, exterior, rings_of, fast
            )
        keep[keep] = fast
    return keep, xy, ring_offsets, exterior, rings_of


def _kept_rings(
    xy: F64, ring_offsets: I64, exterior: U8, rings_of: I64, keep: NDArray[np.bool_]
) -> tuple[F64, I64, U8, I64]:
    """The ring arrays of the features `keep` marks, the others' rings taken out."""
    ring_kept = np.repeat(keep, rings_of)
    counts = np.diff(ring_offsets)
    offsets = np.zeros(int(ring_kept.sum()) + 1, dtype=np.int64)
    np.cumsum(counts[ring_kept], out=offsets[1:])
    kept_xy = np.ascontiguousarray(xy[np.repeat(ring_kept, counts)])
    return kept_xy, offsets, np.ascontiguousarray(exterior[ring_kept]), rings_of[keep]


def prepare_features(
    geometries: object, threads: object = None, fill_rule: str = "union"
) -> PreparedFeatures:
    """Every feature's rings, checked: the fast path for the Polygons and MultiPolygons
    whose rings are their region (decided as for one polygon, in one native call over all
    of them), read in one pass over all of them, and per feature what `enclosed_polygon` does for
    any other input under `fill_rule` (noded faces for invalid ones). None and empty
    geometries have no rings. Errors name the feature: ``geometries[k]: ...``."""
    import shapely

    check_fill_rule(fill_rule)
    items = _items(geometries)
    n = len(items)
    features = np.fromiter(items, dtype=object, count=n)
    shaped = shapely.is_geometry(features)
    # Only what is not a geometry can be None: no Python-level test per geometry.
    missing = np.zeros(n, dtype=np.bool_)
    others = np.flatnonzero(~shaped)
    missing[others] = [features[k] is None for k in others.tolist()]
    kinds = np.full(n, -1, dtype=np.int64)
    kinds[shaped] = shapely.get_type_id(features[shaped])
    areal = (kinds == _POLYGON) | (kinds == _MULTIPOLYGON)
    # An areal geometry is empty exactly when it has no vertex (the library refuses a
    # polygon whose shell is empty and whose holes are not).
    coordinates = np.zeros(n, dtype=np.int64)
    coordinates[areal] = shapely.get_num_coordinates(features[areal])
    empty = areal & (coordinates == 0)
    candidates = areal & ~empty
    fast = np.zeros(n, dtype=np.bool_)
    chosen, xy, ring_offsets, exterior, rings_of = _fast_rings(
        features[candidates], kinds[candidates], coordinates[candidates], threads
    )
    fast[candidates] = chosen
    slow = ~(fast | missing | (areal & empty))

    per_feature = np.zeros(n, dtype=np.int64)
    per_feature[fast] = rings_of
    if slow.any():
        xy, ring_offsets, exterior = _with_slow(
            xy, ring_offsets, exterior, rings_of, fast, np.flatnonzero(slow), items, per_feature,
            fill_rule,
        )  # fmt: skip
    feature_rings = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(per_feature, out=feature_rings[1:])
    return PreparedFeatures(n, xy, ring_offsets, exterior, feature_rings)


def _items(geometries: object) -> list[Any]:
    import shapely

    if isinstance(geometries, shapely.Geometry):
        raise TypeError(
            "geometries: expected a sequence of geometries, got one "
            f"{geometries.geom_type}; pass [geometry]"
        )
    if isinstance(geometries, (str, bytes)) or not isinstance(geometries, Iterable):
        raise TypeError(
            "geometries: expected a sequence of shapely geometries (or of ring lists), got "
            f"{type(geometries).__name__}"
        )
    return list(geometries)


def _bulk_rings(
    polygons: NDArray[np.object_], kinds: I64, coordinates: I64
) -> tuple[F64, I64, U8, I64]:
    """The rings of valid Polygons and MultiPolygons (of shapely type ids `kinds`, with
    `coordinates` vertices each) read in a few passes of the library over all of them:
    vertices, ring offsets, exterior flags, and rings per feature. The vertices and ring
    layout are those `plane_rings` gives for each feature alone: a polygon without holes is
    one ring of all its vertices, and rings are copied out of the geometries only where
    polygons have holes."""
    import shapely

    n = polygons.size
    if n == 0:
        return np.zeros((0, 2)), np.zeros(1, np.int64), np.zeros(0, np.uint8), np.zeros(0, np.int64)
    xy = np.ascontiguousarray(shapely.get_coordinates(polygons), dtype=np.float64)
    multi = bool(np.any(kinds == _MULTIPOLYGON))
    if multi:
        parts, owner = shapely.get_parts(polygons, return_index=True)
    else:
        parts, owner = polygons, np.arange(n)
    if np.any(shapely.get_num_interior_rings(parts) > 0):
        rings, ring_part = shapely.get_rings(parts, return_index=True)
        counts = shapely.get_num_coordinates(rings)
        exterior = np.ones(counts.size, dtype=np.uint8)
        exterior[1:] = ring_part[1:] != ring_part[:-1]
        ring_owner = owner[ring_part]
    else:
        counts = shapely.get_num_coordinates(parts) if multi else coordinates
        filled = counts > 0  # an empty part has no ring
        counts, ring_owner = counts[filled], owner[filled]
        exterior = np.ones(counts.size, dtype=np.uint8)
    ring_offsets = np.zeros(counts.size + 1, dtype=np.int64)
    np.cumsum(counts, out=ring_offsets[1:])
    return xy, ring_offsets, exterior, np.bincount(ring_owner, minlength=n).astype(np.int64)


def _with_slow(
    xy: F64,
    ring_offsets: I64,
    exterior: U8,
    rings_of: I64,
    fast: NDArray[np.bool_],
    slow: I64,
    items: list[Any],
    per_feature: I64,
    fill_rule: str,
) -> tuple[F64, I64, U8]:
    """The fast features' rings with each other feature's spliced in at its place."""
    fast_before = np.cumsum(fast) - fast  # fast features before each feature
    bulk_rings = np.zeros(rings_of.size + 1, dtype=np.int64)
    np.cumsum(rings_of, out=bulk_rings[1:])
    pieces: list[tuple[F64, I64, U8]] = []
    taken = 0  # fast features already placed

    def bulk(upto: int) -> None:
        r0, r1 = bulk_rings[taken], bulk_rings[upto]
        v0, v1 = ring_offsets[r0], ring_offsets[r1]
        pieces.append((xy[v0:v1], np.diff(ring_offsets[r0 : r1 + 1]), exterior[r0:r1]))

    for k in slow.tolist():
        upto = int(fast_before[k])
        if upto > taken:
            bulk(upto)
            taken = upto
        coords, offsets, roles = _slow_rings(k, items[k], fill_rule)
        per_feature[k] = roles.size
        pieces.append((coords, np.diff(offsets), roles))
    if rings_of.size > taken:
        bulk(rings_of.size)
    all_xy = np.ascontiguousarray(np.concatenate([p[0] for p in pieces]), dtype=np.float64)
    counts = np.concatenate([p[1] for p in pieces]).astype(np.int64)
    offsets = np.zeros(counts.size + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    roles = np.concatenate([p[2] for p in pieces]).astype(np.uint8)
    return all_xy, offsets, roles


def _slow_rings(k: int, item: object, fill_rule: str) -> tuple[F64, I64, U8]:
    """Feature k as `enclosed_polygon` reads any geometry, its errors naming the feature."""
    try:
        coords, offsets, roles = plane_rings(region_polygons(item, fill_rule))
    except (TypeError, ValueError, MemoryError) as error:
        # An arrangement refused for its size names its feature too.
        message = str(error).removeprefix("geometry: ")
        raise type(error)(f"geometries[{k}]: {message}") from None
    return np.asarray(coords, dtype=np.float64).reshape(-1, 2), offsets, roles


class _GridArgs(TypedDict):
    dxdu: float
    dxdv: float
    dydu: float
    dydv: float
    ox: float
    oy: float
    rows: int
    cols: int


def _grid_args(grid: AffineMap) -> _GridArgs:
    """The grid's map and shape as the native passes name them."""
    (a, b), (c, d) = grid.matrix
    ox, oy = grid.offset
    rows, cols = grid.shape
    return {"dxdu": a, "dxdv": b, "dydu": c, "dydv": d, "ox": ox, "oy": oy, "rows": rows,
            "cols": cols}  # fmt: skip


def _threads(prepared: PreparedFeatures, cells: int, threads: object) -> int:
    return resolve(threads, cells + EDGE_CELLS * prepared.xy.shape[0])


def _unmapped(
    prepared: PreparedFeatures, feature: int, vertex: int, axis: int, value: float
) -> None:
    name = "u" if axis == 0 else "v"
    raise ValueError(
        f"geometries[{feature}]: vertex {tuple(prepared.xy[vertex].tolist())} maps outside "
        f"the range of float64 in pixel space ({name} = {value!r})"
    )


def feature_cells(
    prepared: PreparedFeatures, grid: AffineMap, threads: object
) -> tuple[I64, NDArray[np.integer[Any]], NDArray[np.integer[Any]], F64]:
    """Offsets (count + 1), rows, cols and fractions of every feature's cells above 0."""
    rows, cols = grid.shape
    offsets = np.zeros(prepared.count + 1, dtype=np.int64)
    count = _threads(prepared, rows * cols, threads)
    feature, vertex, axis, value, r, c, f = _native.feature_cells(
        **prepared.native(), **_grid_args(grid), offsets=address(offsets), threads=count
    )
    if feature < prepared.count:
        _unmapped(prepared, feature, vertex, axis, value)
    return offsets, r, c, f


# The columns of the native statistics (src/feature_coverage.hpp's StatColumn).
COUNT, SUM, MIN, MAX, M2, WEIGHT, WEIGHTED, STAT_COLUMNS = range(8)

# numpy dtypes the native pass reads, and their codes (ValueType).
VALUE_TYPES = {
    np.dtype(np.float64): 0, np.dtype(np.float32): 1, np.dtype(np.int8): 2,
    np.dtype(np.int16): 3, np.dtype(np.int32): 4, np.dtype(np.int64): 5,
    np.dtype(np.uint8): 6, np.dtype(np.uint16): 7, np.dtype(np.uint32): 8,
    np.dtype(np.uint64): 9,
}  # fmt: skip


@dataclass(frozen=True)
class RasterBand:
    """Rows [row_begin, row_end) of a raster as the native pass reads them: C-contiguous
    values of a type in `VALUE_TYPES`, an optional uint8 mask (nonzero: left out), optional
    float64 weights, all of shape (row_end - row_begin, cols)."""

    values: NDArray[Any]
    mask: U8 | None
    weights: F64 | None
    nodata: float | None
    row_begin: int
    row_end: int


def feature_stats(
    prepared: PreparedFeatures, grid: AffineMap, band: RasterBand, moments: bool, threads: object
) -> F64:
    """(count, STAT_COLUMNS) raw sums of every feature over the band's rows."""
    rows, cols = grid.shape
    stats = np.empty((prepared.count, STAT_COLUMNS))
    span = band.row_end - band.row_begin
    count = _threads(prepared, span * cols, threads)
    feature, vertex, axis, value = _native.feature_stats(
        **prepared.native(), **_grid_args(grid), row_begin=band.row_begin,
        row_end=band.row_end, values=address(band.values),
        type=VALUE_TYPES[band.values.dtype],
        mask=0 if band.mask is None else address(band.mask),
        weights=0 if band.weights is None else address(band.weights),
        has_nodata=band.nodata is not None,
        nodata=0.0 if band.nodata is None else band.nodata, moments=moments,
        stats=address(stats), threads=count,
    )  # fmt: skip
    if feature < prepared.count:
        _unmapped(prepared, feature, vertex, axis, value)
    return stats


def combine_stats(parts: list[F64]) -> F64:
    """The raw sums of a grid from those of its row bands (`feature_stats` on each band),
    combined in the order given: counts and sums added, min and max taken, m2 by the
    pairwise update of Chan, Golub and LeVeque (what the native pass does between rows).
    The bits depend on the bands; the values agree with one pass over the whole grid to
    the rounding of one addition per band."""
    if not parts:
        raise ValueError("parts: expected the raw sums of at least one band")
    total = parts[0].copy()
    for part in parts[1:]:
        count_a, count_b = total[:, COUNT], part[:, COUNT]
        both = count_a + count_b
        with np.errstate(invalid="ignore", divide="ignore"):
            delta = part[:, SUM] / count_b - total[:, SUM] / count_a
            share = count_b / both
            m2 = total[:, M2] + part[:, M2] + delta * delta * (count_a * share)
        total[:, M2] = np.where(count_a == 0, part[:, M2], np.where(count_b == 0, total[:, M2], m2))
        for column in (COUNT, SUM, WEIGHT, WEIGHTED):
            total[:, column] += part[:, column]
        total[:, MIN] = np.fmin(total[:, MIN], part[:, MIN])
        total[:, MAX] = np.fmax(total[:, MAX], part[:, MAX])
    return total


# Every statistic zonal_stats computes; the last three need an integer raster.
STATS = (
    "count", "sum", "mean", "min", "max", "variance", "stdev", "weighted_sum",
    "weighted_mean", "coverage_area", "majority", "minority", "variety",
)  # fmt: skip
CATEGORICAL = frozenset({"majority", "minority", "variety"})
WEIGHTED_STATS = frozenset({"weighted_sum", "weighted_mean"})
MOMENTS = frozenset({"variance", "stdev"})


def stat_names(stats: object) -> list[str]:
    names = [stats] if isinstance(stats, str) else stats
    if not isinstance(names, Sequence) or not all(isinstance(n, str) for n in names):
        raise TypeError(f"stats: expected a statistic name or a sequence of them, got {stats!r}")
    if not names:
        raise ValueError("stats: expected at least one statistic name")
    unknown = [n for n in names if n not in STATS]
    if unknown:
        raise ValueError(f"stats: unknown statistic {unknown[0]!r}; expected names from {STATS}")
    return list(names)


def raster_band(
    values: object,
    weights: object,
    nodata: object,
    shape: tuple[int, int],
    names: list[str],
    row_begin: int = 0,
) -> RasterBand:
    """The raster's rows [row_begin, row_begin + shape[0]) checked, as the native pass
    reads them (the whole raster by default)."""
    mask = None
    if isinstance(values, np.ma.MaskedArray):
        if np.ma.getmask(values) is not np.ma.nomask:
            mask = np.ascontiguousarray(np.ma.getmaskarray(values), dtype=np.uint8)
        data = np.asarray(values.data)
    else:
        data = np.asarray(values)
    data = raster_values("values", data, shape)
    if CATEGORICAL & set(names) and data.dtype.kind not in "iub":
        bad = sorted(CATEGORICAL & set(names))[0]
        raise TypeError(f"stats: {bad!r} needs an integer raster, got values of dtype {data.dtype}")
    w = None
    if weights is not None:
        w = np.require(raster_values("weights", np.asarray(weights), shape), np.float64, ["C", "A"])
    elif WEIGHTED_STATS & set(names):
        bad = sorted(WEIGHTED_STATS & set(names))[0]
        raise ValueError(f"weights: {bad!r} needs a weights raster")
    no = None if nodata is None else real("nodata", nodata)
    return RasterBand(data, mask, w, no, row_begin, row_begin + shape[0])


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
    # Aligned too: a raster that travelled (a band sent to a worker process) may come back
    # as a view of a received buffer at any offset.
    return np.require(array, requirements=["C", "A"])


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
            elif name in MOMENTS:
                variance = np.where(count > 0, raw[:, M2] / count, np.nan)
                out[name] = variance if name == "variance" else np.sqrt(variance)
            elif name == "weighted_sum":
                out[name] = raw[:, WEIGHTED].copy()
            elif name == "weighted_mean":
                out[name] = np.where(raw[:, WEIGHT] != 0, raw[:, WEIGHTED] / raw[:, WEIGHT], np.nan)
            elif name == "coverage_area":
                out[name] = count * math.fabs(a * d - b * c)
    return out


def burn_rows(
    prepared: PreparedFeatures,
    grid: AffineMap,
    row_begin: int,
    out: NDArray[Any],
    values: NDArray[Any],
    fill: NDArray[Any] | None,
    touched: bool,
    add: bool,
    threads: object,
) -> None:
    """Every feature burned into rows [row_begin, row_begin + out.shape[0]) of the grid:
    `out` C-contiguous of a type in `VALUE_TYPES`, `values` (count) and `fill` (one value,
    or None to keep what `out` holds) of the same type. Nothing is written when a vertex
    does not map."""
    rows, cols = grid.shape
    row_end = row_begin + out.shape[0]
    count = _threads(prepared, out.size, threads)
    feature, vertex, axis, value = _native.feature_burn(
        **prepared.native(), **_grid_args(grid), row_begin=row_begin, row_end=row_end,
        touched=touched, out=address(out), type=VALUE_TYPES[out.dtype],
        values=address(values), fill=0 if fill is None else address(fill), add=add,
        threads=count,
    )  # fmt: skip
    if feature < prepared.count:
        _unmapped(prepared, feature, vertex, axis, value)
