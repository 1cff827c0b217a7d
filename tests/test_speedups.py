"""The fast paths of the kernels give the bits of their straightforward forms.

Coverage: four pixels at a time, a frame reused while the matrix (and line) repeat, and far
pixels decided without dividing, against single-element calls (the scalar kernel) and the
stated arithmetic. Masks: the row sweep against a transcription of the row scan, which the
kernel itself keeps for grids it cannot sweep. Deposition: the column polygon used where
its passes left it (the triangle itself, when a column keeps it whole), against per-pixel
clips. tools/sanitize runs all of this on the baseline build, without FMA clones or the AVX
path, where the coverage comparisons check the scalar kernel against itself and the stated
arithmetic.
"""

import bisect
import math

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


def scan_model(px, py, gx, gy):
    """The row scan, transcribed: edges in order, crossings inserted before the first value
    not smaller, a walk that consumes every crossing below a column before writing it."""
    n = len(px)
    mask = np.zeros((len(gy), len(gx)), dtype=np.uint8)
    if n == 0:
        return mask
    ymin, ymax = min(py), max(py)  # only NaN-free poly_y reaches the model
    for r, y in enumerate(gy):
        if y < ymin or y > ymax:
            continue
        crossings = []
        for j in range(1, n + 1):
            k = j if j < n else 0
            xa, ya, xb, yb = px[j - 1], py[j - 1], px[k], py[k]
            if not (min(ya, yb) < y and y <= max(ya, yb)):
                continue
            with np.errstate(all="ignore"):
                x = float(((np.float64(y) - ya) * (xb - xa)) / (yb - ya) + xa)
            # std::lower_bound with a NaN key compares false everywhere: the first place
            crossings.insert(0 if math.isnan(x) else bisect.bisect_left(crossings, x), x)
        state, nxt = 0, 0
        for c, g in enumerate(gx):
            while nxt < len(crossings) and crossings[nxt] < g:
                state ^= 1
                nxt += 1
            mask[r, c] = state
    return mask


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
    px, py = [v[0] for v in vertices], [v[1] for v in vertices]
    gx = sorted(columns)
    assert np.array_equal(mask_of(px, py, gx, rows), scan_model(px, py, gx, rows))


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


@pytest.mark.parametrize("grid", HOSTILE_GRIDS.values(), ids=HOSTILE_GRIDS.keys())
@pytest.mark.parametrize("poly", HOSTILE_POLYGONS.values(), ids=HOSTILE_POLYGONS.keys())
def test_hostile_grids_and_polygons_keep_the_scan_bytes(grid, poly):
    gx, gy = grid
    assert np.array_equal(mask_of(*poly, gx, gy), scan_model(*poly, gx, gy))


@pytest.mark.parametrize(
    "py", [[-1.0, 0.0, math.nan, 1.0], [math.nan, 0.0, -1.0, 1.0]], ids=["inside", "first"]
)
def test_nan_vertex_y_keeps_the_scan_bytes(py):
    # The extent is a running min and max by `<`, as Python's min and max take it, so a
    # NaN that comes first makes it NaN and one later is passed over.
    px = [0.0, 1.0, 0.5, -1.0]
    gx, gy = [-1.0, -0.25, 0.25, 1.0], [-0.5, 0.0, 0.5, 2.0]
    assert np.array_equal(mask_of(px, py, gx, gy), scan_model(px, py, gx, gy))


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
