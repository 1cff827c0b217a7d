"""Exact coverage of the pixels of an affine grid by polygons."""

from __future__ import annotations

from ._arguments import require_pixels, result_array
from ._checks import F64
from ._regions import ARRANGEMENT_LIMIT as ARRANGEMENT_LIMIT
from ._regions import affine_grid, check_fill_rule, cover_region_rows, prepare_region
from .geometry import MappedPixels, held_fields, pixels_map

__all__ = ["enclosed_polygon"]


def enclosed_polygon(
    pixels: MappedPixels,
    geometry: object,
    out: F64 | None = None,
    *,
    fill_rule: str = "union",
    threads: int | None = None,
) -> F64:
    """Exact fraction of each pixel of an affine grid inside a polygon.

    Every pixel gets the area of its parallelogram inside the region divided by the
    parallelogram's area, computed in one pass over the polygon's edges and one over the
    pixels, not by sampling and not by clipping pixel after pixel. Values are clamped to
    [0, 1]. Pixels that no edge enters are exactly 0 or 1; a pixel that edges cross is off
    by a few units of 2^-50 per edge crossing its row up to it, plus the rounding of the
    vertices into pixel space (half an ulp of the pixel coordinates: about 2e-13 for
    vertices 4000 pixels from the grid's first pixel). The vertices in pixel space are
    otherwise taken as exact however far they are: an edge from a vertex 1e150 pixels away
    crosses the grid where its ends put it, to the grid's own precision. Far from the grid
    the mapping's rounding is what counts (a vertex 2^60 pixels away moves by up to 128
    pixels, and its edges with it); a map that rounds nothing, such as unit or
    power-of-two pixels with an offset on their lattice, leaves none.

    The region is what the rings enclose under `fill_rule`. Rings of shapely polygons are
    oriented first, exteriors counter-clockwise and holes clockwise, so a valid polygon or
    multipolygon is its own region under every rule. It takes a fast path without any
    Boolean operation: one read of its vertices, a native test that its oriented rings wind
    0 or 1 around every point (exact, on the call's threads; shapely's validity test decides
    only for rings that touch), one native pass that maps the vertices into pixel space and
    orients every ring there, then the coverage pass. Raw rings that neither cross nor touch
    take it too, nested or not, each oriented by its nesting depth (under ``"nonzero"``,
    where that gives the same region).

    Parts that overlap (of an invalid multipolygon, a collection or a sequence of shapes)
    or rings that cross are combined by the rule. ``"union"``, the default, covers the
    union of the parts, each part its exterior less its holes, where a ring encloses the
    points it winds around at all (both lobes of a bowtie, a pentagram with its centre; a
    hole reaching out of its exterior removes nothing beyond it). ``"evenodd"`` covers
    points that the rings wind around an odd number of times, ``"nonzero"`` those with a
    winding number other than 0 (counted with the rings' orientations: given rings keep
    theirs). So under ``"evenodd"`` two overlapping squares leave their overlap empty and a
    pentagram its centre. Rings given as vertex lists have no parts: under ``"union"`` they
    combine as under ``"evenodd"``, a ring inside another being its hole. Such rings are
    noded into one arrangement first, whose size is counted before it is built (see
    Raises), and the faces of it that the rule keeps are covered; under ``"union"``, parts
    that are each valid are united by shapely instead (bounded alike), and a valid union
    takes the fast path: the bits of ``enclosed_polygon(pixels, shapely.union_all(parts))``.

    Parameters
    ----------
    pixels : MappedPixels
        The pixels; they must come from `MappedPixels.from_affine` or
        `MappedPixels.centered_grid`, which keep the grid's one affine map. Pixel (r, c) is
        centred on ``matrix @ (c, r) + offset`` and covers the image of the unit square
        around (c, r); a mirroring matrix (negative determinant) is fine.
    geometry : shapely geometry, sequence of them, or sequence of rings
        A ``Polygon``, ``MultiPolygon`` or ``GeometryCollection`` of them (empty parts are
        ignored), a sequence of such geometries, or a sequence of rings, each an (N, 2)
        array-like of (x, y) vertices closed implicitly (a repeated first vertex at the end
        is harmless). Coordinates are plane coordinates and must be finite; rings of fewer
        than 3 vertices enclose nothing.
    out : ndarray of float64, optional
        Receives the result: the pixels' shape, writable, C-contiguous, not overlapping
        the pixels' arrays. Returned. Nothing is written when the call raises an error; a
        call stopped by Ctrl-C leaves some blocks of rows written and the rest as they
        were (see the threads guide).
    fill_rule : {"union", "evenodd", "nonzero"}
        How overlapping parts and crossing rings combine (see above).
    threads : int, optional
        Threads to split the rows over (see `tovela.set_threads`); the bits never depend
        on it.

    Returns
    -------
    ndarray of float64
        One fraction per pixel, in [0, 1], shaped like `pixels`.

    Raises
    ------
    MemoryError
        Rings that cross so often that their arrangement would have more than
        ``ARRANGEMENT_LIMIT`` (262 144) segments, counted before it is built.
    ValueError
        Pixels without one affine map; a vertex that is not finite or that leaves the
        range of float64 in pixel space; a ring not of shape (N, 2); an unknown
        `fill_rule`; an `out` of the wrong shape, strided, read-only or overlapping the
        pixels' arrays.
    TypeError
        A geometry that is not areal (a point or a line) or not a geometry at all; an `out`
        that is not a float64 array.

    Examples
    --------
    >>> import shapely
    >>> pixels = MappedPixels.from_affine((2, 3), [[1.0, 0.0], [0.0, 1.0]])
    >>> enclosed_polygon(pixels, shapely.box(-0.5, -0.5, 1.0, 0.25))
    array([[0.75 , 0.375, 0.   ],
           [0.   , 0.   , 0.   ]])

    Two squares that overlap in one pixel, as shapes and as rings given as vertex lists:

    >>> a = [(-0.5, -0.5), (1.5, -0.5), (1.5, 1.5), (-0.5, 1.5)]
    >>> b = [(0.5, 0.5), (2.5, 0.5), (2.5, 1.5), (0.5, 1.5)]
    >>> enclosed_polygon(pixels, [shapely.Polygon(a), shapely.Polygon(b)])
    array([[1., 1., 0.],
           [1., 1., 1.]])
    >>> enclosed_polygon(pixels, [a, b])
    array([[1., 1., 0.],
           [1., 0., 1.]])
    >>> enclosed_polygon(pixels, [a, b], fill_rule="nonzero")
    array([[1., 1., 0.],
           [1., 1., 1.]])
    """
    p = require_pixels(pixels)
    check_fill_rule(fill_rule)
    grid = affine_grid(pixels_map(p), "MappedPixels")
    result, o = result_array(out, grid.shape, *held_fields(p))
    region = prepare_region(geometry, fill_rule, threads)
    cover_region_rows(region, grid, o, 0, grid.shape[0], threads)
    return result
