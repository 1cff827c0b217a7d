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
coverage (see `circle`); for pixels of another size (a plane in metres or millimetres) pass
`pixel_size`, and the default tolerance scales with it, so the bound holds in pixels.

Radii and diameters are named as such: `pupil` takes diameters (``diameter``,
``obstruction_diameter``), the demo's `tovela.demo.Aperture` radii (``radius``,
``obstruction``).

Examples
--------
>>> from tovela import shapes
>>> ring = shapes.circle((0, 0), 2.0) - shapes.circle((0, 0), 1.0)
>>> round(ring.area, 5), ring.is_valid
(9.42478, True)
"""

from __future__ import annotations

import math
import sys
from collections.abc import Sequence
from fractions import Fraction
from typing import Literal, overload

import numpy as np
import shapely
from numpy.typing import NDArray

from ._checks import (
    COORDINATE_LIMIT,
    F64,
    as_f64,
    direction_angles,
    finite,
    integer,
    point,
    require_finite,
)
from ._checks import TINY_SPACING as _TINY_SPACING
from ._deprecations import renamed
from .geometry import Strut

__all__ = [
    "DEFAULT_TOLERANCE",
    "MAX_UNITED_STRUTS",
    "MAX_VERTICES",
    "Segments",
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

# Struts that overlap beyond their hub are united by GEOS, which cannot be interrupted:
# 4096 of them took about a second where this was measured, and the time grows faster
# than their number.
MAX_UNITED_STRUTS = 4096

# At most this turn of the tangent per chord (8 chords per turn), so that tiny curves are
# still round and the curvature formulas below stay in their small-angle range.
_MAX_TURN = math.pi / 4.0

# Vertex spacing below this fraction of the coordinates' magnitude is close enough to the
# float spacing that rounding could fold a ring; such rings are rebuilt as convex hulls.
_FOLD_SPACING = 2.0**-40


# Tolerances below this fraction of an ellipse's major semi-axis are within a few hundred
# roundings of its coordinates, too fine to measure each chord's dip against.
_FINEST = 1e-13

# Thinner ellipses than this (semi-axis ratio) would underflow the curvature formulas.
_MIN_ASPECT = 1e-60

# Quadrature points per family for the ellipse's vertex density (see `_ellipse_quadrant`).
_GRID = 4096

_SQRT3 = math.sqrt(3.0)


def circle(
    center: object,
    radius: float,
    *,
    tolerance: float | None = None,
    pixel_size: object = None,
) -> shapely.Polygon:
    """The disc of `radius` around `center`, flattened to a polygon within `tolerance`.

    The ``n`` vertices, the first on the +x axis, lie on the radius
    ``2 r / (1 + cos(pi / n))``: the boundary is outside the circle by
    ``e = r tan^2(pi / 2n)`` at each vertex and inside it by the same ``e`` at each chord's
    midpoint. ``n`` is the smallest count with ``e <= tolerance``, and at least 8.

    Parameters
    ----------
    center : (float, float)
        Center of the disc.
    radius : float
        Radius, not negative; 0 gives an empty polygon.
    tolerance : float, optional
        Largest distance between the polygon's boundary and the circle, in plane units,
        greater than 0; by default ``DEFAULT_TOLERANCE * pixel_size``.
    pixel_size : float or tovela.MappedPixels, optional
        Side of the pixels the shape is for, in plane units, greater than 0 (1 by
        default), or a grid under one affine map (its smallest singular value is taken).
        It sets the default tolerance, so that every pixel's coverage stays within 1e-6 of
        the exact disc's whatever the unit (metres, millimetres); pass it or `tolerance`,
        not both.

    Returns
    -------
    shapely.Polygon
        Valid, counter-clockwise; empty for radius 0, for radii below about 1e-147 (whose
        areas and orientations underflow) and for radii so small next to the center's
        coordinates that the vertices round to fewer than three points.

    Raises
    ------
    TypeError
        An argument is not a number (or `center` not a pair of numbers), or both
        `tolerance` and `pixel_size` are given.
    ValueError
        An argument is not finite, `radius` is negative, `tolerance` or `pixel_size` not
        positive (or `pixel_size` a grid without one affine map), more
        than `MAX_VERTICES` vertices would be needed (pass a larger tolerance), or a vertex
        would lie beyond tovela's coordinate range (magnitude at most 1e150, where every
        coverage function works): the center's largest coordinate plus the vertices'
        radius (at most ``radius + tolerance``) must not exceed 1e150.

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
    All of this holds in pixels of side p, whatever the unit, with ``pixel_size=p``: the
    default tolerance is then ``DEFAULT_TOLERANCE * p`` and the vertex counts those of the
    circle of radius ``radius / p``.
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

    In metres, for pixels of 10 micrometres, the same polygon scaled:

    >>> len(circle((0.0, 0.0), 5e-3, pixel_size=1e-5).exterior.coords) == len(
    ...     circle((0.0, 0.0), 500.0).exterior.coords)
    True
    """
    cx, cy = point("center", center)
    r = finite("radius", radius, minimum=0.0)
    tol = _flattening(tolerance, pixel_size)
    if r == 0.0:
        return shapely.Polygon()
    n = _circle_vertices(r, tol)
    half = math.pi / n
    rv = 2.0 * r / (1.0 + math.cos(half))
    _require_reach("radius", r, (cx, cy), rv)
    t = np.arange(n) * (2.0 * math.pi / n)
    return _convex(cx, cy, rv * np.cos(t), rv * np.sin(t))


def ellipse(
    center: object,
    semi_axes: object,
    angle: float = 0.0,
    *,
    tolerance: float | None = None,
    pixel_size: object = None,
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
        Center of the ellipse.
    semi_axes : (float, float)
        Semi-axes along x and y before the rotation, not negative; a zero one gives an
        empty polygon, equal ones the `circle`. Below an axis ratio of 1e-60 the minor
        semi-axis must be within `tolerance` (the result is then the inscribed rhombus).
    angle : float, default 0.0
        Counter-clockwise rotation about `center`, in degrees.
    tolerance : float, optional
        Largest distance between the polygon's boundary and the ellipse, in plane units,
        greater than 0; by default ``DEFAULT_TOLERANCE * pixel_size``.
    pixel_size : float or tovela.MappedPixels, optional
        Side of the pixels the shape is for, setting the default tolerance (see `circle`).

    Returns
    -------
    shapely.Polygon
        Valid, counter-clockwise.

    Raises
    ------
    TypeError, ValueError
        As for `circle`; also a ValueError for a tolerance below 1e-13 of the major
        semi-axis (finer than float coordinates resolve), and for vertices beyond the
        coordinate range: the center's largest coordinate plus the major semi-axis plus
        `tolerance` must not exceed 1e150.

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
    tol = _flattening(tolerance, pixel_size)
    if a == 0.0 or b == 0.0:
        return shapely.Polygon()
    if a == b:
        _ellipse_reach((cx, cy), a, tol)
        return circle((cx, cy), a, tolerance=tol)
    if b > a:
        a, b, turn = b, a, turn + 90.0
    if b / a < _MIN_ASPECT:
        if b <= tol:  # a needle within tolerance of its inscribed rhombus
            _ellipse_reach((cx, cy), a, tol)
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
    _ellipse_reach((cx, cy), a, tol)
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
        Center.
    circumradius : float
        Distance from the center to each vertex, not negative; 0 gives an empty polygon.
    n : int
        Number of vertices, from 3 to `MAX_VERTICES`.
    angle : float, default 0.0
        Direction of the first vertex from the center, in degrees counter-clockwise from +x.

    Returns
    -------
    shapely.Polygon
        Valid, counter-clockwise, area ``n / 2 * circumradius**2 * sin(2 pi / n)``.

    Raises
    ------
    ValueError
        Also where a vertex would lie beyond the coordinate range: the center's largest
        coordinate plus `circumradius` must not exceed 1e150.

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
    _require_reach("circumradius", r, (cx, cy), r)
    c, s = _cos_sin(turn + np.arange(count, dtype=np.float64) * (360.0 / count))
    return _convex(cx, cy, r * c, r * s)


def hexagon(center: object, flat_to_flat: float, angle: float = 0.0) -> shapely.Polygon:
    """The regular hexagon of width `flat_to_flat` across its flats.

    With `angle` 0 two corners lie on the x axis, at ``flat_to_flat / sqrt(3)`` from the
    center, and the flat sides are at the top and bottom (``y = +-flat_to_flat / 2``);
    `angle` turns it counter-clockwise, in degrees (by 30 the corners point up).

    Parameters
    ----------
    center : (float, float)
        Center.
    flat_to_flat : float
        Distance between opposite sides, not negative; 0 gives an empty polygon.
    angle : float, default 0.0
        Counter-clockwise rotation about `center`, in degrees.

    Returns
    -------
    shapely.Polygon
        Valid, counter-clockwise, area ``sqrt(3) / 2 * flat_to_flat**2``.

    Raises
    ------
    ValueError
        Also where a corner would lie beyond the coordinate range: the center's largest
        coordinate plus ``flat_to_flat / sqrt(3)`` must not exceed 1e150.

    Examples
    --------
    >>> h = hexagon((0, 0), 2.0)
    >>> [round(v, 12) for v in h.bounds]
    [-1.154700538379, -1.0, 1.154700538379, 1.0]
    """
    f = finite("flat_to_flat", flat_to_flat, minimum=0.0)
    if f > 0.0:
        _require_reach("flat_to_flat", f, point("center", center), f / _SQRT3)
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

    Each strut is the rectangle from the center to distance `radius` along its direction.
    Where the struts meet, the convex hull of their inner corners is added, so the hub is
    solid for any set of angles (for struts at right angles it changes nothing).

    Struts that meet only near the hub (the usual spider: neighbours' edges cross before
    their outer ends, and `width` at most twice `radius`) give their outline directly, in
    time proportional to their number: per strut its two outer corners and the point where
    its edge meets the next strut's (or, across a gap of 180 degrees or more, the hub's
    chord). Struts that overlap out to their ends are united by GEOS instead, which takes
    about a second for `MAX_UNITED_STRUTS` of them; more such struts are refused.

    Parameters
    ----------
    angles : int or sequence of float
        Directions in degrees counter-clockwise from +x; an int ``n`` gives ``n`` struts at
        ``360 / n`` degrees from each other, the first along +x. Repeated directions (and
        directions within 2**-50 radians of each other) are one strut.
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
        The union of the struts and their hub: valid, counter-clockwise.

    Raises
    ------
    ValueError
        An argument out of range; more than `MAX_UNITED_STRUTS` struts that overlap beyond
        their hub; or corners beyond the coordinate range (the center's largest coordinate
        plus ``hypot(radius, width / 2)`` must not exceed 1e150).

    Examples
    --------
    >>> cross = spiders(4, 0.5, 2.0)
    >>> cross.area, cross.bounds
    (3.75, (-2.0, -2.0, 2.0, 2.0))
    >>> spiders([90.0], 0.5, 2.0, center=(1, 0)).bounds
    (0.75, 0.0, 1.25, 2.0)
    """
    directions = direction_angles("angles", angles, MAX_VERTICES) + finite("angle", angle)
    w = finite("width", width, minimum=0.0)
    r = finite("radius", radius, minimum=0.0)
    cx, cy = point("center", center)
    if w == 0.0 or r == 0.0 or directions.size == 0:
        return shapely.Polygon()
    _require_reach("width", w, (cx, cy), 0.5 * w)
    _require_reach("radius", r, (cx, cy), math.hypot(r, 0.5 * w))
    turns = np.mod(directions, 360.0)
    turns[turns == 360.0] = 0.0  # a tiny negative angle reduces to 360 by rounding
    turns = np.unique(turns)
    # Directions closer than the rounding of unit vectors are one strut: GEOS' union of two
    # such struts can split off slivers of their difference.
    apart = np.diff(turns, prepend=turns[-1] - 360.0) > _SAME_DIRECTION
    turns = turns[apart] if apart.any() else turns[:1]
    c, s = _cos_sin(turns)
    if turns.size == 1:
        u, v = float(c[0]), float(s[0])
        return strut(Strut.from_centerline((cx + 0.5 * r * u, cy + 0.5 * r * v), (u, v), w, r))
    star = _star_outline(cx, cy, c, s, 0.5 * w, r)
    if star is not None:
        return star
    if turns.size > MAX_UNITED_STRUTS:
        raise ValueError(
            f"angles: {turns.size} struts of width {w!r} overlap beyond their hub out to "
            f"radius {r!r}; at most {MAX_UNITED_STRUTS} such struts are united (narrower "
            "struts, fewer of them, or a disc for a solid star)"
        )
    arms = [
        strut(Strut.from_centerline((cx + 0.5 * r * u, cy + 0.5 * r * v), (u, v), w, r))
        for u, v in zip(c.tolist(), s.tolist())
    ]
    # Inner corners: the center plus or minus half the width along each left normal.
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
    union = shapely.union_all(arms)
    if union.geom_type == "MultiPolygon" and len(union.geoms) == 1:
        union = union.geoms[0]  # GEOS may wrap one polygon
    return _oriented(union)


def _star_outline(
    cx: float, cy: float, c: F64, s: F64, h: float, r: float
) -> shapely.Polygon | None:
    """The union of struts of half-width `h` from (cx, cy) to `r` along the unit directions
    (c, s), in increasing angle and all different, with their hub; None where the struts
    overlap beyond the hub (or rounding spoilt the outline), for a general union.

    The union is star-shaped about the center, every strut being convex and holding it.
    Where each strut's edges cross its neighbours' before the outer ends (``t < r`` below),
    and either ``h <= r`` or every neighbour is at least 90 degrees plus the angle of the
    outer corner, ``atan(h / r)``, away (two or three struts), no strut nor the hub reaches
    past a strut's outer end, so the boundary runs,
    strut by strut counter-clockwise: right outer corner, left outer corner, then the
    crossing of this strut's left edge with the next strut's right edge; where the next
    strut is 180 degrees or more on (no crossing ahead of the center), the hub's chord from
    this strut's left inner corner to the next one's right inner corner instead."""
    nc, ns = np.roll(c, -1), np.roll(s, -1)
    if not (h <= r or (c * nc + s * ns <= -h / math.hypot(r, h)).all()):
        return None
    # The left edge c + h n + t u meets the next right edge where its offset along the next
    # left normal is -h: t = h (1 + cos d) / sin d for the turn d to the next strut, with
    # 1 + cos d = |u + u_next|**2 / 2 free of cancellation near 180 degrees (and t exact
    # for struts at right angles, whose unit vectors are exact).
    sine = c * ns - s * nc
    ahead = sine > 0.0
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):  # refused below
        t = h * (0.5 * ((c + nc) ** 2 + (s + ns) ** 2)) / sine
    if not (t[ahead] < r).all():
        return None
    n = c.size
    points = np.empty((n, 4, 2))
    points[:, 0] = np.column_stack([cx + (r * c + h * s), cy + (r * s - h * c)])
    points[:, 1] = np.column_stack([cx + (r * c - h * s), cy + (r * s + h * c)])
    # Ahead: the crossing, once, with a placeholder after it; else the two inner corners.
    tc = np.where(ahead, t, 0.0)
    points[:, 2] = np.column_stack([cx + (tc * c - h * s), cy + (tc * s + h * c)])
    points[:, 3] = np.column_stack([cx + h * ns, cy - h * nc])
    keep = np.ones((n, 4), dtype=bool)
    keep[:, 3] = ~ahead
    # Across exactly 180 degrees the two inner corners are one point on a straight edge.
    straight = ~ahead & (points[:, 2] == points[:, 3]).all(axis=1)
    keep[:, 2] &= ~straight
    keep[:, 3] &= ~straight
    ring = points[keep]
    # GEOS' validity test would do, but it takes quadratic time on these rings: every
    # strut's edges reach into the hub, so all their bounding boxes overlap there.
    return shapely.Polygon(ring) if _star_about(cx, cy, ring) else None


# Strut directions this close, in degrees (2**-50 radians), are taken as one.
_SAME_DIRECTION = math.degrees(2.0**-50)

# Shewchuk's bound on the rounding of a float orientation determinant, differences
# included: a determinant larger than this times the magnitudes of its two products has
# the exact sign.
_ORIENT_BOUND = (3.0 + 16.0 * 2.0**-53) * 2.0**-53

# Orientations too close to call in floats are settled exactly, as fractions, up to this
# many per ring; a ring with more is left to the general union.
_EXACT_ORIENTATIONS = 256


def _star_about(cx: float, cy: float, ring: F64) -> bool:
    """Whether the ring goes once counter-clockwise around (cx, cy), each edge seen from it
    turning strictly left: then the ring is simple (and valid), its region star-shaped.

    Signs are exact: float orientations beyond their rounding bound, the rest as fractions.
    The turn count is that of the upward crossings of the ray from the center along +x
    (with every turn to the left, an edge that crosses the center's row upward does so on
    that ray, and none crosses it downward)."""
    ax, ay = ring[:, 0] - cx, ring[:, 1] - cy
    bx, by = np.roll(ax, -1), np.roll(ay, -1)
    left, right = ax * by, ay * bx
    det = left - right
    unsure = ~(np.abs(det) > _ORIENT_BOUND * (np.abs(left) + np.abs(right)))
    if (det[~unsure] < 0.0).any():
        return False
    doubtful = np.flatnonzero(unsure)
    if doubtful.size > _EXACT_ORIENTATIONS:
        return False
    x, y = Fraction(cx), Fraction(cy)
    for k in doubtful.tolist():
        j = (k + 1) % len(ring)
        p, q = ring[k].tolist(), ring[j].tolist()
        if not (Fraction(p[0]) - x) * (Fraction(q[1]) - y) > (Fraction(p[1]) - y) * (
            Fraction(q[0]) - x
        ):
            return False
    # The signs of the rounded differences are those of the exact ones.
    return int(np.count_nonzero((ay < 0.0) & (by >= 0.0))) == 1


class Segments(Sequence[shapely.Polygon]):
    """The segments of a layout in their order, each with its center and place in the layout.

    A sequence of shapely Polygons (one feature per segment, for the many-features coverage
    calls or a loop of `tovela.enclosed_polygon`; a segment that `difference` cut in two is
    a MultiPolygon of its pieces), with arrays beside it, one row per
    segment: ``centers`` (n, 2) the plane center of each, ``indices`` its number in the full
    layout (see `hexagonal_segments`) and ``rings`` its ring. The arrays are read-only.

    Examples
    --------
    >>> segs = hexagonal_segments(1, 1.0, 0.1, missing=[2], return_centers=True)
    >>> len(segs), segs.indices.tolist(), segs.rings.tolist()
    (5, [1, 3, 4, 5, 6], [1, 1, 1, 1, 1])
    >>> segs.centers[0].round(6).tolist()  # 30 degrees, one pitch out
    [0.952628, 0.55]
    >>> segs.geometry().geom_type
    'MultiPolygon'
    """

    __slots__ = ("_polygons", "centers", "indices", "rings")

    def __init__(
        self,
        polygons: Sequence[shapely.Polygon],
        centers: F64,
        indices: NDArray[np.int64],
        rings: NDArray[np.int64],
    ) -> None:
        self._polygons = tuple(polygons)
        for array in (centers, indices, rings):
            array.setflags(write=False)
        self.centers = centers
        self.indices = indices
        self.rings = rings

    def __len__(self) -> int:
        return len(self._polygons)

    @overload
    def __getitem__(self, index: int) -> shapely.Polygon: ...

    @overload
    def __getitem__(self, index: slice) -> tuple[shapely.Polygon, ...]: ...

    def __getitem__(self, index: int | slice) -> shapely.Polygon | tuple[shapely.Polygon, ...]:
        return self._polygons[index]

    def __repr__(self) -> str:
        return f"Segments({len(self)} segments)"

    def geometry(self) -> shapely.MultiPolygon:
        """All the segments as one MultiPolygon, in the same order (the pieces of a cut
        segment in the order `difference` gave them)."""
        return shapely.multipolygons(shapely.get_parts(self._array()))

    def difference(self, other: object) -> Segments:
        """The segments less `other` (spider vanes, a mask), each segment cut on its own.

        Only the segments that `other` meets are cut, each by shapely's difference with
        `other`; the others are kept as they are, bit for bit. The cost then follows the
        segments that change, not the whole layout: for 798 segments less six spiders
        about a third of ``geometry() - other``, with the same region (the areas agree to
        rounding). A segment cut in two becomes a MultiPolygon of its pieces; one that
        `other` covers entirely is left out, with its center, number and ring. Every
        piece is valid, exteriors counter-clockwise and holes clockwise, and no two
        segments overlap, so the result feeds `tovela.coverage_fractions` (one feature per
        segment) and its `geometry` `tovela.enclosed_polygon`.

        Parameters
        ----------
        other : shapely geometry
            What to take away; any shapely geometry (only its area counts).

        Returns
        -------
        Segments
            The segments left, in the same order.

        Raises
        ------
        TypeError
            `other` is not a shapely geometry.

        Examples
        --------
        >>> segs = hexagonal_segments(1, 1.0, 0.1, return_centers=True)
        >>> cut = segs.difference(spiders([90.0], 0.2, 5.0))
        >>> cut.indices.tolist(), cut[1].geom_type  # the vane splits segment 2
        ([1, 2, 3, 4, 5, 6], 'MultiPolygon')
        >>> round(segs.geometry().area - cut.geometry().area, 12)  # a 0.2 x 1 strip
        0.2
        """
        if not isinstance(other, shapely.Geometry):
            raise TypeError(f"other: expected a shapely geometry, got {type(other).__name__}")
        polygons = self._array()
        if polygons.size == 0 or other.is_empty:
            return Segments(self._polygons, self.centers, self.indices, self.rings)
        # The segments that `other` meets, found by a tree over theirs (``other`` prepared
        # once); only these go through the Boolean.
        met = shapely.STRtree(polygons).query(other, predicate="intersects")
        cut = polygons.copy()
        if met.size:
            pieces = shapely.difference(polygons[met], other)
            if hasattr(shapely, "orient_polygons"):  # shapely >= 2.1 takes arrays
                cut[met] = shapely.orient_polygons(pieces)
            else:
                cut[met] = [_oriented(g) for g in pieces]
        keep = ~shapely.is_empty(cut)
        return Segments(list(cut[keep]), self.centers[keep], self.indices[keep], self.rings[keep])

    def _array(self) -> NDArray[np.object_]:
        array = np.empty(len(self._polygons), dtype=object)
        array[:] = self._polygons
        return array


@overload
def hexagonal_segments(
    rings: int,
    flat_to_flat: float,
    gap: float,
    *,
    center: object = ...,
    missing_center: bool = ...,
    missing: object = ...,
    inner_radius: float = ...,
    outer_radius: float | None = ...,
    angle: float = ...,
    return_centers: Literal[False] = ...,
    missing_centre: bool | None = ...,
) -> shapely.MultiPolygon: ...


@overload
def hexagonal_segments(
    rings: int,
    flat_to_flat: float,
    gap: float,
    *,
    center: object = ...,
    missing_center: bool = ...,
    missing: object = ...,
    inner_radius: float = ...,
    outer_radius: float | None = ...,
    angle: float = ...,
    return_centers: Literal[True],
    missing_centre: bool | None = ...,
) -> Segments: ...


def hexagonal_segments(
    rings: int,
    flat_to_flat: float,
    gap: float,
    *,
    center: object = (0.0, 0.0),
    missing_center: bool = True,
    missing: object = None,
    inner_radius: float = 0.0,
    outer_radius: float | None = None,
    angle: float = 0.0,
    return_centers: bool = False,
    missing_centre: bool | None = None,
) -> shapely.MultiPolygon | Segments:
    """A segmented primary: hexagonal segments in `rings` rings around a center segment.

    Ring 0 is the center segment, ring k holds 6k segments, so k rings hold
    ``1 + 3 k (k + 1)``. Each segment is a `hexagon` of `flat_to_flat`, flat sides at top
    and bottom when `angle` is 0; neighbours sit ``pitch = flat_to_flat + gap`` apart
    across their flats (at 30, 90, 150... degrees), so facing sides are exactly `gap` apart.

    Segments are numbered in the full layout, ring by ring and within a ring by their
    direction from `center`, counter-clockwise from `angle`: 0 is the center segment,
    ring k runs from ``1 + 3 k (k - 1)`` to ``3 k (k + 1)``, its first segment at 30
    degrees from `angle` in ring 1 and at 0 degrees in the rings after. The numbers do not
    change with the segments left out (`missing_center`, `missing`, the radii); the result
    keeps this order.

    Parameters
    ----------
    rings : int
        Number of rings around the center segment, 0 to 1024.
    flat_to_flat : float
        Width of each segment across its flats, greater than 0.
    gap : float
        Distance between facing sides of neighbours, greater than 0 (the parts of a
        MultiPolygon must not share edges; for touching segments union them). A gap that
        rounding the coordinates could close is refused, not widened: it must be at least
        ``2**-40`` (about 9.1e-13) of the layout's extent E (the center's largest
        coordinate plus ``rings * (flat_to_flat + gap) + flat_to_flat / sqrt(3)``), and at
        least ``2**-490`` (about 3e-148), below which areas and orientations underflow. The
        same bounds hold for a segment's side, ``flat_to_flat / sqrt(3)``.
    center : (float, float), default (0, 0)
        Center of the center segment's place.
    missing_center : bool, default True
        Leave the center segment out (where the secondary's hole goes).
    missing : sequence of int, optional
        Numbers of further segments to leave out (see above), each from 0 to
        ``3 rings (rings + 1)``; repeats are allowed.
    inner_radius, outer_radius : float, optional
        Keep only the segments whose centers lie at least `inner_radius` and at most
        `outer_radius` from `center` (the distance ``pitch * sqrt(i**2 + i j + j**2)`` of
        lattice place (i, j), in floats): trimmed, roughly round layouts. Not negative,
        `inner_radius` at most `outer_radius`; by default no bound.
    angle : float, default 0.0
        Counter-clockwise rotation of the whole array about `center`, in degrees.
    return_centers : bool, default False
        Return a `Segments` (the polygons as a sequence, with each segment's center,
        number and ring) instead of one MultiPolygon.
    missing_centre : bool, optional
        Deprecated spelling of `missing_center` (a DeprecationWarning); removed in the
        next release.

    Returns
    -------
    shapely.MultiPolygon or Segments
        The segments kept, in the order above; valid, counter-clockwise, no two
        overlapping. Empty when none is kept.

    Raises
    ------
    ValueError
        An argument out of range; a segment number in `missing` outside the layout; a gap
        or a side too small for float coordinates of the layout's extent (see `gap`); or
        an extent E beyond the coordinate range, 1e150.

    Examples
    --------
    >>> primary = hexagonal_segments(2, 1.0, 0.01)
    >>> len(primary.geoms), primary.is_valid
    (18, True)
    >>> round(primary.area, 12) == round(18 * math.sqrt(3) / 2, 12)
    True
    >>> trimmed = hexagonal_segments(3, 1.0, 0.01, outer_radius=2.9, missing=[7, 8])
    >>> len(trimmed.geoms)  # 36 less the 6 corners of ring 3, less two
    28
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
    if missing_centre is not None:
        renamed("missing_centre", "missing_center")
        missing_center = missing_centre
        name = "missing_centre"
    else:
        name = "missing_center"
    if not isinstance(missing_center, bool):
        raise TypeError(f"{name}: expected a bool, got {type(missing_center).__name__}")
    if not isinstance(return_centers, bool):
        raise TypeError(f"return_centers: expected a bool, got {type(return_centers).__name__}")
    total = 1 + 3 * k * (k + 1)
    left_out = _segment_numbers(missing, total, k)
    lo = finite("inner_radius", inner_radius, minimum=0.0)
    hi = math.inf if outer_radius is None else finite("outer_radius", outer_radius, minimum=0.0)
    if not lo <= hi:
        raise ValueError(f"inner_radius: must not exceed outer_radius ({hi!r}), got {lo!r}")
    if k > 0 or not missing_center:
        _resolvable_segments(k, f, g, (cx, cy))
    # Axial lattice coordinates (i, j) on the neighbour steps e1 (30 degrees) and e2 (90);
    # the ring of (i, j) is its hex distance max(|i|, |j|, |i + j|).
    i, j = (m.ravel() for m in np.mgrid[-k : k + 1, -k : k + 1])
    ring = np.maximum(np.maximum(np.abs(i), np.abs(j)), np.abs(i + j))
    inside = ring <= k
    i, j, ring = i[inside], j[inside], ring[inside]
    pitch = f + g
    ux, uy = pitch * 0.5 * _SQRT3 * i, pitch * (0.5 * i + j)
    order = np.lexsort((np.arctan2(uy, ux) % (2.0 * math.pi), ring))
    i, j, ring, ux, uy = i[order], j[order], ring[order], ux[order], uy[order]
    keep = np.ones(total, dtype=bool)
    keep[left_out] = False
    if missing_center:
        keep[0] = False
    if lo > 0.0 or hi < math.inf:
        reach = pitch * np.sqrt((i * i + i * j + j * j).astype(np.float64))
        keep &= (reach >= lo) & (reach <= hi)
    numbers = np.flatnonzero(keep).astype(np.int64)
    ring, ux, uy = ring[keep].astype(np.int64), ux[keep], uy[keep]
    c, s = _cos_sin(np.array([turn]))
    px = cx + c[0] * ux - s[0] * uy
    py = cy + s[0] * ux + c[0] * uy
    vc, vs = _cos_sin(turn + 60.0 * np.arange(6, dtype=np.float64))
    rv = f / _SQRT3
    coords = np.stack([px[:, None] + rv * vc[None, :], py[:, None] + rv * vs[None, :]], axis=-1)
    polygons = shapely.polygons(coords) if numbers.size else np.empty(0, dtype=object)
    if return_centers:
        return Segments(list(polygons), np.column_stack([px, py]), numbers, ring)
    # One call for the whole MultiPolygon: building it from a list of Polygons costs more
    # than the segments themselves.
    return shapely.multipolygons(polygons)


def _segment_numbers(missing: object, total: int, k: int) -> NDArray[np.int64]:
    """The segment numbers in `missing` as int64, each checked to be one of `total`."""
    if missing is None:
        return np.empty(0, dtype=np.int64)
    if isinstance(missing, (str, bytes)) or not isinstance(missing, (Sequence, np.ndarray)):
        raise TypeError(
            f"missing: expected a sequence of segment numbers, got {type(missing).__name__}"
        )
    array = np.asarray(missing)
    if array.size == 0:
        return np.empty(0, dtype=np.int64)
    if array.ndim != 1:
        raise ValueError(
            f"missing: expected a 1-D sequence of segment numbers, got shape {array.shape}"
        )
    if array.dtype.kind not in "iu":
        raise TypeError(f"missing: expected integer segment numbers, got dtype {array.dtype}")
    bad = (array < 0) | (array >= total)
    if bad.any():
        at = int(np.flatnonzero(bad)[0])
        raise ValueError(
            f"missing[{at}]: {int(array[at])} is not a segment of {k} rings "
            f"(numbered 0 to {total - 1})"
        )
    return array.astype(np.int64)


def _resolvable_segments(k: int, f: float, g: float, center: tuple[float, float]) -> None:
    """Refuses a layout of `hexagonal_segments` whose gaps (or segments) rounding could
    close (or fold): each coordinate is rounded a few times, by a few units of 2**-53 of
    the layout's extent, so gaps and sides of 2**-40 of it keep their order with a margin
    of hundreds; below 2**-490 products of coordinates underflow."""
    side = f / _SQRT3
    reach = k * (f + g) + side  # centers lie within k pitches of the center
    _require_reach("flat_to_flat", f, center, reach)
    extent = max(abs(center[0]), abs(center[1])) + reach
    least = max(_FOLD_SPACING * extent, _TINY_SPACING)
    if k > 0 and not g >= least:  # one segment alone has no gap to close
        raise ValueError(
            f"gap: {g!r} is too small for the coordinates of {k} rings of segments "
            f"{f!r} wide around ({center[0]!r}, {center[1]!r}): rounding them could close it; "
            f"pass a gap of at least {least:.6g} (2**-40 of the layout's extent {extent:.6g}, "
            "and at least 2**-490)"
        )
    if not side >= least:
        raise ValueError(
            f"flat_to_flat: {f!r} is too small for the coordinates of {k} rings of segments "
            f"around ({center[0]!r}, {center[1]!r}): rounding them could fold a segment; "
            f"pass at least {least * _SQRT3:.6g} (a side of 2**-40 of the layout's extent "
            f"{extent:.6g}, and at least 2**-490)"
        )


def pupil(
    diameter: float,
    *,
    obstruction_diameter: float = 0.0,
    spider_width: float = 0.0,
    spider_angles: int | Sequence[float] | NDArray[np.floating] = 4,
    center: object = (0.0, 0.0),
    tolerance: float | None = None,
    pixel_size: object = None,
    obstruction: float | None = None,
) -> shapely.Polygon | shapely.MultiPolygon:
    """A telescope pupil: the primary's disc less the central obstruction and the spiders.

    Parameters
    ----------
    diameter : float
        Diameter of the primary, greater than 0.
    obstruction_diameter : float, default 0.0
        Diameter of the central obstruction (not a ratio: an obscuration ratio e is
        ``obstruction_diameter=e * diameter``), from 0 to below `diameter`.
    spider_width : float, default 0.0
        Width of each spider vane; 0 for none.
    spider_angles : int or sequence of float, default 4
        Directions of the vanes from the center, as for `spiders` (4: along +x, +y, -x, -y;
        pass ``[45, 135, 225, 315]`` for a diagonal cross).
    center : (float, float), default (0, 0)
        Center of the pupil.
    tolerance : float, optional
        Flattening tolerance of both circles in plane units (see `circle`); by default
        ``DEFAULT_TOLERANCE * pixel_size``.
    pixel_size : float or tovela.MappedPixels, optional
        Side of the pixels the pupil is for (1 by default), setting the default tolerance
        so that every pixel is within 1e-6 of the exact pupil's coverage in any unit.
    obstruction : float, optional
        Deprecated name of `obstruction_diameter` (a DeprecationWarning); removed in the
        next release.

    Returns
    -------
    shapely.Polygon or shapely.MultiPolygon
        Valid, exteriors counter-clockwise and holes clockwise; a MultiPolygon when the
        vanes cut the disc (or annulus) into pieces.

    Raises
    ------
    ValueError
        An argument out of range, too many vertices for `tolerance` (see `circle`), or
        vertices beyond the coordinate range: the center's largest coordinate plus the
        reach of the shape (``diameter / 2 + tolerance``; with vanes, which end 1 % past
        the rim, ``hypot(0.505 diameter + 2 tolerance, spider_width / 2)``) must not
        exceed 1e150.

    Examples
    --------
    >>> p = pupil(2.0, obstruction_diameter=0.6, spider_width=0.02, tolerance=1e-4)
    >>> p.geom_type, len(p.geoms), p.is_valid
    ('MultiPolygon', 4, True)
    >>> abs(p.area - (math.pi * (1 - 0.09) - 4 * 0.02 * 0.7)) < 1e-3
    True

    An 8.2 m primary with a 30 % obscuration, for pupil pixels of 8 mm, in metres:

    >>> vlt = pupil(8.2, obstruction_diameter=0.3 * 8.2, pixel_size=8.2 / 1024)
    >>> len(vlt.interiors)  # the obstruction is a hole
    1
    """
    d = finite("diameter", diameter)
    if not d > 0.0:
        raise ValueError(f"diameter: must be greater than 0, got {d!r}")
    name = "obstruction_diameter"
    if obstruction is not None:
        if obstruction_diameter != 0.0:
            raise TypeError(
                "obstruction, obstruction_diameter: pass one (obstruction is the old name)"
            )
        renamed("pupil(obstruction=)", "pupil(obstruction_diameter=), a diameter")
        obstruction_diameter, name = obstruction, "obstruction"
    o = finite(name, obstruction_diameter, minimum=0.0)
    if not o < d:
        raise ValueError(f"{name}: must be smaller than diameter ({d!r}), got {o!r}")
    w = finite("spider_width", spider_width, minimum=0.0)
    directions = direction_angles("spider_angles", spider_angles, MAX_VERTICES)
    cx, cy = point("center", center)
    tol = _flattening(tolerance, pixel_size)
    vanes = w > 0.0 and directions.size > 0
    # Checked here, so that an error names this function's arguments, not the builders'.
    rim = 0.5 * d * 1.01 if vanes else 0.5 * d  # vanes end 1 % past the rim
    _require_reach("diameter", d, (cx, cy), rim)
    if vanes:
        _require_reach("spider_width", w, (cx, cy), math.hypot(rim, 0.5 * w))
    _require_reach(
        "tolerance", tol, (cx, cy), math.hypot(rim + 2.0 * tol, 0.5 * w) if vanes else rim + tol
    )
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
    if vanes:
        # Vanes end well past the flattened rim (at most `tol` outside the circle).
        reach = 0.5 * d * 1.01 + 2.0 * tol
        shape = shapely.difference(shape, spiders(directions, w, reach, center=(cx, cy)))
    return _oriented(shape)


def _circle_vertices(r: float, tol: float) -> int:
    ratio = tol / r
    if ratio >= 1.0:  # the floor of 8 vertices holds the circle well within tolerance
        return 8
    step = 2.0 * math.atan(math.sqrt(ratio))  # half the angle of the longest allowed chord
    need = math.pi / step if step > 0.0 else math.inf
    _check_count(need, f"tolerance {tol!r} on radius {r!r}")
    return max(8, math.ceil(need))


def _ellipse_reach(center: tuple[float, float], a: float, tol: float) -> None:
    # The vertices sit up to `tol` outside the ellipse of major semi-axis `a`.
    _require_reach("semi_axes", a, center, a)
    _require_reach("tolerance", tol, center, a + tol)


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


def _require_reach(name: str, value: float, center: tuple[float, float], reach: float) -> None:
    """Refuses a shape whose vertices, up to `reach` from `center` along either axis as the
    argument `name` (of `value`) sets them, would leave the coordinate range: beyond it the
    coverage functions refuse the shape, and products of coordinates, which the validity
    and orientation tests of the rings take, overflow. A center beyond it is named itself."""
    far = max(abs(center[0]), abs(center[1]))
    if far > COORDINATE_LIMIT:
        raise ValueError(
            f"center: ({center[0]!r}, {center[1]!r}) is beyond the accepted coordinate range "
            f"(magnitude at most {COORDINATE_LIMIT:g})"
        )
    if not far + reach <= COORDINATE_LIMIT:
        raise ValueError(
            f"{name}: {value!r} puts vertices {reach:.6g} from the center "
            f"({center[0]!r}, {center[1]!r}), beyond the accepted coordinate range "
            f"(magnitude at most {COORDINATE_LIMIT:g})"
        )


def _convex(cx: float, cy: float, x: F64, y: F64) -> shapely.Polygon:
    """The convex ring of offsets (x, y) around (cx, cy), counter-clockwise, as a polygon.

    Where the offsets are so small next to the center that rounding may fold the ring, the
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
    around its center) is convex and simple."""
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


def _flattening(tolerance: object, pixel_size: object) -> float:
    """The flattening tolerance in plane units: `tolerance`, or the default scaled to the
    pixel size, so that the per-pixel bound holds in any unit."""
    if pixel_size is None:
        return DEFAULT_TOLERANCE if tolerance is None else _tolerance(tolerance)
    size = _pixel_size(pixel_size)
    if tolerance is not None:
        raise TypeError(
            "tolerance, pixel_size: pass one (a tolerance in plane units, or the pixel size "
            "that sets it), not both"
        )
    return DEFAULT_TOLERANCE * size


def _pixel_size(value: object) -> float:
    """The side of a pixel: a positive number, or the smallest singular value of a grid's
    one affine map (the pixel's narrowest width, which sets the curve length per area)."""
    if hasattr(value, "affine") and not isinstance(value, (int, float, np.number)):
        the_map = value.affine
        if the_map is None:
            raise ValueError(
                "pixel_size: the grid has a matrix per pixel, so no one pixel size; pass the "
                "pixel size as a number"
            )
        size = float(np.linalg.svd(np.array(the_map.matrix), compute_uv=False).min())
    else:
        size = finite("pixel_size", value)
    if not size > 0.0:
        raise ValueError(f"pixel_size: must be greater than 0, got {size!r}")
    if not DEFAULT_TOLERANCE * size >= sys.float_info.min:  # subnormal: precision lost
        raise ValueError(f"pixel_size: {size!r} is too small to scale the tolerance by")
    return size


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


def __getattr__(name: str) -> object:
    # The demo's telescope model lives in the demo now; the old name is kept for one
    # release.
    if name == "Aperture":
        from . import demo

        renamed("tovela.shapes.Aperture", "tovela.demo.Aperture")
        return demo.Aperture
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
