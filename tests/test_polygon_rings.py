"""Rings into pixel space: the native pass keeps the bits of the inverse map as numpy
expressions and orients every ring by the exact sign of its area (rational arithmetic the
reference), for every kind of region, grid and ring; its checks and its errors."""

import math
from fractions import Fraction

import numpy as np
import pytest
import shapely
from hypothesis import given
from hypothesis import strategies as st

from helpers import addr, f64, signalling_room, untouched
from tovela import MappedPixels, _native, enclosed_polygon, shapes
from tovela import _regions as tp
from tovela.geometry import AffineMap, pixels_map

ROTATION = math.radians(23.0)
GRIDS = {
    "identity": ([[1.0, 0.0], [0.0, 1.0]], (0.0, 0.0)),
    "centred": ([[1.0, 0.0], [0.0, 1.0]], (-64.0, -64.0)),
    "rotated": (
        [[math.cos(ROTATION), -math.sin(ROTATION)], [math.sin(ROTATION), math.cos(ROTATION)]],
        (-3.7, 11.25),
    ),
    "mirrored": ([[0.9, 0.1], [0.2, -1.1]], (-57.6, 70.4)),
    "sheared": ([[1.3, 0.7], [0.0, 0.8]], (-83.2, -38.4)),
    "tiny-pixels": ([[1e-153, 0.0], [0.0, -2e-153]], (0.0, 0.0)),  # areas overflow
}


def grid_of(name, shape=(40, 50)):
    matrix, offset = GRIDS[name]
    return pixels_map(MappedPixels.from_affine(shape, matrix, offset))


def exact_area_sign(u, v):
    """The sign of twice the ring's signed area in rational arithmetic, the ring closed
    implicitly."""
    x, y = [Fraction(float(c)) for c in u], [Fraction(float(c)) for c in v]
    twice = sum(x[k - 1] * y[k] - x[k] * y[k - 1] for k in range(len(x)))
    return (twice > 0) - (twice < 0)


def exactly_oriented(u, v, offsets, exterior):
    """The rings with every exterior of positive and every hole of non-positive exact area:
    each ring reversed where the exact sign disagrees with its role."""
    u, v = u.copy(), v.copy()
    for begin, end, outer in zip(offsets[:-1], offsets[1:], exterior):
        if begin < end and (exact_area_sign(u[begin:end], v[begin:end]) > 0) != bool(outer):
            u[begin:end], v[begin:end] = u[begin:end][::-1].copy(), v[begin:end][::-1].copy()
    return u, v


def numpy_map(xy, grid):
    """The inverse map as numpy expressions: the bits the native pass gives."""
    (a, b), (c, d) = grid.matrix
    ox, oy = grid.offset
    det = a * d - b * c
    with np.errstate(over="ignore", invalid="ignore"):
        dx = xy[:, 0] - ox
        dy = xy[:, 1] - oy
        return (d * dx - b * dy) / det, (a * dy - c * dx) / det


def reference_pixel_rings(polygons, grid):
    """The rings in pixel space, mapped by numpy and oriented exactly: the reference for the
    native pass."""
    if not polygons:
        return np.zeros(0), np.zeros(0), np.zeros(1, dtype=np.int64)
    coords, offsets, exterior = tp._ragged_rings(polygons)
    u, v = exactly_oriented(*numpy_map(coords, grid), offsets, exterior)
    return u, v, offsets


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def square(x0, y0, x1, y1, clockwise=False):
    ring = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    return ring[::-1] if clockwise else ring


HOLED = shapely.Polygon(
    square(-30, -30, 30, 30), [square(-20, -20, -5, 0), square(5, 5, 20, 25, clockwise=True)]
)
CLOCKWISE_HOLED = shapely.Polygon(
    square(-30, -30, 30, 30, clockwise=True),
    [square(-20, -20, -5, 0, clockwise=True), square(5, 5, 20, 25)],
)
STAR = shapely.Polygon(
    [(25 * math.cos(0.8 * math.pi * k), 25 * math.sin(0.8 * math.pi * k)) for k in range(5)]
)

# The collinear ring x = X, y = 0.3 x there and back: its area is rounding only, and the
# sign of the trapezoid sum taken term after term (positive, the exact sign) is not that of
# numpy's pairwise order (negative), so a float sum in either order can get it wrong.
ORDER_X = [-789.0, -770.1, -601.0, -402.6, -269.8, -170.7, -149.5, -119.2, -79.9, -5.2, -0.2,
           58.6, 240.4, 258.2, 344.0, 422.3, 458.0, 469.0, 515.5, 571.6, 854.3, 864.1, 884.2,
           897.9, 909.2, 990.2]  # fmt: skip
ORDER_RING = [(x, x * 0.3) for x in ORDER_X]


def order_sensitive_polygon():
    return shapely.Polygon(ORDER_RING)


REGIONS = {
    "box": lambda: [shapely.box(-10.5, -3.25, 17.0, 9.0)],
    "clockwise-box": lambda: [shapely.Polygon(square(-10.5, -3.25, 17.0, 9.0, clockwise=True))],
    "holes": lambda: [HOLED],
    "clockwise-holes": lambda: [CLOCKWISE_HOLED],
    "multipolygon": lambda: [
        shapely.MultiPolygon([HOLED, shapely.box(31, 31, 40, 44), shapely.box(-44, 32, -31, 41)])
    ],
    "multipolygon-empty-part": lambda: [
        shapely.from_wkt(
            "MULTIPOLYGON (EMPTY, ((0 0, 10 0, 10 10, 0 0)), "
            "((20 0, 30 0, 30 10, 20 10, 20 0), (22 2, 22 4, 24 4, 22 2)))"
        )
    ],
    "multipolygon-empty-part-no-holes": lambda: [
        shapely.from_wkt(
            "MULTIPOLYGON (((0 0, 10 0, 10 10, 0 0)), EMPTY, ((20 0, 30 0, 30 9, 20 0)))"
        )
    ],
    "pupil": lambda: [
        shapes.pupil(
            60.0, obstruction_diameter=20.0, spider_width=2.0, spider_angles=[20, 110, 200, 290]
        )
    ],
    "annulus": lambda: [shapes.pupil(60.0, obstruction_diameter=20.0)],
    "3d": lambda: [shapely.force_3d(HOLED, 7.0)],
    "faces": lambda: tp._region(
        [shapely.box(-20, -20, 10, 10), shapely.box(-5, -5, 25, 25), STAR], "evenodd"
    ),
    "order-sensitive": lambda: [order_sensitive_polygon()],
}


@pytest.mark.parametrize("grid_name", list(GRIDS))
@pytest.mark.parametrize("region", list(REGIONS))
def test_native_rings_keep_the_bits_of_the_reference(region, grid_name):
    polygons, grid = REGIONS[region](), grid_of(grid_name)
    got = tp._pixel_rings(polygons, grid)
    expected = reference_pixel_rings(polygons, grid)
    assert all(same_bits(g, e) for g, e in zip(got, expected))


@pytest.mark.parametrize("shape", [(70, 90), (70, 9000)], ids=["one-block", "blocks-of-4-rows"])
@pytest.mark.parametrize("grid_name", ["rotated", "mirrored"])
@pytest.mark.parametrize("threads", [1, 2, 3, 7])
def test_rings_mapped_in_scratch_over_threads_keep_the_bits(grid_name, threads, shape):
    # Tens of thousands of vertices in rings of very different sizes (and holes): enough
    # for the vertices and the rings to be split over the threads; the wide grid's rows
    # make blocks of 4, handed out to the threads as they come free. The reference maps
    # the rings into arrays of their own on one thread, then covers them.
    polygons = [
        shapes.pupil(60.0, obstruction_diameter=20.0, spider_width=2.0,
                     spider_angles=[20, 110, 200, 290], tolerance=1e-7),
        shapely.Polygon(square(-30, -30, 30, 30), [square(-29, -29, 29, 29, clockwise=True)]),
    ]  # fmt: skip
    grid = grid_of(grid_name, shape=shape)
    assert int(shapely.get_num_coordinates(polygons[0])) > 4 * 4096
    expected = np.empty(grid.shape)
    tp.cover_rows(tp._pixel_rings(polygons, grid), grid.shape, 0, grid.shape[0],
                  addr(expected), 1)  # fmt: skip
    got = np.full(grid.shape, -7.25)
    tp.cover_region(polygons, grid, addr(got), threads)
    assert same_bits(got, expected)


def long_ring(n, centre, radius, clockwise=False):
    """A wavy ring of n vertices, counter-clockwise unless asked otherwise."""
    t = np.linspace(0.0, 2 * np.pi, n, endpoint=False)
    t = -t if clockwise else t
    r = radius * (1.0 + 0.05 * np.sin(41 * t))
    return np.column_stack([centre[0] + r * np.cos(t), centre[1] + r * np.sin(t)])


def out_and_back(n, start, end):
    """A ring of n vertices of no area: along a line and back over the same vertices."""
    there = np.linspace(start, end, n // 2)
    return np.concatenate([there, there[::-1]])


@pytest.mark.parametrize("grid_name", ["rotated", "mirrored"])
@pytest.mark.parametrize("threads", [2, 7])
def test_long_rings_oriented_over_threads_keep_the_bits(grid_name, threads):
    # Rings of 2^15 vertices or more are oriented on all the call's threads: every role in
    # either given direction, under a map that mirrors and one that does not, and a ring of
    # no area, whose sign (0: an exterior of it is reversed) only the exact sum settles.
    # The reference maps them by numpy and orients them by exact rational areas.
    n = 40_000
    polygons = [
        shapely.Polygon(long_ring(n, (0, 0), 30), [long_ring(n, (0, 0), 12)]),
        shapely.Polygon(long_ring(n, (-20, 25), 8, clockwise=True),
                        [long_ring(n, (-20, 25), 3, clockwise=True)]),
        shapely.Polygon(out_and_back(n, (-35.3, -28.1), (31.7, 24.9))),
    ]  # fmt: skip
    grid = grid_of(grid_name, shape=(70, 90))
    expected = np.empty(grid.shape)
    tp.cover_rows(reference_pixel_rings(polygons, grid), grid.shape, 0, grid.shape[0],
                  addr(expected), 1)  # fmt: skip
    got = np.full(grid.shape, -7.25)
    tp.cover_region(polygons, grid, addr(got), threads)
    assert same_bits(got, expected)


def reference_ring_layout(polygons):
    """Ring offsets and roles from every ring that shapely lists, part after part."""
    counts, exterior = [], []
    for part in shapely.get_parts(np.asarray(polygons, dtype=object)):
        rings = shapely.get_rings(part)  # none for an empty polygon
        counts += shapely.get_num_coordinates(rings).tolist()
        exterior += [1] * min(len(rings), 1) + [0] * (len(rings) - 1)
    return np.cumsum([0] + counts), exterior


HOLE = [(1, 1), (2, 1), (2, 2)]
LAYOUTS = {
    "no-holes": lambda: [shapely.box(0, 0, 4, 4), shapely.box(5, 0, 6, 1)],
    "holes": lambda: [shapely.Polygon(square(0, 0, 9, 9), [HOLE, square(4, 4, 8, 8)])],
    "parts-with-and-without": lambda: [
        shapely.MultiPolygon(
            [
                shapely.box(20, 0, 21, 1),
                shapely.Polygon(square(0, 0, 9, 9), [HOLE, square(4, 4, 8, 8)]),
                shapely.box(30, 0, 31, 1),
            ]
        ),
        shapely.Polygon(square(40, 0, 49, 9), [[(41, 1), (42, 1), (42, 2)]]),
        shapely.box(50, 0, 51, 1),
    ],  # fmt: skip
    "empty-part": lambda: [
        shapely.multipolygons([shapely.Polygon(), shapely.Polygon(square(0, 0, 9, 9), [HOLE])]),
    ],
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_ring_layout_is_that_of_the_rings_shapely_lists(layout):
    # Only the holes are copied out to be counted; the exteriors' counts are what is left
    # of their polygons' vertices.
    polygons = LAYOUTS[layout]()
    coords, offsets, exterior = tp._plane_rings(polygons)
    expected_offsets, expected_exterior = reference_ring_layout(polygons)
    assert offsets.tolist() == expected_offsets.tolist() == [*offsets[:-1], len(coords)]
    assert exterior.tolist() == expected_exterior


def float_area_signs(ring):
    """The signs of a closed ring's trapezoid sum taken term after term and in numpy's
    pairwise order."""
    x, y = np.array(ring + ring[:1]).T
    terms = (x[1:] - x[:-1]) * (y[1:] + y[:-1])
    running = 0.0
    for term in terms:
        running += float(term)
    pairwise = float(terms[0] + np.add.reduce(terms[1:]))
    return np.sign(-running), np.sign(-pairwise)


def subnormal_triangle(x0, y0):
    return [(x0, y0), (x0 + 2.0**-1060, y0), (x0, y0 + 2.0**-1060)]


# Rings of tiny area where a float sum of the trapezoids gets the sign wrong: the order of
# the sum decides it, the terms round away a sliver's area far from the origin, underflow
# to 0, or overflow (and a power-of-two rescaling would flush the small coordinates).
NEAR_ZERO_RINGS = {
    "order-sensitive": ORDER_RING,
    "sliver-far-away": [(33000000.69203875, -1.0576602484144777),
                        (33000003.02265061, -4.61959305467492),
                        (32999995.63106822, 6.677148474593766)],
    "sliver-far-away-2": [(-2500000000000.5015, -0.8292062531824625),
                          (-2500000000001.867, -3.0875216282081177),
                          (-2500000000004.37, -7.226286237568686)],
    "subnormal": subnormal_triangle(0.0, 0.0),
    "subnormal-beside-huge": [*subnormal_triangle(0.0, 0.0), (0.0, 0.0), (1e300, 1e300),
                              (0.0, 0.0)],
    "overflowing-there-and-back": [(-1e300, -1e300), (1e300, 1e300), (3e-310, 2e-310)],
}  # fmt: skip


@pytest.mark.parametrize("clockwise", [False, True])
@pytest.mark.parametrize("exterior", [1, 0])
@pytest.mark.parametrize("name", list(NEAR_ZERO_RINGS))
def test_near_zero_area_rings_are_oriented_by_their_exact_sign(name, exterior, clockwise):
    ring = NEAR_ZERO_RINGS[name][::-1] if clockwise else NEAR_ZERO_RINGS[name]
    xy = f64(ring + ring[:1])
    offsets = np.array([0, len(xy)], dtype=np.int64)
    u, v = np.empty(len(xy)), np.empty(len(xy))
    grid = grid_of("identity")
    assert native_rings(xy, offsets, np.array([exterior], np.uint8), grid, u, v)[0] == len(xy)
    sign = exact_area_sign(xy[:, 0], xy[:, 1])
    assert sign != 0
    expected = exactly_oriented(*numpy_map(xy, grid), offsets, [exterior])
    assert same_bits(u, expected[0]) and same_bits(v, expected[1])
    assert exact_area_sign(u, v) == (1 if exterior else -1)


def test_near_zero_area_rings_fool_a_float_sum():
    # The table's premise: for each ring, one float order or the other (or both) gives the
    # wrong sign, or none.
    for name, ring in NEAR_ZERO_RINGS.items():
        with np.errstate(over="ignore", invalid="ignore"):
            signs = float_area_signs(ring)
        assert exact_area_sign(*np.array(ring).T) not in signs or len(set(signs)) > 1, name


# Rings whose areas are all rounding, or near the top of the range, where a float sum of
# the area could get the sign wrong.
collinear = st.builds(
    lambda xs, slope, noise: [(x, slope * x + e) for x, e in zip(xs, noise)],
    st.lists(st.floats(-1e3, 1e3), min_size=3, max_size=300),
    st.sampled_from([0.0, 0.3, -1.7, 1e-9]),
    st.lists(st.sampled_from([0.0, 0.0, 1e-13, -1e-13]), min_size=300, max_size=300),
)
wide = st.lists(
    st.tuples(st.floats(-1e307, 1e307), st.floats(-1e307, 1e307)), min_size=3, max_size=40
)
plain = st.lists(st.tuples(st.floats(-50, 50), st.floats(-50, 50)), min_size=1, max_size=200)


@given(
    st.lists(st.tuples(st.one_of(collinear, wide, plain), st.booleans()), max_size=5),
    st.sampled_from([g for g in GRIDS if g != "tiny-pixels"]),
)
def test_native_orientation_is_the_exact_one_for_any_rings(rings, grid_name):
    grid = grid_of(grid_name)
    xy = f64(np.array([p for ring, _ in rings for p in ring]).reshape(-1, 2))
    offsets = np.cumsum([0] + [len(ring) for ring, _ in rings], dtype=np.int64)
    exterior = np.array([e for _, e in rings], dtype=np.bool_)
    eu, ev = numpy_map(xy, grid)
    finite = bool(np.isfinite(eu).all() and np.isfinite(ev).all())
    if finite:
        eu, ev = exactly_oriented(eu, ev, offsets, exterior)
    u, v = np.empty(len(xy)), np.empty(len(xy))
    bad, _ = native_rings(xy, offsets, exterior.astype(np.uint8), grid, u, v)
    assert (bad == len(xy)) == finite
    assert same_bits(u, eu) and same_bits(v, ev)


def native_rings(xy, offsets, exterior, grid, u, v):
    (a, b), (c, d) = grid.matrix
    ox, oy = grid.offset
    return _native.rings_to_pixels(
        addr(xy), len(xy), addr(offsets), addr(exterior), len(offsets) - 1,
        a, b, c, d, ox, oy, addr(u), addr(v),
    )  # fmt: skip


@pytest.mark.parametrize(
    ("offsets", "match"),
    [
        pytest.param([1, 2, 4], r"ring_offsets\[0\] must be 0", id="not-from-0"),
        pytest.param([0, 3, 2, 4], "must not decrease", id="decreasing"),
        pytest.param([0, 2, 3], "must end at n_vertices", id="short"),
        pytest.param([0, 2, 5], "must end at n_vertices", id="past-the-end"),
    ],
)
def test_bad_offsets_raise_before_any_write(offsets, match):
    xy = f64(square(0, 0, 3, 2))
    offsets = np.array(offsets, dtype=np.int64)
    exterior = np.ones(len(offsets) - 1, dtype=np.uint8)
    u, v = signalling_room(4), signalling_room(4)
    with pytest.raises(ValueError, match=match):
        native_rings(xy, offsets, exterior, grid_of("identity"), u, v)
    assert untouched(u).all() and untouched(v).all()


@pytest.mark.parametrize(
    ("matrix", "ring", "message"),
    [
        # Every u is checked before any v: the v of vertex 1 overflows, the u of vertex 2.
        pytest.param(
            [[1e-10, 0.0], [0.0, 1e-10]],
            [(0.0, 0.0), (1.0, 1e300), (1e300, 1.0), (1.0, 0.0)],
            r"vertex \(1e\+300, 1\.0\) maps outside .* \(u = inf\)",
            id="u-first",
        ),
        pytest.param(
            [[1.0, 0.0], [0.0, -1e-10]],
            [(0.0, 0.0), (1.0, 0.0), (2.0, 1e300), (1.0, -1e300)],
            r"vertex \(2\.0, 1e\+300\) maps outside .* \(v = -inf\)",
            id="v-names-its-sign",
        ),
    ],
)
def test_vertex_leaving_float64_is_named_and_nothing_written(matrix, ring, message):
    pixels = MappedPixels.from_affine((2, 3), matrix)
    out = np.full((2, 3), -7.25)
    with pytest.raises(ValueError, match=message):
        enclosed_polygon(pixels, shapely.Polygon(ring), out)
    assert np.all(out == -7.25)


def cover_plane(xy, offsets, grid, band, threads):
    (a, b), (c, d) = grid.matrix
    ox, oy = grid.offset
    rows, cols = grid.shape
    exterior = np.ones(len(offsets) - 1, dtype=np.uint8)
    return _native.cover_plane_rings(
        addr(xy), len(xy), addr(offsets), addr(exterior), len(offsets) - 1,
        a, b, c, d, ox, oy, rows, cols, 0, rows, addr(band), threads,
    )  # fmt: skip


@pytest.mark.parametrize("threads", [1, 4])
def test_unmapped_vertex_found_alike_when_the_vertices_are_split(threads):
    # 9000 vertices, mapped in three ranges on 4 threads: a v that overflows in the first
    # range and a u in the last. Every u is checked before any v, across the ranges.
    angle = np.linspace(0.0, 2 * np.pi, 9000, endpoint=False)
    xy = f64(np.column_stack([np.cos(angle), np.sin(angle)]))
    xy[10] = (1.0, 1e300)
    xy[8000] = (1e300, 1.0)
    offsets = np.array([0, len(xy)], dtype=np.int64)
    grid = pixels_map(MappedPixels.from_affine((8, 9), [[1e-10, 0.0], [0.0, 1e-10]]))
    band = signalling_room(72)
    assert cover_plane(xy, offsets, grid, band, threads) == (8000, 0, math.inf)
    assert untouched(band).all()


@pytest.mark.parametrize("threads", [1, 4])
def test_rings_whose_areas_overflow_are_oriented_when_the_vertices_are_split(threads):
    # A clockwise square of side 2e200 around the grid, its sides cut into 9000 collinear
    # vertices: every coordinate is finite, but the area overflows and is taken again at a
    # smaller scale. The square, turned counter-clockwise, covers every pixel.
    side = np.linspace(-1e200, 1e200, 2250, endpoint=False)
    edge = np.full_like(side, 1e200)
    ring = np.concatenate([
        np.column_stack([-edge, side]), np.column_stack([side, edge]),
        np.column_stack([edge, -side]), np.column_stack([-side, -edge]),
    ])  # fmt: skip
    xy = f64(ring)
    grid = grid_of("rotated", shape=(6, 7))
    band = signalling_room(42)
    assert cover_plane(xy, np.array([0, len(xy)], dtype=np.int64), grid, band, threads)[0] == 9000
    assert np.array_equal(band, np.ones(42))


def test_empty_region_gives_empty_rings():
    grid = AffineMap((2, 3), ((1.0, 0.0), (0.0, 1.0)), (0.0, 0.0))
    x, y, offsets = tp._pixel_rings([], grid)
    assert x.size == y.size == 0 and offsets.tolist() == [0]
