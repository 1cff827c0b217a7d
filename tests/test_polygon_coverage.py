"""Polygon coverage: exact cell areas against rational clipping, affine invariance, fill
rules, degenerate and far-away rings, row bands, and the checks of enclosed_polygon."""

import doctest
import math
from fractions import Fraction

import numpy as np
import pytest
import shapely
from hypothesis import assume, given
from hypothesis import strategies as st

import tovela.polygon
from helpers import FAR_RINGS, addr, f64
from tovela import MappedPixels, _native, enclosed_polygon

U = 2.0**-53
SENTINEL = -7.25  # outside [0, 1], so an untouched cell is told apart from a written one
BIG = 1e300
LARGEST = 1.7976931348623157e308
IDENTITY = [[1.0, 0.0], [0.0, 1.0]]


# --- the raw kernel and an exact oracle -------------------------------------------------


def native(rings, rows, cols, row_begin=0, row_end=None, out=None, threads=1):
    """Coverage of pixel-space rings through the native entry point."""
    rings = [np.asarray(r, dtype=np.float64).reshape(-1, 2) for r in rings]
    x = f64(np.concatenate([r[:, 0] for r in rings]) if rings else [])
    y = f64(np.concatenate([r[:, 1] for r in rings]) if rings else [])
    offsets = np.array([0] + [len(r) for r in rings], dtype=np.int64).cumsum()
    if out is None:
        out = np.full((rows, cols), SENTINEL)
    # The band's rows are those rows of `out`.
    _native.polygon_coverage_band(
        addr(x),
        addr(y),
        addr(offsets),
        len(rings),
        rows,
        cols,
        row_begin,
        rows if row_end is None else row_end,
        addr(out) + row_begin * cols * out.itemsize,
        threads,
    )
    return out


def clipped(ring, x0, x1, y0, y1):
    """The ring clipped to the box, exactly: clipping by a convex region keeps the winding
    number inside it, so the signed area of the result is the winding integral over it."""
    pts = [(Fraction(x), Fraction(y)) for x, y in ring]
    for axis, bound, keep_above in ((0, x0, True), (0, x1, False), (1, y0, True), (1, y1, False)):
        inside = (lambda p: p[axis] >= bound) if keep_above else (lambda p: p[axis] <= bound)
        kept = []
        for p, q in zip(pts[-1:] + pts[:-1], pts):
            if inside(p) != inside(q):
                t = (bound - p[axis]) / (q[axis] - p[axis])
                kept.append((p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])))
            if inside(q):
                kept.append(q)
        pts = kept
        if not pts:
            return []
    return pts


def signed_area(pts):
    return sum((p[0] * q[1] - q[0] * p[1] for p, q in zip(pts, pts[1:] + pts[:1])), Fraction(0)) / 2


def exact(rings, rows, cols):
    """Winding integral of every cell, as Fractions, clamped to [0, 1] like the kernel."""
    half = Fraction(1, 2)
    grid = np.empty((rows, cols), dtype=object)
    for r in range(rows):
        for c in range(cols):
            total = sum(
                (
                    signed_area(clipped(ring, c - half, c + half, r - half, r + half))
                    for ring in rings
                ),
                Fraction(0),
            )
            grid[r, c] = min(max(total, Fraction(0)), Fraction(1))
    return grid


def bound(rings, rows, cols):
    """The header's error bound, taken for every edge and the longest edge in the grid."""
    edges = sum(len(r) for r in rings)
    return edges * (2.0**-49 + 16 * U * (math.hypot(rows, cols) + 2))


def plane_cells(pixels, region):
    """Oracle for enclosed_polygon: shapely's area of the region in each pixel."""
    (a, b), (c, d) = pixels.affine.matrix
    ox, oy = pixels.affine.offset
    rows, cols = pixels.shape
    corners = [(-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)]
    cells = [
        shapely.Polygon(
            [
                (a * (j + du) + b * (i + dv) + ox, c * (j + du) + d * (i + dv) + oy)
                for du, dv in corners
            ]
        )
        for i in range(rows)
        for j in range(cols)
    ]
    areas = shapely.area(shapely.intersection(np.array(cells), region))
    return (areas / abs(a * d - b * c)).reshape(rows, cols)


# --- exact areas ------------------------------------------------------------------------

sixteenths = st.integers(-24, 8 * 16).map(lambda k: k / 16)  # -1.5 .. 8: partly off grid
reals = st.floats(-2.0, 9.0, allow_nan=False)
grid_sizes = st.tuples(st.integers(1, 7), st.integers(1, 7))


def rings_of(coord, max_rings=2):
    ring = st.lists(st.tuples(coord, coord), min_size=3, max_size=9)
    return st.lists(ring, min_size=1, max_size=max_rings)


@given(rings_of(sixteenths), grid_sizes)
def test_dyadic_rings_give_the_exact_cell_areas(rings, size):
    # Random rings cross themselves and each other: the kernel integrates the summed winding
    # number, as the oracle does, and both clamp. Cells that no edge crosses come out exact.
    rows, cols = size
    want = exact(rings, rows, cols)
    got = native(rings, rows, cols)
    assert np.abs(got - want.astype(float)).max() <= bound(rings, rows, cols)
    whole = (want == 0) | (want == 1)
    assert np.array_equal(got[whole], want[whole].astype(float))


@given(rings_of(reals), grid_sizes)
def test_any_double_vertices_give_the_exact_cell_areas_within_the_bound(rings, size):
    rows, cols = size
    got = native(rings, rows, cols)
    assert np.abs(got - exact(rings, rows, cols).astype(float)).max() <= bound(rings, rows, cols)


SQUARE = [(-0.5, -0.5), (1.5, -0.5), (1.5, 1.5), (-0.5, 1.5)]  # cells (0..1, 0..1)
HOLE = [(-0.25, -0.25), (-0.25, 0.25), (0.25, 0.25), (0.25, -0.25)]  # clockwise, cell (0, 0)


@pytest.mark.parametrize(
    ("rings", "expected"),
    [
        pytest.param(
            [[(-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)]],
            [[1, 0, 0], [0, 0, 0]],
            id="one-cell",
        ),
        pytest.param(
            [[(0, 0), (2, 0), (0, 1)]], [[0.25, 0.4375, 0.0625], [0.1875, 0.0625, 0]], id="triangle"
        ),
        pytest.param([SQUARE, HOLE], [[0.75, 1, 0], [1, 1, 0]], id="square-with-hole"),
        pytest.param([SQUARE[::-1]], [[0, 0, 0], [0, 0, 0]], id="clockwise-alone-clamps-to-0"),
        pytest.param(
            [[(-9, -0.5), (0, -0.5), (0, 1.5), (-9, 1.5)]],
            [[0.5, 0, 0], [0.5, 0, 0]],
            id="from-far-left",
        ),
        pytest.param(
            [[(0, -9), (9, -9), (9, 9), (0, 9)]],
            [[0.5, 1, 1], [0.5, 1, 1]],
            id="past-right-top-bottom",
        ),
        pytest.param(
            [[(2.5, -0.5), (9, -0.5), (9, 9)]], [[0, 0, 0], [0, 0, 0]], id="right-of-grid"
        ),
        pytest.param(
            [[(0, 0.5), (0.5, 0), (1, 0.5), (0.5, 1)]],
            [[0.125, 0.125, 0], [0.125, 0.125, 0]],
            id="diamond-on-a-corner",
        ),
    ],
)
def test_cell_areas_of_small_rings(rings, expected):
    got = native(rings, 2, 3)
    assert np.array_equal(got, np.array(expected, dtype=float))
    assert np.array_equal(got, exact(rings, 2, 3).astype(float))


def test_interior_and_exterior_cells_are_exactly_1_and_0():
    # A disc of 4096 vertices whose boundary crosses many cells of each row: the row sums
    # return exactly to 0 past it and are exactly 1 inside it.
    t = np.linspace(0, 2 * np.pi, 4096, endpoint=False)
    ring = np.c_[20.3 + 17.7 * np.cos(t), 21.1 + 17.9 * np.sin(t)]
    got = native([ring], 43, 41)
    cells = np.indices(got.shape).transpose(1, 2, 0)
    dist = np.hypot(cells[..., 1] - 20.3, cells[..., 0] - 21.1)
    assert np.all(got[dist < 16.5] == 1.0)
    assert np.all(got[dist > 19.2] == 0.0)
    assert 0 < np.count_nonzero((got > 0) & (got < 1)) < 4 * 2 * math.pi * 18


# --- the Python layer: geometry forms, affine maps, fill rules --------------------------


def unit_grid(rows, cols, offset=(0.0, 0.0)):
    return MappedPixels.from_affine((rows, cols), IDENTITY, offset)


BOX = shapely.box(-0.5, -0.5, 1.0, 0.25)


@pytest.mark.parametrize(
    "geometry",
    [
        pytest.param(BOX, id="polygon"),
        pytest.param(shapely.MultiPolygon([BOX]), id="multipolygon"),
        pytest.param(shapely.GeometryCollection([BOX, shapely.Polygon()]), id="collection"),
        pytest.param([BOX], id="sequence"),
        pytest.param([np.array(BOX.exterior.coords)], id="closed-ring"),
        pytest.param([np.array(BOX.exterior.coords)[:-1][::-1]], id="open-clockwise-ring"),
        pytest.param(shapely.Polygon(np.array(BOX.exterior.coords)[::-1]), id="clockwise-shell"),
    ],
)
def test_geometry_forms_give_the_same_bits(geometry):
    got = enclosed_polygon(unit_grid(2, 3), geometry)
    assert np.array_equal(got, [[0.75, 0.375, 0.0], [0.0, 0.0, 0.0]])


MAPS = [
    pytest.param([[0.0, -1.0], [1.0, 0.0]], (3.0, -2.0), id="rotate-90"),
    pytest.param([[1.0, 0.5], [0.0, 1.0]], (0.25, 0.0), id="shear"),
    pytest.param([[-1.0, 0.0], [0.0, 1.0]], (5.0, 0.0), id="mirror-x"),
    pytest.param([[0.0, 2.0], [0.5, 0.0]], (0.0, 0.0), id="swap-axes-mirror-scale"),
    pytest.param([[2.0, 0.0], [0.0, -0.25]], (-1.0, 4.0), id="scale-mirror-y"),
]


@pytest.mark.parametrize(("matrix", "offset"), MAPS)
def test_affine_grids_match_the_pixel_space_polygon_bit_for_bit(matrix, offset):
    # Dyadic maps and vertices: mapping into the plane and back is exact, so the coverage
    # must be the pixel-space polygon's, bit for bit, whatever the map's orientation.
    shell = [(-0.5, -0.25), (4.75, 0.5), (3.5, 4.25), (0.5, 3.0), (1.25, 1.5)]
    hole = [(1.5, 1.75), (2.5, 1.75), (2.5, 2.5)]
    m, o = np.array(matrix), np.array(offset)
    plane = shapely.Polygon([m @ p + o for p in shell], [[m @ p + o for p in hole]])
    got = enclosed_polygon(MappedPixels.from_affine((5, 6), matrix, offset), plane)
    assert np.array_equal(got, enclosed_polygon(unit_grid(5, 6), shapely.Polygon(shell, [hole])))


@pytest.mark.parametrize("angle", [0.3, 2.0, -1.1])
@pytest.mark.parametrize("mirror", [1.0, -1.0], ids=["direct", "mirrored"])
def test_rotated_grids_agree_with_shapely(angle, mirror):
    c, s = math.cos(angle), math.sin(angle)
    matrix = [[1.3 * c, -0.7 * s * mirror], [1.3 * s, 0.7 * c * mirror]]
    pixels = MappedPixels.from_affine((7, 8), matrix, (0.4, -0.9))
    region = shapely.Polygon([(0.3, 0.2), (5.1, -1.7), (6.2, 4.4), (1.9, 5.3), (2.8, 2.1)])
    got = enclosed_polygon(pixels, region)
    assert np.abs(got - plane_cells(pixels, region)).max() < 1e-13  # GEOS rounds too


def star(radius=3.0, centre=(0.0, 0.0)):
    a = np.pi / 2 + np.arange(5) * 4 * np.pi / 5
    return np.c_[centre[0] + radius * np.cos(a), centre[1] + radius * np.sin(a)]


def ccw(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


STAR = star()
STAR_REGION = shapely.Polygon(STAR)
A, B = shapely.box(-2.5, -2.5, 1.5, 0.5), shapely.box(-0.5, -1.5, 2.5, 2.5)
OUTER, INNER = shapely.box(-3, -3, 3, 3), shapely.box(-1, -1, 1, 1)
# A pentagram's centre is wound twice: under even-odd only the star's points are covered,
# under nonzero the whole star, the decagon of its points and its crossings.
_CROSSINGS = np.array(
    [
        shapely.intersection(
            shapely.LineString(STAR[[i, (i + 1) % 5]]),
            shapely.LineString(STAR[[(i + 2) % 5, (i + 3) % 5]]),
        ).coords[0]
        for i in range(5)
    ]
)
_CORNERS = np.vstack([STAR, _CROSSINGS])
STAR_WHOLE = shapely.Polygon(_CORNERS[np.argsort(np.arctan2(_CORNERS[:, 1], _CORNERS[:, 0]))])
STAR_POINTS = STAR_WHOLE.difference(shapely.convex_hull(shapely.MultiPoint(_CROSSINGS)))


@pytest.mark.parametrize(
    ("geometry", "evenodd", "nonzero"),
    [
        pytest.param([STAR], STAR_POINTS, STAR_WHOLE, id="pentagram-ring"),
        pytest.param(STAR_REGION, STAR_POINTS, STAR_WHOLE, id="pentagram-polygon"),
        pytest.param([STAR[::-1]], STAR_POINTS, STAR_WHOLE, id="pentagram-clockwise"),
        pytest.param(
            [ccw(-2.5, -2.5, 1.5, 0.5), ccw(-0.5, -1.5, 2.5, 2.5)],
            A.symmetric_difference(B),
            A.union(B),
            id="squares-same-way",
        ),
        pytest.param(
            [ccw(-2.5, -2.5, 1.5, 0.5), ccw(-0.5, -1.5, 2.5, 2.5)[::-1]],
            A.symmetric_difference(B),
            A.symmetric_difference(B),
            id="squares-opposite-ways",
        ),
        pytest.param(
            shapely.GeometryCollection([A, B]),
            A.symmetric_difference(B),
            A.union(B),
            id="squares-in-a-collection",
        ),
        pytest.param(
            shapely.MultiPolygon([A, B]),
            A.symmetric_difference(B),
            A.union(B),
            id="squares-overlapping-multipolygon",
        ),
        pytest.param(
            [ccw(-3, -3, 3, 3), ccw(-1, -1, 1, 1)], OUTER - INNER, OUTER, id="nested-rings-same-way"
        ),
        pytest.param(
            [ccw(-3, -3, 3, 3), ccw(-1, -1, 1, 1)[::-1]],
            OUTER - INNER,
            OUTER - INNER,
            id="nested-rings-opposite-ways",
        ),
        pytest.param(
            shapely.Polygon([(-3, -3), (3, 3), (3, -3), (-3, 3)]),
            shapely.Polygon([(-3, -3), (0, 0), (-3, 3)]).union(
                shapely.Polygon([(3, 3), (0, 0), (3, -3)])
            ),
            shapely.Polygon([(-3, -3), (0, 0), (-3, 3)]).union(
                shapely.Polygon([(3, 3), (0, 0), (3, -3)])
            ),
            id="bowtie",
        ),
        pytest.param(OUTER - INNER, OUTER - INNER, OUTER - INNER, id="valid-polygon-with-hole"),
        pytest.param(
            [INNER, shapely.box(2, -3, 3, 3)],
            INNER.union(shapely.box(2, -3, 3, 3)),
            INNER.union(shapely.box(2, -3, 3, 3)),
            id="disjoint-valid-parts",
        ),
    ],
)
@pytest.mark.parametrize(
    ("matrix", "offset"),
    [
        pytest.param(IDENTITY, (-4.0, -4.0), id="direct"),
        pytest.param([[0.0, -1.0], [-1.0, 0.0]], (4.0, 4.0), id="mirrored"),
    ],
)
def test_fill_rules(geometry, evenodd, nonzero, matrix, offset):
    # Both grids cover [-4.5, 4.5]^2; the mirrored one reverses every ring in pixel space.
    pixels = MappedPixels.from_affine((9, 9), matrix, offset)
    for rule, region in (("evenodd", evenodd), ("nonzero", nonzero)):
        got = enclosed_polygon(pixels, geometry, fill_rule=rule)
        want = plane_cells(pixels, region)
        assert want.sum() > 4.0
        assert np.abs(got - want).max() < 1e-13, rule


def test_pentagram_centre_is_empty_under_evenodd_and_full_under_nonzero():
    pixels = unit_grid(7, 7, (-3.0, -3.0))
    assert enclosed_polygon(pixels, [STAR])[3, 3] == 0.0
    assert enclosed_polygon(pixels, [STAR], fill_rule="nonzero")[3, 3] == 1.0


# --- degenerate, far and tiny rings -----------------------------------------------------

TRIANGLE = [(0.0, 0.0), (2.5, 0.25), (0.75, 1.5)]
ABOVE_DIAGONAL = [[0.5, 0, 0, 0], [1, 0.5, 0, 0], [1, 1, 0.5, 0]]  # y > x: row above column


@pytest.mark.parametrize(
    "rings",
    [
        pytest.param([], id="no-rings"),
        pytest.param([[(1.0, 1.0)]], id="one-point"),
        pytest.param([[(0.0, 0.0), (2.0, 1.0)]], id="two-points"),
        pytest.param([[(0.0, 0.0), (1.0, 0.5), (2.0, 1.0)]], id="collinear"),
        pytest.param([[(0.5, 0.5)] * 5], id="one-point-repeated"),
        pytest.param([[(0.0, 0.0), (2.0, 1.0), (0.0, 0.0), (2.0, 1.0)]], id="back-and-forth"),
        pytest.param([TRIANGLE, TRIANGLE[::-1]], id="ring-and-its-reverse"),
    ],
)
def test_degenerate_rings_cover_nothing(rings):
    assert np.array_equal(native(rings, 3, 4), np.zeros((3, 4)))
    assert np.array_equal(native(rings + [TRIANGLE], 3, 4), native([TRIANGLE], 3, 4))


def test_repeated_vertices_change_no_bit():
    doubled = [p for p in TRIANGLE for _ in range(3)]
    assert np.array_equal(native([doubled], 3, 4), native([TRIANGLE], 3, 4))


@pytest.mark.parametrize(
    ("ring", "expected"),
    [
        pytest.param(ccw(-BIG, -BIG, BIG, BIG), np.ones((3, 4)), id="huge-square"),
        pytest.param(
            ccw(-LARGEST, -LARGEST, LARGEST, LARGEST), np.ones((3, 4)), id="largest-square"
        ),
        pytest.param([(-BIG, -BIG), (BIG, BIG), (-BIG, BIG)], ABOVE_DIAGONAL, id="huge-half-plane"),
        pytest.param(
            [(-LARGEST, -LARGEST), (LARGEST, LARGEST), (-LARGEST, LARGEST)],
            ABOVE_DIAGONAL,
            id="largest-half-plane",
        ),
        pytest.param(
            [(LARGEST, -LARGEST), (LARGEST, LARGEST), (-LARGEST, 0.0)],
            [[1, 1, 1, 1], [1, 1, 1, 1], [1, 1, 1, 1]],
            id="largest-triangle",
        ),
        pytest.param(ccw(1e-300, 1e-300, 2e-300, 2e-300), np.zeros((3, 4)), id="tiny-square"),
        pytest.param(
            [(-0.5, -0.5), (5e-324, -0.5), (5e-324, 2.5), (-0.5, 2.5)],
            [[0.5, 0, 0, 0]] * 3,
            id="subnormal-edge",
        ),
    ],
)
def test_huge_and_tiny_coordinates(ring, expected):
    got = native([ring], 3, 4)
    assert np.array_equal(got, np.array(expected, dtype=float))


@pytest.mark.parametrize("case", FAR_RINGS.values(), ids=FAR_RINGS.keys())
def test_edges_from_far_away_cross_the_grid_where_exact_arithmetic_puts_them(case):
    # Shifting a far vertex into a working frame rounds it by up to half its ulp, which
    # moves the edge where it crosses the grid by as much: edges must be clipped to the grid
    # while their ends are still exact. Every path: the kernel on one thread and on many,
    # and enclosed_polygon on raw rings (the grid's map is the identity: nothing rounds).
    rings, rows, cols = case
    want = exact(rings, rows, cols).astype(float)
    assert 0 < want.sum() < want.size
    tolerance = bound(rings, rows, cols)
    for threads in (1, 15):
        assert np.abs(native(rings, rows, cols, threads=threads) - want).max() <= tolerance
        got = enclosed_polygon(unit_grid(rows, cols), rings, threads=threads)
        assert np.abs(got - want).max() <= tolerance, threads


@given(
    st.lists(
        st.tuples(st.floats(-LARGEST, LARGEST), st.floats(-LARGEST, LARGEST)),
        min_size=3,
        max_size=8,
    )
)
def test_any_finite_vertices_give_fractions_and_touch_nothing_else(ring):
    rows, cols = 3, 4
    canvas = np.full((rows + 2, cols), SENTINEL)
    inner = canvas[1:-1]
    native([ring], rows, cols, out=inner)
    assert np.all((inner >= 0) & (inner <= 1))
    assert np.all(canvas[[0, -1]] == SENTINEL)


# --- agreement with shapely on random shapes --------------------------------------------

# Rounded to 1e-6: GEOS, the oracle here, divides by zero on nearly coincident points.
centre = st.floats(-1.0, 9.0, allow_nan=False).map(lambda v: round(v, 6))
entry = st.floats(-2.0, 2.0, allow_nan=False, allow_subnormal=False)


@given(
    st.lists(st.tuples(centre, centre), min_size=3, max_size=12),
    st.floats(0.05, 3.0),
    st.tuples(entry, entry, entry, entry),
    st.tuples(entry, entry),
)
def test_random_shapes_agree_with_shapely(points, radius, matrix, offset):
    m = [[matrix[0], matrix[1]], [matrix[2], matrix[3]]]
    det = m[0][0] * m[1][1] - m[0][1] * m[1][0]
    assume(abs(det) > 0.1)
    region = shapely.buffer(shapely.LineString(points), radius, quad_segs=4)
    pixels = MappedPixels.from_affine((6, 7), m, offset)
    got = enclosed_polygon(pixels, region)
    assert np.abs(got - plane_cells(pixels, region)).max() < 1e-12


# --- row bands --------------------------------------------------------------------------


@given(rings_of(reals, max_rings=3), grid_sizes, st.lists(st.integers(0, 7), max_size=4))
def test_row_bands_give_the_bits_of_one_call(rings, size, cuts):
    rows, cols = size
    whole = native(rings, rows, cols)
    edges = sorted({0, rows, *(min(c, rows) for c in cuts)})
    banded = np.full((rows, cols), SENTINEL)
    for begin, end in zip(edges, edges[1:]):
        before = banded.copy()
        native(rings, rows, cols, begin, end, out=banded)
        # Only the band's rows are written.
        assert np.array_equal(banded[:begin], before[:begin])
        assert np.array_equal(banded[end:], before[end:])
    assert np.array_equal(banded, whole)
    for threads in (2, 3, 7):
        assert np.array_equal(native(rings, rows, cols, threads=threads), whole)


@pytest.mark.parametrize(
    ("begin", "end"),
    [
        pytest.param(1, 99, id="end-past-the-grid"),
        pytest.param(3, 1, id="reversed"),
        pytest.param(5, 9, id="past-the-grid"),
        pytest.param(2, 2, id="empty"),
    ],
)
def test_row_ranges_outside_the_grid_are_refused_and_write_nothing(begin, end):
    out = np.full((3, 4), SENTINEL)
    if begin != end:
        with pytest.raises(ValueError, match="row"):
            native([TRIANGLE], 3, 4, begin, end, out=out)
    else:
        native([TRIANGLE], 3, 4, begin, end, out=out)
    assert (out == SENTINEL).all()


# --- the checks of enclosed_polygon -----------------------------------------------------


def per_pixel():
    return MappedPixels(0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0)


@pytest.mark.parametrize(
    ("pixels", "geometry", "kwargs", "error", "match"),
    [
        pytest.param(per_pixel, BOX, {}, ValueError, "per-pixel matrices", id="per-pixel"),
        pytest.param(
            None, BOX, {}, TypeError, "pixels: expected a tovela.MappedPixels", id="not-pixels"
        ),
        pytest.param(
            unit_grid, BOX, {"fill_rule": "winding"}, ValueError, "fill_rule", id="fill-rule"
        ),
        pytest.param(unit_grid, shapely.Point(0, 0), {}, TypeError, "got a Point", id="point"),
        pytest.param(
            unit_grid,
            shapely.LineString([(0, 0), (1, 1)]),
            {},
            TypeError,
            "got a LineString",
            id="line",
        ),
        pytest.param(
            unit_grid,
            shapely.GeometryCollection([BOX, shapely.Point(0, 0)]),
            {},
            TypeError,
            "got a Point",
            id="point-in-collection",
        ),
        pytest.param(unit_grid, [BOX, TRIANGLE], {}, TypeError, "mixes", id="mixed-sequence"),
        pytest.param(
            unit_grid, np.array(TRIANGLE), {}, TypeError, r"pass \[ring\]", id="bare-ring-array"
        ),
        pytest.param(
            unit_grid, TRIANGLE, {}, ValueError, r"ring 0: .*shape \(2,\)", id="bare-ring-list"
        ),
        pytest.param(unit_grid, "POLYGON ((0 0, 1 0, 1 1))", {}, TypeError, "got str", id="text"),
        pytest.param(unit_grid, 3.0, {}, TypeError, "got float", id="number"),
        pytest.param(
            unit_grid,
            [[(0, 0, 0), (1, 0, 0), (1, 1, 0)]],
            {},
            ValueError,
            r"ring 0: expected .* shape \(N, 2\)",
            id="ring-of-triples",
        ),
        pytest.param(
            unit_grid,
            [TRIANGLE, [(0, 0), (1, "a"), (1, 1)]],
            {},
            TypeError,
            "ring 1",
            id="ring-of-strings",
        ),
        pytest.param(
            unit_grid,
            [TRIANGLE, [(0, 0), (1, math.nan), (1, 1)]],
            {},
            ValueError,
            "ring 1: vertex 1 is not finite",
            id="nan-in-ring",
        ),
        pytest.param(
            unit_grid,
            shapely.Polygon([(0, 0), (math.inf, 0), (1, 1)]),
            {},
            ValueError,
            "vertex 1 is not finite",
            id="inf-in-polygon",
        ),
        pytest.param(
            lambda: MappedPixels.from_affine((2, 3), [[1e-10, 0], [0, 1e-10]]),
            shapely.box(0, 0, 1e300, 1e300),
            {},
            ValueError,
            "outside the range of float64 in pixel space",
            id="vertex-overflows",
        ),
    ],
)
def test_bad_arguments_raise_and_write_nothing(pixels, geometry, kwargs, error, match):
    p = unit_grid(2, 3) if pixels is unit_grid else (pixels() if pixels else None)
    out = np.full((2, 3), SENTINEL)
    with pytest.raises(error, match=match):
        enclosed_polygon(p, geometry, out, **kwargs)
    assert np.all(out == SENTINEL)


@pytest.mark.parametrize(
    ("out", "error", "match"),
    [
        pytest.param(np.full((2, 3), SENTINEL, dtype=np.float32), TypeError, "dtype", id="float32"),
        pytest.param(np.full((3, 2), SENTINEL), ValueError, "shape", id="shape"),
        pytest.param(np.full((2, 6), SENTINEL)[:, ::2], ValueError, "C-contiguous", id="strided"),
        pytest.param([[0.0] * 3] * 2, TypeError, "numpy array", id="list"),
    ],
)
def test_bad_out_raises_and_is_not_written(out, error, match):
    before = np.array(out, copy=True)
    with pytest.raises(error, match=match):
        enclosed_polygon(unit_grid(2, 3), BOX, out)
    assert np.array_equal(np.asarray(out), before)


def test_read_only_out_is_refused():
    out = np.zeros((2, 3))
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        enclosed_polygon(unit_grid(2, 3), BOX, out)


def test_out_overlapping_the_pixels_is_refused():
    pixels = unit_grid(2, 3)
    x = pixels.x.base  # the writable array behind the read-only view
    before = x.copy()
    with pytest.raises(ValueError, match="overlaps"):
        enclosed_polygon(pixels, BOX, x)
    assert np.array_equal(x, before)


def test_out_is_filled_and_returned():
    out = np.full((2, 3), SENTINEL)
    assert enclosed_polygon(unit_grid(2, 3), BOX, out) is out
    assert np.array_equal(out, [[0.75, 0.375, 0.0], [0.0, 0.0, 0.0]])


@pytest.mark.parametrize(
    "geometry",
    [
        pytest.param(shapely.Polygon(), id="empty-polygon"),
        pytest.param(shapely.GeometryCollection(), id="empty-collection"),
        pytest.param([], id="empty-sequence"),
        pytest.param([[(0, 0), (1, 1)]], id="two-point-ring"),
        pytest.param(shapely.box(50, 50, 60, 60), id="far-away"),
    ],
)
def test_empty_geometry_gives_zeros(geometry):
    out = np.full((2, 3), SENTINEL)
    for rule in ("evenodd", "nonzero"):
        assert np.array_equal(
            enclosed_polygon(unit_grid(2, 3), geometry, out, fill_rule=rule), np.zeros((2, 3))
        )


def test_empty_grid():
    assert enclosed_polygon(unit_grid(0, 3), BOX).shape == (0, 3)
    assert enclosed_polygon(unit_grid(2, 0), BOX).shape == (2, 0)


def test_docstring_examples_run():
    result = doctest.testmod(tovela.polygon, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0
    assert result.failed == 0


@pytest.mark.parametrize("scale", [BIG, LARGEST / 2], ids=["huge", "near-largest"])
def test_overlapping_huge_rings_are_combined_at_their_own_scale(scale):
    # The Boolean path works at a power-of-two scale: no overflow, and the overlap of two
    # squares reaching 1e300 still leaves exactly the columns past x = 1.5.
    rings = [ccw(-scale, -scale, scale, scale), ccw(-scale, -scale, 1.5, scale)]
    got = enclosed_polygon(unit_grid(3, 4), rings)
    assert np.array_equal(got, [[0.0, 0.0, 1.0, 1.0]] * 3)
