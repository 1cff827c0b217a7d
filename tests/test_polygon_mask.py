"""Polygon containment masks: the boundary rule, the even-odd fill, growth of the crossings
list and what an allocation failure leaves behind."""

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st
from matplotlib.path import Path

import _tovela
from helpers import MASK_SENTINEL, addr, f64, run_python, run_under_address_limit


def contains(poly, grid_x, grid_y):
    """The mask of `poly` (a sequence of (x, y) vertices) over the grid, shape (rows, cols)."""
    px = f64([p[0] for p in poly])
    py = f64([p[1] for p in poly])
    gx, gy = f64(grid_x), f64(grid_y)
    mask = np.full((gy.size, gx.size), MASK_SENTINEL, dtype=np.uint8)
    _tovela.poly_grid_contains(
        addr(px), addr(py), px.size, addr(gx), addr(gy), addr(mask), gx.size, gy.size
    )
    return mask


def rows(*text):
    """Expected mask rows written as strings of 0 and 1."""
    return np.array([[int(ch) for ch in row] for row in text], dtype=np.uint8)


UNIT_SQUARE = [(0, 0), (1, 0), (1, 1), (0, 1)]
QUARTERS = [-0.5, 0, 0.5, 1, 1.5]
HALVES_0_2 = [0, 0.5, 1, 1.5, 2]
HALVES_M05_25 = [-0.5, 0, 0.5, 1, 1.5, 2, 2.5]


def comb(teeth, right_to_left):
    """A base [0, 2*teeth - 1] x [-1, 0] carrying teeth [2k, 2k + 1] x [0, 2]; a row through
    the teeth crosses 2*teeth edges. Walked right to left, each crossing of such a row is
    inserted in front of all earlier ones."""
    top = []
    for k in reversed(range(teeth)):
        top += [(2 * k + 1, 2), (2 * k, 2)]
        if k:
            top += [(2 * k, 0), (2 * k - 1, 0)]
    ring = [(0, -1), (2 * teeth - 1, -1)] + top
    return ring if right_to_left else ring[::-1]


COMB_X = [c + 0.5 for c in range(-1, 41)]  # -0.5 .. 40.5: inside teeth, in gaps, beyond
COMB_TEETH_ROW = "0" + "10" * 20 + "0"
COMB_BASE_ROW = "0" + "1" * 39 + "00"

# Two rings joined by a bridge walked there and back (its edges cancel): an outer square with
# a hole lying wholly left of the first column.
SQUARE_WITH_HOLE = [
    (-10, -10),
    (10, -10),
    (10, 10),
    (-10, 10),
    (-10, -10),
    (-5, -1),
    (-5, 1),
    (-3, 1),
    (-3, -1),
    (-5, -1),
]

BOUNDARY_CASES = [
    pytest.param(
        UNIT_SQUARE,
        QUARTERS,
        QUARTERS,
        rows("00000", "00000", "00110", "00110", "00000"),
        id="unit-square-left-bottom-out-right-top-in",
    ),
    pytest.param(
        UNIT_SQUARE[::-1],
        QUARTERS,
        QUARTERS,
        rows("00000", "00000", "00110", "00110", "00000"),
        id="unit-square-clockwise",
    ),
    pytest.param(
        UNIT_SQUARE + [(0, 0)],
        QUARTERS,
        QUARTERS,
        rows("00000", "00000", "00110", "00110", "00000"),
        id="unit-square-closing-vertex-repeated",
    ),
    pytest.param(
        UNIT_SQUARE,
        QUARTERS,
        [1.5, 0.5, -0.5, 1],
        rows("00000", "00110", "00000", "00110"),
        id="rows-in-any-order",
    ),
    # The two apex edges cross at x = 1 and both lie left of x = 1.5, so they cancel there:
    # the apex is the polygon's only point on that row. (A walk consuming one crossing per
    # column read 0 0 0 1 0.)
    pytest.param(
        [(0, 0), (2, 0), (1, 1)],
        HALVES_0_2,
        [1, 0.5, 0],
        rows("00000", "00110", "00000"),
        id="apex-on-row",
    ),
    pytest.param(
        [(0, 1), (2, 1), (1, 0)],
        HALVES_0_2,
        [0, 1],
        rows("00000", "01111"),
        id="lowest-vertex-on-row-and-horizontal-top",
    ),
    pytest.param(
        [(1, 0), (2, 1), (1, 2), (0, 1)],
        HALVES_M05_25,
        [1],
        rows("0011110"),
        id="side-vertices-on-row",
    ),
    pytest.param(
        [(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)],
        HALVES_M05_25,
        [0.5, 1, 2],
        rows("0011110", "0011110", "0011000"),
        id="horizontal-edges-inside-and-on-top",
    ),
    pytest.param([], [0, 1], [0, 1], rows("00", "00"), id="no-vertices"),
    pytest.param([(1, 1)], [0, 1, 2], [0, 1, 2], rows("000", "000", "000"), id="one-vertex"),
    pytest.param(
        [(0, 0), (1, 2)], [0, 0.5, 1], [0.5, 1, 1.5], rows("000", "000", "000"), id="two-vertices"
    ),
    # Both crossings (0.2 and 0.4) lie between the columns x = 0 and x = 1, so every column
    # is outside. (A walk consuming one crossing per column read 0 1 0.)
    pytest.param(
        [(0.2, 0), (0.4, 0), (0.4, 1), (0.2, 1)],
        [0, 1, 2],
        [0.5],
        rows("000"),
        id="strip-narrower-than-column-spacing",
    ),
    pytest.param(
        [(-5, 0), (-3, 0), (-3, 1), (-5, 1)],
        [0, 1, 2],
        [0.5],
        rows("000"),
        id="square-left-of-first-column",
    ),
    pytest.param(
        SQUARE_WITH_HOLE, [0, 1, 2], [0.5, -5], rows("111", "111"), id="hole-left-of-first-column"
    ),
    pytest.param(
        comb(20, right_to_left=True),
        COMB_X,
        [1, -0.5, 2, 2.5],
        rows(COMB_TEETH_ROW, COMB_BASE_ROW, COMB_TEETH_ROW, "0" * 42),
        id="40-crossings-inserted-in-front",
    ),
    pytest.param(
        comb(20, right_to_left=False),
        COMB_X,
        [1, -0.5, 2, 2.5],
        rows(COMB_TEETH_ROW, COMB_BASE_ROW, COMB_TEETH_ROW, "0" * 42),
        id="40-crossings-appended",
    ),
]


@pytest.mark.parametrize(("poly", "grid_x", "grid_y", "expected"), BOUNDARY_CASES)
def test_boundary_cases(poly, grid_x, grid_y, expected):
    assert np.array_equal(contains(poly, grid_x, grid_y), expected)


@pytest.mark.parametrize(
    ("n_cols", "n_rows"), [(4, 0), (0, 3), (0, 0)], ids=["no-rows", "no-columns", "neither"]
)
def test_empty_mask_is_not_written(n_cols, n_rows):
    px, py = f64([0, 1, 1, 0]), f64([0, 0, 1, 1])
    gx, gy = f64([0.5] * 4), f64([0.5] * 3)
    buffer = np.full(12, MASK_SENTINEL, dtype=np.uint8)
    _tovela.poly_grid_contains(
        addr(px), addr(py), 4, addr(gx), addr(gy), addr(buffer), n_cols, n_rows
    )
    assert np.all(buffer == MASK_SENTINEL)


def test_arrays_of_length_zero_are_never_dereferenced():
    # Address 0 stands for every array whose count is zero; a read or a write through it
    # would kill the child process instead of this one.
    result = run_python("""
        import numpy as np, _tovela
        p = np.array([0.0, 1.0, 1.0]); g = np.array([0.25, 0.5, 0.75])
        mask = np.full((3, 3), 7, np.uint8)
        _tovela.poly_grid_contains(0, 0, 0, g.ctypes.data, g.ctypes.data, mask.ctypes.data, 3, 3)
        assert (mask == 0).all(), mask
        _tovela.poly_grid_contains(p.ctypes.data, p.ctypes.data, 3, 0, g.ctypes.data, 0, 0, 3)
        _tovela.poly_grid_contains(p.ctypes.data, p.ctypes.data, 3, g.ctypes.data, 0, 0, 3, 0)
        _tovela.poly_grid_contains(0, 0, 0, 0, 0, 0, 0, 0)
        print("done")
    """)
    assert result.returncode == 0 and result.stdout == "done\n", result.stderr


# Random polygons, self-intersecting ones included. Coordinates mix a half-integer lattice,
# which puts vertices, horizontal edges and grid points on one another's lines, with
# arbitrary doubles.
coordinate = st.one_of(
    st.integers(-8, 8).map(lambda k: k / 2),
    st.floats(-4, 4, allow_nan=False, allow_subnormal=False),
)
polygons = st.lists(st.tuples(coordinate, coordinate), min_size=3, max_size=24)
columns = st.lists(coordinate, min_size=1, max_size=12, unique=True).map(sorted)
row_values = st.lists(coordinate, min_size=1, max_size=12)


def distance_to_boundary(points, poly):
    """Distance of each point to the nearest edge of the closed polygon."""
    a = np.asarray(poly, dtype=np.float64)
    b = np.roll(a, -1, axis=0)
    d = b - a
    length2 = np.einsum("ij,ij->i", d, d)
    rel = points[:, None, :] - a[None, :, :]
    t = np.einsum("pij,ij->pi", rel, d) / np.where(length2 > 0, length2, 1.0)
    t = np.clip(t, 0.0, 1.0)
    nearest = a[None] + t[..., None] * d[None]
    return np.sqrt(((points[:, None, :] - nearest) ** 2).sum(axis=2)).min(axis=1)


@given(polygons, columns, row_values)
def test_even_odd_agrees_with_matplotlib_off_the_boundary(poly, grid_x, grid_y):
    mask = contains(poly, grid_x, grid_y)
    gx, gy = np.meshgrid(grid_x, grid_y)
    points = np.column_stack([gx.ravel(), gy.ravel()])
    # Rounding in either computation moves a crossing by ~1e-15 here; points that far from
    # every edge cannot be classified differently by it.
    away = distance_to_boundary(points, poly) > 1e-9
    path = Path(np.asarray(poly + [poly[0]], dtype=np.float64), closed=True)
    expected = path.contains_points(points[away], radius=0.0)
    assert np.array_equal(mask.ravel()[away], expected.astype(np.uint8))


finite = st.floats(-1e3, 1e3, allow_nan=False, allow_subnormal=False)


@given(finite, finite, finite, finite, st.floats(0, 1))
def test_crossing_bits_follow_the_separately_rounded_formula(xa, ya, xb, yb, t):
    # The left side of a quadrilateral is the edge (xa, ya) -> (xb, yb). A column exactly at
    # the crossing is outside and one a rounding step to its right inside, which fixes every
    # bit of the crossing the scan computed.
    assume(ya != yb)
    y = min(ya, yb) + t * abs(yb - ya)
    assume(min(ya, yb) < y <= max(ya, yb))
    x = ((y - ya) * (xb - xa)) / (yb - ya) + xa
    poly = [(xa, ya), (xb, yb), (1e4, yb), (1e4, ya)]
    grid_x = [np.nextafter(x, -np.inf), x, np.nextafter(x, np.inf)]
    assert contains(poly, grid_x, [y]).tolist() == [[0, 0, 1]]


@given(polygons, columns, row_values, st.data())
def test_each_point_depends_only_on_its_own_row_and_column(poly, grid_x, grid_y, data):
    # Boundary points included: the sub-grid of any kept columns (in order) and any rows (in
    # any order, repeated or not) reads exactly the slice of the full mask.
    full = contains(poly, grid_x, grid_y)
    keep = data.draw(st.lists(st.booleans(), min_size=len(grid_x), max_size=len(grid_x)))
    cols = [c for c, k in enumerate(keep) if k]
    picks = data.draw(st.lists(st.integers(0, len(grid_y) - 1), max_size=12))
    sub = contains(poly, [grid_x[c] for c in cols], [grid_y[r] for r in picks])
    assert np.array_equal(sub, full[np.ix_(picks, cols)])


# A sawtooth with 2**22 teeth puts 2**22 crossings in the row y = 0.5, which needs a
# crossings list of 32 MiB (48 MiB while the last doubling copies); the address-space limit
# leaves 24 MiB above what the process has mapped once its inputs exist, so only the growth
# of that list can fail. A list leaked by a failed call would hold 8 to 16 MiB of the margin,
# so a few failed calls would starve the small call that follows them.
MEMORY_SCRIPT = """
    import json, resource
    import numpy as np
    import _tovela

    def mapped():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    def sawtooth(teeth):
        x = np.concatenate([np.arange(teeth + 1), [teeth, 0]]).astype(np.float64)
        y = np.concatenate([np.arange(teeth + 1) % 2, [-1, -1]]).astype(np.float64)
        return x, y

    big_x, big_y = sawtooth(1 << 22)
    small_x, small_y = sawtooth(1 << 16)
    gx = np.array([-1.0, 0.25, 0.75])
    gy = np.array([-0.5, 0.5, -0.5])    # 2 crossings, then 'teeth' crossings, then 2
    masks = [np.full((3, 3), 7, np.uint8) for _ in range(7)]

    def call(px, py, mask):
        _tovela.poly_grid_contains(px.ctypes.data, py.ctypes.data, px.size, gx.ctypes.data,
                                   gy.ctypes.data, mask.ctypes.data, 3, 3)

    out = {"errors": [], "mapped": []}
    with address_space_limit(24 << 20):
        for mask in masks[:6]:
            try:
                call(big_x, big_y, mask)
                out["errors"].append(None)
            except MemoryError:
                out["errors"].append("MemoryError")
            out["mapped"].append(mapped())
        call(small_x, small_y, masks[6])
    out["masks"] = [m.tolist() for m in masks]
    print(json.dumps(out))
"""


def test_memory_error_keeps_finished_rows_and_frees_the_crossings():
    out = run_under_address_limit(MEMORY_SCRIPT)
    assert out["errors"] == ["MemoryError"] * 6
    # The row before the failing one is complete; the failing row and the next are untouched.
    failed = [[0, 1, 1], [MASK_SENTINEL] * 3, [MASK_SENTINEL] * 3]
    assert out["masks"][:6] == [failed] * 6
    # Repeated failures map nothing new (allocator slack aside), and the margin they leave is
    # whole enough for a call that grows its own list to 64 Ki crossings.
    assert max(out["mapped"][1:]) - out["mapped"][0] < (1 << 20), out["mapped"]
    assert out["masks"][6] == [[0, 1, 1], [0, 0, 1], [0, 1, 1]]
