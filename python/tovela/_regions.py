"""The region of a geometry under a fill rule, as rings that wind 0 or 1 around every point,
and its coverage of an affine grid's rows: what `tovela.enclosed_polygon`, the many-feature
calls and the Dask bands share."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from . import _native, _ring_validity
from ._checks import F64, address, all_finite, as_f64, as_real, first_bad
from ._threads import resolve
from .geometry import AffineMap

FILL_RULES = ("union", "evenodd", "nonzero")

# shapely type ids of the geometries `enclosed_polygon` reads.
_POLYGON, _MULTIPOLYGON, _COLLECTION = 3, 6, 7

I64 = NDArray[np.int64]

# The most segments the arrangement of self-intersecting rings may have (the rings' edges
# plus two for each point where two of them meet, counted before the noding): about
# 0.5 GB of noded lines, faces and their windings at the limit.
ARRANGEMENT_LIMIT = 1 << 18
# The most pairs of edges looked at to count those points.
_MEETING_WORK = 1 << 27


class PlaneRings(NamedTuple):
    """A region as rings that wind 0 or 1 around every point: (n, 2) plane vertices, ring
    offsets, and 1 for each ring to orient as an exterior (counter-clockwise), 0 for a
    hole. What `_plane_rings` makes of valid polygons."""

    coords: F64
    offsets: I64
    exterior: NDArray[np.uint8]


def check_fill_rule(fill_rule: object) -> None:
    if fill_rule not in FILL_RULES:
        raise ValueError(f"fill_rule: expected 'union', 'evenodd' or 'nonzero', got {fill_rule!r}")


def affine_grid(the_map: AffineMap | None, kind: str) -> AffineMap:
    """The one affine map of pixels of class `kind` that polygons are covered on."""
    if the_map is None:
        raise ValueError(
            "pixels: per-pixel matrices cannot be rasterized as one polygon; build the "
            f"pixels with {kind}.from_affine or {kind}.centered_grid"
        )
    return the_map


def pixel_rings(geometry: object, fill_rule: str, grid: AffineMap) -> tuple[F64, F64, I64]:
    """The region of `geometry` under `fill_rule` as rings in the grid's pixel space: x, y
    and ring offsets, what `cover_rows` takes."""
    return _pixel_rings(_region(geometry, fill_rule), grid)


# What the kernel spends on an edge (sorting it into its blocks of rows, walking it),
# counted in cells of the grid (one running-sum step and one store each).
EDGE_CELLS = 32


def cover_rows(
    rings: tuple[F64, F64, I64],
    shape: tuple[int, int],
    row_begin: int,
    row_end: int,
    band: int,
    threads: object,
) -> None:
    """Coverage of the grid rows [row_begin, row_end) by the rings, into the buffer at
    `band` ((row_end - row_begin) x cols float64): the bits of those rows of the grid.

    The rings may have travelled (to another process, say) and come back as views of a
    received buffer at any offset: they are read from aligned contiguous copies then."""
    x, y = (np.require(a, np.float64, ["C", "A"]) for a in rings[:2])
    offsets = np.require(rings[2], np.int64, ["C", "A"])
    rows, cols = shape
    span = row_end - row_begin
    # The kernel sorts the edges into blocks of rows once, and each block walks only its
    # own: threads divide both the cells and the edges.
    count = resolve(threads, span * cols + EDGE_CELLS * x.size, span)
    _native.polygon_coverage_band(
        x=address(x), y=address(y), ring_offsets=address(offsets), n_rings=offsets.size - 1,
        rows=rows, cols=cols, row_begin=row_begin, row_end=row_end, band=band, threads=count,
    )  # fmt: skip


def cover_region(
    polygons: list[Any] | PlaneRings, grid: AffineMap, band: int, threads: object
) -> None:
    """Coverage of every row of the grid by the region `polygons` (what `_region` returns),
    into the buffer at `band`: the bits of `cover_rows` on `pixel_rings`, with the rings
    mapped into scratch memory that the kernel keeps, not into arrays of their own."""
    cover_region_rows(plane_region(polygons), grid, band, 0, grid.shape[0], threads)


def prepare_region(geometry: object, fill_rule: str, threads: object = None) -> PlaneRings:
    """The region of `geometry` under `fill_rule`, read and checked once (errors name
    `geometry`), as the plane rings that `cover_region_rows` covers: what `enclosed_polygon`
    runs. (`pixel_rings`, which the Dask bands share, forms the same region.)"""
    return plane_region(_region(geometry, fill_rule, threads))


def plane_region(polygons: list[Any] | PlaneRings) -> PlaneRings:
    """`polygons` (what `_region` returns) as plane rings."""
    if isinstance(polygons, PlaneRings):
        return polygons
    return PlaneRings(*_plane_rings(polygons))


def cover_region_rows(
    region: PlaneRings, grid: AffineMap, band: int, row_begin: int, row_end: int, threads: object
) -> None:
    """Coverage of the grid rows [row_begin, row_end) by `region`, into the buffer at `band`
    ((row_end - row_begin) x cols float64): the bits of those rows of the whole grid. Every
    vertex is mapped even for no rows, so an empty range checks the mapping alone.

    The rings may have travelled (to another process, say) and come back as views of a
    received buffer at any offset: they are read from aligned contiguous copies then."""
    coords = np.require(region.coords, np.float64, ["C", "A"])
    offsets = np.require(region.offsets, np.int64, ["C", "A"])
    exterior = np.require(region.exterior, np.uint8, ["C", "A"])
    (a, b), (c, d) = grid.matrix
    ox, oy = grid.offset
    rows, cols = grid.shape
    n = coords.shape[0]
    span = row_end - row_begin
    count = resolve(threads, span * cols + EDGE_CELLS * n, span)
    bad, axis, value = _native.cover_plane_rings(
        xy=address(coords), n_vertices=n, ring_offsets=address(offsets),
        exterior=address(exterior), n_rings=offsets.size - 1,
        dxdu=a, dxdv=b, dydu=c, dydv=d, ox=ox, oy=oy, rows=rows, cols=cols,
        row_begin=row_begin, row_end=row_end, band=band, threads=count,
    )  # fmt: skip
    if bad < n:
        _unmapped(coords[bad], axis, value)


def region_polygons(geometry: object, fill_rule: str) -> list[Any] | PlaneRings:
    """The region of `geometry` under `fill_rule` (one of `FILL_RULES`) as polygons whose
    oriented rings wind 0 or 1 times around every point: what `enclosed_polygon` covers
    (errors name `geometry`)."""
    return _region(geometry, fill_rule)


def plane_rings(polygons: list[Any] | PlaneRings) -> tuple[F64, I64, NDArray[np.uint8]]:
    """The vertices, ring offsets and ring roles of `region_polygons`' polygons, as
    `enclosed_polygon` hands them to the kernel."""
    return _plane_rings(polygons)


# --- the region as polygons whose rings the kernel can sum -------------------------------


def _region(geometry: object, fill_rule: str, threads: object = None) -> list[Any] | PlaneRings:
    """The region as rings whose oriented windings are 0 or 1 everywhere: the rings
    themselves when they already are (the fast path), or else the faces of their
    arrangement that the fill rule keeps, as polygons."""
    import shapely

    polygons, rings = _read(geometry)
    if polygons is not None:
        if not polygons:
            return []
        coords, offsets, exterior = _plane_rings(polygons)
        # The native decision refuses vertices that are not finite (leaves them undecided),
        # so they are looked for only before shapely sees the polygons.
        if _ring_validity.fast_features(
            coords, offsets, exterior, None, lambda _: _finite_and_valid(coords, polygons), threads
        )[0]:
            # The fast path, no Boolean: valid parts that do not overlap are the region.
            return PlaneRings(coords, offsets, exterior)
        if not all_finite(coords):
            _require_finite(polygons)
        parts = shapely.get_parts(np.asarray(polygons, dtype=object))
        if fill_rule == "union":
            parts = parts[~shapely.is_empty(parts)]
            valid = np.asarray(shapely.is_valid(parts), dtype=np.bool_)
            united = _united(parts, threads) if valid.all() else None
            return united if united is not None else _union_faces(parts, valid, threads)
        coords, offsets, _ = _ring_arrays(parts)
        rings = [coords[s:e] for s, e in zip(offsets[:-1], offsets[1:])]
    # Rings given as vertex lists have no exteriors and holes of their own to unite: they
    # combine as under the even-odd rule, a ring inside another being its hole.
    fill_rule = "evenodd" if fill_rule == "union" else fill_rule
    rings = _spanning_area(rings)
    if not rings:
        return []
    coords, offsets = _closed_rings(rings)
    verdicts, roles = _ring_validity.decide(
        coords, offsets, None, nonzero=fill_rule == "nonzero", threads=threads
    )
    if verdicts[0] == _ring_validity.DISJOINT:
        # Disjoint rings, nested or not: the rule's region is what they enclose with the
        # orientation of their nesting depth's parity.
        return PlaneRings(coords, offsets, roles)
    if len(rings) == 1 and verdicts[0] in _ring_validity.UNDECIDED:
        single = shapely.Polygon(rings[0])
        if bool(shapely.is_valid(single)):
            return [single]  # a simple ring: its interior under either rule
    return _faces(rings, fill_rule, threads)


def _finite_and_valid(coords: F64, polygons: list[Any]) -> NDArray[np.bool_]:
    """`_valid` for the fast path's undecided polygons, once every vertex is known finite
    (the error names the first that is not)."""
    if not all_finite(coords):
        _require_finite(polygons)
    return np.array([_valid(polygons)])


def _valid(polygons: list[Any]) -> bool:
    """shapely's validity of the polygons taken as one multipolygon: for rings that touch,
    which the native test leaves undecided."""
    import shapely

    if len(polygons) == 1:
        return bool(shapely.is_valid(polygons[0]))
    parts = shapely.get_parts(np.asarray(polygons, dtype=object))
    return bool(shapely.is_valid(shapely.multipolygons(parts)))


def _closed_rings(rings: list[F64]) -> tuple[F64, I64]:
    """The rings' vertices in one (n, 2) array, each ring closed by a repeat of its first
    vertex unless it ends with one (as shapely closes a ring), and the ring offsets."""
    counts = np.array([ring.shape[0] for ring in rings], dtype=np.int64)
    flat = np.concatenate(rings) if rings else np.zeros((0, 2))
    starts = np.zeros(counts.size, dtype=np.int64)
    np.cumsum(counts[:-1], out=starts[1:])
    ends = starts + counts - 1
    closed = np.all(flat[starts] == flat[ends], axis=1)
    # Every vertex in place, then the first again for the rings that do not end with it.
    index = np.arange(flat.shape[0], dtype=np.int64)
    index = np.insert(index, (ends + 1)[~closed], starts[~closed])
    sizes = counts + ~closed
    offsets = np.zeros(counts.size + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    return np.ascontiguousarray(flat[index]), offsets


def _read(geometry: object) -> tuple[list[Any] | None, list[F64]]:
    """Areal shapely geometries (Polygon or MultiPolygon, collections opened), or rings."""
    import shapely

    if isinstance(geometry, shapely.Geometry):
        return _areal([geometry]), []
    if isinstance(geometry, (str, bytes)) or not isinstance(geometry, Iterable):
        raise TypeError(
            "geometry: expected a shapely Polygon, MultiPolygon or GeometryCollection, a "
            f"sequence of them, or a sequence of (N, 2) rings; got {type(geometry).__name__}"
        )
    if isinstance(geometry, np.ndarray) and geometry.ndim == 2 and geometry.dtype != object:
        raise TypeError(
            f"geometry: an array of shape {geometry.shape} is one ring, not a sequence of "
            "rings; pass [ring]"
        )
    items = list(geometry)
    shapes = [isinstance(item, shapely.Geometry) for item in items]
    if all(shapes):
        return _areal(items), []
    if any(shapes):
        raise TypeError("geometry: a sequence mixes shapely geometries and rings; pass one kind")
    rings = [_ring(k, item) for k, item in enumerate(items)]
    _require_finite_rings(rings)
    return None, rings


def _areal(geometries: list[Any]) -> list[Any]:
    """The non-empty Polygons and MultiPolygons, collections opened; rejects other kinds."""
    import shapely

    found: list[Any] = []
    pending = list(geometries)
    while pending:
        g = pending.pop(0)
        kind = int(shapely.get_type_id(g))
        if kind == _COLLECTION:
            pending[:0] = list(shapely.get_parts(g))
        elif kind in (_POLYGON, _MULTIPOLYGON):
            if not bool(shapely.is_empty(g)):
                found.append(g)
        else:
            raise TypeError(
                f"geometry: expected areal geometries (Polygon, MultiPolygon), got a {g.geom_type}"
            )
    return found


def _require_finite(polygons: list[Any]) -> None:
    """Every vertex finite, before any Boolean sees one. (A vertex that is not finite makes
    a geometry invalid, so valid ones skip this pass.)"""
    import shapely

    coords = shapely.get_coordinates(np.asarray(polygons, dtype=object))
    if not all_finite(coords):
        k = first_bad(~np.isfinite(coords).all(axis=1))
        raise ValueError(f"geometry: vertex {k} is not finite ({tuple(coords[k].tolist())})")


def _ring(k: int, value: object) -> F64:
    ring = as_real(f"geometry: ring {k}", value)
    if ring.ndim != 2 or ring.shape[1] != 2:
        raise ValueError(
            f"geometry: ring {k}: expected (x, y) vertices of shape (N, 2), got shape "
            f"{ring.shape} (a single ring goes in a list: [ring])"
        )
    return as_f64(f"geometry: ring {k}", ring)


def _require_finite_rings(rings: list[F64]) -> None:
    """Every vertex of every ring finite, checked over all of them at once."""
    if not rings or all_finite(np.concatenate([ring.reshape(-1) for ring in rings])):
        return
    for k, ring in enumerate(rings):
        if not all_finite(ring):
            v = first_bad(~np.isfinite(ring).all(axis=1))
            raise ValueError(f"geometry: ring {k}: vertex {v} is not finite")


def _spanning_area(rings: list[F64]) -> list[F64]:
    """The rings with three distinct consecutive vertices (closing included), which can
    enclose area."""
    return [ring for ring, kept in zip(rings, _spans(rings)) if kept]


def _spans(rings: list[F64]) -> NDArray[np.bool_]:
    """Which rings have three distinct consecutive vertices (closing included)."""
    counts = np.array([ring.shape[0] for ring in rings], dtype=np.int64)
    if counts.size == 0:
        return np.zeros(0, dtype=np.bool_)
    flat = np.concatenate(rings)
    starts = np.zeros(counts.size, dtype=np.int64)
    np.cumsum(counts[:-1], out=starts[1:])
    # Each vertex against the one before it in its ring (the first against the last).
    before = np.arange(flat.shape[0], dtype=np.int64) - 1
    filled = counts > 0
    before[starts[filled]] = (starts + counts - 1)[filled]
    moves = np.any(flat != flat[before], axis=1).astype(np.int64)
    per_ring = np.zeros(counts.size, dtype=np.int64)
    per_ring[filled] = np.add.reduceat(moves, starts[filled]) if moves.size else 0
    return (counts >= 3) & (per_ring >= 3)


def _faces(rings: list[F64], fill_rule: str, threads: object = None) -> list[Any]:
    """The faces of the rings' arrangement that the fill rule keeps.

    The rings are noded into one planar arrangement and polygonized into disjoint faces;
    a face is kept when the winding number of the rings around a point inside it passes
    the rule. Faces share their edges exactly, so their coverages add up to the region's.
    Everything is done at a power-of-two scale that brings the largest coordinate near 1:
    exact, and neither the noding nor the winding products overflow or underflow.

    The arrangement's size is bounded before it is built: its segments are at most the
    rings' edges plus two for each point where two edges meet, counted natively; beyond
    `ARRANGEMENT_LIMIT` the call is refused (MemoryError) with nothing built.
    """
    exponent = _scale_exponent(rings)
    scaled = [np.ldexp(ring, -exponent) for ring in rings]
    faces, px, py = _arrangement(scaled)
    if faces.size == 0:
        return []
    coords, offsets = _closed_rings(scaled)
    winding = _ring_validity.windings(coords, offsets, px, py, threads)
    keep = winding % 2 == 1 if fill_rule == "evenodd" else winding != 0
    return _unscaled(faces[keep], exponent)


def _union_faces(parts: Any, valid: NDArray[np.bool_], threads: object = None) -> list[Any]:
    """The union of polygons (each its exterior less its holes, however they lie), as the
    faces of the arrangement of all their rings that some polygon covers.

    A ring encloses the points it winds around (a winding number other than 0, so both
    lobes of a bowtie and the centre of a pentagram): a face belongs to a polygon when its
    exterior encloses the face and none of its holes does. For polygons valid on their own
    the windings of their oriented rings (exteriors counter-clockwise, holes clockwise) are
    0 or 1 and say exactly that, so their sum is positive exactly on the union of them: one
    native pass over all their rings; the rings of the other polygons are asked one by one.
    `valid` says which polygons are valid (shapely's test).
    """

    if parts.size == 0:
        return []
    coords, offsets, exterior = _ring_arrays(parts)
    rings = [coords[s:e] for s, e in zip(offsets[:-1].tolist(), offsets[1:].tolist())]
    spanning = _spans(rings)
    if not spanning.any():
        return []
    exponent = _scale_exponent(rings)
    scaled = [np.ldexp(ring, -exponent) for ring in rings]
    faces, px, py = _arrangement([ring for ring, kept in zip(scaled, spanning) if kept])
    if faces.size == 0:
        return []
    owner = np.cumsum(exterior) - 1
    inside = np.zeros(px.size, dtype=np.bool_)
    together = np.flatnonzero(valid[owner] & spanning)
    if together.size:
        coords, ring_offsets = _closed_rings([scaled[k] for k in together.tolist()])
        inside |= _ring_validity.windings(coords, ring_offsets, px, py, threads) > 0
    for part in np.flatnonzero(~valid).tolist():
        part_rings = np.flatnonzero(owner == part)
        if not spanning[part_rings[0]]:
            continue  # an exterior that encloses no area: the polygon covers nothing
        covered = _enclosing(scaled[part_rings[0]], px, py, threads)
        for hole in part_rings[1:][spanning[part_rings[1:]]].tolist():
            covered &= ~_enclosing(scaled[hole], px, py, threads)
        inside |= covered
    return _unscaled(faces[inside], exponent)


def _united(parts: Any, threads: object = None) -> PlaneRings | None:
    """The union of polygons that are each valid, as shapely's union of them when that is
    a valid (multi)polygon, read as the fast path reads one; None otherwise (a union that
    raises or is not valid), for `_union_faces`.

    The union is formed at the power-of-two scale of `_faces` (exact there and back), once
    the arrangement of the parts' rings is bounded as for the faces."""
    import shapely

    if parts.size == 0:
        return None
    coords, offsets, _ = _plane_rings(list(parts))
    _bound_arrangement(coords, offsets)
    exponent = _scale_exponent([coords])
    scaled = shapely.transform(parts, lambda c: np.ldexp(c, -exponent))
    try:
        united = shapely.union_all(scaled)
    except shapely.errors.GEOSException:
        return None
    pieces = shapely.get_parts(shapely.transform(united, lambda c: np.ldexp(c, exponent)))
    pieces = pieces[~shapely.is_empty(pieces)]
    if np.any(shapely.get_type_id(pieces) != _POLYGON):
        return None  # not a polygonal union: the faces decide
    polygons = list(pieces)
    if not polygons:
        return PlaneRings(*_plane_rings([]))
    coords, offsets, exterior = _plane_rings(polygons)
    if not all_finite(coords):
        return None
    if _ring_validity.fast_features(
        coords, offsets, exterior, None, lambda _: np.array([_valid(polygons)]), threads
    )[0]:
        return PlaneRings(coords, offsets, exterior)
    return None


def _enclosing(ring: F64, px: F64, py: F64, threads: object) -> NDArray[np.bool_]:
    """Whether the ring winds around each point (px, py)."""
    coords, offsets = _closed_rings([ring])
    return _ring_validity.windings(coords, offsets, px, py, threads) != 0


def _scale_exponent(rings: list[F64]) -> int:
    """The power of two that brings the rings' largest coordinate near 1."""
    largest = max(float(np.abs(ring).max()) if ring.size else 0.0 for ring in rings)
    return int(np.frexp(largest)[1]) if largest > 0.0 else 0


def _arrangement(scaled: list[F64]) -> tuple[Any, F64, F64]:
    """The faces of the planar arrangement of the (scaled) rings, as shapely polygons, and
    a point inside each (x and y), once its size is bounded (`_bound_arrangement`)."""
    import shapely

    coords, offsets = _closed_rings(scaled)
    _bound_arrangement(coords, offsets)
    closed = np.vstack([np.vstack([ring, ring[:1]]) for ring in scaled])
    ids = np.repeat(np.arange(len(scaled)), [ring.shape[0] + 1 for ring in scaled])
    lines = shapely.linestrings(closed, indices=ids)
    noded = shapely.node(shapely.multilinestrings(lines))
    faces = shapely.get_parts(shapely.polygonize(shapely.get_parts(noded)))
    faces = faces[~shapely.is_empty(faces)]
    inside = shapely.get_coordinates(shapely.point_on_surface(faces))
    return faces, np.ascontiguousarray(inside[:, 0]), np.ascontiguousarray(inside[:, 1])


def _unscaled(faces: Any, exponent: int) -> list[Any]:
    import shapely

    return list(shapely.transform(faces, lambda c: np.ldexp(c, exponent)))


def _bound_arrangement(coords: F64, offsets: I64) -> None:
    """Refuses rings whose arrangement would pass `ARRANGEMENT_LIMIT` segments."""
    edges = int(coords.shape[0])
    room = max(0, (ARRANGEMENT_LIMIT - edges) // 2)
    # Counted on past the limit for a closer estimate (extrapolated beyond 16 times it).
    meetings = _ring_validity.count_meetings(coords, offsets, 16 * room, _MEETING_WORK)
    if meetings < 0:
        raise MemoryError(
            f"geometry: the arrangement of {offsets.size - 1} crossing rings of {edges} "
            f"vertices could not be bounded within {_MEETING_WORK} pairs of edges; pass "
            "shapely.make_valid(geometry) or split it"
        )
    if meetings > room:
        estimate = edges + 2 * meetings
        raise MemoryError(
            f"geometry: the rings ({offsets.size - 1} of {edges} vertices) cross themselves "
            f"or each other so often that their arrangement would have about "
            f"{estimate} segments, beyond the limit of {ARRANGEMENT_LIMIT}; pass "
            "shapely.make_valid(geometry) or simpler rings"
        )


# --- rings into pixel space --------------------------------------------------------------


def _ring_arrays(polygons: Any) -> tuple[F64, I64, NDArray[np.bool_]]:
    """Vertices of every ring (closing vertex dropped), ring offsets, and which rings are
    exteriors; exteriors counter-clockwise and holes clockwise in the plane."""
    coords, offsets, exterior = _ragged_rings(polygons)
    x, y = _oriented(coords[:, 0], coords[:, 1], offsets, exterior)
    counts = np.diff(offsets)
    keep = np.ones(x.size, dtype=np.bool_)
    keep[offsets[1:][counts > 0] - 1] = False  # the closing vertex repeats the first
    open_offsets = np.zeros_like(offsets)
    np.cumsum(np.maximum(counts - 1, 0), out=open_offsets[1:])
    return np.ascontiguousarray(np.column_stack([x[keep], y[keep]])), open_offsets, exterior


def _ragged_rings(polygons: Any) -> tuple[F64, I64, NDArray[np.bool_]]:
    """One pass of the library over every ring: the vertices (each ring closed by a repeat
    of its first), ring offsets, and which rings are exteriors."""
    import shapely

    _, coords, parts = shapely.to_ragged_array(np.asarray(polygons, dtype=object))
    offsets = parts[0].astype(np.int64)
    exterior = np.zeros(offsets.size - 1, dtype=np.bool_)
    exterior[parts[1][:-1]] = True
    return coords, offsets, exterior


def _oriented(x: F64, y: F64, offsets: I64, exterior: NDArray[np.bool_]) -> tuple[F64, F64]:
    """The closed rings with exteriors of positive and holes of negative signed area."""
    flip = (_closed_signed_areas(x, y, offsets) > 0.0) != exterior
    if flip.any():
        index = _reversing(offsets, np.repeat(np.arange(flip.size), np.diff(offsets)), flip)
        x, y = x[index], y[index]
    return x, y


def _reversing(offsets: I64, which: I64, flip: NDArray[np.bool_]) -> I64:
    """The gather index that reverses the rings marked in `flip` and keeps the others."""
    index = np.arange(which.size, dtype=np.int64)
    start, stop = offsets[which], offsets[which + 1]
    return np.where(flip[which], start + stop - 1 - index, index)


def _pixel_rings(polygons: list[Any] | PlaneRings, grid: AffineMap) -> tuple[F64, F64, I64]:
    """The rings' vertices in pixel space (each ring closed by a repeat of its first vertex,
    an edge of no height), positive orientation there, and ring offsets.

    One native pass maps the vertices by the inverse of the grid's map, u = (d dx - b dy) /
    det and v = (a dy - c dx) / det, and orients each ring in pixel space (a mirroring map
    reverses every ring) with the sums and summation order of `_closed_signed_areas`, so
    the bits are those of the same expressions in numpy (src/polygon_rings.hpp)."""
    coords, offsets, exterior = _plane_rings(polygons)
    (a, b), (c, d) = grid.matrix
    ox, oy = grid.offset
    n = coords.shape[0]
    u, v = np.empty(n), np.empty(n)
    bad, axis = _native.rings_to_pixels(
        xy=address(coords), n_vertices=n, ring_offsets=address(offsets),
        exterior=address(exterior), n_rings=offsets.size - 1,
        dxdu=a, dxdv=b, dydu=c, dydv=d, ox=ox, oy=oy, u=address(u), v=address(v),
    )  # fmt: skip
    if bad < n:
        _unmapped(coords[bad], axis, float((u if axis == 0 else v)[bad]))
    return u, v, offsets


def _plane_rings(polygons: list[Any] | PlaneRings) -> tuple[F64, I64, NDArray[np.uint8]]:
    """The vertices of every ring of `polygons` as (n, 2) plane coordinates, the ring
    offsets into them and the rings' roles (`_ring_layout`).

    shapely hands over the vertices of every ring in one array, without copying a part or a
    ring."""
    import shapely

    if isinstance(polygons, PlaneRings):
        return polygons.coords, polygons.offsets, polygons.exterior
    if not polygons:
        return np.zeros((0, 2)), np.zeros(1, dtype=np.int64), np.zeros(0, dtype=np.uint8)
    geometries = np.asarray(polygons, dtype=object)
    coords = np.ascontiguousarray(shapely.get_coordinates(geometries), dtype=np.float64)
    offsets, exterior = _ring_layout(geometries)
    return coords, offsets, exterior


def _unmapped(vertex: F64, axis: int, value: float) -> None:
    name = "u" if axis == 0 else "v"
    raise ValueError(
        f"geometry: vertex {tuple(vertex.tolist())} maps outside the range of float64 in "
        f"pixel space ({name} = {value!r})"
    )


def _ring_layout(geometries: Any) -> tuple[I64, NDArray[np.uint8]]:
    """Ring offsets into the vertices of `geometries` (polygons and multipolygons, in the
    order of `shapely.get_coordinates`), and 1 for each exterior ring, 0 for each hole.

    Rings are copied out of the geometries only where polygons have holes: a polygon
    without holes is one ring of all its vertices. Empty polygons have no ring."""
    import shapely

    kinds = shapely.get_type_id(geometries)
    polygons = shapely.get_parts(geometries) if np.any(kinds == _MULTIPOLYGON) else geometries
    counts = shapely.get_num_coordinates(polygons)
    holes = shapely.get_num_interior_rings(polygons)
    if np.any(holes > 0):
        # Only the holes are copied out to be counted: an exterior has the vertices of its
        # polygon that its holes do not (a large exterior is not copied for its count).
        owner = np.repeat(np.arange(polygons.size), holes)
        first_hole = np.cumsum(holes) - holes
        hole_counts = shapely.get_num_coordinates(
            shapely.get_interior_ring(polygons[owner], np.arange(owner.size) - first_hole[owner])
        )
        exterior_counts = counts - np.bincount(owner, hole_counts, polygons.size).astype(np.int64)
        # Each polygon's exterior, then its holes, in the order of its vertices.
        rings_of = holes + 1
        starts = np.cumsum(rings_of) - rings_of
        ring_counts = np.zeros(int(rings_of.sum()), dtype=np.int64)
        ring_counts[starts] = exterior_counts
        ring_counts[np.arange(owner.size) + owner + 1] = hole_counts
        exterior = np.zeros(ring_counts.size, dtype=np.uint8)
        exterior[starts] = 1
        filled = np.repeat(counts > 0, rings_of)  # an empty polygon has no ring
        counts, exterior = ring_counts[filled], exterior[filled]
    else:
        counts = counts[counts > 0]
        exterior = np.ones(counts.size, dtype=np.uint8)
    offsets = np.zeros(counts.size + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    return offsets, exterior


def _closed_signed_areas(x: F64, y: F64, offsets: I64) -> F64:
    """Twice the signed area of each closed ring (last vertex repeating the first).

    By trapezoids, (x[k+1] - x[k]) * (y[k+1] + y[k]): the differences do not depend on
    where the ring lies, so the sign holds for rings far from the origin of pixel space
    (rounding adds about 2u |y| per unit of perimeter). Coordinates so large that the
    products overflow are taken again at a power-of-two scale.
    """
    counts = np.diff(offsets)
    areas = np.zeros(counts.size)
    filled = counts > 0
    if not filled.any():
        return areas
    with np.errstate(over="ignore", invalid="ignore"):  # redone at a scale below
        terms = np.empty(x.size)
        np.subtract(x[1:], x[:-1], out=terms[:-1])
        terms[:-1] *= y[1:] + y[:-1]
        terms[offsets[1:][filled] - 1] = 0.0  # the step from one ring to the next is no edge
        areas[filled] = -np.add.reduceat(terms, offsets[:-1][filled])
    if not all_finite(areas):
        largest = max(float(np.abs(x).max()), float(np.abs(y).max()))
        exponent = int(np.frexp(largest)[1])
        return _closed_signed_areas(np.ldexp(x, -exponent), np.ldexp(y, -exponent), offsets)
    return areas
