"""Pixel coverage: the fraction of each mapped pixel on the right of a line, inside a circle
or inside a strut, and how `pixel_frac` picks its form from its arguments."""

import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import assume, example, given
from hypothesis import strategies as st

import _tovela
from helpers import (
    FIELDS,
    IDENTITY,
    SENTINEL,
    addr,
    circle,
    exact_band_fraction,
    exact_right_fraction,
    f64,
    frac,
    frac_each,
    line,
    pixels,
    strut,
)

# Table rows run on a few copies of their pixel, so that long calls and short ones (which the
# kernels may process differently) both meet every row.
REPEATS = 5


def repeated(x, y, u=0.0, v=0.0, m=IDENTITY):
    return pixels(
        *np.broadcast_arrays(*(np.full(REPEATS, c, dtype=np.float64) for c in (x, y, u, v))), m=m
    )


def hexes(values):
    return [float(v).hex() for v in values]


# ---- dispatch of pixel_frac ---------------------------------------------------------------

TWICE = (2.0, 0.0, 0.0, 2.0)  # the square [-1, 1]^2, so integer lines cut it in halves
QUARTER_LINES = (line((0.5, 0), (0, 1)), line((0.5, 0), (0, -1)))  # expected 0.25, 0.75


def _address_lead(kind, lines):
    addresses = [addr(a) for a in lines]
    return {
        "int": addresses,
        "numpy-uint64": [np.uint64(a) for a in addresses],
        "numpy-int64": [np.int64(a) for a in addresses],
    }[kind]


@pytest.mark.parametrize("kind", ["int", "numpy-uint64", "numpy-int64"])
def test_four_integer_leads_read_one_line_per_pixel(kind):
    # Read as a shared line, the addresses would put the line some 1e14 away from the pixels
    # and give 0 or 1 everywhere; only the line arrays give a different fraction per pixel.
    lines = [f64(col) for col in zip(*QUARTER_LINES)]
    p = pixels([0, 0], [0, 0], m=TWICE)
    out = np.full(3, SENTINEL)
    _tovela.pixel_frac(*_address_lead(kind, lines), *(addr(p[k]) for k in FIELDS), addr(out), 2)
    assert hexes(out) == hexes([0.25, 0.75, SENTINEL])


@pytest.mark.parametrize(
    ("lead", "expected"),
    [
        pytest.param((0.5, 0, 1, 0), 0.25, id="float-px"),
        pytest.param((0, 0.5, 0, 1), 0.75, id="float-py"),
        pytest.param((1, 0, 1.0, 1), 0.125, id="float-dir_y"),
        pytest.param((1, 0, 1, 1.0), 0.125, id="float-dir_x"),
        pytest.param((1.0, 0.0, 1.0, 1.0), 0.125, id="four-floats"),
        pytest.param((np.float64(1), 0, 1, 1), 0.125, id="numpy-float64-px"),
        pytest.param((1.0, False, True, True), 0.125, id="bools-as-doubles"),
    ],
)
def test_any_float_lead_shares_one_line_with_ints_taken_as_floats(lead, expected):
    # A per-pixel call would read line arrays at addresses 0 and 1 and crash; the fraction of
    # the line the four values spell shows the shared form ran.
    p = pixels([0, 0], [0, 0], m=TWICE)
    out = np.full(3, SENTINEL)
    _tovela.pixel_frac(*lead, *(addr(p[k]) for k in FIELDS), addr(out), 2)
    assert hexes(out) == hexes([expected, expected, SENTINEL])


@pytest.mark.parametrize("lead_kind", ["addresses", "floats"])
@pytest.mark.parametrize("position", range(4, 14), ids=lambda k: f"float-at-{k}")
def test_float_among_the_last_ten_is_refused_by_both_forms(lead_kind, position):
    lines = [f64(col) for col in zip(*QUARTER_LINES)]
    p = pixels([0, 0], [0, 0], m=TWICE)
    out = np.full(2, SENTINEL)
    lead = [addr(a) for a in lines] if lead_kind == "addresses" else [0.5, 0.0, 1.0, 0.0]
    args = [*lead, *(addr(p[k]) for k in FIELDS), addr(out), 2]
    args[position] = float(args[position])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _tovela.pixel_frac(*args)
    assert hexes(out) == hexes([SENTINEL] * 2)


# ---- half-plane coverage ------------------------------------------------------------------

H = math.sqrt(0.5)


@pytest.mark.parametrize(
    ("point", "direction", "pixel", "expected"),
    [
        pytest.param((0, 0), (0, 1), {}, 0.5, id="vertical-through-centre"),
        pytest.param((0.25, 0), (0, 1), {}, 0.25, id="vertical-quarter"),
        pytest.param((0.25, 0), (0, -1), {}, 0.75, id="reversed-quarter"),
        pytest.param((0.5, 0), (1, 1), {}, 0.125, id="corner-triangle"),
        pytest.param((0.5, 0), (7, 7), {}, 0.125, id="long-direction"),
        pytest.param((0.5, 0), (H, H), {}, 0.125, id="unit-direction"),
        pytest.param((0.5, 0.5), (1, 1), {}, 0.5, id="diagonal-through-corners"),
        pytest.param((0.25, 0), (1, 2), {}, 0.25, id="steep-triangle"),
        pytest.param((0.125, 0), (1, 4), {}, 0.375, id="steep-trapezoid"),
        pytest.param((0, 0.25), (1, 0), {}, 0.75, id="horizontal-exchanges-axes"),
        pytest.param((0.25, 0), (-1, -2), {}, 0.75, id="steep-triangle-reversed"),
        pytest.param((0.5, 0), (0, 1), {}, 0.0, id="along-right-edge"),
        pytest.param((0.5, 0), (0, -1), {}, 1.0, id="along-right-edge-reversed"),
        pytest.param((0, 0.5), (1, 0), {}, 1.0, id="along-top-edge"),
        pytest.param((0, 0.5), (-1, 0), {}, 0.0, id="along-top-edge-reversed"),
        pytest.param((-0.5, 0), (0, 1), {}, 1.0, id="along-left-edge"),
        pytest.param((-10, 0), (0, 1), {}, 1.0, id="misses-on-the-left"),
        pytest.param((10, 0), (0, 1), {}, 0.0, id="misses-on-the-right"),
        pytest.param((0.25, 1e6), (0, 1), {}, 0.25, id="point-far-along-the-line"),
        pytest.param((0, 0), (0, 0), {}, 0.0, id="zero-direction"),
        # directions whose squared length underflows or overflows: rescaled, not lost
        pytest.param((0, 0), (0, 1e-200), {}, 0.5, id="tiny-direction"),
        pytest.param((0, 0), (0, 1e160), {}, 0.5, id="huge-direction"),
        pytest.param((0.25, 0), (0, -5e-324), {}, 0.75, id="subnormal-direction"),
        pytest.param((0.5, 0), (1e-170, 1e-170), {}, 0.125, id="tiny-diagonal"),
        pytest.param((0.5, 0), (1e300, 1e300), {}, 0.125, id="huge-diagonal"),
        pytest.param((0.5, 0), (1.7e308, 1.7e308), {}, 0.125, id="largest-diagonal"),
        pytest.param((0, 0.25), (1e200, 1e-200), {}, 0.75, id="huge-and-tiny"),
        pytest.param((0.25, 0), (0, 1e-200), {"m": TWICE}, 0.375, id="tiny-direction-scaled"),
        pytest.param((0.5, 0), (0, 1), {"m": (1, 1, 0, 1)}, 0.125, id="sheared"),
        pytest.param((0.25, 0), (0, 1), {"m": (-1, 0, 0, 1)}, 0.25, id="mirrored-u"),
        pytest.param((0.25, 0), (0, 1), {"m": (1, 0, 0, -1)}, 0.25, id="mirrored-v"),
        pytest.param((0.25, 0), (0, 1), {"m": (0, 1, 1, 0)}, 0.25, id="axes-exchanged"),
        pytest.param((0.25, 0), (0, 1), {"m": (0, -1, 1, 0)}, 0.25, id="rotated-90"),
        pytest.param((0.25, 0), (0, 1), {"m": (-1, 0, 0, -1)}, 0.25, id="rotated-180"),
        pytest.param((3.5, 4), (0, 1), {"x": 3, "y": 4, "m": TWICE}, 0.25, id="scaled-off-origin"),
        pytest.param(
            (0.25, 0),
            (0, 1),
            {"u": 1000, "v": -1000},
            0.25,
            id="far-pixel-space-centre-exact-offset",
        ),
    ],
)
def test_half_plane_fraction(point, direction, pixel, expected):
    p = repeated(
        pixel.get("x", 0),
        pixel.get("y", 0),
        pixel.get("u", 0),
        pixel.get("v", 0),
        pixel.get("m", IDENTITY),
    )
    assert hexes(frac(line(point, direction), p)) == hexes([expected] * REPEATS)


@pytest.mark.parametrize("axis", ["u", "v"])
def test_pixel_space_centre_only_rounds_the_offset(axis):
    # Next to a centre of 1000 the offset 0.1 becomes (1000 + 0.1) - 1000: the result is that
    # of a pixel at 0 with the rounded offset, which differs from the unrounded one in its
    # last bits only.
    offset, rounded = 0.1, (1000 + 0.1) - 1000
    assert rounded != offset
    if axis == "u":
        ln, moved = line((offset, 0), (0, 1)), line((rounded, 0), (0, 1))
        far = pixels(0, 0, u=1000)
    else:
        ln, moved = line((0, offset), (1, 0)), line((0, rounded), (1, 0))
        far = pixels(0, 0, v=1000)
    near = pixels(0, 0)
    shifted = frac(ln, far)[0]
    assert shifted.hex() == frac(moved, near)[0].hex()
    assert shifted != frac(ln, near)[0]
    assert abs(shifted - frac(ln, near)[0]) < 1e-12


def _rotation(t):
    return np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])


@st.composite
def matrices(draw):
    """Non-singular maps with singular values in [1/4, 4]: rotated, scaled, sheared, mirrored,
    plus the exact ones whose edges meet lines exactly."""
    kind = draw(st.sampled_from(["svd", "shear", "exact"]))
    if kind == "exact":
        return draw(
            st.sampled_from(
                [
                    IDENTITY,
                    (-1, 0, 0, 1),
                    (0, 1, 1, 0),
                    (0, -1, 1, 0),
                    (2, 0, 0, 0.5),
                    (1, 1, 0, 1),
                    (1, 0, -1, 1),
                ]
            )
        )
    if kind == "shear":
        k = draw(st.floats(-1.5, 1.5))
        m = np.array([[1, k], [0, 1]]) if draw(st.booleans()) else np.array([[1, 0], [k, 1]])
    else:
        angle = st.floats(0, 2 * math.pi)
        scale = st.floats(0.25, 4)
        m = _rotation(draw(angle)) @ np.diag([draw(scale), draw(scale)]) @ _rotation(draw(angle))
    if draw(st.booleans()):
        m = m @ np.diag([-1, 1])
    return tuple(float(e) for e in m.ravel())


@st.composite
def pixel_and_line(draw):
    """One mapped pixel and a line that often cuts it: through a point within 1.5 pixel
    steps of the centre, sometimes a corner, sometimes along a pixel edge."""
    m = draw(matrices())
    coord = st.floats(-1000, 1000)
    x, y, u, v = (draw(coord) for _ in range(4))
    if draw(st.booleans()):
        s, t = draw(st.sampled_from([-0.5, 0.5])), draw(st.sampled_from([-0.5, 0.5]))
    else:
        s, t = draw(st.floats(-1.5, 1.5)), draw(st.floats(-1.5, 1.5))
    point = (x + m[0] * s + m[1] * t, y + m[2] * s + m[3] * t)
    how = draw(st.sampled_from(["angle", "edge", "axis"]))
    if how == "angle":
        a, length = draw(st.floats(0, 2 * math.pi)), 10 ** draw(st.floats(-3, 3))
        direction = (length * math.cos(a), length * math.sin(a))
    elif how == "edge":
        sign = draw(st.sampled_from([-1.0, 1.0]))
        direction = draw(st.sampled_from([(m[0], m[2]), (m[1], m[3])]))
        direction = (sign * direction[0], sign * direction[1])
    else:
        direction = draw(st.sampled_from([(1, 0), (0, 1), (-1, 0), (0, -1), (1, 1), (-1, 1)]))
    return line(point, direction), pixels(x, y, u, v, m)


# Offsets are rounded on the way into pixel space: |u|, |v| <= 1000 cost up to ulp(1000)/2
# ~ 5.7e-14 each in the rounding step, and the plane offset px - x (|x| <= 1000) up to
# ~ 1.1e-13 in plane units, times |M^-1| <= 4 in pixel units; a shift of the line by e moves
# at most sqrt(2) e of the unit square across it. That bounds the error near 8e-13; the
# largest seen is ~1e-13.
TOL = 2e-12


@given(pixel_and_line())
@example((line((0.5, 0), (1, 1)), pixels(0, 0)))
def test_half_plane_fraction_is_the_exact_area(case):
    ln, p = case
    assert abs(frac(ln, p)[0] - exact_right_fraction(ln, p)) <= TOL


@st.composite
def loose_pixel_and_line(draw):
    """Any well-conditioned pixel and line, with nothing lined up: here the last bits of the
    crossings survive the additions that follow them."""
    entry, coord = st.floats(-2, 2), st.floats(-3, 3)
    m = tuple(draw(entry) for _ in range(4))
    assume(abs(m[0] * m[3] - m[1] * m[2]) > 0.05)
    ln = (draw(coord), draw(coord), draw(entry), draw(entry))
    assume(abs(ln[2]) + abs(ln[3]) > 1e-3)
    return ln, pixels(draw(coord), draw(coord), draw(coord), draw(coord), m)


def stack(cases):
    """Lines (px, py, dir_y, dir_x arrays) and pixels of a list of (line, pixel) cases."""
    lines = [f64([ln[k] for ln, _ in cases]) for k in range(4)]
    return lines, {k: f64([q[k][0] for _, q in cases]) for k in FIELDS}


@given(st.lists(st.one_of(pixel_and_line(), loose_pixel_and_line()), min_size=1, max_size=12))
def test_half_plane_fractions_side_by_side_are_those_of_single_pixels(cases):
    # One call over all cases, so pixels processed side by side are checked as well as
    # single ones: each against the exact area and, to the bit, against a call of its own.
    lines, p = stack(cases)
    whole = frac_each(lines, p)
    for i, (ln, q) in enumerate(cases):
        assert hexes(whole[i : i + 1]) == hexes(frac(ln, q))
        magnitude = max(1e3, *(abs(float(q[k][0])) for k in FIELDS[:4]))
        assert abs(whole[i] - exact_right_fraction(ln, q)) <= 4e-15 * magnitude


# Loose lines and pixels, nothing lined up, and their fractions to the bit: each of the
# five forms of the area (all, the tail, the middle, the head, none) with an even and an
# odd count of reflections, then pixels a million steps from the origin, whose offsets are
# rounded through the pixel-space centre. Tolerances cannot see a reciprocal multiplied
# instead of a division, a dropped rounding step or a reassociated crossing; the bits can.
# Lines as (px, py, dir_y, dir_x), pixels as (x, y, u, v) and (dxdu, dxdv, dydu, dydv).
HALF_PLANE_BITS = [
    ((325.75, 75.46, -1.98, -1.48), (327.94, 75.87, 170.56, -757.99),
     (2.5, -0.3, 0.4, 0.45), "0x0.0p+0"),
    ((-485.17, -804.24, 0.35, -1.29), (-483.66, -803.57, 970.31, 524.09),
     (-0.6, 1.7, 1.2, 0.35), "0x1.0000000000000p+0"),
    ((-413.11, -672.66, -1.31, 1.62), (-410.73, -673.43, 773.89, 265.84),
     (-0.6, 1.7, 1.2, 0.35), "0x1.c3c13c5477600p-10"),
    ((-447.67, 373.08, 1.74, 1.01), (-446.64, 373.55, -846.76, 320.44),
     (1.3, 0.7, 0.0, 0.8), "0x1.ffe7d0a0c7bc5p-1"),
    ((-119.85, 422.85, -1.04, -1.23), (-118.77, 423.37, -339.18, -652.5),
     (2.5, -0.3, 0.4, 0.45), "0x1.1515151515260p-2"),
    ((-462.1, 215.56, -1.14, 0.23), (-462.1, 214.06, -37.14, 569.06),
     (-0.6, 1.7, 1.2, 0.35), "0x1.5782b1f0257dbp-1"),
    ((-144.09, 894.65, 0.97, 1.47), (-143.45, 894.57, -516.58, 147.69),
     (2.5, -0.3, 0.4, 0.45), "0x1.c0f8b5d1d2451p-1"),
    ((853.99, -840.05, -0.61, -0.4), (854.09, -840.84, 310.38, 585.12),
     (0.87, -0.49, 0.49, 0.87), "0x1.e9fbd1a60fecap-6"),
    ((-251.09, 474.51, -1.75, 1.44), (-252.26, 473.41, -369.64, 685.12),
     (-0.6, 1.7, 1.2, 0.35), "0x1.0000000000000p+0"),
    ((133.57, -617.32, -0.36, -0.93), (134.06, -618.03, -835.56, -917.99),
     (1.3, 0.7, 0.0, 0.8), "0x0.0p+0"),
    ((606717.55, 27859.1, -0.09, -1.28), (606715.83, 27859.12, 305428.15, 56891.93),
     (2.5, -0.3, 0.4, 0.45), "0x1.986ee8183c56ep-1"),
    ((-600826.76, 286557.16, -1.72, -0.53), (-600828.24, 286556.66, 483948.14, 688185.25),
     (2.5, -0.3, 0.4, 0.45), "0x1.fe5babcbe58f4p-1"),
    ((-82193.64, 898572.7, 0.4, -1.18), (-82192.98, 898573.6, -933833.55, 787794.81),
     (0.9, 0.1, 0.2, -1.1), "0x1.0000000000000p+0"),
    ((-290344.94, -93851.97, -1.5, -1.66), (-290343.81, -93850.52, 334010.96, -324907.79),
     (-0.6, 1.7, 1.2, 0.35), "0x1.7b3b43e39883ap-1"),
]  # fmt: skip


def test_half_plane_bits_are_pinned():
    cases = [(ln, pixels(*xyuv, m=m)) for ln, xyuv, m, _ in HALF_PLANE_BITS]
    lines, p = stack(cases)
    assert hexes(frac_each(lines, p)) == [bits for *_, bits in HALF_PLANE_BITS]
    for ln, q in cases:  # and the exact areas, to the rounding of far offsets
        magnitude = max(1e3, *(abs(float(q[k][0])) for k in FIELDS[:4]))
        assert abs(frac(ln, q)[0] - exact_right_fraction(ln, q)) <= 4e-15 * magnitude


# ---- circle and strut coverage ------------------------------------------------------------

# A singular map whose size bound is 4: nothing valid can tell the strict outer test of the
# circle from a non-strict one (the tangent of a pixel on that boundary misses it), but a
# singular pixel there reaches the half-plane kernel and comes back 1, not the quick 0.
FLAT = (-2.0, -2.0, -2.0, -2.0)


@pytest.mark.parametrize(
    ("centre", "r", "pixel", "m", "expected"),
    [
        pytest.param((0, 0), 10, (0, 0), IDENTITY, 1.0, id="inside"),
        pytest.param((0, 0), 10, (20, 0), IDENTITY, 0.0, id="outside"),
        pytest.param((0, 0), 10, (10, 0), IDENTITY, 0.5, id="on-circle-x"),
        pytest.param((0, 0), 10, (0, 10), IDENTITY, 0.5, id="on-circle-y"),
        pytest.param((0, 0), 10, (0, -10), IDENTITY, 0.5, id="on-circle-minus-y"),
        pytest.param((3, -4), 10, (13, -4), IDENTITY, 0.5, id="on-circle-off-origin"),
        pytest.param((0, 0), 10, (9.5, 0), IDENTITY, 1.0, id="tangent-keeps-corners-outside"),
        pytest.param((0, 0), 10, (9, 0), IDENTITY, 1.0, id="d2-equals-inner-bound"),
        pytest.param((0, 0), 10, (11, 0), IDENTITY, 0.0, id="d2-equals-outer-bound"),
        pytest.param((0, 0), 10, (10.5, 0), IDENTITY, 0.0, id="half-pixel-outside"),
        pytest.param((0, 0), 10, (9.75, 0), (0.5, 0, 0, 0.5), 1.0, id="small-pixel-inside"),
        pytest.param((0, 0), 10, (10, 0), (0.5, 0, 0, 0.5), 0.5, id="small-pixel-on-circle"),
        pytest.param((0, 0), 10, (14, 0), FLAT, 1.0, id="outer-bound-is-strict-singular"),
        # Circles below the pixels' size bound are outside the stated domain: the inner test
        # then hands the whole pixel to a circle of a quarter of its area, and a pixel centred
        # on a circle of radius exactly s meets an undefined tangent and gets 0.
        pytest.param((0, 0), 0.5, (0, 0), IDENTITY, 1.0, id="precondition-r-below-s"),
        pytest.param((0, 0), 1, (0, 0), IDENTITY, 0.0, id="precondition-r-equals-s-centre"),
    ],
)
def test_circle_fraction(centre, r, pixel, m, expected):
    assert hexes(circle(centre, r, repeated(*pixel, m=m))) == hexes([expected] * REPEATS)


@given(
    matrices(),
    st.floats(-100, 100),
    st.floats(-100, 100),
    st.floats(1, 50),
    st.floats(0, 2 * math.pi),
    st.floats(-5, 5),
    st.floats(-1000, 1000),
)
def test_circle_is_the_tangent_fraction_near_the_edge_and_decided_elsewhere(
    m, cx, cy, scale, angle, offset, uv
):
    # The pixel centre sits `offset` size bounds outside the circle (inside if negative).
    s = _size_bound(m)
    r = scale * s
    dist = r + offset * s
    assume(dist >= 0)
    x, y = cx + dist * math.cos(angle), cy + dist * math.sin(angle)
    p = pixels(x, y, uv, -uv, m)
    got = circle((cx, cy), r, p)[0]
    if abs(abs(offset) - 1) < 1e-6:
        return  # on a bound up to rounding
    if offset <= -1:
        assert got == 1
    elif offset >= 1:
        assert got == 0
    else:
        ex, ey = p["x"][0] - cx, p["y"][0] - cy
        d = math.sqrt(ex * ex + ey * ey)
        tangent = ((r * ex) / d + cx, (r * ey) / d + cy, -ex / d, ey / d)
        assert got.hex() == frac(tangent, p)[0].hex()


UP = (0, 1)
BAND = (line((-1, 0), UP), line((1, 0), UP))  # -1 < x < 1


@pytest.mark.parametrize(
    ("diameter", "edges", "pixel", "m", "expected"),
    [
        pytest.param(100, BAND, (0, 0), IDENTITY, 1.0, id="inside"),
        pytest.param(100, BAND, (1, 0), IDENTITY, 0.5, id="on-second-edge"),
        pytest.param(100, BAND, (-1, 0), IDENTITY, 0.5, id="on-first-edge"),
        pytest.param(100, BAND, (1.5, 0), IDENTITY, 0.0, id="outside-exact-path"),
        pytest.param(100, BAND, (3, 0), IDENTITY, 0.0, id="outside-quick-test"),
        pytest.param(100, BAND, (0, 49.9), IDENTITY, 1.0, id="inside-disc"),
        pytest.param(100, BAND, (0, 50), IDENTITY, 0.0, id="on-disc-circle"),
        pytest.param(100, BAND, (0, 60), IDENTITY, 0.0, id="outside-disc"),
        pytest.param(
            100,
            (line((0, 0), (H, H)), line((1, -1), (H, H))),
            (0.5, -0.5),
            IDENTITY,
            1.0,
            id="diagonal",
        ),
        pytest.param(
            100,
            (line((-0.25, 0), UP), line((0.25, 0), UP)),
            (0, 0),
            IDENTITY,
            0.5,
            id="narrower-than-a-pixel",
        ),
        pytest.param(100, BAND, (1, 0), (0.5, 0, 0, 0.5), 0.5, id="small-pixel-on-edge"),
        # The disc is centred on the midpoint of the two edge points, wherever that is.
        pytest.param(
            10,
            (line((-1, 20), UP), line((1, 20), UP)),
            (0, 24.9),
            IDENTITY,
            1.0,
            id="disc-follows-edge-points",
        ),
        pytest.param(
            10,
            (line((-1, 20), UP), line((1, 20), UP)),
            (0, 15),
            IDENTITY,
            0.0,
            id="disc-circle-counts-outside",
        ),
        pytest.param(
            10,
            (line((-1, 20), UP), line((1, 20), UP)),
            (0, 0),
            IDENTITY,
            0.0,
            id="band-beyond-the-disc",
        ),
        # A strut with its edges in the wrong order means nothing, but shows where the exact
        # path ends: -1 from the difference when |w| < 2s, 1 from the quick test at |w| = 2s.
        pytest.param(
            100, (line((2, 0), UP), line((-2, 0), UP)), (0, 0), IDENTITY, 1.0, id="reversed-at-2s"
        ),
        pytest.param(
            100,
            (line((1.75, 0), UP), line((-1.75, 0), UP)),
            (0, 0),
            IDENTITY,
            -1.0,
            id="reversed-within-2s",
        ),
        pytest.param(
            100,
            (line((1, 0), UP), line((-1, 0), UP)),
            (0, 0),
            (0.5, 0, 0, 0.5),
            1.0,
            id="reversed-at-2s-small-pixel",
        ),
        pytest.param(
            100,
            (line((0.9, 0), UP), line((-0.9, 0), UP)),
            (0, 0),
            (0.5, 0, 0, 0.5),
            -1.0,
            id="reversed-within-2s-small-pixel",
        ),
    ],
)
def test_strut_fraction(diameter, edges, pixel, m, expected):
    assert hexes(strut(diameter, *edges, repeated(*pixel, m=m))) == hexes([expected] * REPEATS)


def _lattice(m, reach, centre=(0.0, 0.0), uv_origin=0.0):
    """Pixel centres of the grid that the map m tiles the plane with, covering the disc of
    radius `reach` around the origin."""
    inv_norm = np.linalg.norm(np.linalg.inv(np.reshape(m, (2, 2))), 2)
    k = int(math.ceil(reach * inv_norm)) + 2
    i, j = np.meshgrid(np.arange(-k, k + 1.0), np.arange(-k, k + 1.0))
    i, j = i.ravel(), j.ravel()
    x = centre[0] + m[0] * i + m[1] * j
    y = centre[1] + m[2] * i + m[3] * j
    return pixels(x, y, uv_origin + i, uv_origin + j, m)


# The map of the benchmark: a rotation by 0.3 rad scaled by 0.9.
ROTATED = (0.9 * math.cos(0.3), -0.9 * math.sin(0.3), 0.9 * math.sin(0.3), 0.9 * math.cos(0.3))


def _size_bound(m):
    return float(np.linalg.norm(np.reshape(m, (2, 2)), 2))


@pytest.mark.parametrize(
    "m",
    [IDENTITY, ROTATED, (1, 0.5, 0, 1), (-0.75, 0, 0, 1.25)],
    ids=["identity", "rotated-scaled", "sheared", "mirrored-anisotropic"],
)
@pytest.mark.parametrize("r", [3.0, 17.5, 40.25])
def test_circle_fractions_add_up_to_the_disc(m, r):
    # Pixels the quick tests decide lie wholly inside or outside; the others get the part on
    # the circle's side of a tangent, whose half-plane holds the disc. So the covered area is
    # at least pi r^2, and exceeds it by no more than the gap between arc and tangent over
    # each cut pixel: its points lie within c = s sqrt(2)/2 of the tangent point along the
    # tangent, where the arc falls back by at most t^2 / (r + sqrt(r^2 - c^2)).
    centre = (0.3, -0.2)
    p = _lattice(m, r + 2 * _size_bound(m), centre, uv_origin=500.0)
    f = circle(centre, r, p)
    area = abs(m[0] * m[3] - m[1] * m[2])
    covered = math.fsum(f) * area
    c = _size_bound(m) * math.sqrt(0.5)
    gap = 2 * c**3 / (3 * (r + math.sqrt(r * r - c * c)))
    cut = np.count_nonzero((f > 0) & (f < 1))
    assert np.all((f >= 0) & (f <= 1))
    assert -1e-9 <= covered - math.pi * r * r <= cut * gap + 1e-9


# ---- array functions: every element as on its own -----------------------------------------


@st.composite
def batches(draw):
    """Up to 24 pixels with a line each, and a shared circle and strut that cut some of them:
    one call over all of them is compared with calls over single elements and over chunks."""
    cases = draw(st.lists(pixel_and_line(), min_size=1, max_size=24))
    lines, p = stack(cases)
    ln = cases[0][0]
    # Circle and strut through the first pixel's neighbourhood, so the exact paths run.
    r = draw(st.floats(4, 40))
    a = draw(st.floats(0, 2 * math.pi))
    c = (p["x"][0] - r * math.cos(a), p["y"][0] - r * math.sin(a))
    width = draw(st.floats(0.25, 6))
    unit = (math.cos(a + 1), math.sin(a + 1))
    normal = (unit[1], -unit[0])  # the right-hand side of the edges' direction
    e1 = line((p["x"][0] - width / 2 * normal[0], p["y"][0] - width / 2 * normal[1]), unit)
    e2 = line((e1[0] + width * normal[0], e1[1] + width * normal[1]), unit)
    cuts = sorted(draw(st.lists(st.integers(0, len(cases)), max_size=4)))
    return lines, ln, p, (c, r), (draw(st.floats(1, 3000)), e1, e2), cuts


def _runs(lines, ln, p, disc, strut_args):
    """Each array function as (name, call over elements lo..hi-1 into out)."""
    return [
        ("per-pixel", lambda out, lo, hi: frac_each(lines, p, out, lo, hi)),
        ("shared-line", lambda out, lo, hi: frac(ln, p, out, lo, hi)),
        ("circle", lambda out, lo, hi: circle(*disc, p, out, lo, hi)),
        ("strut", lambda out, lo, hi: strut(*strut_args, p, out, lo, hi)),
    ]


@given(batches())
def test_whole_arrays_equal_single_elements_and_chunks(batch):
    lines, ln, p, disc, strut_args, cuts = batch
    n = p["x"].size
    for name, run in _runs(lines, ln, p, disc, strut_args):
        whole = run(np.full(n, SENTINEL), 0, n)
        single = np.full(n, SENTINEL)
        for i in range(n):
            run(single, i, i + 1)
        chunked = np.full(n, SENTINEL)
        for lo, hi in zip([0, *cuts], [*cuts, n]):
            run(chunked, lo, hi)
        assert hexes(single) == hexes(whole), name
        assert hexes(chunked) == hexes(whole), name


def test_whole_arrays_equal_single_elements_on_hostile_values():
    # Zero and singular maps, zero directions, subnormals, overflowing and non-finite values:
    # whatever an element yields, it yields the same in a long call as on its own (NaN is
    # compared as NaN, whatever its payload).
    rng = np.random.default_rng(2024)
    n = 1500
    hostile = np.array(
        [
            0.0,
            -0.0,
            0.5,
            -0.5,
            1.0,
            -1.0,
            2.0,
            5e-324,
            -5e-324,
            2.2e-308,
            1e-160,
            1e160,
            1e300,
            -1e300,
            math.inf,
            -math.inf,
            math.nan,
        ]
    )

    def column(spread):
        col = rng.uniform(-spread, spread, n)
        wild = rng.random(n) < 0.25
        col[wild] = rng.choice(hostile, wild.sum())
        return col

    m = [column(2) for _ in range(4)]
    flat = rng.random(n) < 0.1
    m[1][flat], m[3][flat] = m[0][flat], m[2][flat]  # equal columns
    lines = [f64(column(3)), f64(column(3)), f64(column(1)), f64(column(1))]
    still = rng.random(n) < 0.05
    lines[2][still] = lines[3][still] = 0.0
    p = pixels(column(3), column(3), column(5), column(5), m)
    runs = _runs(
        lines,
        line((0.3, 0.1), (0.6, 0.8)),
        p,
        ((0.2, -0.1), 1.5),
        (4, line((-0.5, 0), UP), line((0.5, 0), UP)),
    )
    runs += [
        ("circle-negative-r", lambda out, lo, hi: circle((0, 0), -1, p, out, lo, hi)),
        (
            "strut-reversed",
            lambda out, lo, hi: strut(
                math.nan, line((0.5, 0), UP), line((-0.5, 0), UP), p, out, lo, hi
            ),
        ),
    ]
    for name, run in runs:
        whole = run(np.full(n, SENTINEL), 0, n)
        single = np.full(n, SENTINEL)
        for i in range(n):
            run(single, i, i + 1)
        assert np.array_equal(whole, single, equal_nan=True), name
        number = ~np.isnan(whole)
        assert np.array_equal(np.signbit(whole[number]), np.signbit(single[number])), name


@given(batches())
def test_per_pixel_lines_all_equal_give_the_shared_line_bits(batch):
    _, ln, p, _, _, _ = batch
    n = p["x"].size
    same = [f64(np.full(n, value)) for value in ln]
    assert hexes(frac_each(same, p)) == hexes(frac(ln, p))


@pytest.mark.parametrize("field", FIELDS)
@pytest.mark.parametrize("kind", ["per-pixel", "shared-line", "circle", "strut"])
def test_out_may_be_an_input_array(kind, field):
    # Element i of every input is read before element i of out is written, so out may be
    # one of the inputs.
    rng = np.random.default_rng(7)
    n = 64
    m = [
        rng.uniform(0.5, 1.5, n),
        rng.uniform(-0.5, 0.5, n),
        rng.uniform(-0.5, 0.5, n),
        rng.uniform(0.5, 1.5, n),
    ]
    p = pixels(
        rng.uniform(8, 12, n),
        rng.uniform(-2, 2, n),
        rng.uniform(-9, 9, n),
        rng.uniform(-9, 9, n),
        m,
    )
    lines = [
        f64(rng.uniform(8, 12, n)),
        f64(rng.uniform(-2, 2, n)),
        f64(rng.normal(size=n)),
        f64(rng.normal(size=n)),
    ]
    run = dict(
        _runs(
            lines,
            line((10, 0), (0.6, 0.8)),
            p,
            ((0, 0), 10),
            (6, line((10, 0), UP), line((11, 0), UP)),
        )
    )[kind]
    expected = run(np.full(n, SENTINEL), 0, n)
    run(p[field], 0, n)
    assert hexes(p[field]) == hexes(expected)


@pytest.mark.parametrize("kind", ["per-pixel", "shared-line", "circle", "strut"])
@pytest.mark.parametrize("n", [0, 2, 4, 7, 9])
def test_only_the_first_n_outputs_are_written(kind, n):
    size = n + 3
    p = pixels(np.arange(size) * 0.75 - 1, np.zeros(size))
    lines = [f64([0.25] * size), f64([0] * size), f64([1] * size), f64([0] * size)]
    before = {k: p[k].copy() for k in FIELDS}
    run = dict(_runs(lines, line((0.25, 0), UP), p, ((0, 0), 1), (100, *BAND)))[kind]
    out = np.full(size, SENTINEL)
    run(out, 0, n)
    assert np.all(out[:n] != SENTINEL) and np.all(out[n:] == SENTINEL)
    assert all(np.array_equal(p[k], before[k]) for k in FIELDS)
    assert all(np.array_equal(a, [v] * size) for a, v in zip(lines, (0.25, 0, 1, 0)))


@st.composite
def strut_and_pixel(draw):
    """A valid strut (unit direction, second edge on the right) and a pixel anywhere within a
    few widths of it, inside its disc or outside."""
    ln, p = draw(pixel_and_line())
    x, y = p["x"][0], p["y"][0]
    a = draw(st.floats(0, 2 * math.pi))
    unit = (math.cos(a), math.sin(a))
    normal = (unit[1], -unit[0])
    width = draw(st.floats(0.05, 10))
    shift = draw(st.floats(-2, 2)) * (width + 2)  # where the pixel sits across the band
    along = draw(st.floats(-30, 30))
    e1x = x - shift * normal[0] - along * unit[0]
    e1y = y - shift * normal[1] - along * unit[1]
    e1 = line((e1x, e1y), unit)
    e2 = line((e1x + width * normal[0], e1y + width * normal[1]), unit)
    return draw(st.floats(1, 100)), e1, e2, p


@given(strut_and_pixel())
def test_strut_is_the_difference_of_its_edges_and_the_exact_band(case):
    diameter, e1, e2, p = case
    got = strut(diameter, e1, e2, p)[0]
    mx, my = Fraction(e1[0] + e2[0]) / 2, Fraction(e1[1] + e2[1]) / 2
    d2 = (Fraction(float(p["x"][0])) - mx) ** 2 + (Fraction(float(p["y"][0])) - my) ** 2
    if abs(d2 - Fraction(diameter) ** 2 / 4) < Fraction(1, 10**9):
        return  # the centre is on the disc's circle up to rounding: either answer is right
    if d2 > Fraction(diameter) ** 2 / 4:
        assert got == 0
        return
    # Near an edge the strut is the difference by construction; away from both, each edge's
    # fraction is exactly 0 or 1, so the quick answer must be that difference too.
    assert got.hex() == (frac(e1, p)[0] - frac(e2, p)[0]).hex()
    assert abs(got - exact_band_fraction(e1, e2, p)) <= 2 * TOL


@st.composite
def singular_pixels(draw):
    """Maps whose determinant comes out 0: rank one (exactly, or as rounded), zero rows and
    columns, and maps so small that the determinant underflows."""
    kind = draw(st.sampled_from(["integer-rank-1", "float-rank-1", "zero", "underflow"]))
    small = st.integers(-3, 3).map(float)
    if kind == "integer-rank-1":
        a, b, c, d = (draw(small) for _ in range(4))
        m = (a * c, a * d, b * c, b * d)
    elif kind == "float-rank-1":
        a, b, c, d = (draw(st.floats(-3, 3)) for _ in range(4))
        m = (a * c, a * d, b * c, b * d)
    elif kind == "zero":
        m = draw(
            st.sampled_from(
                [
                    (0.0, 0.0, 0.0, 0.0),
                    (1.0, 0.0, 0.0, 0.0),
                    (0.0, 2.0, 0.0, 0.0),
                    (1.0, 1.0, 0.0, 0.0),
                    (1.0, 0.0, 1.0, 0.0),
                ]
            )
        )
    else:
        m = tuple(
            draw(st.floats(0.5, 2)) * draw(st.sampled_from([-1e-170, 1e-170])) for _ in range(4)
        )
    if m[0] * m[3] - m[1] * m[2] != 0:  # as the kernel rounds it
        m = (0.0, 0.0, 0.0, 0.0)
    coord = st.floats(-4, 4)
    return repeated(draw(coord), draw(coord), draw(coord), draw(coord), m)


@given(
    singular_pixels(),
    st.floats(-3, 3),
    st.floats(-3, 3),
    st.floats(0, 2 * math.pi),
    st.floats(0.5, 3),
)
def test_singular_maps_give_bounded_values(p, lx, ly, angle, r):
    # Outside the domain, kept cheap: the inverse is all infinities and NaN, so both edge
    # crossings are equal infinities or NaN and only the whole-or-nothing cases can be met.
    unit = (math.cos(angle), math.sin(angle))
    ln = line((lx, ly), unit)
    assert set(frac(ln, p)) <= {0.0, 1.0}
    assert set(circle((lx, ly), r, p)) <= {0.0, 1.0}
    e2 = line((lx + unit[1], ly - unit[0]), unit)
    assert set(strut(100, ln, e2, p)) <= {-1.0, 0.0, 1.0}
