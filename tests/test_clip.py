"""Triangle lists clipped to a circle (either side kept) or with a strut removed."""

import math
from decimal import Decimal, localcontext
from fractions import Fraction
from typing import NamedTuple

import numpy as np
import pytest
import shapely
from hypothesis import assume, given
from hypothesis import strategies as st

import _tovela
import helpers
from helpers import FAR_TRIANGLE, PEEL_DEBRIS, SENTINEL, addr, f64, signed_area
from tovela.mesh import polar_mesh


class Clipped(NamedTuple):
    triangles: np.ndarray  # (count, 6)
    dropped: int
    clipped: int


def _run(kernel, per_input, tris, args, counters, count, room):
    tris = f64(tris).reshape(-1, 6)
    n = len(tris) if count is None else count
    room = per_input * len(tris) if room is None else room
    out = np.full((room + 2, 6), SENTINEL)  # two rows beyond the room, to see overruns
    dropped = np.array([counters[0]], dtype=np.int32)
    clipped = np.array([counters[1]], dtype=np.int32)
    k = kernel(addr(tris), n, *args, addr(out), addr(dropped), addr(clipped))
    assert type(k) is int and 0 <= k <= room
    assert np.all(out[k:] == SENTINEL), "written beyond the returned count"
    return Clipped(out[:k].copy(), int(dropped[0]), int(clipped[0]))


def clip_circle(
    tris, cx, cy, r, keep_inside, margin=0.0, *, counters=(0, 0), count=None, room=None
):
    args = (float(cx), float(cy), float(r), int(keep_inside), float(margin))
    return _run(_tovela.clip_triangles_to_circle, 4, tris, args, counters, count, room)


class StrutArgs(NamedTuple):
    """The strut arguments of the native clip, in its order (not the fields of tovela.Strut)."""

    px1: float = -1.0
    py1: float = 0.0
    dir_y1: float = 1.0
    dir_x1: float = 0.0
    px2: float = 1.0
    py2: float = 0.0
    dir_y2: float = 1.0
    dir_x2: float = 0.0
    mid_x: float = 0.0
    mid_y: float = 0.0
    length: float = 4.0
    margin: float = 0.0


UNIT = StrutArgs()  # the rectangle -1 <= x <= 1, -2 <= y <= 2


def clip_strut(tris, strut=UNIT, *, counters=(0, 0), count=None, room=None):
    args = tuple(float(v) for v in strut)
    return _run(_tovela.clip_triangles_to_strut, 7, tris, args, counters, count, room)


def total_area(tris):
    return sum(abs(signed_area(t)) for t in tris)


def hexes(values):
    return [float(x).hex() for x in np.ravel(values)]


def assert_bits(got, expected):
    expected = np.array(expected, dtype=np.float64).reshape(-1, 6)
    assert np.array_equal(np.reshape(got, (-1, 6)), expected, equal_nan=True)


# ---- pinned bits -----------------------------------------------------------------------
# The kernels' outputs are fixed to the bit. Where a case's expected triangles are not
# exactly representable (crossings on the circle, thirds), the table gives them to a
# tolerance and these give the bits: every coordinate as float.hex, triangle after
# triangle. A reciprocal taken for a division, a reassociated crossing or a dropped
# rounding step shows here and nowhere else.
PINNED = {
    "circle/tangent-edge": (
        "0x1.c9f25c5bfeddap-1 0x1.c9f25c5bfeddap-2 0x0.0p+0 0x0.0p+0 -0x1.c9f25c5bfeddap-1 "
        "0x1.c9f25c5bfeddap-2"
    ),
    "circle/margin-0-cut": (
        "0x1.0000000000000p+0 0x0.0p+0 0x0.0p+0 0x0.0p+0 0x0.0p+0 0x1.0000000000000p-1 "
        "0x1.0000000000000p+0 0x0.0p+0 0x0.0p+0 0x1.0000000000000p-1 0x1.ffda6a5331d47p-1 "
        "0x1.885519862d430p-6"
    ),
    "circle/vertex-on-circle-repeats": (
        "0x0.0p+0 -0x1.0000000000000p+0 0x1.c9f25c5bfeddap-1 -0x1.c9f25c5bfeddap-2 0x0.0p+0 "
        "0x0.0p+0"
    ),
    "circle/from-circle-through-disc-later-root": (
        "0x0.0p+0 -0x1.0000000000000p+0 0x1.999999999999ap-1 0x1.3333333333334p-1 "
        "0x1.6a09e667f3bcdp-1 0x1.6a09e667f3bcdp-1 0x0.0p+0 -0x1.0000000000000p+0 "
        "0x1.6a09e667f3bcdp-1 0x1.6a09e667f3bcdp-1 0x0.0p+0 0x0.0p+0"
    ),
    "tangent/roots-4e-13-apart-touch": (
        "0x1.fffffffdc0000p-1 0x1.00007fff20000p-16 0x0.0p+0 0x0.0p+0 -0x1.c9f25c5bfedd9p-2 "
        "0x1.c9f25c5bfedd8p-1"
    ),
    "tangent/roots-4e-11-apart-cross": (
        "-0x1.6a09e66800000p-20 0x1.fffffffffe000p-1 0x1.6a09e66800000p-20 "
        "0x1.fffffffffe000p-1 0x1.fffffffdc0000p-1 0x1.00007fff20000p-16 "
        "-0x1.6a09e66800000p-20 0x1.fffffffffe000p-1 0x1.fffffffdc0000p-1 "
        "0x1.00007fff20000p-16 0x0.0p+0 0x0.0p+0 -0x1.6a09e66800000p-20 0x1.fffffffffe000p-1 "
        "0x0.0p+0 0x0.0p+0 -0x1.c9f25c5c004bfp-2 0x1.c9f25c5bfe820p-1"
    ),
    "strut/two-pieces": (
        "-0x1.8000000000000p+1 0x0.0p+0 -0x1.0000000000000p+0 0x0.0p+0 -0x1.0000000000000p+0 "
        "0x1.5555555555556p-1 0x1.0000000000000p+0 0x0.0p+0 0x1.8000000000000p+1 0x0.0p+0 "
        "0x1.0000000000000p+0 0x1.5555555555555p-1"
    ),
    "strut/vertices-on-edge-points": (
        "0x1.5555555555556p-2 0x1.0000000000000p+1 0x0.0p+0 0x1.8000000000000p+1 "
        "-0x1.5555555555555p-2 0x1.0000000000000p+1"
    ),
    "strut/reversed-edges-same-pieces": (
        "-0x1.8000000000000p+1 0x0.0p+0 -0x1.0000000000000p+0 0x0.0p+0 -0x1.0000000000000p+0 "
        "0x1.5555555555556p-1 0x1.0000000000000p+0 0x0.0p+0 0x1.8000000000000p+1 0x0.0p+0 "
        "0x1.0000000000000p+0 0x1.5555555555555p-1"
    ),
    "strut/edges-swapped-order-swapped": (
        "0x1.0000000000000p+0 0x0.0p+0 0x1.8000000000000p+1 0x0.0p+0 0x1.0000000000000p+0 "
        "0x1.5555555555555p-1 -0x1.8000000000000p+1 0x0.0p+0 -0x1.0000000000000p+0 0x0.0p+0 "
        "-0x1.0000000000000p+0 0x1.5555555555556p-1"
    ),
    "strut/negative-margin-short-cuts": (
        "-0x1.8000000000000p+0 0x0.0p+0 -0x1.0000000000000p+0 0x0.0p+0 -0x1.0000000000000p+0 "
        "0x1.5555555555556p-2"
    ),
    "loose/circle-keep-1": (
        "0x1.0a3d70a3d70a4p-3 -0x1.6b851eb851eb8p-1 0x1.20ea84ab0ca84p+0 0x1.865ec258668a0p-4 "
        "0x1.06721990b5572p+0 0x1.972fa4b2318eap-2 0x1.0a3d70a3d70a4p-3 -0x1.6b851eb851eb8p-1 "
        "0x1.06721990b5572p+0 0x1.972fa4b2318eap-2 -0x1.a55d8abe952c8p-3 0x1.905516c9c45e4p-1 "
        "0x1.0a3d70a3d70a4p-3 -0x1.6b851eb851eb8p-1 -0x1.a55d8abe952c8p-3 "
        "0x1.905516c9c45e4p-1 -0x1.adb0dc1a5adf2p-2 0x1.44d74a033f405p-1"
    ),
    "loose/circle-keep-0": (
        "0x1.20ea84ab0ca84p+0 0x1.865ec258668a0p-4 0x1.5eb851eb851ecp+0 0x1.28f5c28f5c28fp-2 "
        "-0x1.0a3d70a3d70a4p-1 0x1.c28f5c28f5c29p-1 0x1.20ea84ab0ca84p+0 0x1.865ec258668a0p-4 "
        "-0x1.0a3d70a3d70a4p-1 0x1.c28f5c28f5c29p-1 -0x1.adb0dc1a5adf2p-2 "
        "0x1.44d74a033f405p-1"
    ),
    "loose/strut": (
        "-0x1.0cccccccccccdp+1 -0x1.4cccccccccccdp+0 -0x1.b99999999999ap+0 "
        "-0x1.4444444444444p+0 0x1.2550b4806f13ep-1 0x1.cc13ab88d295ep+0 "
        "-0x1.0cccccccccccdp+1 -0x1.4cccccccccccdp+0 0x1.2550b4806f13ep-1 "
        "0x1.cc13ab88d295ep+0 0x1.3333333333333p-2 0x1.199999999999ap+1 0x1.3e2be2be2be28p-2 "
        "-0x1.15f15f15f15f1p+0 0x1.3333333333333p+1 -0x1.ccccccccccccdp-1 "
        "0x1.797dd49c34114p+0 0x1.dd49c34115b22p-2 -0x1.b99999999999ap+0 "
        "-0x1.4444444444444p+0 -0x1.02e1d29071edcp-1 -0x1.2884eaa36ee07p+0 "
        "-0x1.3be76c8b43958p+0 -0x1.395810624dd30p-1 0x1.740a12772fd79p+0 "
        "0x1.fd7b62340a12fp-2 0x1.2550b4806f13ep-1 0x1.cc13ab88d295ep+0 0x1.10624dd2f1a9dp-2 "
        "0x1.6353f7ced9169p+0"
    ),
}


def assert_pinned(got, key):
    assert hexes(got) == PINNED[key].split(), key


# ---- circle: edge cases ----------------------------------------------------------------

X_MARGIN = (0.99971, 0.02395)  # crossing of the edge (0, 0.5) -> (1.05, 0), to 5 digits
S5 = 1 / math.sqrt(5)
S2 = math.sqrt(0.5)
TINY_EDGE = (0.0, 0.0, 1 + 2.0**-52, 0.0, 1 - 2.0**-53, 2.0**-53)  # second edge 3.5e-16 long

BIG = (-10, -10, 10, -10, 0, 10)  # holds the unit circle and the unit strut
CIRCLE_CASES = [
    # triangle, keep_inside, margin, expected triangles, atol (0: exact), dropped, clipped
    pytest.param(
        (0, 0, 0.5, 0, 0, 0.5), 1, 0.0, [(0, 0, 0.5, 0, 0, 0.5)], 0, 0, 0, id="inside-copied"
    ),
    pytest.param((2, 0, 3, 0, 2, 1), 1, 0.0, [], 0, 1, 0, id="outside-dropped"),
    pytest.param((0, 0, 2, 0, 0, 2), 1, 0.0, [(0, 0, 1, 0, 0, 1)], 0, 0, 1, id="cut-inside"),
    pytest.param(
        (0, 0, 2, 0, 0, 2),
        0,
        0.0,
        [(1, 0, 2, 0, 0, 2), (1, 0, 0, 2, 0, 1)],
        0,
        0,
        1,
        id="cut-outside",
    ),
    pytest.param((-2, 0.5, 2, 0.5, 0, 3), 1, 0.0, [], 0, 1, 0, id="straddled-inside-dropped"),
    pytest.param(
        (-2, 0.5, 2, 0.5, 0, 3),
        0,
        0.0,
        [(-2, 0.5, 2, 0.5, 0, 3)],
        0,
        0,
        0,
        id="straddled-outside-copied",
    ),
    pytest.param(BIG, 1, 0.0, [], 0, 1, 0, id="holds-circle-inside-dropped"),
    pytest.param(BIG, 0, 0.0, [BIG], 0, 0, 0, id="holds-circle-outside-copied"),
    pytest.param(
        (-2, 1, 2, 1, 0, 0),
        1,
        0.0,
        [(2 * S5, S5, 0, 0, -2 * S5, S5)],
        1e-15,
        0,
        1,
        id="tangent-edge",
    ),
    pytest.param((0, 0, 2, 0, 4, 0), 1, 0.0, [], 0, 0, 1, id="collinear-cut-writes-nothing"),
    pytest.param(
        (1.05, 0, 0, 0, 0, 0.5),
        1,
        0.1,
        [(1.05, 0, 0, 0, 0, 0.5)],
        0,
        0,
        0,
        id="within-margin-copied",
    ),
    pytest.param(
        (1.05, 0, 0, 0, 0, 0.5),
        1,
        0.0,
        [(1, 0, 0, 0, 0, 0.5), (1, 0, 0, 0.5, *X_MARGIN)],
        5e-6,
        0,
        1,
        id="margin-0-cut",
    ),
    pytest.param(
        (0.6, 0, 1.4, 0, 0, 1.2),
        1,
        0.5,
        [(0.6, 0, 1.4, 0, 0, 1.2)],
        0,
        0,
        0,
        id="band-inside-mode-copied",
    ),
    pytest.param(
        (0.6, 0, 1.4, 0, 0, 1.2),
        0,
        0.5,
        [(0.6, 0, 1.4, 0, 0, 1.2)],
        0,
        0,
        0,
        id="band-outside-mode-copied",
    ),
    # any non-zero keeps inside
    pytest.param(
        (0, 0, 2, 0, 0, 2), -7, 0.0, [(0, 0, 1, 0, 0, 1)], 0, 0, 1, id="keep-inside-negative"
    ),
    # vertices on the circle are kept in both modes
    pytest.param(
        (-1, 0, 1, 0, 0, 1), 1, 0.0, [(-1, 0, 1, 0, 0, 1)], 0, 0, 0, id="on-circle-inside"
    ),
    pytest.param(
        (-1, 0, 1, 0, 0, 1), 0, 0.0, [(-1, 0, 1, 0, 0, 1)], 0, 0, 0, id="on-circle-outside"
    ),
    # kept vertices on the circle only
    pytest.param((0, -1, 2, -1, 0, 1), 1, 0.0, [], 0, 1, 0, id="on-circle-and-beyond-dropped"),
    pytest.param(
        (0, -1, 2, -1, 0, 0),
        1,
        0.0,
        [(0, -1, 2 * S5, -S5, 0, 0)],
        1e-15,
        0,
        1,
        id="vertex-on-circle-repeats",
    ),
    pytest.param(
        (0, -1, 1, 1, 0, 0),
        1,
        0.0,
        [(0, -1, 0.8, 0.6, S2, S2), (0, -1, S2, S2, 0, 0)],
        1e-15,
        0,
        1,
        id="from-circle-through-disc-later-root",
    ),
    pytest.param(
        TINY_EDGE,
        1,
        0.0,
        [(0, 0, 1, 0, *TINY_EDGE[4:])],
        0,
        0,
        1,
        id="edge-below-1e-15-no-crossing",
    ),
]


@pytest.mark.parametrize(
    ("tri", "keep", "margin", "expected", "atol", "dropped", "clipped"), CIRCLE_CASES
)
def test_circle_cases(tri, keep, margin, expected, atol, dropped, clipped, request):
    res = clip_circle(tri, 0, 0, 1, keep, margin, counters=(10, 20))
    assert (res.dropped, res.clipped) == (10 + dropped, 20 + clipped)
    expected = np.array(expected, dtype=np.float64).reshape(-1, 6)
    assert res.triangles.shape == expected.shape
    if atol == 0:
        assert np.array_equal(res.triangles, expected)
    else:
        np.testing.assert_allclose(res.triangles, expected, rtol=0, atol=atol)
        assert_pinned(res.triangles, "circle/" + request.node.callspec.id)


def test_circle_margin_crossing_is_the_edge_root():
    # the crossing of the third edge, V2 -> V0, from its quadratic
    res = clip_circle((1.05, 0, 0, 0, 0, 0.5), 0, 0, 1, 1, 0.0)
    x, y = res.triangles[1, 4:]
    assert math.hypot(x, y) == pytest.approx(1, abs=1e-15)
    assert (x - 1.05) * 0.5 + y * 1.05 == pytest.approx(0, abs=1e-15)  # on the line


@pytest.mark.parametrize(
    ("y", "pieces"),
    [
        pytest.param(1 - 2.0**-53, 1, id="roots-4e-13-apart-touch"),
        pytest.param(1 - 2.0**-40, 3, id="roots-4e-11-apart-cross"),
    ],
)
def test_tangent_rule(y, pieces, request):
    # The first edge runs just inside the tangent y = 1 for 65536 units, so its two roots
    # lie far closer in the edge parameter than on the circle. Within 1e-12 of each other
    # the edge only touches and adds no point (both ends lie outside); beyond, it adds both.
    a, b = (-0.5, y), (65535.5, y)
    tri = (*a, *b, 0.0, 0.0)
    res = clip_circle(tri, 0, 0, 1, 1)
    assert len(res.triangles) == pieces and res.clipped == 1
    assert_pinned(res.triangles, "tangent/" + request.node.callspec.id)
    q0, tail = res.triangles[0, :2], res.triangles[-1, 2:]
    if pieces == 3:  # fanned from the first crossing of the first edge
        np.testing.assert_allclose(q0, (-math.sqrt(1 - y * y), y), rtol=0, atol=1e-9)
    else:  # fanned from the crossing on the way in from b
        np.testing.assert_allclose(q0, np.divide(b, math.hypot(*b)), rtol=0, atol=1e-9)
    np.testing.assert_allclose(tail, (0, 0, *np.divide(a, math.hypot(*a))), rtol=0, atol=1e-9)


# ---- strut: edge cases -----------------------------------------------------------------

SEVEN = [  # (-10, -10), (10, -10), (0, 10) less the unit strut, in peeling order
    (-10, -10, -1, -10, -1, 8),
    (1, -10, 10, -10, 1, 8),
    (-1, -10, 1, -10, 1, -2),
    (-1, -10, 1, -2, -1, -2),
    (1, 2, 1, 8, 0, 10),
    (1, 2, 0, 10, -1, 8),
    (1, 2, -1, 8, -1, 2),
]
TWO = [(-3, 0, -1, 0, -1, 2 / 3), (1, 0, 3, 0, 1, 2 / 3)]  # (-3, 0), (3, 0), (0, 1) less the strut
REVERSED = StrutArgs(dir_y1=-1.0, dir_y2=-1.0)
ON_ONE_LINE = StrutArgs(px1=0.0, py1=-1.0, px2=0.0, py2=1.0)
STRUT_CASES = [
    # triangle, strut, expected triangles, exact?, dropped, clipped
    pytest.param((-0.5, 0, 0.5, 0, 0, 1), UNIT, [], True, 1, 0, id="inside-dropped"),
    pytest.param(
        (2, 0, 3, 0, 2, 1), UNIT, [(2, 0, 3, 0, 2, 1)], True, 0, 0, id="beyond-edge-copied"
    ),
    pytest.param(
        (-0.5, 3, 0.5, 3, 0, 4), UNIT, [(-0.5, 3, 0.5, 3, 0, 4)], True, 0, 0, id="beyond-end-copied"
    ),
    pytest.param(
        (1, 0, 1, 1, 2, 0), UNIT, [(1, 0, 1, 1, 2, 0)], True, 0, 0, id="side-on-edge-copied"
    ),
    pytest.param((-3, 0, 3, 0, 0, 1), UNIT, TWO, False, 0, 1, id="two-pieces"),
    pytest.param(BIG, UNIT, SEVEN, True, 0, 1, id="seven-pieces"),
    pytest.param(
        BIG,
        REVERSED,
        SEVEN[:2] + SEVEN[4:] + SEVEN[2:4],
        True,
        0,
        1,
        id="reversed-swaps-end-lines",
    ),
    pytest.param(
        (-0.5, 0, 0.5, 0, 0, 1.95),
        UNIT._replace(margin=0.1),
        [],
        True,
        1,
        0,
        id="margin-inside-cut-to-nothing",
    ),
    pytest.param(
        (1.05, 0, 2, 0, 2, 1),
        UNIT._replace(margin=0.1),
        [(1.05, 0, 2, 0, 2, 1)],
        True,
        0,
        1,
        id="margin-outside-cut-to-itself",
    ),
    pytest.param(
        (1.05, 0, 2, 0, 2, 1), UNIT, [(1.05, 0, 2, 0, 2, 1)], True, 0, 0, id="margin-0-copied"
    ),
    # vertices on the strut's lines and edge points
    pytest.param(
        (-1, 0, 1, 0, 0, 3),
        UNIT,
        [(1 / 3, 2, 0, 3, -1 / 3, 2)],
        False,
        0,
        1,
        id="vertices-on-edge-points",
    ),
    pytest.param((-1, -2, 1, -2, 1, 2), UNIT, [], True, 1, 0, id="vertices-on-corners-dropped"),
    pytest.param(
        (-1, 0, -1, 2, 1, 1), UNIT, [], True, 1, 0, id="side-on-first-edge-inside-dropped"
    ),
    pytest.param(
        (-1, -3, -1, 3, -3, 0),
        UNIT,
        [(-1, -3, -1, 3, -3, 0)],
        True,
        0,
        0,
        id="side-on-first-edge-outside-copied",
    ),
    pytest.param(
        (0, 2, 3, 1, 0, 5),
        UNIT,
        [(1, 5 / 3, 3, 1, 1, 11 / 3), (0, 2, 1, 2, 1, 11 / 3), (0, 2, 1, 11 / 3, 0, 5)],
        True,
        0,
        1,
        id="vertex-on-end-line",
    ),
    pytest.param(
        (1, 2, 3, 1, 0, 5),
        UNIT,
        [(1, 2, 3, 1, 1, 11 / 3), (1, 2, 1, 11 / 3, 0, 5)],
        True,
        0,
        1,
        id="vertex-on-corner",
    ),
    pytest.param(
        (-1, -2, 2, -2, 1, 3),
        UNIT,
        [(1, -2, 2, -2, 1, 3), (1, 2, 1, 3, 0.6, 2)],
        True,
        0,
        1,
        id="vertices-on-corner-and-edge",
    ),
    pytest.param(
        (-3, -2, 3, -2, 0, 4),
        UNIT,
        [(-3, -2, -1, -2, -1, 2), (1, -2, 3, -2, 1, 2), (1, 2, 0, 4, -1, 2)],
        True,
        0,
        1,
        id="side-on-end-line",
    ),
    pytest.param(
        (-2, -2, 2, -2, 0, 2),
        UNIT,
        [(-2, -2, -1, -2, -1, 0), (1, -2, 2, -2, 1, 0)],
        True,
        0,
        1,
        id="apex-on-end-line",
    ),
    # either sense of an edge may be passed; only both senses reversed swap the end lines
    pytest.param(
        (-3, 0, 3, 0, 0, 1),
        REVERSED,
        [TWO[0], TWO[1]],
        False,
        0,
        1,
        id="reversed-edges-same-pieces",
    ),
    pytest.param(
        (-3, 0, 3, 0, 0, 1),
        StrutArgs(px1=1.0, px2=-1.0),
        [TWO[1], TWO[0]],
        False,
        0,
        1,
        id="edges-swapped-order-swapped",
    ),
    # edge points on one line: the midpoint's side value is 0, the second edge faces against
    # the first, and the strut is the segment x = 0, -2 <= y <= 2: nothing beside it goes
    pytest.param(
        (-0.5, 0, -0.25, 0, -0.5, 1),
        ON_ONE_LINE,
        [(-0.5, 0, -0.25, 0, -0.5, 1)],
        True,
        0,
        0,
        id="one-line-left-copied",
    ),
    pytest.param(
        (0.5, 0, 1, 0, 0.5, 1),
        ON_ONE_LINE,
        [(0.5, 0, 1, 0, 0.5, 1)],
        True,
        0,
        0,
        id="one-line-right-copied",
    ),
    # a negative margin drops a triangle that reaches out of the strut by no more than it
    pytest.param(
        (-1.5, 0, 0, 0, 0, 1),
        UNIT._replace(margin=-0.5),
        [],
        True,
        1,
        0,
        id="negative-margin-drops",
    ),
    pytest.param(
        (-1.5, 0, 0, 0, 0, 1),
        UNIT._replace(margin=-0.4),
        [(-1.5, 0, -1, 0, -1, 1 / 3)],
        False,
        0,
        1,
        id="negative-margin-short-cuts",
    ),
]


@pytest.mark.parametrize(("tri", "strut", "expected", "exact", "dropped", "clipped"), STRUT_CASES)
def test_strut_cases(tri, strut, expected, exact, dropped, clipped, request):
    res = clip_strut(tri, strut, counters=(10, 20))
    assert (res.dropped, res.clipped) == (10 + dropped, 20 + clipped)
    expected = np.array(expected, dtype=np.float64).reshape(-1, 6)
    assert res.triangles.shape == expected.shape
    if exact:
        assert np.array_equal(res.triangles, expected)
    else:
        np.testing.assert_allclose(res.triangles, expected, rtol=0, atol=1e-14)
        assert_pinned(res.triangles, "strut/" + request.node.callspec.id)


# ---- both: counters, counts and room ---------------------------------------------------

CIRCLE_BATCH = [(2, 0, 3, 0, 2, 1), (0, 0, 2, 0, 0, 2), (0, 0, 0.5, 0, 0, 0.5), (0, 0, 2, 0, 4, 0)]
STRUT_BATCH = [(-0.5, 0, 0.5, 0, 0, 1), (-3, 0, 3, 0, 0, 1), (2, 0, 3, 0, 2, 1), BIG]


@pytest.mark.parametrize(
    "clip",
    [
        pytest.param(lambda **kw: clip_circle(CIRCLE_BATCH, 0, 0, 1, 1, **kw), id="circle"),
        pytest.param(lambda **kw: clip_strut(STRUT_BATCH, **kw), id="strut"),
    ],
)
def test_counters_accumulate(clip):
    # one triangle dropped, two cut (the collinear one cuts to nothing yet counts as cut)
    res = clip(counters=(3, 4))
    assert (res.dropped, res.clipped) == (4, 6)
    assert clip(counters=(2**31 - 1, -5))[1:] == (-(2**31), -3)  # plain 32-bit wrap


@pytest.mark.parametrize("count", [0, -1, -(2**31)])
@pytest.mark.parametrize(
    "clip",
    [
        pytest.param(lambda **kw: clip_circle(CIRCLE_BATCH, 0, 0, 1, 1, **kw), id="circle"),
        pytest.param(lambda **kw: clip_strut(STRUT_BATCH, **kw), id="strut"),
    ],
)
def test_no_triangles_touch_nothing(clip, count):
    res = clip(counters=(3, 4), count=count)
    assert len(res.triangles) == 0 and (res.dropped, res.clipped) == (3, 4)


def test_output_order_and_exact_room():
    # pieces follow their input triangles; the worst cases need exactly 4 and 7 rows
    res = clip_strut([(2, 0, 3, 0, 2, 1), BIG, (-3, 0, 3, 0, 0, 1)], room=10)
    assert len(res.triangles) == 10
    assert_bits(res.triangles[0], (2, 0, 3, 0, 2, 1))
    assert np.array_equal(res.triangles[1:8], clip_strut(BIG).triangles)
    assert np.array_equal(res.triangles[8:], clip_strut((-3, 0, 3, 0, 0, 1)).triangles)
    hexagon = (-1.5, -0.8, 1.5, -0.8, 0, 1.8)  # each edge crosses the unit circle twice
    # with a negative margin a triangle whose vertices all lie outside is still cut
    res = clip_circle([hexagon, (0, 0, 0.5, 0, 0, 0.5)], 0, 0, 1, 1, -1.0, room=5)
    assert len(res.triangles) == 5 and res.clipped == 2
    assert_bits(res.triangles[4], (0, 0, 0.5, 0, 0, 0.5))
    assert len(clip_strut([BIG], room=7).triangles) == 7


@pytest.mark.parametrize("which", ["circle", "strut"])
def test_offsets_past_32_bits(which):
    # the last triangle sits beyond 2^31 doubles; the others are zero pages that are only
    # read, and dropped
    n = 2**31 // 6 + 2
    try:
        tris = np.zeros((n, 6))
    except MemoryError:
        pytest.skip("no room for 17 GB of address space")
    tris[-1] = (10, 0, 10.5, 0, 10, 0.5)
    out = np.full((2, 6), SENTINEL)
    dropped, clipped = np.zeros(1, np.int32), np.zeros(1, np.int32)
    if which == "circle":
        k = _tovela.clip_triangles_to_circle(
            addr(tris), n, 10.0, 0.0, 1.0, 1, 0.0, addr(out), addr(dropped), addr(clipped)
        )
    else:  # zeros lie inside a strut around the origin; the last triangle beyond it
        k = _tovela.clip_triangles_to_strut(
            addr(tris), n, *UNIT, addr(out), addr(dropped), addr(clipped)
        )
    assert k == 1 and dropped[0] == n - 1 and clipped[0] == 0
    assert_bits(out[0], tris[-1])
    assert np.all(out[1] == SENTINEL)


# ---- bits and areas over drawn triangles ---------------------------------------------

coord = st.one_of(
    st.integers(-8, 8).map(lambda k: k / 4),  # lands on circles, struts, corners
    st.floats(-3, 3, allow_nan=False, allow_infinity=False),
)
triangle = st.tuples(*[coord] * 6)
unit_dir = st.one_of(st.sampled_from([0.0, 0.5, 1.0, 1.5]), st.floats(0, 2)).map(
    lambda k: (math.cos(k * math.pi), math.sin(k * math.pi))
)


@st.composite
def struts(draw, length=None):
    ux, uy = draw(unit_dir)
    nx, ny = -uy, ux
    a, b = draw(coord), draw(coord)
    assume(a + b >= 0.05)  # edges a positive width apart; a + b < 0 would flip them
    mx, my = draw(coord), draw(coord)
    s1, s2 = draw(coord), draw(coord)  # edge points need not lie on the cross-section
    sense = draw(st.sampled_from([1.0, -1.0]))
    length = draw(st.one_of(st.just(0.0), st.floats(0, 6))) if length is None else length
    strut = StrutArgs(
        mx - a * nx + s1 * ux,
        my - a * ny + s1 * uy,
        sense * uy,
        sense * ux,
        mx + b * nx + s2 * ux,
        my + b * ny + s2 * uy,
        sense * uy,
        sense * ux,
        mx,
        my,
        length,
        draw(st.sampled_from([0.0, 0.0, 0.1, -0.1])),
    )
    # the intended rectangle, as half-planes ax * x + ay * y + c >= 0
    h = length / 2
    offset_n, offset_u = nx * mx + ny * my, ux * mx + uy * my
    rectangle = [
        (nx, ny, a - offset_n),
        (-nx, -ny, b + offset_n),
        (ux, uy, h - offset_u),
        (-ux, -uy, h + offset_u),
    ]
    return strut, rectangle


LOOSE_TRIANGLE = (0.13, -0.71, 1.37, 0.29, -0.52, 0.88)
LOOSE_STRUT = StrutArgs(-0.7, 0.1, 0.8, 0.6, 0.9, -0.3, 0.8, 0.6, 0.1, -0.05, 2.5, 0.0)


LOOSE_CLIPS = {
    "loose/circle-keep-1": lambda: clip_circle(LOOSE_TRIANGLE, 0.21, -0.05, 0.93, 1),
    "loose/circle-keep-0": lambda: clip_circle(LOOSE_TRIANGLE, 0.21, -0.05, 0.93, 0),
    "loose/strut": lambda: clip_strut((-2.1, -1.3, 2.4, -0.9, 0.3, 2.2), LOOSE_STRUT),
}


@pytest.mark.parametrize("key", list(LOOSE_CLIPS))
def test_loose_clips_keep_their_bits(key):
    # Nothing lined up: every crossing carries the rounding of the stated arithmetic.
    res = LOOSE_CLIPS[key]()
    assert res.clipped == 1
    assert_pinned(res.triangles, key)


def decimal_of(q):
    return Decimal(q.numerator) / Decimal(q.denominator)


def chordal_part_area(tri, cx, cy, r):
    """Area of the convex hull of the triangle's vertices in the closed disc and of its
    edges' crossings with the circle: the part of the triangle in the disc, each arc
    replaced by its chord. The crossings from the exact quadratic, solved to 40 digits; the
    hull and its area by shapely."""
    cx, cy, r = Fraction(cx), Fraction(cy), Fraction(r)
    v = [(Fraction(tri[k]), Fraction(tri[k + 1])) for k in (0, 2, 4)]
    points = [(float(x), float(y)) for x, y in v if (x - cx) ** 2 + (y - cy) ** 2 <= r * r]
    with localcontext() as context:
        context.prec = 40
        for k in range(3):
            (ax, ay), (bx, by) = v[k], v[(k + 1) % 3]
            dx, dy, ex, ey = bx - ax, by - ay, ax - cx, ay - cy
            qa, qb, qc = dx * dx + dy * dy, 2 * (dx * ex + dy * ey), ex * ex + ey * ey - r * r
            disc = qb * qb - 4 * qa * qc
            if qa == 0 or disc < 0:
                continue
            root, b, twice_a = decimal_of(disc).sqrt(), decimal_of(qb), decimal_of(2 * qa)
            for t in ((-b - root) / twice_a, (-b + root) / twice_a):
                if 0 <= t <= 1:
                    x, y = decimal_of(ax) + t * decimal_of(dx), decimal_of(ay) + t * decimal_of(dy)
                    points.append((float(x), float(y)))
    if len(points) < 3:
        return 0.0
    return float(shapely.MultiPoint(points).convex_hull.area)


def _touches(p, q, cx, cy, r):
    """True if the segment p-q passes within 1e-6 r of the circle, as a tangent would."""
    (px, py), (qx, qy) = p, q
    dx, dy = qx - px, qy - py
    len2 = dx * dx + dy * dy
    t = 0.0 if len2 == 0 else ((cx - px) * dx + (cy - py) * dy) / len2
    return 0 < t < 1 and abs(math.hypot(px + t * dx - cx, py + t * dy - cy) - r) < 1e-6 * r


@given(
    triangle, coord, coord, st.floats(0.1, 3), st.sampled_from([0.0, 0.0, -0.05, -0.5, 0.05, 0.5])
)
def test_circle_inside_is_the_chordal_part_of_the_disc(tri, cx, cy, r, margin):
    # The margin decides by the vertices' distances (as the kernel rounds them) whether a
    # triangle is copied whole or dropped; any other is cut as with no margin, to the hull
    # of its vertices in the disc and its edges' crossings.
    v = [(tri[0], tri[1]), (tri[2], tri[3]), (tri[4], tri[5])]
    d = [math.sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) for x, y in v]
    res = clip_circle(tri, cx, cy, r, 1, margin, counters=(5, 6))
    if all(dk <= r + margin for dk in d):
        assert_bits(res.triangles, [tri])
        assert (res.dropped, res.clipped) == (5, 6)
        return
    if all(dk >= r - margin for dk in d):
        assert len(res.triangles) == 0 and (res.dropped, res.clipped) == (6, 6)
        return
    assert res.dropped + res.clipped == 12
    if margin != 0 and not all(dk <= r for dk in d) and not all(dk >= r for dk in d):
        cut = clip_circle(tri, cx, cy, r, 1, 0.0, counters=(5, 6))
        assert np.array_equal(res.triangles, cut.triangles) and res[1:] == cut[1:]
    # An edge that only touches the circle: rounding decides whether it adds two points.
    assume(not any(_touches(v[k], v[(k + 1) % 3], cx, cy, r) for k in range(3)))
    scale = max(1.0, r, *map(abs, tri)) ** 2
    expected = chordal_part_area(tri, cx, cy, r)
    assert total_area(res.triangles) == pytest.approx(expected, rel=0, abs=1e-11 * scale)


any_double = st.one_of(coord, st.floats())  # nan, inf and extremes among plain geometry


@given(
    st.lists(st.tuples(*[any_double] * 6), min_size=1, max_size=3),
    st.tuples(*[any_double] * 12),
    st.tuples(*[any_double] * 4),
    st.integers(0, 1),
)
def test_any_doubles_stay_in_room(tris, strut, circle, keep):
    # no input, however wild, makes a triangle write more than its room (the helpers check
    # the count and the sentinel rows) or count more than once
    for tri in tris:
        cut = clip_strut([tri], StrutArgs(*strut))
        kept = clip_circle([tri], *circle[:3], keep, circle[3])
        for res in (cut, kept):
            assert res.dropped + res.clipped <= 1


def test_nan_side_values_join_neither_part():
    # a vertex that is not a number: its edges give no crossing in either walk, whether the
    # next vertex lies outside the first edge (x < -1) or inside it, and the peel leaves
    # nothing: the triangle is dropped
    nan = float("nan")
    for tri in [
        (nan, 0, -3, 0, 0, 1),
        (nan, 0, -3, 0, -3, 1),
        (nan, 0, 3, 0, 0, 1),
        (nan, 0, 3, 0, 3, 1),
        (0, 0.5, nan, 1, -3, 0.5),
        (-3, nan, 3, 0, 0, 1),
    ]:
        res = clip_strut(tri)
        assert len(res.triangles) == 0 and (res.dropped, res.clipped) == (1, 0), tri


# ---- circle properties -----------------------------------------------------------------


def _edge_reaches(p, q, cx, cy, r):
    """True if the segment p-q comes within rounding of the circle or into the disc."""
    (px, py), (qx, qy) = p, q
    dx, dy = qx - px, qy - py
    len2 = dx * dx + dy * dy
    t = 0.0 if len2 == 0 else min(1.0, max(0.0, ((cx - px) * dx + (cy - py) * dy) / len2))
    return math.hypot(px + t * dx - cx, py + t * dy - cy) < r * (1 + 1e-9)


@given(triangle, coord, coord, st.floats(0.1, 3))
def test_circle_sides_complement(tri, cx, cy, r):
    v = [(tri[0], tri[1]), (tri[2], tri[3]), (tri[4], tri[5])]
    outside = [math.hypot(x - cx, y - cy) >= r for x, y in v]
    # An edge between two outside vertices that dips into the disc is ignored by the
    # outside mode (chords only replace arcs between crossings), so leave those out. So
    # too an edge that only touches: rounding of the discriminant can set its two roots
    # well over 1e-12 apart, and the inside mode then takes both.
    edges = [(v[k], v[(k + 1) % 3], outside[k] and outside[(k + 1) % 3]) for k in range(3)]
    assume(not any(both_out and _edge_reaches(p, q, cx, cy, r) for p, q, both_out in edges))
    inside = clip_circle(tri, cx, cy, r, 1)
    outer = clip_circle(tri, cx, cy, r, 0)
    assert len(inside.triangles) <= 4 and len(outer.triangles) <= 4
    scale = max(1.0, r, *map(abs, tri)) ** 2
    assert total_area(inside.triangles) + total_area(outer.triangles) == pytest.approx(
        abs(signed_area(tri)), rel=0, abs=1e-12 * scale
    )
    pts = inside.triangles.reshape(-1, 2)
    assert np.all(np.hypot(pts[:, 0] - cx, pts[:, 1] - cy) <= r + 1e-12 * math.sqrt(scale))
    for res in (inside, outer):
        assert res.dropped + res.clipped <= 1


def test_disc_clip_deposits_the_disc_area():
    # keep the inside of a circle that cuts an annulus mesh between its rims, and deposit
    # the result on a pixel grid with weight 1
    r_in, r_out, sectors = 5.0, 20.0, 96
    cx, cy, r = 0.3, -0.2, 12.0
    mesh = polar_mesh(r_in, r_out, rings=30, sectors=sectors).reshape(-1, 6)
    res = clip_circle(mesh, cx, cy, r, 1)
    assert res.clipped > sectors  # a ring of cut triangles
    tris = np.ascontiguousarray(res.triangles)
    area = np.abs(np.array([signed_area(t) for t in tris]))
    size = 2 * int(r_out) + 3
    image = np.zeros((size, size))
    _tovela.accumulate_triangles(addr(tris), addr(area), addr(area), addr(image), len(tris), size)
    hole = 0.5 * sectors * r_in**2 * math.sin(2 * math.pi / sectors)
    exact = math.pi * r * r - hole
    # Chords lie inside the circle, so only area within the sagitta of the longest mesh
    # edge d from the circle can be missed: a ring r - delta .. r, delta = r - sqrt(r^2 - d^2/4).
    pts = mesh.reshape(-1, 3, 2)
    d = max(np.hypot(*(pts[:, i] - pts[:, j]).T).max() for i, j in [(0, 1), (1, 2), (2, 0)])
    delta = r - math.sqrt(r * r - d * d / 4)
    bound = math.pi * (r * r - (r - delta) ** 2)
    missing = exact - image.sum()
    assert -1e-9 <= missing <= bound
    assert missing > 0.01 * bound  # the chords do cost area; the bound is not vacuous


# ---- strut properties ------------------------------------------------------------------


def depth_inside(rectangle, pts):
    """Per point, the least of its distances inside the half-planes (< 0: outside)."""
    return np.min([ax * pts[:, 0] + ay * pts[:, 1] + c for ax, ay, c in rectangle], axis=0)


def exact_area_inside(tri, rectangle):
    """Area of the triangle within the half-planes, in rational arithmetic.

    shapely's overlay is no oracle here: it mis-measures the intersection when a vertex
    sits within rounding of the rectangle or coordinates are subnormal."""
    poly = [(Fraction(tri[k]), Fraction(tri[k + 1])) for k in (0, 2, 4)]
    for ax, ay, c in rectangle:
        ax, ay, c = Fraction(ax), Fraction(ay), Fraction(c)
        w = [ax * x + ay * y + c for x, y in poly]
        kept = []
        for k, (p, wp) in enumerate(zip(poly, w)):
            q, wq = poly[(k + 1) % len(poly)], w[(k + 1) % len(poly)]
            if wp >= 0:
                kept.append(p)
            if (wp > 0 > wq) or (wp < 0 < wq):
                t = wp / (wp - wq)
                kept.append((p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])))
        poly = kept
        if len(poly) < 3:
            return 0.0
    twice = sum(p[0] * q[1] - q[0] * p[1] for p, q in zip(poly, poly[1:] + poly[:1]))
    return float(abs(twice) / 2)


@given(triangle, struts())
def test_strut_removes_exactly_the_rectangle(tri, strut_and_rectangle):
    strut, rectangle = strut_and_rectangle
    # a positive margin only sends more triangles to the exact cut; a negative one would
    # copy triangles that reach into the strut
    strut = strut._replace(margin=abs(strut.margin))
    res = clip_strut(tri, strut)
    assert len(res.triangles) <= 7
    assert res.dropped + res.clipped <= 1
    if res.dropped + res.clipped == 0:  # decided whole: the triangle itself, bit for bit
        assert_bits(res.triangles, [tri])
    if res.dropped:
        assert len(res.triangles) == 0
    scale = max(1.0, *map(abs, tri), *map(abs, strut[:10])) ** 2
    tol = 1e-12 * scale
    expected = abs(signed_area(tri)) - exact_area_inside(tri, rectangle)
    assert total_area(res.triangles) == pytest.approx(expected, rel=0, abs=tol)
    assert np.all(depth_inside(rectangle, res.triangles.reshape(-1, 2)) <= 1e-12 * math.sqrt(scale))
    sign = math.copysign(1, signed_area(tri))
    for t in res.triangles:
        if abs(signed_area(t)) > tol and abs(signed_area(tri)) > tol:
            assert math.copysign(1, signed_area(t)) == sign


# Found by search: a strut of length 0 whose end lines lie 1.3e-12 off the axis, its edges
# tilted by 6e-17, takes 1.2e-11 of area from a triangle it only touches (the bound here
# allows 9e-12). Pinned until the peel of a zero-length strut is looked at again.
@pytest.mark.xfail(strict=True, reason="zero-length strut removes 1.2e-11 of area; reported")
def test_zero_length_strut_off_the_axis_removes_no_area():
    tilt, off = 6.123233995736766e-17, -1.2619851973743535e-12
    strut = StrutArgs(0.0, off, 1.0, tilt, -0.5, -1.2619545812043747e-12, 1.0, tilt, 0.0, off,
                      0.0, 0.0)  # fmt: skip
    rectangle = [(-1.0, tilt, 7.727430662679213e-29), (1.0, -tilt, 0.5), (tilt, 1.0, -off),
                 (-tilt, -1.0, off)]  # fmt: skip
    test_strut_removes_exactly_the_rectangle.hypothesis.inner_test(
        (off, 0.0, -2.0, 1.0, 0.5, -3.0), (strut, rectangle)
    )


# ---- strut of length 0 and the tidy peel -----------------------------------------------

# Found by search: with the end lines on top of each other the exact peel of these makes
# eight pieces (the crossings come back with rounding-size side values of either sign).
ZERO_LENGTH = StrutArgs(length=0.0)
EIGHT_PIECES = PEEL_DEBRIS
# The small triangle far from the origin: the smallest-first cut to seven lost 40 % of the
# area before debris was removed relative to the whole peel.
FAR_STRUT = StrutArgs(*helpers.FAR_STRUT)


@pytest.mark.parametrize(
    ("tri", "strut"),
    [
        *(pytest.param(t, ZERO_LENGTH, id=f"origin-{k}") for k, t in enumerate(EIGHT_PIECES, 1)),
        pytest.param(FAR_TRIANGLE, FAR_STRUT, id="far"),
    ],
)
def test_overflowing_peel_keeps_the_area(tri, strut):
    # The exact peel of each makes more than seven pieces (found by search, with a
    # transcription of the peel): the tidy fallback must keep the area.
    res = clip_strut(tri, strut)
    assert 1 <= len(res.triangles) <= 7 and (res.dropped, res.clipped) == (0, 1)
    magnitude = max(map(abs, tri + tuple(strut[:10])))
    size = max(max(tri[0::2]) - min(tri[0::2]), max(tri[1::2]) - min(tri[1::2]))
    tol = 256 * np.finfo(float).eps * magnitude * size  # what the crossings' rounding allows
    assert total_area(res.triangles) == pytest.approx(abs(signed_area(tri)), rel=0, abs=tol)


@st.composite
def far_offsets(draw):
    return draw(st.sampled_from([0.0, 1e3, 1e5, -1e6])), draw(st.sampled_from([0.0, 1e4, -1e5]))


@given(triangle, struts(length=0.0), far_offsets(), st.sampled_from([1.0, 1e-3, 1e3]))
def test_zero_length_strut_removes_nothing(tri, strut_and_rectangle, offset, scale):
    strut, _ = strut_and_rectangle
    ox, oy = offset
    tri = tuple(v * scale + (ox if k % 2 == 0 else oy) for k, v in enumerate(tri))
    pts = [v * scale for v in strut[:10]]
    for k in (0, 4):
        pts[k] += ox
        pts[k + 1] += oy
    strut = StrutArgs(*pts[:8], strut.mid_x * scale + ox, strut.mid_y * scale + oy, 0.0, 0.0)
    res = clip_strut(tri, strut)
    assert len(res.triangles) <= 7
    magnitude = max(map(abs, tri + tuple(strut[:10])))
    size = max(max(tri[0::2]) - min(tri[0::2]), max(tri[1::2]) - min(tri[1::2]))
    tol = 256 * np.finfo(float).eps * magnitude * size
    assert total_area(res.triangles) == pytest.approx(abs(signed_area(tri)), rel=0, abs=tol)


# ---- strut of zero width ------------------------------------------------------------------

ZERO_WIDTH = StrutArgs(px1=0.0, px2=0.0)  # both edges the line x = 0, direction (0, 1)


@pytest.mark.parametrize(
    "strut",
    [
        pytest.param(ZERO_WIDTH, id="through-one-point"),
        pytest.param(ZERO_WIDTH._replace(dir_y1=-1.0, dir_y2=-1.0), id="both-reversed"),
        # edge points apart along the line
        pytest.param(StrutArgs(px1=0.0, py1=-1.0, px2=0.0, py2=1.0), id="points-apart"),
        # the line y = 0
        pytest.param(
            StrutArgs(
                px1=-3.0,
                py1=0.0,
                dir_y1=0.0,
                dir_x1=1.0,
                px2=-3.0,
                py2=0.0,
                dir_y2=0.0,
                dir_x2=1.0,
                mid_x=0.0,
                mid_y=0.0,
                length=10.0,
            ),
            id="horizontal",
        ),
    ],
)
def test_zero_width_strut_removes_no_area(strut):
    # Regression: with the midpoint on both edges neither was turned, so the strut became the
    # half-plane on their left and a triangle two units beside it was dropped.
    beside = [(-3, 0, -2, 0, -2, 1), (2, 0, 3, 0, 2, 1), (0, -3, 1, -3, 1, -2), (0, 3, 1, 3, 1, 2)]
    across = [(-1, 0.5, 1, 0.5, 0, 1.5), (-1.5, -1, 1, -1.25, 0.25, 1.75), BIG]
    for tri in beside + across:
        res = clip_strut(tri, strut)
        assert res.dropped == 0
        assert total_area(res.triangles) == pytest.approx(abs(signed_area(tri)), rel=1e-14)
        if res.clipped == 0:  # decided whole: the triangle itself, bit for bit
            assert_bits(res.triangles, [tri])


@given(
    st.lists(triangle, min_size=1, max_size=4),
    coord,
    coord,
    st.floats(-5, 5),
    st.floats(-5, 5),
    st.sampled_from([(0.0, 1.0), (0.0, -1.0), (1.0, 0.0), (-1.0, 0.0)]),
    st.floats(0, 6),
)
def test_zero_width_strut_keeps_the_area(tris, offset, c, s1, s2, direction, length):
    # Axis-aligned lines, so the midpoint's side values are exactly 0 wherever the edge
    # points lie along the line.
    dx, dy = direction
    vertical = dx == 0
    p1 = (c, s1) if vertical else (s1, c)
    p2 = (c, s2) if vertical else (s2, c)
    mid = (c, offset) if vertical else (offset, c)
    strut = StrutArgs(*p1, dy, dx, *p2, dy, dx, *mid, length, 0.0)
    res = clip_strut(tris, strut)
    scale = max(1.0, *(abs(v) for t in tris for v in t), abs(c), abs(offset)) ** 2
    assert total_area(res.triangles) == pytest.approx(total_area(tris), rel=0, abs=1e-12 * scale)
