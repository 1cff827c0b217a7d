"""tovela's own native entry points: integer addresses, checked by the numpy layer."""

from typing import Any

import numpy as np
from numpy.typing import NDArray

# --- coverage over an affine grid, and the coverage kernels split over threads ----------
#
# An affine grid is rows x cols pixels, pixel (r, c) in row r and column c; its fields are
# u = c, v = r, x = dxdu * u + dxdv * v + ox and y = dydu * u + dydv * v + oy (the products
# rounded, then their sum, then the offset), and the one matrix [[dxdu, dxdv], [dydu, dydv]].
# The affine functions cover the window of rows [row_begin, row_end) and columns
# [col_begin, col_end), with the bits the field-path function gives those pixels on the
# whole grid's fields materialised; `out` (and a per-pixel line buffer) holds the window
# alone: (row_end - row_begin) x (col_end - col_begin) float64, pixel (r, c) at element
# (r - row_begin) * (col_end - col_begin) + (c - col_begin). ValueError before any write
# unless row_begin <= row_end <= rows and col_begin <= col_end <= cols. `threads` splits
# the window's rows (affine) or the elements (field path) into that many contiguous
# ranges, each on a thread of its own; <= 1 runs on the calling thread. The bits never
# depend on it. The interpreter lock is released during the call.

def affine_pixel_frac(
    rows: int,
    cols: int,
    dxdu: float,
    dxdv: float,
    dydu: float,
    dydv: float,
    ox: float,
    oy: float,
    px: float,
    py: float,
    dir_y: float,
    dir_x: float,
    out: int,
    row_begin: int,
    row_end: int,
    col_begin: int,
    col_end: int,
    threads: int,
) -> None:
    """Fraction of each pixel of the affine grid on the right of the line (px, py, dir_y,
    dir_x), into the rows x cols float64 buffer at `out`."""

def affine_pixel_frac_lines(
    rows: int,
    cols: int,
    dxdu: float,
    dxdv: float,
    dydu: float,
    dydv: float,
    ox: float,
    oy: float,
    px: int,
    py: int,
    dir_y: int,
    dir_x: int,
    out: int,
    row_begin: int,
    row_end: int,
    col_begin: int,
    col_end: int,
    threads: int,
) -> None:
    """As `affine_pixel_frac`, one line per pixel: px .. dir_x are addresses of float64
    buffers of the window, laid out as `out`."""

def affine_enclosed_circle(
    rows: int,
    cols: int,
    dxdu: float,
    dxdv: float,
    dydu: float,
    dydv: float,
    ox: float,
    oy: float,
    cx: float,
    cy: float,
    r: float,
    out: int,
    row_begin: int,
    row_end: int,
    col_begin: int,
    col_end: int,
    threads: int,
) -> None:
    """Fraction of each pixel of the affine grid inside the circle of radius r around
    (cx, cy); r not smaller than the matrix's largest singular value."""

def affine_enclosed_strut(
    rows: int,
    cols: int,
    dxdu: float,
    dxdv: float,
    dydu: float,
    dydv: float,
    ox: float,
    oy: float,
    diameter: float,
    px1: float,
    py1: float,
    dir_y1: float,
    dir_x1: float,
    px2: float,
    py2: float,
    dir_y2: float,
    dir_x2: float,
    out: int,
    row_begin: int,
    row_end: int,
    col_begin: int,
    col_end: int,
    threads: int,
) -> None:
    """Fraction of each pixel of the affine grid inside the strut, as `enclosed_strut`."""

def pixel_frac(
    px: float,
    py: float,
    dir_y: float,
    dir_x: float,
    x: int,
    y: int,
    u: int,
    v: int,
    dxdu: int,
    dxdv: int,
    dydu: int,
    dydv: int,
    out: int,
    n: int,
    threads: int,
) -> None:
    """The shared-line pixel fraction over n pixels' field buffers, split over threads."""

def pixel_frac_lines(
    px: int,
    py: int,
    dir_y: int,
    dir_x: int,
    x: int,
    y: int,
    u: int,
    v: int,
    dxdu: int,
    dxdv: int,
    dydu: int,
    dydv: int,
    out: int,
    n: int,
    threads: int,
) -> None:
    """The per-pixel-line pixel fraction (every argument but n and threads an address),
    split over threads."""

def enclosed_circle(
    u: int,
    v: int,
    x: int,
    y: int,
    cx: float,
    cy: float,
    r: float,
    dxdu: int,
    dxdv: int,
    dydu: int,
    dydv: int,
    out: int,
    n: int,
    threads: int,
) -> None:
    """Fraction of each of n pixels inside the circle, split over threads."""

def enclosed_strut(
    u: int,
    v: int,
    x: int,
    y: int,
    diameter: float,
    px1: float,
    py1: float,
    dir_y1: float,
    dir_x1: float,
    px2: float,
    py2: float,
    dir_y2: float,
    dir_x2: float,
    dxdu: int,
    dxdv: int,
    dydu: int,
    dydv: int,
    out: int,
    n: int,
    threads: int,
) -> None:
    """Fraction of each of n pixels inside the strut (its band, within the disc of
    `diameter` around the edge points' midpoint, tested at pixel centres), split over
    threads."""

def poly_grid_contains(
    poly_x: int,
    poly_y: int,
    n_vertices: int,
    grid_x: int,
    grid_y: int,
    mask: int,
    n_cols: int,
    n_rows: int,
    threads: int,
) -> None:
    """The n_rows x n_cols uint8 even-odd mask of the grid points in the polygon, in bands
    of rows over threads. Each band allocates its crossings: on exhaustion MemoryError, once
    every band has stopped, with the rows that are complete unspecified."""

def polygon_coverage_band(
    x: int,
    y: int,
    ring_offsets: int,
    n_rings: int,
    rows: int,
    cols: int,
    row_begin: int,
    row_end: int,
    band: int,
    threads: int,
) -> None:
    """Winding-number coverage of rows [row_begin, row_end) of a rows x cols grid into a
    buffer of their own, its blocks of rows shared over `threads` threads (the bits never
    depend on it, nor on the range).

    `x`, `y`: addresses of the float64 vertex coordinates in pixel space (cell (r, c) is
    [c - 0.5, c + 0.5] x [r - 0.5, r + 0.5]); `ring_offsets`: address of n_rings + 1 int64
    ring starts, each ring closed implicitly; `band`: address of (row_end - row_begin) x
    cols float64, row k receiving the bits of grid row row_begin + k. Each cell gets the
    integral of the winding number over it (positive around rings of positive signed
    area), clamped to [0, 1]; the error bound is stated in src/polygon_coverage.hpp.
    ValueError unless row_begin <= row_end <= rows, and MemoryError if the edges sorted by
    rows cannot be allocated, both before any write. Releases the interpreter lock."""

def cover_plane_rings(
    xy: int,
    n_vertices: int,
    ring_offsets: int,
    exterior: int,
    n_rings: int,
    dxdu: float,
    dxdv: float,
    dydu: float,
    dydv: float,
    ox: float,
    oy: float,
    rows: int,
    cols: int,
    row_begin: int,
    row_end: int,
    band: int,
    threads: int,
) -> tuple[int, int, float]:
    """`rings_to_pixels` into scratch memory kept by the calling thread, then
    `polygon_coverage_band` of the mapped rings into `band`: the same bits, without arrays
    for the mapped vertices. Returns (n_vertices, 0, 0.0), or, having written nothing, the
    first vertex that maps outside float64, its axis (0 for u, 1 for v) and that
    coordinate. ValueError for bad offsets or row range, MemoryError, both before any
    write. Releases the interpreter lock."""

def rings_to_pixels(
    xy: int,
    n_vertices: int,
    ring_offsets: int,
    exterior: int,
    n_rings: int,
    dxdu: float,
    dxdv: float,
    dydu: float,
    dydv: float,
    ox: float,
    oy: float,
    u: int,
    v: int,
) -> tuple[int, int]:
    """Plane rings into the pixel space of the grid whose map is ((dxdu, dxdv), (dydu,
    dydv)) and offset (ox, oy), oriented there: exteriors of positive and holes of negative signed
    area (src/polygon_rings.hpp states the arithmetic).

    `xy`: address of n_vertices (x, y) float64 pairs; `ring_offsets`: n_rings + 1 int64,
    0 first, non-decreasing, n_vertices last (ValueError before any write otherwise);
    `exterior`: n_rings uint8, nonzero for exterior rings; `u`, `v`: n_vertices float64
    each, written. Returns (n_vertices, 0) when every mapped coordinate is finite, else
    (k, axis): the first vertex whose u (axis 0), or, when every u is finite, whose v
    (axis 1) is not, with u and v holding the mapped vertices unoriented. Releases the
    interpreter lock."""

# Threaded clipping into a new (count, 6) float64 array, allocated once every triangle has
# been decided (so at its size, without room for the worst case): exactly the triangles,
# count and counters of the _tovela function of the same name without `_new`, at any
# `threads` (<= 1: on the calling thread), with the interpreter lock released; counters
# must not be shared between calls running at the same time. With limit > 0 every
# coordinate is also checked to be finite and of magnitude at most `limit`, and None is
# returned, with nothing allocated and the counters untouched, when one is not.

def clip_triangles_to_circle_new(
    triangles: int,
    tri_count: int,
    cx: float,
    cy: float,
    r: float,
    keep_inside: int,
    margin: float,
    limit: float,
    dropped_count: int,
    clipped_count: int,
    threads: int,
) -> NDArray[np.float64] | None:
    """The clipped triangles in a new array; the two int32 counters incremented in place."""

def clip_triangles_to_strut_new(
    triangles: int,
    tri_count: int,
    px1: float,
    py1: float,
    dir_y1: float,
    dir_x1: float,
    px2: float,
    py2: float,
    dir_y2: float,
    dir_x2: float,
    mid_x: float,
    mid_y: float,
    length: float,
    margin: float,
    limit: float,
    dropped_count: int,
    clipped_count: int,
    threads: int,
) -> NDArray[np.float64] | None:
    """The triangles less the strut in a new array; the two int32 counters incremented in
    place."""

def accumulate_triangles_rows(
    triangles: int,
    numerators: int,
    denominators: int,
    band: int,
    tri_count: int,
    size: int,
    row_begin: int,
    row_end: int,
    threads: int,
) -> None:
    """Adds the image rows [row_begin, row_end) of `accumulate_triangles` into `band`, the
    (row_end - row_begin) x size float64 buffer at that address (row k is image row
    row_begin + k), with exactly the bits those rows get from one call, at any `threads`.
    ValueError before anything is touched unless 0 <= row_begin <= row_end <= size."""

def first_beyond(values: int, n: int, limit: float, threads: int) -> int:
    """Index of the first of n float64 values that is not finite or of magnitude above
    `limit`, or n when there is none; split over threads (the answer never depends on it)."""

def release_scratch() -> int:
    """Unmaps the scratch buffers that every thread keeps between calls and returns their
    bytes; buffers in use by a running call are left alone."""

def kept_scratch_bytes() -> int:
    """The bytes of scratch that the threads of the process keep now."""

# --- many features on one affine grid (src/feature_coverage.hpp) ------------------------
#
# The features' rings: xy (n_vertices x 2 float64), ring_offsets (n_rings + 1 int64),
# exterior (n_rings uint8) and feature_rings (n_features + 1 int64). Both calls return
# (n_features, 0, 0, 0.0) on success, or, having written nothing, the lowest feature with a
# vertex that maps outside float64, that vertex (an index into xy), its axis and the
# coordinate. ValueError for bad offsets or row range, MemoryError, before any write.
# Release the interpreter lock.

def feature_cells(
    xy: int,
    n_vertices: int,
    ring_offsets: int,
    exterior: int,
    n_rings: int,
    feature_rings: int,
    n_features: int,
    dxdu: float,
    dxdv: float,
    dydu: float,
    dydv: float,
    ox: float,
    oy: float,
    rows: int,
    cols: int,
    offsets: int,
    threads: int,
) -> tuple[
    int, int, int, float, NDArray[np.integer[Any]], NDArray[np.integer[Any]], NDArray[np.float64]
]:
    """Each feature's cells above 0: `offsets` (n_features + 1 int64) written, and new
    rows, cols (int32 where the grid's sides fit, else int64) and fractions arrays (None
    when a vertex does not map)."""

def feature_stats(
    xy: int,
    n_vertices: int,
    ring_offsets: int,
    exterior: int,
    n_rings: int,
    feature_rings: int,
    n_features: int,
    dxdu: float,
    dxdv: float,
    dydu: float,
    dydv: float,
    ox: float,
    oy: float,
    rows: int,
    cols: int,
    row_begin: int,
    row_end: int,
    values: int,
    type: int,
    mask: int,
    weights: int,
    has_nodata: bool,
    nodata: float,
    moments: bool,
    stats: int,
    threads: int,
) -> tuple[int, int, int, float]:
    """Raw sums of each feature over rows [row_begin, row_end) of a raster (`values` of
    ValueType `type`, optional uint8 `mask` and float64 `weights`, 0 for none) into `stats`
    (n_features x 7 float64)."""

# --- dense images of the cells that feature_cells lists (src/feature_images.hpp) ---------
#
# offsets (n_features + 1 int64), rows and cols (n_cells int64 when wide, else int32),
# fractions (n_cells float64); image (float64) and index (int64) grid_rows x grid_cols, or 0
# for a map not wanted. Returns n_cells when the cells are as feature_cells lists them, else
# the first cell that is not (n_cells + 1 for bad offsets), with the outputs unspecified.
# Releases the interpreter lock.

def feature_maps(
    offsets: int,
    n_features: int,
    rows: int,
    cols: int,
    wide: bool,
    fractions: int,
    n_cells: int,
    grid_rows: int,
    grid_cols: int,
    values: int,
    image: int,
    image_zeroed: bool,
    index: int,
    threads: int,
) -> int:
    """Sum over features of values[k] times their fractions, in feature order, into image
    (not filled first when image_zeroed); the feature of the largest fraction at each cell
    (lower on ties), -1 where none, into index; both from one reading of the cells."""

def feature_burn(
    xy: int,
    n_vertices: int,
    ring_offsets: int,
    exterior: int,
    n_rings: int,
    feature_rings: int,
    n_features: int,
    dxdu: float,
    dxdv: float,
    dydu: float,
    dydv: float,
    ox: float,
    oy: float,
    rows: int,
    cols: int,
    row_begin: int,
    row_end: int,
    touched: bool,
    out: int,
    type: int,
    values: int,
    fill: int,
    add: bool,
    threads: int,
) -> tuple[int, int, int, float]:
    """Every feature burned into rows [row_begin, row_end) of `out` (ValueType `type`):
    its value (`values`, n_features of that type) where it takes a pixel, replacing or
    added; `fill` (one value, 0 for none) written first."""

# --- ring validity and the arrangement of self-intersecting rings -----------------------
#
# Rings as (x, y) float64 pairs at `xy`, ring i the vertices [ring_offsets[i],
# ring_offsets[i + 1]) (int64), closed implicitly; repeated vertices are skipped.

def decide_ring_validity(
    xy: int,
    n_vertices: int,
    ring_offsets: int,
    n_rings: int,
    exterior: int,
    nonzero: int,
    feature_offsets: int,
    n_features: int,
    verdicts: int,
    roles: int,
    threads: int,
) -> None:
    """One verdict (uint8) per feature of rings [feature_offsets[k], feature_offsets[k+1]):
    0 the rings wind 0 or 1 everywhere (oriented by their roles, `exterior` uint8 per ring,
    or, when `exterior` is 0, with roles written to `roles` by nesting depth under the
    even-odd or, `nonzero` set, the nonzero rule), 1 two edges cross, 2 the nesting winds
    outside 0 and 1, 3 edges touch (undecided), 4 beyond the work bound (undecided)."""

def count_ring_meetings(
    xy: int, n_vertices: int, ring_offsets: int, n_rings: int, limit: int, work: int, /
) -> int:
    """The points where edges of the rings meet, counted up to limit + 1; -1 after `work`
    pairs tested, or for vertices not all finite."""

def ring_windings(
    xy: int,
    n_vertices: int,
    ring_offsets: int,
    n_rings: int,
    px: int,
    py: int,
    n_points: int,
    out: int,
    threads: int,
) -> None:
    """The summed winding number (int64) of the rings as given around each point."""
