# mypy: disable-error-code="no-untyped-call"
"""Triangle lists in partitions: deposition by bands of image rows, and clipping."""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import dask
import dask.array as da
import numpy as np
from dask.delayed import Delayed, delayed
from numpy.typing import ArrayLike

import tovela

from .._checks import (
    F64,
    INT32_MAX,
    address,
    as_real,
    as_triangles,
    parse_size,
    require_real_dtype,
    triangle_form,
)
from .._clip_reach import parse_circle_clip, parse_strut_clip
from .._outputs import zeroed_array
from .._threads import check_threads
from ..clip import ClipResult
from ..deposition import deposit_rows, parse_weights, weights_shape_error
from ..geometry import Strut
from ._bands import band_bounds, row_bands, stacked

__all__ = [
    "DaskClipResult",
    "accumulate_triangles",
    "clip_triangles_to_circle",
    "clip_triangles_to_strut",
]

# What a band receives from one partition: its triangles (N, 6), numerators, denominators.
Piece = tuple[F64, F64, F64]


def _triangles(given: object) -> da.Array:
    """The triangle list as a dask array of shape (N, 6) or (N, 3, 2) whose row chunks are
    the partitions and whose other axes are one chunk each."""
    triangles = given
    if isinstance(given, (list, tuple)):
        if not given:
            raise ValueError("triangles: expected at least one partition, got an empty list")
        parts = [np.asarray(part) for part in given]
        for k, part in enumerate(parts):
            triangle_form(f"triangles: partition {k}", part.shape)
            if part.shape[1:] != parts[0].shape[1:]:
                raise ValueError(
                    f"triangles: partition {k} has shape {part.shape} and partition 0 "
                    f"{parts[0].shape}; give every partition in one form"
                )
        # One array cut at the partitions' bounds keeps empty partitions as chunks (a
        # concatenation of dask arrays would drop them), so per-partition weights line up.
        sizes = tuple(len(part) for part in parts)
        triangles = da.from_array(np.concatenate(parts), chunks=(sizes,) + parts[0].shape[1:])
    if not isinstance(triangles, da.Array):
        raise TypeError(
            "triangles: expected a dask array chunked by rows, or a list of partitions; "
            f"got {type(triangles).__name__} (dask.array.from_array(triangles, "
            "chunks=(rows, -1)) makes partitions of an array)"
        )
    triangle_form("triangles", triangles.shape)
    require_real_dtype("triangles", triangles.dtype)
    if any(len(c) > 1 for c in triangles.chunks[1:]):
        whole: da.Array = triangles.rechunk({axis: -1 for axis in range(1, triangles.ndim)})
        return whole
    return triangles


def _partitions(array: da.Array) -> list[Delayed]:
    return list(array.to_delayed().ravel())


def _same(a: tuple[float, ...], b: tuple[float, ...]) -> bool:
    """Equal sizes, where a size not yet known (NaN) equals only another unknown one."""
    return len(a) == len(b) and all(
        x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b)
    )


def _per_triangle(name: str, given: object, tris: da.Array) -> list[Any]:
    """The numerator (or denominator) argument of each partition: the scalar itself, or the
    partition's slice of the values."""
    count = len(tris.chunks[0])
    value: da.Array
    if isinstance(given, da.Array):
        require_real_dtype(name, given.dtype)
        value = given
    elif isinstance(given, (list, tuple)) and given and all(np.ndim(v) == 1 for v in given):
        sizes = tuple(len(v) for v in given)
        if not _same(sizes, tris.chunks[0]):
            raise ValueError(
                f"{name}: arrays of lengths {sizes} for partitions of {tris.chunks[0]} triangles"
            )
        value = da.from_array(np.concatenate([as_real(name, v) for v in given]), chunks=(sizes,))
    else:
        array = as_real(name, given)
        if array.ndim == 0:
            return [given] * count
        value = da.from_array(array, chunks=-1)
    rows = tris.shape[0]
    if value.ndim != 1 or not _same(value.shape, (rows,)):
        raise weights_shape_error(name, rows, value.shape)
    if not _same(value.chunks[0], tris.chunks[0]):
        if math.isnan(rows):
            raise ValueError(
                f"{name}: chunks {value.chunks[0]} do not match the triangles' "
                f"{tris.chunks[0]}, whose sizes are not known yet"
            )
        value = value.rechunk((tris.chunks[0],))
    return _partitions(value)


def accumulate_triangles(
    triangles: da.Array | Sequence[ArrayLike],
    numerators: Any,
    denominators: Any,
    *,
    size: int,
    chunks: Any = None,
    threads: int | None = None,
) -> da.Array:
    """`tovela.accumulate_triangles` by bands of image rows; bit for bit one call.

    The image is cut into bands of rows. One cheap task per partition picks, in order, the
    triangles whose rows meet each band; one task per band then deposits the picks of
    every partition, in partition order, into a zeroed buffer of its rows. Each pixel so
    receives every term it receives in one call on a zeroed image, in the same order, and
    the image is bit for bit that of one call, for any partitions and any bands.

    Parameters
    ----------
    triangles : dask array or sequence of array_like
        A dask array of shape (N, 3, 2) or (N, 6), whose row chunks are the partitions; or
        a list of partitions, each an array of shape (M, 3, 2) or (M, 6) (one form for
        all), which then travel inside the task graph.
    numerators, denominators : scalar, array_like or dask array
        As for `tovela.accumulate_triangles`: a scalar for every triangle, or one value per
        triangle (shape (N,), or a list of one array per partition), rechunked to the
        partitions.
    size : int
        Side of the image.
    chunks : int or sequence of int, optional
        Rows per band (an int), or the bands' row counts (adding up to `size`). By default
        up to 256 rows, at most 4 Mi pixels per band. A band's task holds its rows and the
        triangles that reach them (at most 2**31 - 1).
    threads : int, optional
        Threads of each band's call (see `tovela.set_threads`); by default the setting in
        the worker process.

    Returns
    -------
    dask array of float64, shape (size, size)
        Chunked by the bands, whole rows each.

    Examples
    --------
    >>> import dask.array as da
    >>> tri = da.from_array(np.array([[-0.5, -0.5, 0.5, -0.5, -0.5, 0.5]] * 4), chunks=2)
    >>> image = accumulate_triangles(tri, 2.0, 1.0, size=3, chunks=2)
    >>> image.chunks
    ((2, 1), (3,))
    >>> image.compute(scheduler="sync")
    array([[0., 0., 0.],
           [0., 4., 0.],
           [0., 0., 0.]])
    """
    side = parse_size(size)
    tris = _triangles(triangles)
    nums = _per_triangle("numerators", numerators, tris)
    dens = _per_triangle("denominators", denominators, tris)
    bounds = band_bounds(row_bands(chunks, side, side))
    count = check_threads(threads)
    picks = [
        delayed(_pick, pure=True)(t, n, d, side, bounds, count)
        for t, n, d in zip(_partitions(tris), nums, dens)
    ]
    tasks = [
        delayed(_deposit_band, pure=True)(side, *rows, count, *(p[b] for p in picks))
        for b, rows in enumerate(bounds)
    ]
    return stacked(tasks, bounds, side)


def _pick(
    triangles: object,
    numerators: object,
    denominators: object,
    side: int,
    bounds: list[tuple[int, int]],
    threads: int | None,
) -> list[Piece]:
    """Per band, the partition's triangles (in order) whose rows meet the band's rows."""
    flat, _ = as_triangles("triangles", triangles, threads=threads, deposit=True)
    n = flat.shape[0]
    num = parse_weights("numerators", numerators, n)
    den = parse_weights("denominators", denominators, n)
    h = (side - 1) // 2
    # The image rows of each triangle's pixel box, as the deposit clamps it, widened by one
    # row each way: a band may receive a triangle that leaves it untouched, never miss one
    # that touches it. A denominator <= 0 skips its triangle (NaN does not: it poisons).
    y0, y1, y2 = flat[:, 1], flat[:, 3], flat[:, 5]  # columns: faster than a row reduction
    first = np.floor(np.minimum(np.minimum(y0, y1), y2) + 0.5) + (h - 1)
    last = np.floor(np.maximum(np.maximum(y0, y1), y2) + 0.5) + (h + 1)
    starts = np.array([begin for begin, _ in bounds], dtype=np.float64)
    band_lo = np.maximum(np.searchsorted(starts, first, side="right") - 1, 0)
    band_hi = np.searchsorted(starts, last, side="right") - 1
    reaches = ~(den <= 0.0) & (first < bounds[-1][1]) & (band_hi >= band_lo)
    spans = np.where(reaches, band_hi - band_lo + 1, 0)
    # Each triangle once for every band it spans, in triangle order, then grouped by band
    # by a stable sort (a radix sort for 16-bit keys).
    which = np.repeat(np.arange(n), spans)
    band = np.repeat(band_lo, spans)
    if which.size and spans.max() > 1:
        band += np.arange(which.size) - np.repeat(np.cumsum(spans) - spans, spans)
    key = band.astype(np.int16) if len(bounds) <= np.iinfo(np.int16).max else band
    which = which[np.argsort(key, kind="stable")]
    cuts = np.concatenate(([0], np.cumsum(np.bincount(band, minlength=len(bounds)))))
    picks = (which[lo:hi] for lo, hi in zip(cuts[:-1], cuts[1:]))
    return [(flat.take(k, axis=0), num.take(k), den.take(k)) for k in picks]


def _deposit_band(side: int, begin: int, end: int, threads: int | None, *pieces: Piece) -> F64:
    """The image rows [begin, end) of the partitions' picks for this band, in order."""
    flat, num, den = (np.concatenate([piece[k] for piece in pieces]) for k in range(3))
    if flat.shape[0] > INT32_MAX:
        raise ValueError(
            f"triangles: {flat.shape[0]} triangles reach the rows [{begin}, {end}), at most "
            f"{INT32_MAX} may; use narrower bands (chunks=)"
        )
    band = zeroed_array((end - begin, side))
    deposit_rows(flat, num, den, address(band), side, begin, end, threads)
    return band


class DaskClipResult(NamedTuple):
    """What the clipping functions of this module return, lazily.

    Attributes
    ----------
    triangles : dask array of float64
        The kept triangles of every partition in partition order, shaped like the input
        ((M, 3, 2) or (M, 6)); the row counts are known only once computed.
    dropped, cut : dask.delayed.Delayed
        The partitions' counts, summed (Python ints once computed).
    """

    triangles: da.Array
    dropped: Delayed
    cut: Delayed

    def compute(self, **kwargs: Any) -> ClipResult:
        """All three at once, each partition clipped once: a `tovela.ClipResult`.

        Keyword arguments go to `dask.compute` (``scheduler=...`` and the like).
        """
        triangles, dropped, cut = dask.base.compute(
            self.triangles, self.dropped, self.cut, **kwargs
        )
        return ClipResult(triangles, int(dropped), int(cut))


def _clip(
    function: Callable[..., ClipResult],
    tris: da.Array,
    args: tuple[Any, ...],
    kwargs: dict[str, Any],
) -> DaskClipResult:
    parts = [delayed(function, nout=3, pure=True)(t, *args, **kwargs) for t in _partitions(tris)]
    trailing = tuple(tris.shape[1:])
    meta = np.empty((0,) + trailing)
    pieces = [
        da.from_delayed(kept, (math.nan,) + trailing, dtype=np.float64, meta=meta)
        for kept, _, _ in parts
    ]
    total = delayed(sum, pure=True)
    return DaskClipResult(
        da.concatenate(pieces, axis=0),
        total([dropped for _, dropped, _ in parts]),
        total([cut for _, _, cut in parts]),
    )


def clip_triangles_to_circle(
    triangles: da.Array | Sequence[ArrayLike],
    center: ArrayLike,
    radius: float,
    *,
    keep_inside: bool = True,
    margin: float = 0.0,
    threads: int | None = None,
) -> DaskClipResult:
    """`tovela.clip_triangles_to_circle` partition by partition.

    Triangles are clipped one at a time, so the partitions' pieces in partition order are
    bit for bit one call's, and the counts add up. A partition may hold at most
    (2**31 - 1) // 4 triangles; the whole list may be longer.

    Parameters
    ----------
    triangles : dask array or sequence of array_like
        As for `accumulate_triangles`.
    center, radius, keep_inside, margin
        As for `tovela.clip_triangles_to_circle`; checked here. A triangle cut with a
        vertex beyond 2**15 radii of the centre is refused when its partition is
        computed, named by its index within the partition.
    threads : int, optional
        Threads of each partition's call (see `tovela.set_threads`); by default the
        setting in the worker process.

    Returns
    -------
    DaskClipResult

    Examples
    --------
    >>> parts = [np.array([[(0, 0), (2, 0), (0, 2)]]), np.array([[(5, 5), (6, 5), (5, 6)]])]
    >>> res = clip_triangles_to_circle(parts, (0, 0), 1.0).compute(scheduler="sync")
    >>> res.triangles.shape, res.dropped, res.cut
    ((1, 3, 2), 1, 1)
    """
    tris = _triangles(triangles)
    cx, cy, r, inside, m = parse_circle_clip(center, radius, keep_inside, margin)
    kwargs = {"keep_inside": inside, "margin": m, "threads": check_threads(threads)}
    return _clip(tovela.clip_triangles_to_circle, tris, ((cx, cy), r), kwargs)


def clip_triangles_to_strut(
    triangles: da.Array | Sequence[ArrayLike],
    strut: Strut,
    *,
    margin: float = 0.0,
    threads: int | None = None,
) -> DaskClipResult:
    """`tovela.clip_triangles_to_strut` partition by partition.

    As `clip_triangles_to_circle`: bit for bit one call's pieces in partition order, the
    counts summed; at most (2**31 - 1) // 7 triangles per partition.

    Parameters
    ----------
    triangles : dask array or sequence of array_like
        As for `accumulate_triangles`.
    strut, margin
        As for `tovela.clip_triangles_to_strut`; checked here. A triangle cut with a
        vertex beyond 2**15 widths of the strut's mid point is refused when its partition
        is computed, named by its index within the partition.
    threads : int, optional
        As for `clip_triangles_to_circle`.

    Returns
    -------
    DaskClipResult
    """
    tris = _triangles(triangles)
    s, m = parse_strut_clip(strut, margin)
    kwargs = {"margin": m, "threads": check_threads(threads)}
    return _clip(tovela.clip_triangles_to_strut, tris, (s,), kwargs)
