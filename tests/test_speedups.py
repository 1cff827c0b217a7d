"""The fast paths of the kernels give the bits of their straightforward forms.

Coverage: four pixels at a time, a frame reused while the matrix (and line) repeat, and far
pixels decided without dividing, against single-element calls (the scalar kernel) and the
exact areas. Masks: the row sweep against an exact even-odd scan, and the bytes of the scan
the kernel keeps for grids it cannot sweep. Deposition: the column polygon used where
its passes left it (the triangle itself, when a column keeps it whole), against per-pixel
clips. tools/sanitize runs all of this on the baseline build, without FMA clones or the AVX
path, where the coverage comparisons check the scalar kernel against itself and the exact
areas.
"""

import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _tovela
from helpers import (
    SENTINEL,
    addr,
    circle,
    exact_right_fraction,
    f64,
    frac,
    frac_each,
    line,
    pixels,
    strut,
)

# ---- coverage ---------------------------------------------------------------------------


def singles(run, n):
    out = np.full(n, SENTINEL)
    for i in range(n):
        run(out, i, i + 1)
    return out


def assert_same_bits(whole, single, what):
    assert np.array_equal(whole, single, equal_nan=True), what
    number = ~np.isnan(whole)
    assert np.array_equal(np.signbit(whole[number]), np.signbit(single[number])), what


UP = (0.0, 1.0)
C, S = 0.9 * math.cos(0.3), 0.9 * math.sin(0.3)
# Matrices whose frames must not be confused: twins that differ in the sign of a zero only
# (their inverses differ in signs of zeros), a singular one, one with NaN, extremes.
POOL = [
    (C, -S, S, C),
    (1.0, 0.0, 0.0, 1.0),
    (1.0, -0.0, 0.0, 1.0),
    (1.0, 0.0, -0.0, 1.0),
    (-1.0, 0.0, 0.0, 1.0),
    (2.0, 1.0, 1.0, 1.5),
    (1.0, 2.0, 0.5, 3.0),
    (0.25, 0.0, 0.0, 4.0),
    # each differs from the identity in one entry only
    (1.0, 0.5, 0.0, 1.0),
    (1.0, 0.0, 0.5, 1.0),
    (1.5, 0.0, 0.0, 1.0),
    (1.0, 0.0, 0.0, 1.5),
    (2.0, 1.0, 1.0, 0.5),
    (math.nan, 0.0, 0.0, 1.0),
    (1e-160, 0.0, 0.0, 1e-160),
    (1e160, 3.0, -2.0, 1e160),
]
REGULAR = POOL[:12]


@st.composite
def runs_of_matrices(draw):
    """Pixels whose matrices come in runs of random lengths (so runs begin and end inside
    blocks of four), centres near and far from the lines, pixel-space centres near and far."""
    runs = draw(
        st.lists(st.tuples(st.sampled_from(POOL), st.integers(1, 11)), min_size=1, max_size=8)
    )
    m = [v for entry, count in runs for v in [entry] * count]
    n = len(m)
    coord = st.one_of(
        st.floats(-6, 6),
        st.integers(-12, 12).map(lambda k: k / 2),
        st.sampled_from([1e6, -3e7, 0.0, -0.0]),
    )
    cols = [draw(st.lists(coord, min_size=n, max_size=n)) for _ in range(4)]
    return pixels(*cols, m=tuple(np.array(m).T))


LINES = [
    line((0.3, 0.1), (0.6, 0.8)),
    line((0.5, 0.5), (1, 1)),
    line((-0.5, 0), UP),
    line((2.0, -1.0), (1, 0)),
    line((0, 0), (0, 1e-200)),
    line((0, 0), (0, 0)),
]


@given(runs_of_matrices(), st.sampled_from(LINES), st.floats(0.5, 8), st.floats(0.1, 3))
def test_reused_frames_give_the_scalar_bits(p, ln, r, width):
    n = p["x"].size
    lines = [f64(np.full(n, v)) for v in ln]
    e1 = line((-width / 2, 0.2), UP)
    e2 = line((width / 2, 0.2), UP)
    calls = {
        "shared-line": lambda out, lo, hi: frac(ln, p, out, lo, hi),
        "per-pixel": lambda out, lo, hi: frac_each(lines, p, out, lo, hi),
        "circle": lambda out, lo, hi: circle((0.1, -0.2), r, p, out, lo, hi),
        "strut": lambda out, lo, hi: strut(40.0, e1, e2, p, out, lo, hi),
    }
    for name, run in calls.items():
        whole = run(np.full(n, SENTINEL), 0, n)
        assert_same_bits(whole, singles(run, n), name)


def test_changing_lines_with_one_matrix_are_not_reused():
    # Per-pixel lines that alternate block by block (and within blocks) while the matrix
    # stays: the frame holds the direction too, so every change of direction is seen.
    n = 64
    p = pixels(np.linspace(-3, 3, n), np.linspace(2, -2, n), m=(C, -S, S, C))
    directions = [(0.6, 0.8), (-0.6, -0.8), (0.8, -0.6), (-0.0, 1.0), (0.0, 1.0)]
    pick = [directions[(i // 4 + i % 3) % len(directions)] for i in range(n)]
    lines = [f64([0.1] * n), f64([-0.2] * n), f64([d[1] for d in pick]), f64([d[0] for d in pick])]
    whole = frac_each(lines, p)
    assert_same_bits(
        whole, singles(lambda out, lo, hi: frac_each(lines, p, out, lo, hi), n), "per-pixel"
    )
    expected = [exact_right_fraction((0.1, -0.2, d[1], d[0]), p, i) for i, d in enumerate(pick)]
    assert np.abs(whole - expected).max() <= 2e-12


@given(st.floats(0, 2 * math.pi), st.sampled_from(REGULAR), st.floats(-3, 3), st.integers(0, 3))
def test_far_pixels_decided_without_dividing_match_the_kernel(angle, m, along, nudge):
    # Lines from 1 to 5 pixel sizes away, across the distance where the kernel stops
    # dividing, at exact pixel-edge offsets and one ulp either side of them.
    direction = (math.cos(angle), math.sin(angle))
    normal = (direction[1], -direction[0])
    base = np.concatenate([np.arange(2, 21) / 4, np.arange(2, 21) / 4 + 1 / 3])
    offsets = np.concatenate([base, -base])
    for _ in range(nudge):
        up = np.arange(offsets.size) % 2 == 0
        offsets = np.nextafter(offsets, np.where(up, np.inf, -np.inf))
    n = offsets.size
    px, py = along * direction[0], along * direction[1]
    p = pixels(px + offsets * normal[0], py + offsets * normal[1], m=m)
    ln = line((px, py), direction)
    whole = frac(ln, p)
    assert_same_bits(whole, singles(lambda out, lo, hi: frac(ln, p, out, lo, hi), n), "shared")
    expected = np.array([exact_right_fraction(ln, p, i) for i in range(n)])
    # Beyond half a pixel from the centre every pixel is wholly on one side (0 or 1)
    # once a pixel edge is clear of the line by more than rounding.
    assert np.abs(whole - expected).max() <= 1e-12


@pytest.mark.parametrize(
    "direction",
    [(0, 1e-200), (1e-170, 1e-170), (1e300, -1e300), (0, 5e-324), (1.7e308, 1e-300)],
    ids=["tiny", "tiny-diagonal", "huge", "subnormal", "largest"],
)
def test_rescued_blocks_match_their_neighbours(direction):
    # One lane whose direction needs rescaling sends its block to the scalar kernel; the
    # blocks around it stay on the fast path, and all agree with single elements.
    n = 23
    p = pixels(np.linspace(-2, 2, n), np.linspace(-1, 1, n))
    lines = [f64([0.25] * n), f64([0.0] * n), f64([0.8] * n), f64([0.6] * n)]
    lines[2][9], lines[3][9] = direction[1], direction[0]
    whole = frac_each(lines, p)
    assert_same_bits(
        whole, singles(lambda out, lo, hi: frac_each(lines, p, out, lo, hi), n), "per-pixel"
    )


# ---- polygon masks ----------------------------------------------------------------------


def exact_crossings(px, py, y):
    """The crossings of the row y with the closed ring's edges, in rational arithmetic: an
    edge crosses when y lies above its lower end and not above its upper one."""
    n, y = len(px), Fraction(y)
    found = []
    for j in range(n):
        xa, ya = Fraction(px[j - 1]), Fraction(py[j - 1])
        xb, yb = Fraction(px[j]), Fraction(py[j])
        if min(ya, yb) < y <= max(ya, yb):
            found.append(xa + (y - ya) * (xb - xa) / (yb - ya))
    return found


def exact_mask(px, py, gx, gy, clear=0.0):
    """Even-odd insideness of each grid point in rational arithmetic (a crossing counts for
    the columns strictly beyond it), and which points lie more than `clear` from every
    crossing of their row, where rounding of the crossings cannot matter."""
    mask = np.zeros((len(gy), len(gx)), dtype=np.uint8)
    decided = np.ones(mask.shape, dtype=np.bool_)
    for r, y in enumerate(gy):
        crossings = exact_crossings(px, py, y) if px else []
        for c, g in enumerate(gx):
            mask[r, c] = sum(x < Fraction(g) for x in crossings) % 2
            decided[r, c] = all(abs(x - Fraction(g)) > clear for x in crossings)
    return mask, decided


def mask_of(px, py, gx, gy):
    px, py, gx, gy = f64(px), f64(py), f64(gx), f64(gy)
    mask = np.full((gy.size, gx.size), 7, dtype=np.uint8)
    _tovela.poly_grid_contains(
        addr(px), addr(py), px.size, addr(gx), addr(gy), addr(mask), gx.size, gy.size
    )
    return mask


lattice = st.integers(-8, 8).map(lambda k: k / 2)
near = st.one_of(lattice, st.floats(-4.5, 4.5), lattice.map(lambda v: math.nextafter(v, math.inf)))


@given(
    st.lists(st.tuples(near, near), min_size=0, max_size=14),
    st.lists(near, min_size=1, max_size=12),
    st.lists(near, min_size=1, max_size=10),
)
def test_sweep_gives_the_row_scan(vertices, columns, rows):
    # Vertices, columns and rows on a shared half-integer lattice: vertices on rows, crossings
    # on columns, repeated and tied columns, rows in any order and repeated.
    # Against exact arithmetic wherever no crossing lies within rounding of the column.
    px, py = [v[0] for v in vertices], [v[1] for v in vertices]
    gx = sorted(columns)
    expected, decided = exact_mask(px, py, gx, rows, clear=1e-12)
    assert np.array_equal(mask_of(px, py, gx, rows)[decided], expected[decided])


# Rings on the half-integer lattice whose crossings are exact in float: vertices on rows and
# columns, crossings on columns, horizontal edges on rows, a ring that crosses itself and a
# spike of no area, where the half-open rules decide every tie. The exact scan is the
# reference for every point.
LATTICE_RINGS = {
    "square-on-points": ([-1.0, 1.0, 1.0, -1.0], [-1.0, -1.0, 1.0, 1.0]),
    "diamond": ([0.0, 1.5, 0.0, -1.5], [-1.5, 0.0, 1.5, 0.0]),
    "bow-tie": ([-1.0, 1.0, -1.0, 1.0], [-1.0, 1.0, 1.0, -1.0]),
    "spike": ([0.0, 2.0, 0.0, -1.0], [0.0, 0.5, 0.0, -1.0]),
    "steps": ([-2.0, 2.0, 2.0, 0.5, 0.5, -2.0], [-2.0, -2.0, 2.0, 2.0, 0.0, 0.0]),
}
LATTICE = [k / 2 for k in range(-5, 6)]


@pytest.mark.parametrize("ring", LATTICE_RINGS.values(), ids=LATTICE_RINGS.keys())
def test_lattice_ties_follow_the_half_open_rules(ring):
    expected, _ = exact_mask(*ring, LATTICE, LATTICE[::-1])
    assert np.array_equal(mask_of(*ring, LATTICE, LATTICE[::-1]), expected)


HOSTILE_GRIDS = {
    "descending-columns": ([1.5, 0.5, 0.0, -0.5, -1.0], [0.25, 0.5, -0.75]),
    "nan-column": ([-1.0, math.nan, 0.0, 0.5, 1.0], [0.25, 0.5, -0.75]),
    "nan-rows": ([-1.0, -0.5, 0.0, 0.5, 1.0], [math.nan, 0.25, math.nan, 0.0]),
    "infinite-columns": ([-math.inf, -0.5, 0.0, 0.5, math.inf], [0.25, 0.5, -0.75, 0.0]),
}
HOSTILE_POLYGONS = {
    "star": (
        [1.0, 0.3, 0.0, -0.3, -1.0, -0.3, 0.0, 0.3],
        [0.0, 0.3, 1.0, 0.3, 0.0, -0.3, -1.0, -0.3],
    ),
    "nan-x": ([0.0, math.nan, 1.0, 0.0], [-1.0, 0.0, 1.0, 1.0]),
    "infinite-x": ([0.0, math.inf, 0.0], [-1.0, 0.0, 1.0]),
    "infinite-y": ([0.0, 1.0, 0.0], [-math.inf, 0.0, 1.0]),
    "self-crossing": ([-1.0, 1.0, -1.0, 1.0], [-1.0, 1.0, 1.0, -1.0]),
}


# The kernel's bytes for grids and rings it need not make sense of, row by row: what the
# scan gives them is the contract.
HOSTILE_MASKS = {
    ("star", "descending-columns"): "00000 00000 00000",
    ("nan-x", "descending-columns"): "11111 11111 11111",
    ("infinite-x", "descending-columns"): "11111 11111 11111",
    ("infinite-y", "descending-columns"): "00000 00000 11111",
    ("self-crossing", "descending-columns"): "00000 00000 00000",
    ("star", "nan-column"): "00100 00100 00100",
    ("nan-x", "nan-column"): "00011 00011 00011",
    ("infinite-x", "nan-column"): "00011 00011 00011",
    ("infinite-y", "nan-column"): "00010 00010 00011",
    ("self-crossing", "nan-column"): "00100 00110 00110",
    ("star", "nan-rows"): "00000 00100 00000 01111",
    ("nan-x", "nan-rows"): "00000 00011 00000 00011",
    ("infinite-x", "nan-rows"): "00000 00011 00000 00011",
    ("infinite-y", "nan-rows"): "00000 00010 00000 00011",
    ("self-crossing", "nan-rows"): "00000 00100 00000 00000",
    ("star", "infinite-columns"): "00100 00100 00100 01110",
    ("nan-x", "infinite-columns"): "00011 00011 00011 00011",
    ("infinite-x", "infinite-columns"): "00011 00011 00011 00011",
    ("infinite-y", "infinite-columns"): "00010 00010 00011 00011",
    ("self-crossing", "infinite-columns"): "00100 00110 01110 00000",
}


def mask_text(mask):
    return " ".join("".join(str(int(c)) for c in row) for row in mask)


@pytest.mark.parametrize("grid", list(HOSTILE_GRIDS))
@pytest.mark.parametrize("poly", list(HOSTILE_POLYGONS))
def test_hostile_grids_and_polygons_keep_the_scan_bytes(grid, poly):
    gx, gy = HOSTILE_GRIDS[grid]
    assert mask_text(mask_of(*HOSTILE_POLYGONS[poly], gx, gy)) == HOSTILE_MASKS[poly, grid]


@pytest.mark.parametrize(
    ("py", "expected"),
    [
        pytest.param([-1.0, 0.0, math.nan, 1.0], "0010 0111 0111 0000", id="inside"),
        pytest.param([math.nan, 0.0, -1.0, 1.0], "0010 0011 0111 0000", id="first"),
    ],
)
def test_nan_vertex_y_keeps_the_scan_bytes(py, expected):
    # The extent is a running min and max by `<`, so a NaN that comes first makes it NaN
    # and one later is passed over.
    px = [0.0, 1.0, 0.5, -1.0]
    gx, gy = [-1.0, -0.25, 0.25, 1.0], [-0.5, 0.0, 0.5, 2.0]
    assert mask_text(mask_of(px, py, gx, gy)) == expected


# ---- deposition -------------------------------------------------------------------------

small = st.one_of(
    st.integers(-6, 6).map(lambda k: k / 4),
    st.integers(-6, 6).map(lambda k: math.nextafter(k / 4, math.inf)),
    st.floats(-1.6, 1.6),
)


@given(st.lists(st.tuples(*[small] * 6), min_size=1, max_size=8))
def test_deposit_of_many_triangles_is_the_sum_of_pixel_clips(tris):
    # Triangles that sit inside one column (the column keeps them whole), inside one pixel,
    # on pixel sides and across several columns, deposited together with weight 1 (so each
    # deposit is an exact area plus the element, rounded once).
    size = 5
    h = size // 2
    t = f64(tris)
    ones = f64(np.ones(len(tris)))
    image = np.zeros(size * size)
    _tovela.accumulate_triangles(addr(t), addr(ones), addr(ones), addr(image), len(tris), size)
    expected = np.zeros(size * size)
    one = np.empty(6)
    for tri in tris:
        one[:] = tri
        xs, ys = tri[0::2], tri[1::2]
        rows = range(max(math.floor(min(ys) + 0.5), -h), min(math.floor(max(ys) + 0.5), h) + 1)
        columns = range(max(math.floor(min(xs) + 0.5), -h), min(math.floor(max(xs) + 0.5), h) + 1)
        for j in rows:
            for i in columns:
                area = _tovela.clip_area(addr(one), i, j)
                if area > 0:
                    expected[(j + h) * size + i + h] += area
    assert image.tobytes() == expected.tobytes()
