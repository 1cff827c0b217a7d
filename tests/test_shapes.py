"""Aperture builders: flattening bounds against exact areas and distances, exact polygon
areas, segment layouts, pupils, and the argument checks."""

import doctest
import itertools
import math

import numpy as np
import pytest
import shapely
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import tovela
from helpers import run_under_address_limit
from tovela import Strut, shapes
from tovela.demo import Aperture

TOL = shapes.DEFAULT_TOLERANCE


def test_docstring_examples_run():
    result = doctest.testmod(shapes, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0
    assert result.failed == 0


# --- exact disc coverage ----------------------------------------------------------------


def _chord_integral(r, a, b):
    """Integral of sqrt(r^2 - x^2) over [a, b] within [-r, r], with the angle difference
    formed directly (no difference of two large arcsines)."""
    if b <= a:
        return 0.0
    ha, hb = math.sqrt(max(r * r - a * a, 0.0)), math.sqrt(max(r * r - b * b, 0.0))
    return 0.5 * (b * hb - a * ha + r * r * math.atan2(b * ha - a * hb, a * b + ha * hb))


def _below_left(r, x, y):
    """Area of the disc (origin, radius r) where X < x and Y < y."""
    x = min(max(x, -r), r)
    if x <= -r or y <= -r:
        return 0.0
    y = min(y, r)
    w = math.sqrt(max(r * r - y * y, 0.0))  # the line Y = y cuts the circle at X = +-w
    # Over |X| >= w the column is all in (y > 0) or all out (y < 0); over |X| < w it is
    # cut at y. Integrand: h + clamp(y, -h, h), h the half-height of the column.
    sign = 1.0 if y >= 0.0 else -1.0
    area = _chord_integral(r, -r, x)
    area += sign * (_chord_integral(r, -r, min(x, -w)) + _chord_integral(r, w, max(x, w)))
    return area + y * max(0.0, min(x, w) + w)


def disc_in_box(r, x0, y0, x1, y1):
    """Exact area of the disc of radius r around the origin inside [x0, x1] x [y0, y1]."""
    q = _below_left
    return q(r, x1, y1) - q(r, x0, y1) - q(r, x1, y0) + q(r, x0, y0)


def test_exact_disc_area_helper():
    assert disc_in_box(1.0, -2, -2, 2, 2) == pytest.approx(math.pi, abs=1e-15)
    assert disc_in_box(1.0, 0, 0, 2, 2) == pytest.approx(math.pi / 4, abs=1e-15)
    segment = math.acos(0.5) - 0.5 * math.sqrt(0.75)  # the cap beyond x = 1/2
    assert disc_in_box(1.0, 0.5, -2, 2, 2) == pytest.approx(segment, abs=1e-15)
    assert disc_in_box(1.0, -0.3, -0.2, 0.1, 0.4) == pytest.approx(0.24, abs=1e-15)


def _pixels_around(r, cx, cy, windows):
    """Unit pixels [i, i+1] x [j, j+1]: all that meet the disc's box, or 8 x 8 blocks where
    the circle crosses the given directions (degrees)."""
    if windows is None:
        xs = range(math.floor(cx - r) - 1, math.ceil(cx + r) + 1)
        ys = range(math.floor(cy - r) - 1, math.ceil(cy + r) + 1)
        return list(itertools.product(xs, ys))
    cells = []
    for deg in windows:
        px = cx + r * math.cos(math.radians(deg))
        py = cy + r * math.sin(math.radians(deg))
        xs = range(math.floor(px) - 4, math.floor(px) + 4)
        ys = range(math.floor(py) - 4, math.floor(py) + 4)
        cells += itertools.product(xs, ys)
    return cells


# Directions: along an axis (chords cross pixel edges square-on), the diagonal (longest
# arc inside a pixel), and a generic angle; near 90 the circle is tangent to pixel rows.
COVERAGE = [
    pytest.param(0.3, (0.5, 0.5), None, id="r0.3-pixel-centre"),
    pytest.param(0.3, (0.0, 0.0), None, id="r0.3-pixel-corner"),
    pytest.param(0.5, (0.5, 0.5), None, id="r0.5-inscribed-worst-case"),
    pytest.param(0.5 - 1e-9, (0.5, 0.5), None, id="r0.5-just-inside"),
    pytest.param(1.0, (0.3, 0.71), None, id="r1"),
    pytest.param(7.5, (0.5, 0.5), None, id="r7.5"),
    pytest.param(100.0, (0.13, 0.42), (0.0, 45.0, 31.0, 89.9), id="r100"),
    pytest.param(5000.0, (0.0, 0.0), (0.0, 45.0, 31.0, 89.99), id="r5000"),
    pytest.param(5000.0, (0.37, 0.81), (12.0, 45.0, 67.0), id="r5000-off-grid"),
]


def _pixel_errors(r, cx, cy, windows):
    """Coverage of each pixel by the default circle polygon less the exact disc's."""
    polygon = shapes.circle((cx, cy), r)
    cells = _pixels_around(r, cx, cy, windows)
    x0 = np.array([c[0] for c in cells], dtype=float)
    y0 = np.array([c[1] for c in cells], dtype=float)
    # Clip to the cells' extent first, so each pixel's Boolean sees a few hundred vertices.
    piece = shapely.clip_by_rect(polygon, x0.min(), y0.min(), x0.max() + 1, y0.max() + 1)
    got = shapely.area(shapely.intersection(piece, shapely.box(x0, y0, x0 + 1, y0 + 1)))
    exact = np.array([disc_in_box(r, a - cx, b - cy, a + 1 - cx, b + 1 - cy) for a, b in cells])
    assert np.count_nonzero((exact > 0) & (exact < 1)) > 0  # some pixels hold part of the rim
    return got - exact


@pytest.mark.parametrize(("r", "centre", "windows"), COVERAGE)
def test_default_circle_covers_every_pixel_within_1e6(r, centre, windows):
    assert np.abs(_pixel_errors(r, *centre, windows)).max() <= 1e-6


# Pixels of 10 micrometres in metres, of 8 mm in millimetres, of 3 units: the shapes take
# the pixel size and the per-pixel bound holds in pixels.
UNITS = [
    pytest.param(1e-5, id="metres"),
    pytest.param(8.0, id="millimetres"),
    pytest.param(3.0, id="three-units"),
]


@pytest.mark.parametrize("p", UNITS)
@pytest.mark.parametrize(
    ("r", "centre", "windows"),
    [COVERAGE[2], COVERAGE[4], COVERAGE[6], COVERAGE[8]],
)
def test_circle_in_any_unit_covers_every_pixel_within_1e6(p, r, centre, windows):
    cx, cy = centre
    polygon = shapes.circle((cx * p, cy * p), r * p, pixel_size=p)
    # Radial deviation of vertices (outside) and chord midpoints (inside), in pixels.
    ring = _ring(polygon)
    mid = 0.5 * (ring + np.roll(ring, -1, axis=0))
    outward = np.hypot(ring[:, 0] - cx * p, ring[:, 1] - cy * p).max() - r * p
    inward = r * p - np.hypot(mid[:, 0] - cx * p, mid[:, 1] - cy * p).min()
    assert max(outward, inward) / p <= TOL * (1 + 1e-6)
    # Back in pixel units (a scaling that rounds each coordinate once), the coverage bound.
    unit = shapely.transform(polygon, lambda xy: xy / p)
    cells = _pixels_around(r, cx, cy, windows)
    x0 = np.array([c[0] for c in cells], dtype=float)
    y0 = np.array([c[1] for c in cells], dtype=float)
    got = shapely.area(shapely.intersection(unit, shapely.box(x0, y0, x0 + 1, y0 + 1)))
    exact = np.array([disc_in_box(r, a - cx, b - cy, a + 1 - cx, b + 1 - cy) for a, b in cells])
    assert np.abs(got - exact).max() <= 1e-6


@pytest.mark.parametrize("p", UNITS)
def test_pixel_size_scales_the_default_tolerance_of_every_curved_builder(p):
    def vertices(g):
        return len(shapely.get_coordinates(g))

    # The same vertex counts as in unit pixels, and a grid gives its pixels' side.
    grid = tovela.MappedPixels.from_affine((4, 4), [[0.0, -p], [p, 0.0]])
    assert vertices(shapes.circle((0, 0), 300 * p, pixel_size=p)) == vertices(
        shapes.circle((0, 0), 300.0)
    )
    assert shapes.circle((0, 0), 300 * p, pixel_size=grid).equals_exact(
        shapes.circle((0, 0), 300 * p, pixel_size=p), 0.0
    )
    assert vertices(shapes.ellipse((0, 0), (90 * p, 40 * p), 20.0, pixel_size=p)) == vertices(
        shapes.ellipse((0, 0), (90.0, 40.0), 20.0)
    )
    scaled = shapes.pupil(600 * p, obstruction_diameter=200 * p, spider_width=4 * p,
                          pixel_size=p)  # fmt: skip
    assert vertices(scaled) == vertices(
        shapes.pupil(600.0, obstruction_diameter=200.0, spider_width=4.0)
    )
    # Each circle's chords fall short of it by TOL / 3 on average, in pixels.
    assert scaled.area / p**2 == pytest.approx(
        Aperture(300.0, 100.0, 4.0, 4).area(), abs=TOL * 2 * math.pi * 400
    )
    a = Aperture(300 * p, 100 * p, 4 * p, 4)
    assert a.geometry(pixel_size=p).equals_exact(scaled, 0.0)


@settings(max_examples=100)
@given(
    r=st.floats(0.05, 60.0),
    cx=st.floats(-3.0, 3.0),
    cy=st.floats(-3.0, 3.0),
    direction=st.floats(0.0, 360.0),
)
def test_default_circle_bound_holds_for_any_circle(r, cx, cy, direction):
    windows = [direction] if r > 4 else None
    assert np.abs(_pixel_errors(r, cx, cy, windows)).max() <= 1e-6


# --- flattening within tolerance ----------------------------------------------------------


def _ring(polygon):
    return np.asarray(polygon.exterior.coords)[:-1]


def _chord_points(ring, fractions=(0.1, 0.25, 0.5, 0.75, 0.9)):
    nxt = np.roll(ring, -1, axis=0)
    return np.concatenate([ring + f * (nxt - ring) for f in fractions])


CIRCLES = [
    pytest.param(0.3, TOL, id="pinhole-default"),
    pytest.param(5000.0, TOL, id="r5000-default"),
    pytest.param(1.0, 1e-3, id="r1-coarse"),
    pytest.param(100.0, 0.01, id="r100-coarse"),
    pytest.param(1e6, 1e-3, id="r1e6"),
    pytest.param(1e-3, TOL, id="r1e-3"),
    pytest.param(1e-9, TOL, id="below-tolerance-8-vertices"),
    pytest.param(9.99e149, 1e146, id="near-the-coordinate-limit"),
    pytest.param(1e120, 1e110, id="r1e120"),
]


@pytest.mark.parametrize(("r", "tol"), CIRCLES)
def test_circle_stays_within_tolerance_on_both_sides_with_fewest_vertices(r, tol):
    cx, cy = 0.25, -0.5
    polygon = shapes.circle((cx, cy), r, tolerance=tol)
    ring = _ring(polygon)
    n = len(ring)
    vertex = np.hypot(ring[:, 0] - cx, ring[:, 1] - cy) - r
    chord = np.hypot(*(_chord_points(ring) - (cx, cy)).T) - r
    slack = 8 * np.spacing(abs(cx) + r)  # the rounding of the coordinates
    assert vertex.min() > 0 and vertex.max() <= tol + slack
    assert chord.min() >= -tol - slack
    # Symmetric: the midpoints dip as far as the vertices stick out.
    mid = np.hypot(*(0.5 * (ring + np.roll(ring, -1, axis=0)) - (cx, cy)).T) - r
    assert mid.min() == pytest.approx(-vertex.max(), rel=1e-6, abs=slack)
    # One vertex fewer would break the tolerance (or the floor of 8 holds).
    assert n == 8 or r * math.tan(math.pi / (2 * (n - 1))) ** 2 > tol
    assert polygon.is_valid and polygon.exterior.is_ccw


def _ellipse_distance(points, a, b):
    """Distance of each point to the ellipse x^2/a^2 + y^2/b^2 = 1: the nearest of a dense
    parameter grid, refined by ternary search on the squared distance."""
    px, py = points[:, 0, None], points[:, 1, None]
    h = 2 * math.pi / 8192
    t = np.arange(8192) * h
    best = np.empty(len(points))
    for lo in range(0, len(points), 512):
        sl = slice(lo, lo + 512)
        d2 = (px[sl] - a * np.cos(t)) ** 2 + (py[sl] - b * np.sin(t)) ** 2
        best[sl] = t[np.argmin(d2, axis=1)]
    lo, hi = best - h, best + h
    px, py = points[:, 0], points[:, 1]

    def d2(s):
        return (px - a * np.cos(s)) ** 2 + (py - b * np.sin(s)) ** 2

    for _ in range(80):
        m1, m2 = lo + (hi - lo) / 3, hi - (hi - lo) / 3
        closer = d2(m1) < d2(m2)
        hi, lo = np.where(closer, m2, hi), np.where(closer, lo, m1)
    return np.sqrt(d2(0.5 * (lo + hi)))


ELLIPSES = [
    pytest.param(3.0, 1.0, 0.0, 1e-3, id="3x1"),
    pytest.param(50.0, 5.0, 30.0, 1e-4, id="50x5-turned"),
    pytest.param(1.0, 20.0, -10.0, 1e-3, id="tall"),
    pytest.param(10.0, 0.01, 45.0, 1e-3, id="tip-sharper-than-tolerance"),
    pytest.param(1.0, 1e-4, 0.0, 1e-7, id="needle-curvature-varies-along-chords"),
    pytest.param(1000.0, 1.0, 90.0, 1e-6, id="1000x1"),
    pytest.param(0.4, 0.25, 12.0, TOL, id="pinhole-default"),
    pytest.param(9e149, 3e149, 30.0, 1e146, id="near-the-coordinate-limit"),
]


@pytest.mark.parametrize(("a", "b", "angle", "tol"), ELLIPSES)
def test_ellipse_stays_within_tolerance_on_both_sides(a, b, angle, tol):
    cx, cy = -1.5, 2.0
    polygon = shapes.ellipse((cx, cy), (a, b), angle, tolerance=tol)
    assert polygon.is_valid and polygon.exterior.is_ccw
    ring = _ring(polygon)
    c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))

    def local(p):  # into the ellipse's own axes
        dx, dy = p[:, 0] - cx, p[:, 1] - cy
        return np.column_stack([c * dx + s * dy, -s * dx + c * dy])

    slack = 1e-12 * max(a, b) + 1e-14
    vertex = _ellipse_distance(local(ring), a, b)
    assert vertex.max() <= tol + slack
    assert vertex.min() >= 0.999 * tol  # vertices sit out by the full tolerance
    assert _ellipse_distance(local(_chord_points(ring)), a, b).max() <= tol + slack
    # And the other way: every point of the ellipse is near the polygon's boundary.
    t = np.linspace(0, 2 * math.pi, 4000, endpoint=False)
    ex, ey = a * np.cos(t), b * np.sin(t)
    curve = shapely.points(cx + c * ex - s * ey, cy + s * ex + c * ey)
    assert shapely.distance(polygon.exterior, curve).max() <= tol + slack
    perimeter = 2 * math.pi * math.sqrt(0.5 * (a * a + b * b))  # an upper bound
    assert abs(polygon.area - math.pi * a * b) <= tol * perimeter


def test_needle_beyond_the_float_range_is_its_rhombus():
    needle = shapes.ellipse((0.0, 2.0), (3.0, 1e-70), 90.0)
    assert np.array_equal(_ring(needle), [[0.0, 5.0], [-1e-70, 2.0], [0.0, -1.0], [1e-70, 2.0]])
    assert needle.is_valid and needle.exterior.is_ccw
    # Off the axis the width rounds away: nothing is left.
    assert shapes.ellipse((1.0, 2.0), (3.0, 1e-70), 90.0).is_empty
    with pytest.raises(ValueError, match="semi_axes"):
        shapes.ellipse((0, 0), (1e80, 1e10))


@settings(max_examples=60)
@given(
    a=st.floats(0.1, 100.0),
    ratio=st.floats(1e-4, 1.0),
    angle=st.floats(-360.0, 360.0),
    relative=st.floats(1e-5, 1e-1),
)
def test_any_ellipse_stays_within_tolerance(a, ratio, angle, relative):
    b, tol = a * ratio, a * relative
    polygon = shapes.ellipse((0.0, 0.0), (a, b), angle, tolerance=tol)
    assert polygon.is_valid and polygon.exterior.is_ccw
    if a == b:
        return
    c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))
    ring = _chord_points(_ring(polygon), (0.0, 0.3, 0.5, 0.7))
    local = np.column_stack([c * ring[:, 0] + s * ring[:, 1], -s * ring[:, 0] + c * ring[:, 1]])
    assert _ellipse_distance(local, a, b).max() <= tol * (1 + 1e-9) + 1e-12 * a


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda: shapes.circle((0, 0), 0.0), id="circle-r0"),
        pytest.param(lambda: shapes.circle((0, 0), 5e-324), id="circle-r-subnormal"),
        pytest.param(lambda: shapes.circle((1e9, 1e9), 1e-12), id="circle-below-float-spacing"),
        pytest.param(lambda: shapes.ellipse((0, 0), (2.0, 0.0)), id="ellipse-flat"),
        pytest.param(lambda: shapes.ellipse((0, 0), (1e-160, 1e-300)), id="ellipse-tiny"),
        pytest.param(lambda: shapes.circle((0, 0), 1e-300), id="circle-area-underflows"),
        pytest.param(lambda: shapes.regular_polygon((0, 0), 0.0, 5), id="polygon-r0"),
        pytest.param(
            lambda: shapes.strut(Strut(0, 0, 0, 1, 1, 0, 0, 1, 0, 0.5, 0, 0)), id="strut-length-0"
        ),
        pytest.param(lambda: shapes.spiders(3, 0.0, 1.0), id="spiders-width-0"),
        pytest.param(lambda: shapes.spiders([], 1.0, 1.0), id="spiders-none"),
        pytest.param(lambda: shapes.hexagonal_segments(0, 1.0, 0.1), id="segments-none"),
    ],
)
def test_degenerate_shapes_are_empty(build):
    geometry = build()
    assert geometry.is_empty and geometry.is_valid


@pytest.mark.parametrize(
    ("centre", "r"),
    [
        pytest.param((0.0, 0.0), 1e-12, id="r1e-12"),
        pytest.param((1e6, -1e6), 1e-8, id="r1e-8-far-out"),
        pytest.param((1e9, 1e9), 1e-6, id="spacing-near-float-spacing"),
        pytest.param((0.0, 0.0), 1e-140, id="r1e-140"),
    ],
)
def test_tiny_circles_are_valid_tiny_polygons(centre, r):
    polygon = shapes.circle(centre, r)
    assert polygon.is_valid and polygon.exterior.is_ccw and not polygon.is_empty
    slack = 4 * np.spacing(max(map(abs, centre)))
    assert abs(polygon.area - math.pi * r * r) <= 2 * math.pi * r * (TOL + slack)
    assert shapely.Point(centre).distance(polygon.exterior) >= r - TOL - slack


# --- polygons, struts, spiders ------------------------------------------------------------


@pytest.mark.parametrize(
    ("n", "radius", "angle"),
    [
        pytest.param(3, 1.0, 0.0, id="triangle"),
        pytest.param(5, 2.5, 17.0, id="pentagon-turned"),
        pytest.param(6, 1e-3, -90.0, id="small-hexagon"),
        pytest.param(1000, 7.0, 0.0, id="1000-gon"),
    ],
)
def test_regular_polygon_area_vertices_and_orientation(n, radius, angle):
    polygon = shapes.regular_polygon((1.0, -2.0), radius, n, angle)
    ring = _ring(polygon)
    assert len(ring) == n and polygon.is_valid and polygon.exterior.is_ccw
    assert polygon.area == pytest.approx(0.5 * n * radius**2 * math.sin(2 * math.pi / n), rel=1e-13)
    first = math.radians(angle)
    expected = (1.0 + radius * math.cos(first), -2.0 + radius * math.sin(first))
    assert ring[0] == pytest.approx(expected, rel=1e-15, abs=1e-15)


@pytest.mark.parametrize("angle", [0.0, 30.0, 45.0])
def test_hexagon_is_flat_side_up_and_exact(angle):
    f = 2.0
    h = shapes.hexagon((0.0, 0.0), f, angle)
    assert h.area == pytest.approx(math.sqrt(3) / 2 * f * f, rel=1e-14)
    unturned = shapely.affinity.rotate(h, -angle, origin=(0, 0))
    minx, miny, maxx, maxy = unturned.bounds
    assert (miny, maxy) == pytest.approx((-1.0, 1.0), abs=1e-14)  # flats at y = +-f/2
    assert (minx, maxx) == pytest.approx((-f / math.sqrt(3), f / math.sqrt(3)), abs=1e-14)


def test_strut_is_its_clipping_rectangle_counter_clockwise():
    s = Strut.from_centerline((1.0, 2.0), (3.0, 4.0), 0.5, 6.0)
    polygon = shapes.strut(s)
    assert polygon.exterior.is_ccw and polygon.is_valid
    assert shapely.equals(polygon, shapely.Polygon(s.corners()))
    assert polygon.area == pytest.approx(0.5 * 6.0, rel=1e-14)


@pytest.mark.parametrize(
    ("angles", "width"),
    [
        pytest.param(3, 0.2, id="three"),
        pytest.param([10.0, 100.0, 250.0], 0.3, id="uneven"),
        pytest.param(4, 0.1, id="cross"),
        pytest.param(1, 0.1, id="one"),
    ],
)
def test_spiders_are_the_union_of_struts_with_a_solid_hub(angles, width):
    radius, centre = 5.0, (1.0, -1.0)
    star = shapes.spiders(angles, width, radius, center=centre, angle=7.0)
    assert star.geom_type == "Polygon" and star.is_valid and star.exterior.is_ccw
    directions = (
        np.arange(angles) * 360.0 / angles if isinstance(angles, int) else np.array(angles)
    ) + 7.0
    arms = []
    for d in np.radians(directions):
        u = (math.cos(d), math.sin(d))
        end = (centre[0] + radius * u[0], centre[1] + radius * u[1])
        arms.append(shapes.strut(Strut.between(centre, end, width)))
    union = shapely.union_all(arms)
    # Nothing beyond the arms but the hub, within half a width of the centre.
    assert shapely.difference(star, union).area <= width * width
    assert shapely.difference(union, star).area <= 1e-12
    if len(directions) > 1:
        assert star.covers(shapely.Point(centre).buffer(0.49 * width))


def _union_of_struts_and_hub(angles, width, radius, centre):
    """The reference: GEOS' union of each strut's rectangle and the hull of the inner
    corners, from the angles in degrees. A hull of nearly collinear corners (struts nearly
    opposite) is left out: it lies within the struts, and GEOS' union with such a sliver
    can lose half the area."""
    d = np.radians(np.asarray(angles, dtype=float))
    u, v = np.cos(d), np.sin(d)
    h = 0.5 * width
    cx, cy = centre
    parts = [
        shapely.Polygon(
            [(cx + h * b, cy - h * a), (cx + h * b + radius * a, cy - h * a + radius * b),
             (cx - h * b + radius * a, cy + h * a + radius * b), (cx - h * b, cy + h * a)]
        )
        for a, b in zip(u, v)
    ]  # fmt: skip
    inner = np.concatenate([np.column_stack([cx - h * v, cy + h * u]),
                            np.column_stack([cx + h * v, cy - h * u])])  # fmt: skip
    hub = shapely.convex_hull(shapely.MultiPoint(inner))
    sliver = hub.geom_type != "Polygon" or hub.area <= 1e-9 * h * h
    return shapely.union_all(parts + ([] if sliver else [hub]))


SPIDERS = [
    pytest.param(4, 0.5, 2.0, id="cross"),
    pytest.param([20.0, 110.0, 200.0, 290.0], 0.02, 1.0, id="demo-tilt"),
    pytest.param(3, 0.2, 5.0, id="three"),
    pytest.param([10.0, 100.0, 250.0], 0.3, 5.0, id="uneven"),
    pytest.param([10.0, 100.0], 0.3, 5.0, id="gap-over-180-hub-chord"),
    pytest.param([0.0, 180.0], 0.1, 1.0, id="straight-bar"),
    pytest.param([10.0, 190.0], 0.1, 1.0, id="bar-not-exact-in-floats"),
    pytest.param([0.0, 180.0 + 1e-9], 0.1, 1.0, id="nearly-180"),
    pytest.param([0.0, 120.0, 240.0], 1.9, 1.0, id="wide-nearly-meeting-at-the-ends"),
    pytest.param([0.0, 360.0, -360.0, 90.0], 0.1, 1.0, id="repeated-directions"),
    pytest.param([-1e-20, 90.0, 180.0], 0.1, 1.0, id="tiny-negative-angle"),
    pytest.param(360, 0.001, 1.0, id="360-thin"),
    pytest.param(list(np.random.default_rng(4).uniform(0, 360, 9)), 0.05, 3.0, id="random-9"),
    pytest.param([0.0, 1.0, 2.0], 0.2, 1.0, id="overlapping-to-the-ends"),
    pytest.param(6, 3.0, 1.0, id="wider-than-long"),
    pytest.param([117.6616448566338, 297.6616448566338], 9.92, 0.436, id="opposite-wide"),
    pytest.param([96.73, 186.73, 276.73, 6.73], 2.71, 0.871, id="four-wide-united"),
]


@pytest.mark.parametrize(("angles", "width", "radius"), SPIDERS)
def test_spiders_are_geos_union_of_their_struts_and_hub(angles, width, radius):
    centre = (1.0, -1.0)
    star = shapes.spiders(angles, width, radius, center=centre)
    assert star.geom_type == "Polygon" and star.is_valid and star.exterior.is_ccw
    count = angles if isinstance(angles, int) else None
    directions = np.arange(count) * (360.0 / count) if count else angles
    union = _union_of_struts_and_hub(directions, width, radius, centre)
    assert star.area == pytest.approx(union.area, rel=1e-12)
    assert shapely.symmetric_difference(star, union).area <= 1e-12 * union.area


@settings(max_examples=100, deadline=None)
@given(
    angles=st.lists(st.floats(-720.0, 720.0), min_size=2, max_size=12),
    width=st.floats(1e-4, 5.0),
    radius=st.floats(0.1, 5.0),
    cx=st.floats(-10.0, 10.0),
    cy=st.floats(-10.0, 10.0),
)
def test_any_spiders_are_the_union_of_their_struts_and_hub(angles, width, radius, cx, cy):
    # Struts a hair apart (but further than 2**-50 radians) go to GEOS' union, whose
    # snapping may split off their sliver of difference: not what this property is about.
    turns = np.unique(np.mod(angles, 360.0))
    assume(np.diff(turns, append=turns[0] + 360.0).min() > 1e-6)
    star = shapes.spiders(angles, width, radius, center=(cx, cy))
    assert star.geom_type == "Polygon" and star.is_valid and star.exterior.is_ccw
    union = _union_of_struts_and_hub(angles, width, radius, (cx, cy))
    # Both are rounded corners of one region: they differ by the rounding along the outline.
    slack = 64 * np.spacing(max(abs(cx), abs(cy)) + radius + width) * union.length
    assert abs(star.area - union.area) <= slack
    assert shapely.symmetric_difference(star, union).area <= slack


def test_many_spiders_take_linear_time_and_many_overlapping_ones_are_refused():
    # 65536 struts took GEOS' union over four minutes, uninterruptibly.
    out = run_under_address_limit(
        """
        import json, math
        from tovela import shapes
        with address_space_limit(2 << 30):
            star = shapes.spiders(65536, 1e-6, 1.0)
        print(json.dumps({"vertices": len(star.exterior.coords) - 1, "area": star.area}))
        """,
        timeout=60,
    )
    assert out["vertices"] == 3 * 65536
    # Each strut's rectangle less its overlap with its neighbours near the hub.
    n, w, r = 65536, 1e-6, 1.0
    t = 0.5 * w / math.tan(math.pi / n)
    assert out["area"] == pytest.approx(n * w * r - n * 0.5 * w * t, rel=1e-9)
    with pytest.raises(
        ValueError, match=rf"^angles: 8192 struts .* at most {shapes.MAX_UNITED_STRUTS}"
    ):
        shapes.spiders(8192, 0.1, 1.0)


# --- segments and pupils ------------------------------------------------------------------


@pytest.mark.parametrize("rings", [0, 1, 2, 3])
@pytest.mark.parametrize("missing", [True, False], ids=["missing-centre", "with-centre"])
def test_hexagonal_segments_count_gaps_and_overlaps(rings, missing):
    f, gap = 1.3, 0.02
    primary = shapes.hexagonal_segments(
        rings, f, gap, center=(2.0, 1.0), missing_center=missing, angle=10.0
    )
    parts = list(primary.geoms)
    assert len(parts) == 1 + 3 * rings * (rings + 1) - missing
    if not parts:
        return
    assert primary.is_valid and all(p.exterior.is_ccw for p in parts)
    assert primary.area == pytest.approx(len(parts) * math.sqrt(3) / 2 * f * f, rel=1e-13)
    centres = np.array([p.centroid.coords[0] for p in parts])
    pitch = np.hypot(*(centres[:, None, :] - centres[None, :, :]).T)
    for i, j in itertools.combinations(range(len(parts)), 2):
        assert shapely.intersection(parts[i], parts[j]).area == 0.0
        distance = shapely.distance(parts[i], parts[j])
        if abs(pitch[i, j] - (f + gap)) < 1e-9:  # neighbours face each other across the gap
            assert distance == pytest.approx(gap, abs=1e-12)
        else:
            assert distance > gap
    # Ring by ring: the hex distance of each centre's lattice coordinates never decreases.
    turn = math.radians(-10.0)
    dx, dy = (centres - (2.0, 1.0)).T
    ux = math.cos(turn) * dx - math.sin(turn) * dy
    uy = math.sin(turn) * dx + math.cos(turn) * dy
    i = np.rint(ux / ((f + gap) * math.sqrt(3) / 2))
    j = np.rint(uy / (f + gap) - i / 2)
    ring = np.maximum(np.maximum(np.abs(i), np.abs(j)), np.abs(i + j))
    assert np.all(np.diff(ring) >= 0) and ring.max() == rings


def _least_gap(rings, f, gap, centre):
    """The smallest gap (and side) the docstring promises to keep: 2**-40 of the layout's
    extent, and at least 2**-490."""
    extent = max(map(abs, centre)) + rings * (f + gap) + f / math.sqrt(3)
    return max(2.0**-40 * extent, 2.0**-490)


# Layouts whose gaps are a few times the least: far from the origin, turned, huge, tiny.
FINE_GAPS = [
    pytest.param(3, 1.0, (0.0, 0.0), 0.0, id="unit"),
    pytest.param(3, 1.0, (1e6, -3e6), 17.0, id="far-out-turned"),
    pytest.param(4, 1e10, (0.0, 0.0), 30.0, id="huge"),
    pytest.param(2, 1e-140, (0.0, 0.0), 0.0, id="tiny"),
    pytest.param(2, 1e140, (-1e148, 2e147), 45.0, id="near-the-coordinate-limit"),
]


@pytest.mark.parametrize(("rings", "f", "centre", "angle"), FINE_GAPS)
def test_segments_with_the_finest_gap_are_valid_and_disjoint_and_finer_ones_refused(
    rings, f, centre, angle
):
    least = _least_gap(rings, f, 0.0, centre)
    gap = 1.5 * least
    primary = shapes.hexagonal_segments(rings, f, gap, center=centre, angle=angle)
    parts = list(primary.geoms)
    assert primary.is_valid and all(p.is_valid and p.exterior.is_ccw for p in parts)
    tree = shapely.STRtree(parts)
    first, second = tree.query(parts, predicate="intersects")
    assert np.array_equal(first, second)  # each meets only itself
    assert all(p.area > 0.0 for p in parts)
    with pytest.raises(ValueError, match=r"^gap: .* pass a gap of at least"):
        shapes.hexagonal_segments(rings, f, 0.9 * least, center=centre, angle=angle)


@pytest.mark.parametrize(
    ("rings", "f", "gap", "centre", "match"),
    [
        pytest.param(3, 1.0, 1e-16, (0.0, 0.0), "^gap: ", id="gap-below-the-rounding"),
        pytest.param(3, 1e10, 1e-6, (0.0, 0.0), "^gap: ", id="wide-segments-fine-gap"),
        pytest.param(2, 1e-9, 1.0, (1e6, 0.0), "^flat_to_flat: ", id="side-below-the-rounding"),
        pytest.param(2, 1e-200, 1e-201, (0.0, 0.0), "^gap: .*2..-490", id="areas-underflow"),
        pytest.param(1024, 1e147, 1e146, (0.0, 0.0), "^flat_to_flat: .*1e.150", id="beyond-range"),
    ],
)
def test_segment_layouts_that_floats_cannot_keep_apart_are_refused(rings, f, gap, centre, match):
    with pytest.raises(ValueError, match=match):
        shapes.hexagonal_segments(rings, f, gap, center=centre)


def _strip_in_annulus(w, r_in, r_out):
    """Exact area of the strip 0 <= x, |y| <= w / 2 inside the annulus r_in <= rho <= r_out."""
    h = 0.5 * w
    return _chord_integral(r_out, -h, h) - _chord_integral(r_in, -h, h)


@pytest.mark.parametrize(
    ("diameter", "obstruction", "width", "angles", "pieces"),
    [
        pytest.param(1024.0, 0.0, 0.0, 4, 1, id="plain-disc"),
        pytest.param(1024.0, 300.0, 0.0, 4, 1, id="annulus"),
        pytest.param(1024.0, 300.0, 4.0, 4, 4, id="four-vanes"),
        pytest.param(8.0, 2.0, 0.05, [45.0, 135.0, 225.0, 315.0], 4, id="diagonal-vanes"),
        pytest.param(10.0, 3.0, 0.1, 3, 3, id="three-vanes"),
        pytest.param(10.0, 0.0, 0.1, 4, 4, id="vanes-no-obstruction"),
        pytest.param(2.0, 2.0 - 1e-6, 0.0, 4, 1, id="obstruction-within-flattening-of-rim"),
    ],
)
def test_pupil_area_and_topology(diameter, obstruction, width, angles, pieces):
    p = shapes.pupil(
        diameter,
        obstruction_diameter=obstruction,
        spider_width=width,
        spider_angles=angles,
        center=(3.0, -4.0),
    )
    assert p.is_valid
    parts = list(p.geoms) if p.geom_type == "MultiPolygon" else [p]
    assert len(parts) == pieces
    for part in parts:
        assert part.exterior.is_ccw and not any(h.is_ccw for h in part.interiors)
    assert len(parts[0].interiors) == (1 if obstruction > 0 and pieces == 1 else 0)
    count = angles if isinstance(angles, int) else len(angles)
    if obstruction > 0:
        vanes = count * _strip_in_annulus(width, 0.5 * obstruction, 0.5 * diameter)
    else:  # four vanes meeting at the centre: adjacent ones share a width/2 square
        vanes = count * _chord_integral(0.5 * diameter, -0.5 * width, 0.5 * width) - width**2
    exact = math.pi * (diameter**2 - obstruction**2) / 4 - vanes
    rim = math.pi * (diameter + obstruction) + 2 * count * width
    assert p.area == pytest.approx(exact, abs=TOL * rim)


# --- the demo's aperture ----------------------------------------------------------------


@pytest.mark.parametrize(
    "aperture",
    [
        pytest.param(Aperture.for_grid(300), id="demo-300"),
        pytest.param(Aperture(50.0, 10.0, 3.0, (0.0, 120.0, 240.0)), id="three-on-axis"),
        pytest.param(
            Aperture(20.0, 12.0, 8.0, (15.0, 75.0, 135.0, 195.0, 255.0, 315.0)),
            id="six-wide",
        ),
        pytest.param(Aperture(5.0, 1.0, 0.0, ()), id="no-struts"),
    ],
)
def test_aperture_pipelines_describe_one_region_of_the_analytic_area(aperture):
    a = aperture
    geometry = a.geometry()
    rim = 2.0 * math.pi * (a.radius + a.obstruction)
    assert geometry.is_valid and geometry.area == pytest.approx(a.area(), abs=TOL * rim)
    # The struts of the coverage and clipping pipelines remove from the annulus exactly the
    # spiders of the shapely pupil.
    ring = shapes.circle((0, 0), a.radius) - shapes.circle((0, 0), a.obstruction)
    cut = ring - shapely.union_all([shapes.strut(s) for s in a.struts()])
    assert len(a.struts()) == (len(a.strut_angles) if a.strut_width else 0)
    assert cut.symmetric_difference(geometry).area < 1e-9 * a.area()
    # Independently of tovela's flattening: GEOS buffers of many segments.
    fine = (
        shapely.Point(0, 0)
        .buffer(a.radius, quad_segs=4096)
        .difference(shapely.Point(0, 0).buffer(a.obstruction, quad_segs=4096))
    )
    for s in a.struts():
        fine = fine.difference(shapely.Polygon(s.corners()))
    assert fine.area / a.area() == pytest.approx(1.0, abs=1e-6)


def test_aperture_segments_take_up_to_99_rings_and_name_rings_beyond():
    a = Aperture(1.0, 0.2, 0.01, 4)
    hexes = a.segments(99)
    assert len(hexes.geoms) == 3 * 99 * 100 and hexes.is_valid
    reach = np.hypot(*shapely.get_coordinates(hexes).T).max()
    assert 0.9999 * a.radius < reach < a.radius
    for rings in (100, 101, 1024, 10**6):
        with pytest.raises(ValueError, match=r"^rings: expected at most 99, got"):
            a.segments(rings)


def test_aperture_segments_fill_the_primary_with_the_demo_layout():
    a = Aperture.for_grid(200)
    hexes = a.segments()
    assert len(hexes.geoms) == 36 and hexes.is_valid
    reach = np.hypot(*shapely.get_coordinates(hexes).T).max()
    assert 0.98 * a.radius < reach < a.radius
    # Neighbours across a flat sit one gap apart.
    gap = min(shapely.distance(hexes.geoms[0], h) for h in list(hexes.geoms)[1:])
    assert gap == pytest.approx(0.01 * a.radius, rel=1e-12)
    less = hexes - a.spiders()
    assert less.area < hexes.area and less.within(shapes.circle((0, 0), a.radius))


# --- arguments ----------------------------------------------------------------------------

BAD = [
    ("circle-radius-negative", lambda: shapes.circle((0, 0), -1.0), ValueError, "radius"),
    ("circle-radius-nan", lambda: shapes.circle((0, 0), math.nan), ValueError, "radius"),
    ("circle-radius-str", lambda: shapes.circle((0, 0), "1"), TypeError, "radius"),
    ("circle-center-inf", lambda: shapes.circle((0, math.inf), 1.0), ValueError, "center"),
    ("circle-center-shape", lambda: shapes.circle((0, 0, 0), 1.0), ValueError, "center"),
    (
        "circle-tolerance-0",
        lambda: shapes.circle((0, 0), 1.0, tolerance=0.0),
        ValueError,
        "tolerance",
    ),
    (
        "circle-tolerance-negative",
        lambda: shapes.circle((0, 0), 1.0, tolerance=-1e-3),
        ValueError,
        "tolerance",
    ),
    (
        "circle-too-many-vertices",
        lambda: shapes.circle((0, 0), 1e6, tolerance=1e-12),
        ValueError,
        "larger tolerance",
    ),
    (
        "circle-tolerance-underflows",
        lambda: shapes.circle((0, 0), 1e300, tolerance=1e-300),
        ValueError,
        "larger tolerance",
    ),
    (
        "circle-tolerance-positional",
        lambda: shapes.circle((0, 0), 1.0, 1e-3),
        TypeError,
        "positional",
    ),
    ("circle-pixel-size-0", lambda: shapes.circle((0, 0), 1.0, pixel_size=0.0), ValueError,
     "^pixel_size: "),
    ("circle-pixel-size-negative", lambda: shapes.circle((0, 0), 1.0, pixel_size=-1e-3),
     ValueError, "^pixel_size: "),
    ("circle-pixel-size-nan", lambda: shapes.circle((0, 0), 1.0, pixel_size=math.nan),
     ValueError, "^pixel_size: "),
    ("circle-pixel-size-inf", lambda: shapes.circle((0, 0), 1.0, pixel_size=math.inf),
     ValueError, "^pixel_size: "),
    ("circle-pixel-size-str", lambda: shapes.circle((0, 0), 1.0, pixel_size="1"), TypeError,
     "^pixel_size: "),
    ("circle-pixel-size-subnormal-tolerance",
     lambda: shapes.circle((0, 0), 1.0, pixel_size=1e-310), ValueError, "^pixel_size: "),
    ("circle-pixel-size-per-pixel-grid",
     lambda: shapes.circle((0, 0), 1.0, pixel_size=tovela.MappedPixels(
         *([np.zeros(2)] * 4), 1.0, 0.0, 0.0, 1.0)), ValueError, "^pixel_size: "),
    ("circle-tolerance-and-pixel-size",
     lambda: shapes.circle((0, 0), 1.0, tolerance=1e-3, pixel_size=1.0), TypeError,
     "^tolerance, pixel_size: "),
    ("circle-tolerance-inf", lambda: shapes.circle((0, 0), 1.0, tolerance=math.inf), ValueError,
     "^tolerance: "),
    ("pupil-pixel-size-0", lambda: shapes.pupil(2.0, pixel_size=0.0), ValueError,
     "^pixel_size: "),
    ("ellipse-pixel-size-nan", lambda: shapes.ellipse((0, 0), (2, 1), pixel_size=math.nan),
     ValueError, "^pixel_size: "),
    ("pupil-obstruction-twice", lambda: shapes.pupil(2.0, obstruction_diameter=0.5,
     obstruction=0.5), TypeError, "^obstruction, obstruction_diameter"),
    ("ellipse-axis-negative", lambda: shapes.ellipse((0, 0), (1.0, -1.0)), ValueError, "semi_axes"),
    ("ellipse-axes-shape", lambda: shapes.ellipse((0, 0), 1.0), ValueError, "semi_axes"),
    ("ellipse-angle-nan", lambda: shapes.ellipse((0, 0), (2, 1), math.nan), ValueError, "angle"),
    (
        "ellipse-too-many-vertices",
        lambda: shapes.ellipse((0, 0), (1e6, 1.0), tolerance=1e-14),
        ValueError,
        "larger tolerance",
    ),
    (
        "ellipse-tolerance-below-float-resolution",
        lambda: shapes.ellipse((0, 0), (1.0, 1e-3), tolerance=1e-16),
        ValueError,
        "tolerance",
    ),
    (
        "ellipse-tolerance-underflows",
        lambda: shapes.ellipse((0, 0), (1e300, 1e299), tolerance=1e-300),
        ValueError,
        "tolerance",
    ),
    ("polygon-n-2", lambda: shapes.regular_polygon((0, 0), 1.0, 2), ValueError, "n"),
    ("polygon-n-float", lambda: shapes.regular_polygon((0, 0), 1.0, 5.0), TypeError, "n"),
    (
        "polygon-radius-negative",
        lambda: shapes.regular_polygon((0, 0), -1.0, 5),
        ValueError,
        "circumradius",
    ),
    ("hexagon-width-negative", lambda: shapes.hexagon((0, 0), -2.0), ValueError, "flat_to_flat"),
    ("strut-not-a-strut", lambda: shapes.strut((0, 0, 1, 1)), TypeError, "Strut"),
    ("spiders-angles-bool", lambda: shapes.spiders(True, 0.1, 1.0), TypeError, "angles"),
    ("spiders-angles-negative", lambda: shapes.spiders(-2, 0.1, 1.0), ValueError, "angles"),
    ("spiders-angles-2d", lambda: shapes.spiders([[0.0]], 0.1, 1.0), ValueError, "angles"),
    ("spiders-angles-nan", lambda: shapes.spiders([0.0, math.nan], 0.1, 1.0), ValueError, "angles"),
    ("spiders-width-negative", lambda: shapes.spiders(4, -0.1, 1.0), ValueError, "width"),
    (
        "segments-rings-negative",
        lambda: shapes.hexagonal_segments(-1, 1.0, 0.1),
        ValueError,
        "rings",
    ),
    ("segments-gap-0", lambda: shapes.hexagonal_segments(2, 1.0, 0.0), ValueError, "gap"),
    (
        "segments-width-0",
        lambda: shapes.hexagonal_segments(2, 0.0, 0.1),
        ValueError,
        "flat_to_flat",
    ),
    (
        "segments-missing-not-bool",
        lambda: shapes.hexagonal_segments(1, 1.0, 0.1, missing_center=1),
        TypeError,
        "missing_center",
    ),
    ("pupil-diameter-0", lambda: shapes.pupil(0.0), ValueError, "diameter"),
    (
        "pupil-obstruction-too-big",
        lambda: shapes.pupil(2.0, obstruction_diameter=2.0),
        ValueError,
        "^obstruction_diameter: ",
    ),
    (
        "pupil-spider-width-negative",
        lambda: shapes.pupil(2.0, spider_width=-1.0),
        ValueError,
        "spider_width",
    ),
    (
        "pupil-spider-angles-str",
        lambda: shapes.pupil(2.0, spider_angles="x"),
        TypeError,
        "spider_angles",
    ),
    ("aperture-radius-0", lambda: Aperture(0.0, 0.0, 0.0, ()), ValueError, "radius"),
    (
        "aperture-no-obstruction",
        lambda: Aperture(2.0, 0.0, 0.0, ()),
        ValueError,
        "obstruction",
    ),
    (
        "aperture-obstruction-too-big",
        lambda: Aperture(2.0, 2.0, 0.0, ()),
        ValueError,
        "obstruction",
    ),
    (
        "aperture-width-negative",
        lambda: Aperture(2.0, 1.0, -0.1, (0.0,)),
        ValueError,
        "strut_width",
    ),
    (
        "aperture-struts-meet-outside",
        lambda: Aperture(10.0, 1.0, 1.0, (0.0, 30.0)),
        ValueError,
        "outside the obstruction",
    ),
    (
        "aperture-strut-wider-than-obstruction",
        lambda: Aperture(10.0, 1.0, 2.5, (0.0,)),
        ValueError,
        "outside the obstruction",
    ),
    (
        "aperture-struts-share-a-direction",
        lambda: Aperture(10.0, 1.0, 0.1, (0.0, 360.0)),
        ValueError,
        "share a direction",
    ),
    (
        "aperture-angle-nan",
        lambda: Aperture(10.0, 1.0, 0.1, (math.nan,)),
        ValueError,
        "strut_angles",
    ),
    ("aperture-rings-0", lambda: Aperture.for_grid(64).segments(0), ValueError, "rings"),
    # Vertices beyond the coordinate range, and the argument the caller gave named (not the
    # one of a builder called inside).
    ("circle-beyond-range", lambda: shapes.circle((0, 0), 1e160, tolerance=1e156), ValueError,
     r"^radius: .*1e\+150"),
    ("circle-reaching-past-the-limit", lambda: shapes.circle((0, 0), 1e150, tolerance=1e146),
     ValueError, r"^radius: "),
    ("circle-1e200", lambda: shapes.circle((0, 0), 1e200, tolerance=1e196), ValueError,
     r"^radius: "),
    ("circle-centre-beyond-range", lambda: shapes.circle((0, -2e150), 1.0), ValueError,
     r"^center: "),
    ("ellipse-beyond-range", lambda: shapes.ellipse((0, 0), (1e160, 5e159), tolerance=1e156),
     ValueError, r"^semi_axes: "),
    ("ellipse-circle-beyond-range", lambda: shapes.ellipse((0, 0), (1e160, 1e160),
     tolerance=1e156), ValueError, r"^semi_axes: "),
    ("ellipse-needle-beyond-range", lambda: shapes.ellipse((0, 0), (1e160, 1e-160)), ValueError,
     r"^semi_axes: "),
    ("ellipse-offset-beyond-range", lambda: shapes.ellipse((0, 0), (1e149, 5e148),
     tolerance=1e150), ValueError, r"^tolerance: "),
    ("polygon-beyond-range", lambda: shapes.regular_polygon((0, 0), 2e150, 5), ValueError,
     r"^circumradius: "),
    ("hexagon-beyond-range", lambda: shapes.hexagon((0, 0), 2e150), ValueError,
     r"^flat_to_flat: "),
    ("spiders-beyond-range", lambda: shapes.spiders(4, 1.0, 2e150), ValueError, r"^radius: "),
    ("spiders-too-wide", lambda: shapes.spiders(4, 3e150, 1.0), ValueError, r"^width: "),
    ("pupil-beyond-range", lambda: shapes.pupil(1.99e150, spider_width=1.0, tolerance=1e140),
     ValueError, r"^diameter: "),
    ("pupil-vanes-too-wide", lambda: shapes.pupil(2.0, spider_width=3e150), ValueError,
     r"^spider_width: "),
    ("pupil-tolerance-beyond-range", lambda: shapes.pupil(1e150, tolerance=1e150), ValueError,
     r"^tolerance: "),
    ("aperture-beyond-range", lambda: Aperture(1e150, 1e149, 0.0, ()), ValueError,
     r"^radius: "),
    ("aperture-segments-underflow", lambda: Aperture(1e-146, 1e-147, 0.0, ()).segments(),
     ValueError, r"^radius: .*2..-490"),
]  # fmt: skip


@pytest.mark.parametrize(("call", "error", "match"), [r[1:] for r in BAD], ids=[r[0] for r in BAD])
def test_bad_arguments_raise_naming_the_argument(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_package_exposes_the_module():
    assert tovela.shapes is shapes
