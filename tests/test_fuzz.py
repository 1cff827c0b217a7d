"""Every kernel under hostile values: NaN, infinities, signed zeros, subnormals, 1e300,
points on pixel edges and corners, degenerate and huge shapes, singular maps.

Whatever comes in, a kernel writes only inside the room it was given (a tail of sentinels
follows every output), counts stay within that room and counters only move forward; where
the inputs make the result meaningful, it lies in its stated range. Run under the sanitizer
build, the same examples also check for undefined behaviour and stray reads.
"""

import math

import numpy as np
import pytest
from hypothesis import example, given
from hypothesis import strategies as st

import _tovela
from helpers import (
    FAR_STRUT,
    FAR_TRIANGLE,
    PEEL_DEBRIS,
    addr,
    f64,
    signalling_room,
    signed_area,
    untouched,
)

NAN, INF = math.nan, math.inf
INT_MAX, INT_MIN = 2**31 - 1, -(2**31)
TAIL = 3

# Pixel centres, edges and corners (in pixel units), and their neighbours one ulp away.
GRID_POINTS = [k / 2 for k in range(-6, 7)]
NEAR_GRID = GRID_POINTS + [math.nextafter(p, s) for p in GRID_POINTS for s in (-INF, INF)]
SPECIAL = [
    0.0,
    -0.0,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1e-300,
    1e300,
    -1e300,
    1.7976931348623157e308,
    -1.7976931348623157e308,
]

hostile = st.one_of(
    st.sampled_from(NEAR_GRID), st.sampled_from(SPECIAL + [NAN, INF, -INF]), st.floats()
)
hostile_finite = st.one_of(
    st.sampled_from(NEAR_GRID),
    st.sampled_from(SPECIAL),
    st.floats(allow_nan=False, allow_infinity=False),
)
int32 = st.one_of(st.sampled_from([0, 1, -1, INT_MAX, INT_MIN]), st.integers(INT_MIN, INT_MAX))


def moderate(bound):
    return st.one_of(st.sampled_from(NEAR_GRID), st.floats(-bound, bound))


def with_tail(values):
    """values followed by TAIL signalling NaNs."""
    out = signalling_room(len(values) + TAIL)
    out[: len(values)] = values
    return out


# ---- overlap area and deposition --------------------------------------------------------


@given(st.tuples(*[hostile] * 6), int32, int32)
def test_clip_area_is_never_negative(tri, i, j):
    t = f64(tri)
    area = _tovela.clip_area(addr(t), i, j)
    assert not area < 0
    assert np.array_equal(t, f64(tri), equal_nan=True)


@given(st.tuples(*[moderate(1e3)] * 6), st.integers(-4, 4), st.integers(-4, 4))
def test_clip_area_of_a_finite_triangle_is_a_pixel_fraction(tri, i, j):
    t = f64(tri)
    assert 0.0 <= _tovela.clip_area(addr(t), i, j) <= 1 + 1e-12


def expected_deposit(w, area):
    """fma(w, area, +0.0): an exact zero product gives +0.0, an underflow keeps its sign."""
    product = w * area
    if product == 0.0:
        return math.copysign(0.0, w) if w != 0.0 else 0.0
    return product


@given(
    st.tuples(*[hostile] * 6),
    st.sampled_from([1, 2, 3, 4, 5]),
    hostile,
    st.one_of(st.just(1.0), hostile),
)
def test_deposit_of_a_hostile_triangle_stays_on_the_grid(tri, size, numerator, denominator):
    # Whatever the coordinates, an element that changes receives weight x area of its own
    # pixel, and nothing outside the size x size grid (or its unaddressed last row and
    # column) changes.
    t, num, den = f64(tri), f64([numerator]), f64([denominator])
    image = with_tail(np.zeros(size * size))
    _tovela.accumulate_triangles(addr(t), addr(num), addr(den), addr(image), 1, size)
    assert untouched(image[size * size :]).all(), "written past the image"
    grid = image[: size * size].reshape(size, size)
    h = (size - 1) // 2
    changed = grid.view(np.uint64) != 0
    if size % 2 == 0:
        assert not changed[-1].any() and not changed[:, -1].any()
    if denominator <= 0:  # a NaN denominator is not skipped
        assert not changed.any()
        return
    w = numerator / denominator
    for row, col in zip(*np.nonzero(changed)):
        area = _tovela.clip_area(addr(t), int(col) - h, int(row) - h)
        assert area > 0 or math.isnan(w), (row, col, area)
        got, want = grid[row, col], expected_deposit(w, area)
        assert got.tobytes() == np.float64(want).tobytes() or (math.isnan(got) and math.isnan(want))


# ---- clipping ---------------------------------------------------------------------------


def clip(kernel, tris, params, room, dropped0, clipped0):
    """Runs a clipping kernel with exactly `room` records per input triangle and checks the
    structure of what it wrote; returns (output triangles, dropped, clipped) deltas."""
    flat = f64(np.asarray(tris, float).reshape(-1))
    before = flat.copy()
    n_in = len(flat) // 6
    out = with_tail(signalling_room(6 * room * n_in))
    counters = np.array([dropped0, clipped0], np.int32)
    n = getattr(_tovela, kernel)(
        addr(flat), n_in, *params, addr(out), addr(counters), addr(counters) + 4
    )
    assert 0 <= n <= room * n_in
    assert not untouched(out[: 6 * n]).any()
    assert untouched(out[6 * n :]).all(), "written past the returned count"
    assert np.array_equal(flat, before, equal_nan=True), "an input was written"
    d_drop = (int(counters[0]) - dropped0) % 2**32
    d_clip = (int(counters[1]) - clipped0) % 2**32
    assert d_drop + d_clip <= n_in, "a counter moved backwards or twice for one triangle"
    copied = n_in - d_drop - d_clip
    assert copied <= n <= copied + room * d_clip
    return out[: 6 * n].reshape(-1, 6), copied, d_clip


triangle_lists = st.lists(st.tuples(*[hostile] * 6), min_size=0, max_size=5)
counter_values = st.one_of(
    st.sampled_from([0, INT_MAX, INT_MIN, -1]), st.integers(INT_MIN, INT_MAX)
)


@given(
    triangle_lists,
    hostile,
    hostile,
    hostile,
    st.integers(INT_MIN, INT_MAX),
    hostile,
    counter_values,
    counter_values,
)
def test_circle_clip_keeps_to_its_room(tris, cx, cy, r, keep, margin, d0, c0):
    clip("clip_triangles_to_circle", tris, (cx, cy, r, keep, margin), 4, d0, c0)


@given(
    st.lists(st.tuples(*[moderate(100)] * 6), min_size=1, max_size=4),
    moderate(10),
    moderate(10),
    st.floats(0.01, 100),
    st.booleans(),
    st.sampled_from([0.0, 0.1, -0.1]),
)
def test_circle_clip_output_lies_on_the_kept_side(tris, cx, cy, r, keep, margin):
    out, _, _ = clip("clip_triangles_to_circle", tris, (cx, cy, r, int(keep), margin), 4, 0, 0)
    # Kept vertices, crossings on the circle, or vertices of a triangle decided whole within
    # the margin; crossings of nearly tangent edges lose half the digits.
    scale = max(100.0, r)
    d = np.hypot(out[:, 0::2] - cx, out[:, 1::2] - cy)
    if keep:
        assert (d <= r + max(margin, 0.0) + 1e-6 * scale).all()
    else:
        assert (d >= r - max(margin, 0.0) - 1e-6 * scale).all()


# Struts that the clipping kernel has to survive: ordinary, length 0, width 0, edges on the
# grid, cancelling or vanishing directions, and anything at all.
R = 1 / math.sqrt(2)
STRUT_SHAPES = [
    (-1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 4),
    (-1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0),
    (0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4),
    (0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0),
    (-R, R, R, R, R, -R, R, R, 0, 0, 3),
    (-1, 0, 1, 0, 1, 0, -1, 0, 0, 0, 4),
    (-1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4),
]
struts = st.one_of(st.sampled_from(STRUT_SHAPES), st.tuples(*[hostile] * 11))


# Triangles whose exact peel overflows its stores (rounding debris at a strut of length 0,
# and a small triangle far from the origin): the fallback must keep to seven pieces too.
ZERO_LENGTH = (-1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0)
DEBRIS = [list(t) for t in PEEL_DEBRIS]


@given(triangle_lists, struts, hostile, counter_values, counter_values)
@example(DEBRIS, ZERO_LENGTH, 0.0, 0, 0)
@example([FAR_TRIANGLE] * 2, FAR_STRUT, 0.0, INT_MAX, -1)
def test_strut_clip_keeps_to_its_room(tris, strut, margin, d0, c0):
    out, copied, cut = clip("clip_triangles_to_strut", tris, tuple(strut) + (margin,), 7, d0, c0)
    assert len(out) >= copied + cut, "a cut triangle counted as clipped yielded no piece"


def unit_strut(draw_data):
    """A strut of two parallel unit-direction edges, the second on the right of the first,
    with its corners and edge points on the grid now and then."""
    angle = draw_data(
        st.one_of(
            st.sampled_from([0.0, math.pi / 4, math.pi / 2, math.pi]), st.floats(0, 2 * math.pi)
        )
    )
    dx, dy = math.cos(angle), math.sin(angle)
    px, py = draw_data(moderate(5)), draw_data(moderate(5))
    width = draw_data(st.one_of(st.just(0.0), st.floats(0, 5)))
    return (
        px,
        py,
        dy,
        dx,
        px + width * dy,
        py - width * dx,
        dy,
        dx,
        px,
        py,
        draw_data(st.one_of(st.just(0.0), st.floats(0, 20))),
    )


@given(st.data(), st.tuples(*[moderate(20)] * 6), st.sampled_from([0.0, 0.1, -0.1]))
def test_strut_pieces_lie_in_the_triangle_and_outside_the_strut(data, tri, margin):
    strut = unit_strut(data.draw)
    out, copied, _ = clip("clip_triangles_to_strut", [tri], strut + (margin,), 7, 0, 0)
    if copied:
        assert np.array_equal(out, f64([tri])), "a triangle decided whole was not copied"
        return
    scale = max(20.0, abs(strut[10]))
    tol = 1e-9 * scale * scale
    assert sum(abs(signed_area(p)) for p in out) <= abs(signed_area(tri)) + tol
    px1, py1, dy, dx, px2, py2, _, _, mx, my, length = strut
    for p in out:
        if abs(signed_area(p)) <= tol:
            continue  # a rounding sliver along a boundary
        gx, gy = (p[0] + p[2] + p[4]) / 3, (p[1] + p[3] + p[5]) / 3
        w1 = -(dx * (gy - py1) - dy * (gx - px1))  # positive on the strut's side
        w2 = dx * (gy - py2) - dy * (gx - px2)
        along = dx * (gx - mx) + dy * (gy - my)
        depth = min(w1, w2, length / 2 + along, length / 2 - along)
        assert depth <= 1e-9 * scale, "a piece reaches into the strut"


# ---- coverage ---------------------------------------------------------------------------

FIELDS = ["x", "y", "u", "v", "dxdu", "dxdv", "dydu", "dydv"]


@st.composite
def pixel_arrays(draw, values):
    n = draw(st.integers(0, 6))
    cols = {f: draw(st.lists(values, min_size=n, max_size=n)) for f in FIELDS}
    # Singular and near-singular maps now and then, whatever the values strategy.
    for k in range(n):
        kind = draw(
            st.one_of(st.just("as drawn"), st.sampled_from(["zero", "rank one", "tiny", "sliver"]))
        )
        if kind == "zero":
            m = (0.0, 0.0, 0.0, 0.0)
        elif kind == "rank one":
            a, b = draw(moderate(4)), draw(moderate(4))
            m = (a, 2 * a, b, 2 * b)
        elif kind == "tiny":
            m = (1e-160, 0.0, 0.0, 1e-160)
        elif kind == "sliver":
            m = (1.0, 1.0, 1.0, math.nextafter(1.0, 2.0))
        else:
            continue
        for f, value in zip(FIELDS[4:], m):
            cols[f][k] = value
    return n, {f: with_tail(cols[f]) for f in FIELDS}


def pixel(p, k):
    return tuple(float(p[f][k]) for f in FIELDS)


def well_posed(pix, line):
    """Where the closed form is accurate to far below a pixel: moderate finite values, a map
    whose inverse stays moderate, a line point within 1e6 pixels, and a direction that in
    pixel space is parallel to an axis or clearly off both."""
    x, y, u, v, dxdu, dxdv, dydu, dydv = pix
    px, py, dir_y, dir_x = (float(t) for t in line)
    if not all(math.isfinite(t) and abs(t) <= 1e6 for t in pix + (px, py, dir_y, dir_x)):
        return False
    det = dxdu * dydv - dxdv * dydu
    norm = max(abs(dxdu), abs(dxdv), abs(dydu), abs(dydv))
    if det == 0 or abs(det / norm / norm) < 1e-6:
        return False
    a, b = sorted((abs(dydv * dir_x - dxdv * dir_y), abs(dxdu * dir_y - dydu * dir_x)))
    if b == 0 or 0 < a / b < 1e-6:
        return False
    du = (dydv * (px - x) - dxdv * (py - y)) / det
    dv = (dxdu * (py - y) - dydu * (px - x)) / det
    return abs(du) <= 1e6 and abs(dv) <= 1e6


def check_fractions(out, n, meaningful, slack=0.0):
    assert untouched(out[n:]).all(), "written past n"
    assert not untouched(out[:n]).any(), "an element was not written"
    for k in range(n):
        if meaningful(k):
            assert -slack <= out[k] <= 1.0 + slack, (k, out[k])


def pixel_addresses(p, *names):
    return [addr(p[f]) for f in names]


def run_coverage(kind, n, p, line, shape):
    out = with_tail(np.zeros(n))
    if kind == "per-pixel":
        _tovela.pixel_frac(*(addr(a) for a in line), *pixel_addresses(p, *FIELDS), addr(out), n)
    elif kind == "shared-line":
        _tovela.pixel_frac(*line, *pixel_addresses(p, *FIELDS), addr(out), n)
    elif kind == "circle":
        _tovela.enclosed_circle(
            *pixel_addresses(p, "u", "v", "x", "y"),
            *shape,
            *pixel_addresses(p, *FIELDS[4:]),
            addr(out),
            n,
        )
    else:
        _tovela.enclosed_strut(
            *pixel_addresses(p, "u", "v", "x", "y"),
            *shape,
            *pixel_addresses(p, *FIELDS[4:]),
            addr(out),
            n,
        )
    return out


@given(
    st.sampled_from(["per-pixel", "shared-line", "circle", "strut"]),
    pixel_arrays(hostile),
    st.data(),
)
def test_coverage_writes_exactly_its_n_elements(kind, pixels, data):
    n, p = pixels
    before = {f: p[f].copy() for f in FIELDS}
    if kind == "per-pixel":
        line = [with_tail(data.draw(st.lists(hostile, min_size=n, max_size=n))) for _ in range(4)]
    else:
        line = data.draw(st.tuples(*[hostile] * 4))
    shape = data.draw(st.tuples(*[hostile] * (3 if kind == "circle" else 9)))
    out = run_coverage(kind, n, p, line, shape)
    check_fractions(out, n, lambda k: False)
    for f in FIELDS:
        assert np.array_equal(p[f], before[f], equal_nan=True), f"{f} was written"


# Values of any size that the accuracy condition admits, grid points among them.
wide = st.one_of(moderate(50), st.floats(-1e6, 1e6))


@given(pixel_arrays(wide), st.tuples(*[wide] * 4))
def test_half_plane_fraction_lies_in_the_unit_interval(pixels, line):
    n, p = pixels
    out = run_coverage("shared-line", n, p, line, None)
    check_fractions(out, n, lambda k: well_posed(pixel(p, k), line))


def tangent(pix, cx, cy, r):
    """The line that stands in for the circle near a pixel, as the header describes it."""
    ex, ey = pix[0] - cx, pix[1] - cy
    dist = math.hypot(ex, ey)
    if dist == 0:
        return None
    return (r * ex / dist + cx, r * ey / dist + cy, -ex / dist, ey / dist)


@given(pixel_arrays(wide), wide, wide, st.one_of(st.floats(0, 100), st.floats(0, 1e6)))
def test_circle_fraction_lies_in_the_unit_interval(pixels, cx, cy, r):
    n, p = pixels
    out = run_coverage("circle", n, p, None, (cx, cy, r))
    check_fractions(
        out,
        n,
        lambda k: (t := tangent(pixel(p, k), cx, cy, r)) is not None and well_posed(pixel(p, k), t),
    )


@given(pixel_arrays(wide), st.data(), st.one_of(st.just(1e300), moderate(100)))
def test_strut_fraction_of_a_proper_strut_lies_in_the_unit_interval(pixels, data, diameter):
    n, p = pixels
    strut = unit_strut(data.draw)[:8]
    out = run_coverage("strut", n, p, None, (diameter, *strut))
    # A difference of two fractions, each exact to rounding amplified by the map's condition
    # (up to 1e6 in this domain): a strut narrower than its pixel can cancel to a little
    # below 0. Results are not clamped.
    check_fractions(
        out,
        n,
        lambda k: well_posed(pixel(p, k), strut[:4]) and well_posed(pixel(p, k), strut[4:]),
        slack=1e-9,
    )


# Faults the properties above found outside the domains where they assert their ranges. The
# crossings X1 and X2 of the bottom and top edges each carry the rounding of a pixel-space
# offset of 2^52 pixels or more (a line point far along the line, or a nearly singular map),
# so their spacing is no longer a / b and cases 2 and 4 leave [0, 1].
OUT_OF_RANGE = [
    pytest.param(
        (5272598090822497.0, 2417355182771457.5, 0.41676123916067515, 0.9090159897016435),
        (0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0),
        id="identity-pixel-line-point-5.8e15-along-the-line",
    ),
    pytest.param(
        (-3.0, 0.0, 0.0, 1.0),
        (-1.4999999999999998, 0.0, -3.0, -3.0, 1.0, 1.0, 1.0, 1.0000000000000002),
        id="sliver-map-det-2.2e-16",
    ),
]


@pytest.mark.xfail(strict=True, reason="half-plane fraction outside [0, 1]; reported")
@pytest.mark.parametrize(("line", "pix"), OUT_OF_RANGE)
def test_half_plane_fraction_stays_in_range_for_far_offsets(line, pix):
    p = {f: with_tail([value]) for f, value in zip(FIELDS, pix)}
    out = run_coverage("shared-line", 1, p, line, None)
    assert 0.0 <= out[0] <= 1.0, out[0]


@pytest.mark.xfail(strict=True, reason="overlap area above 1 for huge coordinates; reported")
def test_clip_area_stays_a_fraction_for_huge_coordinates():
    # Interpolated crossings on edges 1e16 long miss the box sides by whole units.
    t = f64(
        [
            8042466322947984.0,
            7765575507807490.0,
            3228456663970958.0,
            -7614013049381026.0,
            -8243002368231589.0,
            -7249084578257874.0,
        ]
    )
    assert _tovela.clip_area(addr(t), 0, 0) <= 1 + 1e-12


# ---- polygon masks ----------------------------------------------------------------------

# Few distinct values, so that vertices repeat, edges run collinear or horizontal, and grid
# points fall on vertices and edges.
mask_values = st.one_of(st.sampled_from([0.0, 0.5, 1.0, 1.5, -0.5, 2.0]), hostile_finite)


def crossings(px, py, y):
    """The x values where the polygon's edges cross row y, half-open in y, each rounded
    as the kernel rounds it."""
    ya, yb = np.asarray(py), np.roll(py, -1)
    xa, xb = np.asarray(px), np.roll(px, -1)
    with np.errstate(all="ignore"):
        hit = (np.minimum(ya, yb) < y) & (y <= np.maximum(ya, yb))
        return ((y - ya[hit]) * (xb[hit] - xa[hit])) / (yb[hit] - ya[hit]) + xa[hit]


@given(
    st.lists(
        st.tuples(st.one_of(mask_values, hostile), st.one_of(mask_values, hostile)), max_size=24
    ),
    st.lists(st.one_of(mask_values, hostile), max_size=7),
    st.lists(st.one_of(mask_values, hostile), max_size=5),
)
def test_mask_bytes_are_zero_or_one(poly, gx, gy):
    px, py = f64([v[0] for v in poly]), f64([v[1] for v in poly])
    grid_x, grid_y = f64(gx), f64(gy)
    mask = np.full(len(gx) * len(gy) + TAIL, 0xAA, np.uint8)
    _tovela.poly_grid_contains(
        addr(px), addr(py), len(px), addr(grid_x), addr(grid_y), addr(mask), len(gx), len(gy)
    )
    assert set(mask[: len(gx) * len(gy)].tolist()) <= {0, 1}
    assert (mask[len(gx) * len(gy) :] == 0xAA).all(), "written past the mask"


@given(
    st.lists(st.tuples(mask_values, mask_values), max_size=24),
    st.lists(mask_values, max_size=7),
    st.lists(mask_values, max_size=5),
)
def test_mask_is_the_crossing_parity(poly, gx, gy):
    gx = sorted(gx)
    px, py = f64([v[0] for v in poly]), f64([v[1] for v in poly])
    grid_x, grid_y = f64(gx), f64(gy)
    mask = np.zeros((len(gy), len(gx)), np.uint8)
    _tovela.poly_grid_contains(
        addr(px), addr(py), len(px), addr(grid_x), addr(grid_y), addr(mask), len(gx), len(gy)
    )
    for r, y in enumerate(gy):
        xs = crossings(px, py, y)
        # Overflowing edges can give a crossing that is not a number; its row is unspecified.
        if np.isnan(xs).any():
            continue
        # Even-odd: the parity of the crossings strictly left of each column.
        expected = [int((xs < c).sum() % 2) for c in gx]
        assert mask[r].tolist() == expected, (r, y)
