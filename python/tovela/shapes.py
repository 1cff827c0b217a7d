"""Aperture geometry as shapely polygons: circles, ellipses, polygons, struts and segments.

Every builder returns valid shapely (>= 2) geometry with counter-clockwise exteriors (and
clockwise holes), ready for `tovela.enclosed_polygon`. Apertures are composed with
shapely's own Booleans (``a - b``, ``a | b``, ``a & b``) and `shapely.affinity`; `pupil`
is one such composition. Angles are in degrees, counter-clockwise from the x axis, as in
`shapely.affinity.rotate`.

Curves are flattened to a `tolerance` in plane units: the polygon's boundary stays within
`tolerance` of the true curve on both sides (outside at the vertices, inside between them).
The coverage of a pixel then differs from the true curve's by at most about
``tolerance * L / A``, with L the length of curve inside the pixel and A the pixel's area.
The default, `DEFAULT_TOLERANCE`, keeps every unit pixel within 1e-6 of an exact circle's
coverage (see `circle`).

Examples
--------
>>> from tovela import shapes
>>> ring = shapes.circle((0, 0), 2.0) - shapes.circle((0, 0), 1.0)
>>> round(ring.area, 5), ring.is_valid
(9.42478, True)
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import shapely
from numpy.typing import NDArray

from ._checks import F64, as_f64, finite, integer, point, require_finite
from .geometry import Strut

__all__ = [
    "DEFAULT_TOLERANCE",
    "Aperture",
    "MAX_VERTICES",
    "circle",
    "ellipse",
    "hexagon",
    "hexagonal_segments",
    "pupil",
    "regular_polygon",
    "spiders",
    "strut",
]

# A whole circle of radius 1/2 inside one unit pixel is the worst case for symmetric chords:
# its coverage is short by pi/3 * tolerance, 0.995e-6 at this tolerance. See `circle`.
DEFAULT_TOLERANCE = 9.5e-7

# Beyond this, Booleans and rasterisation would take seconds and memory by the 100 MB.
MAX_VERTICES = 2**22

# At most this turn of the tangent per chord (8 chords per turn), so that tiny curves are
# still round and the curvature formulas below stay in their small-angle range.
_MAX_TURN = math.pi / 4.0

# Vertex spacing below this fraction of the coordinates' magnitude is close enough to the
# float spacing that rounding could fold a ring; such rings are rebuilt as convex hulls.
_FOLD_SPACING = 2.0**-40

# Offsets closer than this (2**-490, about 3e-148) have products that underflow, and with
# them the orientation and area of the ring: such a shape is returned empty.
_TINY_SPACING = 2.0**-490

# Tolerances below this fraction of an ellipse's major semi-axis are within a few hundred
# roundings of its coordinates, too fine to measure each chord's dip against.
_FINEST = 1e-13

# Thinner ellipses than this (semi-axis ratio) would underflow the curvature formulas.
_MIN_ASPECT = 1e-60

# Quadrature points per family for the ellipse's vertex density (see `_ellipse_quadrant`).
_GRID = 4096

_SQRT3 = math.sqrt(3.0)


def circle(
    center: object, radius: float, *, tolerance: float = DEFAULT_TOLERANCE
) -> shapely.Polygon:
    """The disc of `radius` around `center`, flattened to a polygon within `tolerance`.

    The ``n`` vertices, the first on the +x axis, lie on the radius
    ``2 r / (1 + cos(pi / n))``: the boundary is outside the circle by
    ``e = r tan^2(pi / 2n)`` at each vertex and inside it by the same ``e`` at each chord's
    midpoint. ``n`` is the smallest count with ``e <= tolerance``, and at least 8.

    Parameters
    ----------
    center : (float, float)
        Centre of the disc.
    radius : float
        Radius, not negative; 0 gives an empty polygon.
    tolerance : float, default DEFAULT_TOLERANCE
        Largest distance between the polygon's boundary and the circle, in plane units,
        greater than 0.

    Returns
    -------
    shapely.Polygon
        Valid, counter-clockwise; empty for radius 0, for radii below about 1e-147 (whose
        areas and orientations underflow) and for radii so small next to the centre's
        coordinates that the vertices round to fewer than three points.

    Raises
    ------
    TypeError
        An argument is not a number (or `center` not a pair of numbers).
    ValueError
        An argument is not finite, `radius` is negative, `tolerance` not positive, or more
        than `MAX_VERTICES` vertices would be needed (pass a larger tolerance).

    Notes
    -----
    Polygon and disc differ only within ``e`` of the circle, so the coverage of a pixel of
    area A differs from the exact disc's by at most about ``e * L / A``, L being the length
    of circle inside the pixel. The deviation averages ``-e / 3`` along each chord, so the
    error tends to ``-e L / (3 A)`` where many chords cross a pixel. For unit pixels the
    worst case is a whole circle of radius 1/2 inside one pixel (L = pi); with the default
    tolerance its error is ``pi / 3 * 9.5e-7 < 0.995e-6``, while pixels holding part of a
    circle (L at most about 1.5 for radii over 1) measure at most about ``0.75 e``: every
    pixel is within 1e-6 of the exact coverage for every radius up to (at least) 5000
    pixels. Far larger radii lengthen the chords past a pixel and lose the averaging.
    Vertex counts with the default: 1140 for radius 1/2, 36 467 for 512, 113 958 for 5000
    (the count grows as ``sqrt(radius / tolerance)``).

    Examples
    --------
    >>> c = circle((0.0, 0.0), 1.0, tolerance=1e-3)
    >>> len(c.exterior.coords) - 1  # vertices
    50
    >>> abs(c.area - math.pi) < 1e-3 * 2 * math.pi
    True
    >>> circle((3, 4), 0.0).is_empty
    True
    """
    cx, cy = point("center", center)
    r = finite("radius", radius, minimum=0.0)
    tol = _tolerance(tolerance)
    if r == 0.0:
        return shapely.Polygon()
    n = _circle_vertices(r, tol)
    half = math.pi / n
    rv = 2.0 * r / (1.0 + math.cos(half))
    t = np.arange(n) * (2.0 * math.pi / n)
    return _convex(cx, cy, rv * np.cos(t), rv * np.sin(t))


def ellipse(
    center: object,
    semi_axes: object,
    angle: float = 0.0,
    *,
    tolerance: float = DEFAULT_TOLERANCE,
) -> shapely.Polygon:
    """The ellipse with `semi_axes` (along x, along y) turned by `angle`, within `tolerance`.

    Vertices are offset outward by `tolerance` along the normal of the true ellipse and
    spaced by its local curvature, so that each chord dips inside by at most `tolerance`;
    the dips are measured after placing the vertices (as the gap between each chord and the
    ellipse's support line parallel to it) and more vertices are taken if any exceeds it.
    Vertices sit on both ends of both axes, the ring is symmetric about both axes.

    Parameters
    ----------
    center : (float, float)
        Centre of the ellipse.
    semi_axes : (float, float)
        Semi-axes along x and y before the rotation, not negative; a zero one gives an
        empty polygon, equal ones the `circle`. Below an axis ratio of 1e-60 the minor
        semi-axis must be within `tolerance` (the result is then the inscribed rhombus).
    angle : float, default 0.0
        Counter-clockwise rotation about `center`, in degrees.
    tolerance : float, default DEFAULT_TOLERANCE
        Largest distance between the polygon's boundary and the ellipse, in plane units,
        greater than 0.

    Returns
    -------
    shapely.Polygon
        Valid, counter-clockwise.

    Raises
    ------
    TypeError, ValueError
        As for `circle`; also a ValueError for a tolerance below 1e-13 of the major
        semi-axis (finer than float coordinates resolve).

    Notes
    -----
    The coverage of a pixel of area A differs from the exact ellipse's by at most about
    ``tolerance * L / A``, L being the length of ellipse inside the pixel.

    Examples
    --------
    >>> e = ellipse((0, 0), (3.0, 1.0), 30.0, tolerance=1e-4)
    >>> abs(e.area - 3 * math.pi) < 1e-4 * 14
    True
    >>> ellipse((0, 0), (2.0, 0.0)).is_empty
    True
    """
    cx, cy = point("center", center)
    a, b = _pair("semi_axes", semi_axes)
    if a < 0.0 or b < 0.0:
        raise ValueError(f"semi_axes: must not be negative, got ({a!r}, {b!r})")
    turn = finite("angle", angle)
    tol = _tolerance(tolerance)
    if a == 0.0 or b == 0.0:
        return shapely.Polygon()
    if a == b:
        return circle((cx, cy), a, tolerance=tol)
    if b > a:
        a, b, turn = b, a, turn + 90.0
    if b / a < _MIN_ASPECT:
        if b <= tol:  # a needle within tolerance of its inscribed rhombus
            rhombus = _turned(turn, np.array([a, 0.0, -a, 0.0]), np.array([0.0, b, 0.0, -b]))
            return _convex(cx, cy, *rhombus)
        raise ValueError(
            f"semi_axes: ratio {b / a!r} below {_MIN_ASPECT:g} with the minor semi-axis above "
            "the tolerance; such a needle is beyond the flattening's float range"
        )
    if tol < _FINEST * a:
        raise ValueError(
            f"tolerance: {tol!r} is below {_FINEST:g} of the semi-axis {a!r}, finer than "
            "float coordinates resolve; pass a larger tolerance"
        )
    qx, qy = _ellipse_quadrant(b / a, tol / a, f"tolerance {tol!r} on semi-axes ({a!r}, {b!r})")
    # Mirror the first quadrant (0 to 90 degrees of normal, both ends included) into the
    # other three, counter-clockwise.
    x = np.concatenate([qx, -qx[-2::-1], -qx[1:], qx[-2:0:-1]]) * a
    y = np.concatenate([qy, qy[-2::-1], -qy[1:], -qy[-2:0:-1]]) * a
    return _convex(cx, cy, *_turned(turn, x, y))


def regular_polygon(
    center: object, circumradius: float, n: int, angle: float = 0.0
) -> shapely.Polygon:
    """The regular `n`-gon on the circle of `circumradius`, its first vertex at `angle`.

    Parameters
    ----------
    center : (float, float)
        Centre.
    circumradius : float
        Distance from the centre to each vertex, not negative; 0 gives an empty polygon.
    n : int
        Number of vertices, from 3 to `MAX_VERTICES`.
    angle : float, default 0.0
        Direction of the first vertex from the centre, in degrees counter-clockwise from +x.

    Returns
    -------
    shapely.Polygon
        Valid, counter-clockwise, area ``n / 2 * circumradius**2 * sin(2 pi / n)``.

    Examples
    --------
    >>> diamond = regular_polygon((0, 0), 1.0, 4)
    >>> diamond.bounds, diamond.area
    ((-1.0, -1.0, 1.0, 1.0), 2.0)
    """
    cx, cy = point("center", center)
    r = finite("circumradius", circumradius, minimum=0.0)
    count = integer("n", n, 3, MAX_VERTICES)
    turn = finite("angle", angle)
    if r == 0.0:
        return shapely.Polygon()
    c, s = _cos_sin(turn + np.arange(count, dtype=np.float64) * (360.0 / count))
    return _convex(cx, cy, r * c, r * s)


def hexagon(center: object, flat_to_flat: float, angle: float = 0.0) -> shapely.Polygon:
    """The regular hexagon of width `flat_to_flat` across its flats.

    With `angle` 0 two corners lie on the x axis, at ``flat_to_flat / sqrt(3)`` from the
    centre, and the flat sides are at the top and bottom (``y = +-flat_to_flat / 2``);
    `angle` turns it counter-clockwise, in degrees (by 30 the corners point up).

    Parameters
    ----------
    center : (float, float)
        Centre.
    flat_to_flat : float
        Distance between opposite sides, not negative; 0 gives an empty polygon.
    angle : float, default 0.0
        Counter-clockwise rotation about `center`, in degrees.

    Returns
    -------
    shapely.Polygon
        Valid, counter-clockwise, area ``sqrt(3) / 2 * flat_to_flat**2``.

    Examples
    --------
    >>> h = hexagon((0, 0), 2.0)
    >>> [round(v, 12) for v in h.bounds]
    [-1.154700538379, -1.0, 1.154700538379, 1.0]
    """
    f = finite("flat_to_flat", flat_to_flat, minimum=0.0)
    return regular_polygon(center, f / _SQRT3, 6, angle)


def strut(s: Strut) -> shapely.Polygon:
    """The rectangle that clipping removes for strut `s`: ``s.corners()`` as a polygon.

    Parameters
    ----------
    s : tovela.Strut
        The strut; its coverage disc (``s.diameter``) plays no part.

    Returns
    -------
    shapely.Polygon
        Valid, counter-clockwise; empty when ``s.length`` is 0.

    Examples
    --------
    >>> strut(Strut.between((0, -2), (0, 2), 2.0)).bounds
    (-1.0, -2.0, 1.0, 2.0)
    """
    if not isinstance(s, Strut):
        raise TypeError(f"s: expected a tovela.Strut, got {type(s).__name__}")
    if s.length == 0.0:
        return shapely.Polygon()
    # The corners run clockwise (left edge forward, then back along the right edge).
    corners = s.corners()[::-1]
    return _convex(0.0, 0.0, corners[:, 0], corners[:, 1])


def spiders(
    angles: int | Sequence[float] | NDArray[np.floating],
    width: float,
    radius: float,
    *,
    center: object = (0.0, 0.0),
    angle: float = 0.0,
) -> shapely.Polygon:
    """Struts of `width` from `center` out to `radius`, one per angle, as one polygon.

    Each strut is the rectangle from the centre to distance `radius` along its direction.
    Where the struts meet, the convex hull of their inner corners is added, so the hub is
    solid for any set of angles (for struts at right angles it changes nothing).

    Parameters
    ----------
    angles : int or sequence of float
        Directions in degrees counter-clockwise from +x; an int ``n`` gives ``n`` struts at
        ``360 / n`` degrees from each other, the first along +x.
    width : float
        Width of each strut, not negative; 0 gives an empty polygon.
    radius : float
        Distance from `center` to each strut's outer end, not negative.
    center : (float, float), default (0, 0)
        Where the struts meet.
    angle : float, default 0.0
        Added to every angle, in degrees.

    Returns
    -------
    shapely.Polygon
        The union of the struts: valid, counter-clockwise.

    Examples
    --------
    >>> cross = spiders(4, 0.5, 2.0)
    >>> cross.area, cross.bounds
    (3.75, (-2.0, -2.0, 2.0, 2.0))
    >>> spiders([90.0], 0.5, 2.0, center=(1, 0)).bounds
    (0.75, 0.0, 1.25, 2.0)
    """
    directions = _angles("angles", angles) + finite("angle", angle)
    w = finite("width", width, minimum=0.0)
    r = finite("radius", radius, minimum=0.0)
    cx, cy = point("center", center)
    if w == 0.0 or r == 0.0 or directions.size == 0:
        return shapely.Polygon()
    c, s = _cos_sin(directions)
    arms = [
        strut(Strut.from_centerline((cx + 0.5 * r * u, cy + 0.5 * r * v), (u, v), w, r))
        for u, v in zip(c.tolist(), s.tolist())
    ]
    # Inner corners: the centre plus or minus half the width along each left normal.
    hub = shapely.convex_hull(
        shapely.MultiPoint(
            np.concatenate(
                [np.column_stack([cx - 0.5 * w * s, cy + 0.5 * w * c]),
                 np.column_stack([cx + 0.5 * w * s, cy - 0.5 * w * c])]
            )
        )
    )  # fmt: skip
    if hub.geom_type == "Polygon":
        arms.append(hub)
    return _oriented(shapely.union_all(arms))


def hexagonal_segments(
    rings: int,
    flat_to_flat: float,
    gap: float,
    *,
    center: object = (0.0, 0.0),
    missing_centre: bool = True,
    angle: float = 0.0,
) -> shapely.MultiPolygon:
    """A segmented primary: hexagonal segments in `rings` rings around a centre segment.

    Ring 0 is the centre segment, ring k holds 6k segments, so k rings hold
    ``1 + 3 k (k + 1)`` (one fewer without the centre). Each segment is a `hexagon` of
    `flat_to_flat`, flat sides at top and bottom when `angle` is 0; neighbours sit
    ``pitch = flat_to_flat + gap`` apart across their flats (at 30, 90, 150... degrees),
    so facing sides are exactly `gap` apart.

    Parameters
    ----------
    rings : int
        Number of rings around the centre segment, 0 to 1024.
    flat_to_flat : float
        Width of each segment across its flats, greater than 0.
    gap : float
        Distance between facing sides of neighbours, greater than 0 (the parts of a
        MultiPolygon must not share edges; for touching segments union them).
    center : (float, float), default (0, 0)
        Centre of the centre segment's place.
    missing_centre : bool, default True
        Leave the centre segment out (where the secondary's hole goes).
    angle : float, default 0.0
        Counter-clockwise rotation of the whole array about `center`, in degrees.

    Returns
    -------
    shapely.MultiPolygon
        The segments ring by ring, within a ring by their direction from `center`
        (counter-clockwise from `angle`); valid, counter-clockwise, no two overlapping.
        Empty for 0 rings without the centre.

    Examples
    --------
    >>> primary = hexagonal_segments(2, 1.0, 0.01)
    >>> len(primary.geoms), primary.is_valid
    (18, True)
    >>> round(primary.area, 12) == round(18 * math.sqrt(3) / 2, 12)
    True
    """
    k = integer("rings", rings, 0, 1024)
    f = finite("flat_to_flat", flat_to_flat)
    if not f > 0.0:
        raise ValueError(f"flat_to_flat: must be greater than 0, got {f!r}")
    g = finite("gap", gap)
    if not g > 0.0:
        raise ValueError(
            f"gap: must be greater than 0, got {g!r}; segments that touch would share "
            "edges, which a MultiPolygon does not allow (union them instead)"
        )
    cx, cy = point("center", center)
    turn = finite("angle", angle)
    if not isinstance(missing_centre, bool):
        raise TypeError(f"missing_centre: expected a bool, got {type(missing_centre).__name__}")
    # Axial lattice coordinates (i, j) on the neighbour steps e1 (30 degrees) and e2 (90);
    # the ring of (i, j) is its hex distance max(|i|, |j|, |i + j|).
    i, j = (m.ravel() for m in np.mgrid[-k : k + 1, -k : k + 1])
    ring = np.maximum(np.maximum(np.abs(i), np.abs(j)), np.abs(i + j))
    keep = (ring <= k) & ((ring > 0) | (not missing_centre))
    i, j, ring = i[keep], j[keep], ring[keep]
    pitch = f + g
    ux, uy = pitch * 0.5 * _SQRT3 * i, pitch * (0.5 * i + j)
    order = np.lexsort((np.arctan2(uy, ux) % (2.0 * math.pi), ring))
    ux, uy = ux[order], uy[order]
    c, s = _cos_sin(np.array([turn]))
    px = cx + c[0] * ux - s[0] * uy
    py = cy + s[0] * ux + c[0] * uy
    vc, vs = _cos_sin(turn + 60.0 * np.arange(6, dtype=np.float64))
    rv = f / _SQRT3
    coords = np.stack([px[:, None] + rv * vc[None, :], py[:, None] + rv * vs[None, :]], axis=-1)
    return shapely.MultiPolygon(list(shapely.polygons(coords)))


def pupil(
    diameter: float,
    *,
    obstruction: float = 0.0,
    spider_width: float = 0.0,
    spider_angles: int | Sequence[float] | NDArray[np.floating] = 4,
    center: object = (0.0, 0.0),
    tolerance: float = DEFAULT_TOLERANCE,
) -> shapely.Polygon | shapely.MultiPolygon:
    """A telescope pupil: the primary's disc less the central obstruction and the spiders.

    Parameters
    ----------
    diameter : float
        Diameter of the primary, greater than 0.
    obstruction : float, default 0.0
        Diameter of the central obstruction, from 0 to below `diameter`.
    spider_width : float, default 0.0
        Width of each spider vane; 0 for none.
    spider_angles : int or sequence of float, default 4
        Directions of the vanes from the centre, as for `spiders` (4: along +x, +y, -x, -y;
        pass ``[45, 135, 225, 315]`` for a diagonal cross).
    center : (float, float), default (0, 0)
        Centre of the pupil.
    tolerance : float, default DEFAULT_TOLERANCE
        Flattening tolerance of both circles (see `circle`).

    Returns
    -------
    shapely.Polygon or shapely.MultiPolygon
        Valid, exteriors counter-clockwise and holes clockwise; a MultiPolygon when the
        vanes cut the disc (or annulus) into pieces.

    Examples
    --------
    >>> p = pupil(2.0, obstruction=0.6, spider_width=0.02, tolerance=1e-4)
    >>> p.geom_type, len(p.geoms), p.is_valid
    ('MultiPolygon', 4, True)
    >>> abs(p.area - (math.pi * (1 - 0.09) - 4 * 0.02 * 0.7)) < 1e-3
    True
    """
    d = finite("diameter", diameter)
    if not d > 0.0:
        raise ValueError(f"diameter: must be greater than 0, got {d!r}")
    o = finite("obstruction", obstruction, minimum=0.0)
    if not o < d:
        raise ValueError(f"obstruction: must be smaller than diameter ({d!r}), got {o!r}")
    w = finite("spider_width", spider_width, minimum=0.0)
    directions = _angles("spider_angles", spider_angles)
    cx, cy = point("center", center)
    tol = _tolerance(tolerance)
    shape = circle((cx, cy), 0.5 * d, tolerance=tol)
    if o > 0.0:
        hole = circle((cx, cy), 0.5 * o, tolerance=tol)
        if hole.is_empty:
            pass
        elif 0.5 * o + tol < (0.5 * d - tol) * (1.0 - 1e-12):
            # Concentric rings apart by more than their flattening never touch: the annulus
            # is valid as it stands, without the cost of noding both rings.
            inner = shapely.get_coordinates(hole.exterior)[::-1]
            shape = shapely.Polygon(shape.exterior, [inner])
        else:
            shape = shapely.difference(shape, hole)
    if w > 0.0 and directions.size > 0:
        # Vanes end well past the flattened rim (at most `tol` outside the circle).
        reach = 0.5 * d * 1.01 + 2.0 * tol
        shape = shapely.difference(shape, spiders(directions, w, reach, center=(cx, cy)))
    return _oriented(shape)


# Where `Aperture.struts` end, as fractions of the obstruction's and the primary's radii:
# halfway into the obstruction and 8 % past the rim, so that their ends (round in coverage,
# square in clipping) lie where nothing is covered.
_STRUT_INNER, _STRUT_OUTER = 0.5, 1.08


@dataclass(frozen=True)
class Aperture:
    """A telescope pupil: a primary disc less a concentric obstruction and radial struts.

    One description serves every pipeline of tovela: `geometry` is the shapely pupil for
    `tovela.enclosed_polygon`, `struts` the bands for `tovela.enclosed_strut` and
    `tovela.clip_triangles_to_strut`, `area` the exact area they approximate, and
    `segments` a hexagonally segmented primary of the same size. The centre is the origin.

    Parameters
    ----------
    radius : float
        Radius of the primary, greater than 0.
    obstruction : float
        Radius of the central obstruction, greater than 0 and below `radius`.
    strut_width : float
        Width of each strut; 0 for none. Struts must not meet outside the obstruction
        (every point where two of them overlap lies within it), which is what `area`
        assumes.
    strut_angles : sequence of float
        Directions of the struts from the centre, in degrees counter-clockwise from +x,
        all different; stored as a tuple. An int n gives n struts 360 / n degrees apart.

    Raises
    ------
    ValueError
        A radius or width out of range, or struts that meet outside the obstruction.

    Examples
    --------
    >>> a = Aperture.for_grid(1024)
    >>> round(a.radius, 1), round(a.obstruction, 1), a.strut_angles
    (460.8, 152.1, (20.0, 110.0, 200.0, 290.0))
    >>> p = Aperture(10.0, 3.0, 0.5, (0.0, 90.0, 180.0, 270.0))
    >>> bool(abs(p.geometry(tolerance=1e-6).area - p.area()) < 1e-6 * 2 * math.pi * 13)
    True
    """

    radius: float
    obstruction: float
    strut_width: float
    strut_angles: tuple[float, ...]

    def __post_init__(self) -> None:
        r = finite("radius", self.radius)
        if not r > 0.0:
            raise ValueError(f"radius: must be greater than 0, got {r!r}")
        o = finite("obstruction", self.obstruction)
        if not 0.0 < o < r:
            raise ValueError(f"obstruction: must be in (0, radius = {r!r}), got {o!r}")
        w = finite("strut_width", self.strut_width, minimum=0.0)
        angles = tuple(float(t) for t in _angles("strut_angles", self.strut_angles))
        if w > 0.0 and angles:
            # Two bands of half-width a from the centre, d degrees apart, overlap out to
            # a / sin(d / 2) from it; one band alone reaches the obstruction's rim only if
            # it is narrower than the obstruction.
            turns = np.sort(np.mod(angles, 360.0))
            if len(turns) > 1:
                gaps = np.diff(turns, append=turns[:1] + 360.0)
            else:
                gaps = np.array([180.0])
            if not gaps.min() > 0.0:
                raise ValueError(f"strut_angles: two struts share a direction, got {angles}")
            reach = 0.5 * w / float(np.sin(np.radians(0.5 * gaps)).min())
            if not reach < o:
                raise ValueError(
                    f"strut_width: struts of width {w!r} at angles {angles} meet {reach!r} "
                    f"from the centre, outside the obstruction of radius {o!r}"
                )
        for name, value in (("radius", r), ("obstruction", o), ("strut_width", w)):
            object.__setattr__(self, name, value)
        object.__setattr__(self, "strut_angles", angles)

    @classmethod
    def for_grid(cls, size: int) -> Aperture:
        """The demo's pupil on the centred grid of `size` unit pixels: radius 0.45 size, an
        obstruction of a third of it and four struts 2 % of the radius wide, tilted 20
        degrees off the grid axes so that their edges cut pixels at every phase.

        Examples
        --------
        >>> a = Aperture.for_grid(100)
        >>> a.radius, round(a.obstruction, 12), round(a.strut_width, 12), a.strut_angles
        (45.0, 14.85, 0.9, (20.0, 110.0, 200.0, 290.0))
        """
        n = integer("size", size, 1, 2**31 - 1)
        radius = 0.45 * n
        return cls(radius, 0.33 * radius, 0.02 * radius, tuple(20.0 + 90.0 * k for k in range(4)))

    def geometry(self, *, tolerance: float = DEFAULT_TOLERANCE) -> shapely.Geometry:
        """The pupil as shapely geometry (see `pupil`), its circles flattened to `tolerance`.

        With the default tolerance every unit pixel's `tovela.enclosed_polygon` coverage is
        within 1e-6 of the exact pupil's (see `circle`).

        Examples
        --------
        >>> Aperture.for_grid(64).geometry().geom_type
        'MultiPolygon'
        """
        return pupil(
            2.0 * self.radius,
            obstruction=2.0 * self.obstruction,
            spider_width=self.strut_width,
            spider_angles=list(self.strut_angles),
            tolerance=tolerance,
        )

    def struts(self) -> tuple[Strut, ...]:
        """The struts as `tovela.Strut` bands, from halfway into the obstruction to 8 % past
        the rim, so that their ends are hidden; none when `strut_width` is 0.

        Primary coverage less obstruction coverage less the struts' coverages, floored at 0,
        is then the pupil's coverage wherever no strut edge crosses a circle in one pixel.

        Examples
        --------
        >>> s = Aperture(10.0, 4.0, 1.0, (0.0,)).struts()[0]
        >>> s.corners()
        array([[ 2. ,  0.5],
               [10.8,  0.5],
               [10.8, -0.5],
               [ 2. , -0.5]])
        """
        if self.strut_width == 0.0:
            return ()
        inner, outer = _STRUT_INNER * self.obstruction, _STRUT_OUTER * self.radius
        ends = []
        for t in self.strut_angles:
            c, s = math.cos(math.radians(t)), math.sin(math.radians(t))
            ends.append(((inner * c, inner * s), (outer * c, outer * s)))
        return tuple(Strut.between(start, end, self.strut_width) for start, end in ends)

    def area(self) -> float:
        """The exact area of the primary less the obstruction less the struts.

        Examples
        --------
        >>> Aperture(2.0, 1.0, 0.0, ()).area() == 3 * math.pi
        True
        """
        a = 0.5 * self.strut_width

        def band(rho: float) -> float:
            # Area of the band |t| <= a inside the disc of radius rho, on one side of the
            # centre: the integral of sqrt(rho**2 - t**2) over t from -a to a.
            return a * math.sqrt(rho * rho - a * a) + rho * rho * math.asin(a / rho)

        one_strut = band(self.radius) - band(self.obstruction)
        count = len(self.strut_angles) if a > 0.0 else 0
        return math.pi * (self.radius**2 - self.obstruction**2) - count * one_strut

    def segments(self, rings: int = 3) -> shapely.MultiPolygon:
        """A segmented primary: `hexagonal_segments` in `rings` rings around a missing centre
        segment, gaps 1 % of the radius wide, sized so that `rings` pitches plus one
        segment's circumradius make the primary's radius: the outermost corners lie just
        inside the rim (at 0.982 of it for 3 rings). The struts are not cut out: subtract
        ``spiders()`` for that.

        Examples
        --------
        >>> hexes = Aperture.for_grid(100).segments()
        >>> reach = max(math.hypot(*v) for v in shapely.get_coordinates(hexes))
        >>> len(hexes.geoms), round(reach / 45.0, 3)
        (36, 0.982)
        """
        k = integer("rings", rings, 1, 1024)
        gap = 0.01 * self.radius
        # Flat-to-flat f, pitch f + gap, circumradius f / sqrt(3): k pitch + f / sqrt(3) = R.
        pitch = (self.radius + gap / _SQRT3) / (k + 1.0 / _SQRT3)
        return hexagonal_segments(k, pitch - gap, gap, angle=30.0)

    def spiders(self) -> shapely.Polygon:
        """The struts as one shapely polygon, from the centre to 8 % past the rim (see
        `spiders`); empty when `strut_width` is 0.

        Examples
        --------
        >>> round(Aperture(10.0, 4.0, 1.0, (0.0, 180.0)).spiders().area, 9)
        21.6
        """
        return spiders(list(self.strut_angles), self.strut_width, _STRUT_OUTER * self.radius)


def _circle_vertices(r: float, tol: float) -> int:
    ratio = tol / r
    if ratio >= 1.0:  # the floor of 8 vertices holds the circle well within tolerance
        return 8
    step = 2.0 * math.atan(math.sqrt(ratio))  # half the angle of the longest allowed chord
    need = math.pi / step if step > 0.0 else math.inf
    _check_count(need, f"tolerance {tol!r} on radius {r!r}")
    return max(8, math.ceil(need))


def _ellipse_quadrant(b: float, o: float, what: str) -> tuple[F64, F64]:
    """First-quadrant vertices (normal angle 0 to 90 degrees, both ends) of the ellipse with
    semi-axes (1, b), 0 < b < 1, offset outward by `o`, each chord dipping at most `o`;
    `what` names the caller's ellipse and tolerance in the error for too many vertices."""

    # The point with outward normal angle psi and its radius of curvature.
    def curve(psi: F64) -> tuple[F64, F64, F64, F64]:
        c, s = np.cos(psi), np.sin(psi)
        c[psi == 0.5 * math.pi] = 0.0
        d = np.sqrt(c * c + b * b * s * s)
        return c, s, d, b * b / (d * d * d)

    # Quadrature over psi: a uniform grid, the images of a uniform grid of the ellipse's
    # parameter (dense where the flat sides' curvature radius peaks, within b of 90
    # degrees) and a geometric grid bridging the two, so the density is resolved for any b.
    half = 0.5 * math.pi
    t = np.linspace(0.0, half, _GRID)
    grid = np.unique(
        np.concatenate(
            [np.linspace(0.0, half, _GRID),
             np.arctan2(np.sin(t), b * np.cos(t)),
             half - np.geomspace(min(b, 1.0) * 1e-3, half, _GRID),
             [0.0, half]]
        )
    )  # fmt: skip
    grid = grid[(grid >= 0.0) & (grid <= half)]
    _, _, _, rho = curve(grid)
    # A chord turning by dpsi on a circle of radius rho, its ends offset by o, dips
    # rho - (rho + o) cos(dpsi / 2) inside: exactly o when dpsi = 4 atan(sqrt(o / rho)).
    with np.errstate(divide="ignore", under="ignore"):  # infinite counts are refused below
        density = 1.0 / np.minimum(4.0 * np.arctan(np.sqrt(o / rho)), _MAX_TURN)
    trapezoids = 0.5 * (density[1:] + density[:-1]) * np.diff(grid)
    cumulative = np.concatenate([[0.0], np.cumsum(trapezoids)])
    chords = float(cumulative[-1])
    m = max(2, math.ceil(chords))
    while True:
        _check_count(4.0 * m, what)
        psi = np.interp(np.arange(m + 1) * (chords / m), cumulative, grid)
        psi[0], psi[-1] = 0.0, half
        c, s, d, _ = curve(psi)
        x = c / d + o * c
        y = b * b * s / d + o * s
        # The deepest dip of each chord: the gap between it and the ellipse's support line
        # of the same outward normal (the curve varies along a chord, so measure it).
        nx, ny = np.diff(y), -np.diff(x)
        length = np.hypot(nx, ny)
        nx, ny = nx / length, ny / length
        dip = np.sqrt(nx * nx + b * b * ny * ny) - (nx * x[:-1] + ny * y[:-1])
        worst = float(dip.max())
        if worst <= o:
            return x, y
        m = math.ceil(m * math.sqrt(worst / o) * 1.01) + 1


def _check_count(need: float, what: str) -> None:
    if not need <= MAX_VERTICES:
        raise ValueError(
            f"tolerance: {what} needs {need:.3g} vertices, more than {MAX_VERTICES}; "
            "pass a larger tolerance"
        )


def _convex(cx: float, cy: float, x: F64, y: F64) -> shapely.Polygon:
    """The convex ring of offsets (x, y) around (cx, cy), counter-clockwise, as a polygon.

    Where the offsets are so small next to the centre that rounding may fold the ring, the
    convex hull of the rounded vertices is taken instead (empty if they collapse); offsets
    too small to multiply give an empty polygon."""
    xs, ys = cx + x, cy + y
    scale = max(float(np.abs(xs).max()), float(np.abs(ys).max()))
    spacing = float(np.hypot(np.diff(x, append=x[:1]), np.diff(y, append=y[:1])).min())
    if not spacing >= _TINY_SPACING:
        return shapely.Polygon()
    if spacing > _FOLD_SPACING * scale and _turns_left(xs, ys):
        return shapely.Polygon(np.column_stack([xs, ys]))
    hull = shapely.convex_hull(shapely.MultiPoint(np.column_stack([xs, ys])))
    if hull.geom_type != "Polygon" or not hull.area > 0.0:
        return shapely.Polygon()
    return _oriented(hull)


def _turns_left(xs: F64, ys: F64) -> bool:
    """Whether every corner of the rounded ring turns left, so that the ring (going once
    around its centre) is convex and simple."""
    ex, ey = np.diff(xs, append=xs[:1]), np.diff(ys, append=ys[:1])
    return bool((ex * np.roll(ey, -1) - ey * np.roll(ex, -1) > 0.0).all())


def _oriented(geometry: shapely.Geometry) -> shapely.Geometry:
    """Exteriors counter-clockwise, holes clockwise (GEOS' Booleans give the opposite)."""
    if hasattr(shapely, "orient_polygons"):  # shapely >= 2.1
        return shapely.orient_polygons(geometry)
    from shapely.geometry.polygon import orient

    if geometry.geom_type == "Polygon":
        return orient(geometry, 1.0)
    if geometry.geom_type == "MultiPolygon":
        return shapely.MultiPolygon([orient(p, 1.0) for p in geometry.geoms])
    return geometry


def _cos_sin(degrees: F64) -> tuple[F64, F64]:
    """Cosines and sines of angles in degrees, exact at multiples of 90 degrees (so that
    axis-aligned shapes get axis-aligned coordinates)."""
    reduced = np.mod(degrees, 360.0)
    rad = np.radians(reduced)
    c, s = np.cos(rad), np.sin(rad)
    quarter = reduced / 90.0
    exact = quarter == np.round(quarter)
    if exact.any():
        k = np.round(quarter[exact]).astype(np.int64) % 4
        c[exact] = np.array([1.0, 0.0, -1.0, 0.0])[k]
        s[exact] = np.array([0.0, 1.0, 0.0, -1.0])[k]
    return c, s


def _turned(degrees: float, x: F64, y: F64) -> tuple[F64, F64]:
    c, s = _cos_sin(np.array([degrees]))
    return c[0] * x - s[0] * y, s[0] * x + c[0] * y


def _tolerance(value: object) -> float:
    tol = finite("tolerance", value)
    if not tol > 0.0:
        raise ValueError(f"tolerance: must be greater than 0, got {tol!r}")
    return tol


def _pair(name: str, value: object) -> tuple[float, float]:
    array = as_f64(name, value)
    if array.shape != (2,):
        raise ValueError(f"{name}: expected two numbers, got shape {array.shape}")
    require_finite(name, array)
    return float(array[0]), float(array[1])


def _angles(name: str, value: object) -> F64:
    """Directions in degrees: n equally spaced from 0 for an int n, else the given ones."""
    if isinstance(value, bool):
        raise TypeError(f"{name}: expected an int or a sequence of angles, got bool")
    if isinstance(value, (int, np.integer)):
        n = integer(name, value, 0, MAX_VERTICES)
        return np.arange(n, dtype=np.float64) * (360.0 / n) if n else np.empty(0)
    array = as_f64(name, value)
    if array.ndim != 1:
        raise ValueError(
            f"{name}: expected an int or a 1-D sequence of angles, got shape {array.shape}"
        )
    require_finite(name, array, "angle")
    return array
