"""Far triangles in the clipping functions: a triangle cut with its vertices within 2**15
radii (strut widths) of the shape keeps its areas within 1e-6 of the radius (width)
squared, against high-precision and exact rational references; one cut with a vertex
beyond that is refused; one decided whole is accepted at any distance, bits unchanged."""

import math
import random
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy as np
import pytest

import _tovela
import tovela
from helpers import addr, f64
from tovela import Strut, clip_triangles_to_circle, clip_triangles_to_strut

REACH = 2.0**15


def kept_area(triangles):
    """The exact area of the kernel's output triangles (their vertices are exact doubles)."""
    total = Fraction(0)
    for x0, y0, x1, y1, x2, y2 in np.asarray(triangles).reshape(-1, 6).tolist():
        x0, y0, x1, y1, x2, y2 = map(Fraction, (x0, y0, x1, y1, x2, y2))
        total += ((x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0)) / 2
    return abs(total)


def shoelace(points):
    return abs(sum(p[0] * q[1] - q[0] * p[1] for p, q in zip(points, points[1:] + points[:1])) / 2)


def chord_area(tri, center, r, keep_inside):
    """The clip polygon's area (chords for the arcs) at 90 significant digits, with the
    kept vertices and the crossings decided exactly."""
    with localcontext() as ctx:
        ctx.prec = 90
        cx, cy, r = Decimal(center[0]), Decimal(center[1]), Decimal(r)
        v = [(Decimal(tri[k]), Decimal(tri[k + 1])) for k in (0, 2, 4)]

        def kept(p):
            d2 = (p[0] - cx) ** 2 + (p[1] - cy) ** 2
            return d2 <= r * r if keep_inside else d2 >= r * r

        poly = []
        for a, b in zip(v, v[1:] + v[:1]):
            if kept(a):
                poly.append(a)
            dx, dy = b[0] - a[0], b[1] - a[1]
            qa = dx * dx + dy * dy
            qb = 2 * (dx * (a[0] - cx) + dy * (a[1] - cy))
            qc = (a[0] - cx) ** 2 + (a[1] - cy) ** 2 - r * r
            disc = qb * qb - 4 * qa * qc
            roots = []
            if disc >= 0:
                s = disc.sqrt()
                roots = [t for t in ((-qb - s) / (2 * qa), (-qb + s) / (2 * qa)) if 0 <= t <= 1]
            xs = [(a[0] + t * dx, a[1] + t * dy) for t in roots]
            if kept(a) and not kept(b):
                poly += xs[-1:]
            elif kept(b) and not kept(a):
                poly += xs[:1]
            elif not kept(a) and not kept(b) and len(xs) == 2:
                poly += xs
        return Fraction(shoelace(poly))


def outside_strut_area(tri, s):
    """The triangle's area outside the strut, exactly: its four half-planes as the kernel
    forms them (the axis rounded as it rounds it), the triangle clipped in rationals."""
    mid = (Fraction(s.px1) + Fraction(s.px2)) / 2, (Fraction(s.py1) + Fraction(s.py2)) / 2
    sides = []
    for px, py, dx, dy in ((s.px1, s.py1, s.dir_x1, s.dir_y1), (s.px2, s.py2, s.dir_x2, s.dir_y2)):
        px, py, dx, dy = map(Fraction, (px, py, dx, dy))
        sign = -1 if dx * (mid[1] - py) - dy * (mid[0] - px) < 0 else 1
        sides.append(
            lambda p, px=px, py=py, dx=dx, dy=dy, sg=sign: (
                sg * (dx * (p[1] - py) - dy * (p[0] - px))
            )
        )
    sx, sy = s.dir_x1 + s.dir_x2, s.dir_y1 + s.dir_y2
    norm = math.sqrt(sx * sx + sy * sy)
    ux, uy, h = Fraction(sx / norm), Fraction(sy / norm), Fraction(s.length) / 2
    along = lambda p: ux * (p[0] - Fraction(s.mid_x)) + uy * (p[1] - Fraction(s.mid_y))  # noqa: E731
    sides += [lambda p: h + along(p), lambda p: h - along(p)]
    whole = [(Fraction(tri[k]), Fraction(tri[k + 1])) for k in (0, 2, 4)]
    poly = whole
    for side in sides:
        kept = []
        for p, q in zip(poly, poly[1:] + poly[:1]):
            wp, wq = side(p), side(q)
            if wp >= 0:
                kept.append(p)
            if (wp >= 0) != (wq >= 0):
                t = wp / (wp - wq)
                kept.append((p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])))
        poly = kept
        if len(poly) < 3:
            return shoelace(whole)
    return shoelace(whole) - shoelace(poly)


def families(rng, reach, frame):
    """Triangles cut by a shape of unit size reaching `reach` from it, in the shape's frame
    (`frame` maps (along, across) in units of the size to the plane): random far vertices,
    long slivers cut near the shape, and triangles spanning it from both sides."""
    out = []
    for _ in range(6):
        inner = frame(rng.uniform(-0.4, 0.4), rng.uniform(-0.4, 0.4))
        a = rng.uniform(0, 2 * math.pi)
        da = rng.uniform(0.2, 3) / reach
        polar = lambda d, t: frame(d * math.cos(t), d * math.sin(t))  # noqa: E731
        out.append(
            [inner, polar(reach, a), polar(reach * rng.uniform(0.5, 1), rng.uniform(0, 6.3))]
        )
        out.append([inner, polar(reach, a), polar(reach * rng.uniform(0.9, 1), a + da)])
        out.append([inner, frame(rng.uniform(-0.4, 0.4), rng.uniform(-0.4, 0.4)), polar(reach, a)])
        out.append(
            [frame(rng.uniform(-0.4, 0.4), 0.3), polar(reach, a + 1e-3), polar(reach, a + math.pi)]
        )
    return [np.array(t, dtype=np.float64).ravel() for t in out]


CIRCLES = [((0.0, 0.0), 1.0), ((1e3, -2e3), 10.0), ((0.0, 0.0), 1e-3), ((-5.0, 7.0), 0.25)]


@pytest.mark.parametrize("keep_inside", [True, False])
@pytest.mark.parametrize(("center", "r"), CIRCLES)
def test_circle_cuts_within_the_reach_keep_their_area(center, r, keep_inside):
    rng = random.Random(hash((center, r, keep_inside)) & 0xFFFF)
    frame = lambda u, v: (center[0] + u * r, center[1] + v * r)  # noqa: E731
    for tri in families(rng, REACH * 0.99, frame):
        res = clip_triangles_to_circle(tri.reshape(1, 6), center, r, keep_inside=keep_inside)
        assert res.cut == 1
        error = abs(kept_area(res.triangles) - chord_area(tri, center, r, keep_inside))
        assert error <= Fraction(1, 10**6) * Fraction(r) ** 2


STRUTS = [
    Strut.from_centerline((0.0, 0.0), (0.0, 1.0), width=1.0, length=1.0),
    Strut.from_centerline((3.0, -2.0), (1.0, 0.37), width=0.01, length=1.0),
    Strut.from_centerline((-1e3, 5e2), (-0.6, 0.8), width=10.0, length=1e3),
]


def strut_frame(s, width):
    ux, uy = s.dir_x1, s.dir_y1
    return lambda a, b: (s.mid_x + (a * ux - b * uy) * width, s.mid_y + (a * uy + b * ux) * width)


@pytest.mark.parametrize("s", STRUTS)
def test_strut_cuts_within_the_reach_keep_their_area(s):
    width = abs(s.dir_x1 * (s.py2 - s.py1) - s.dir_y1 * (s.px2 - s.px1))
    rng = random.Random(int(width * 1000))
    for tri in families(rng, REACH * 0.99, strut_frame(s, width)):
        res = clip_triangles_to_strut(tri.reshape(1, 6), s)
        error = abs(kept_area(res.triangles) - outside_strut_area(tri, s))
        assert error <= Fraction(1, 10**6) * Fraction(width) ** 2


def far_cut(scale, reach):
    """An ordinary triangle, then one cut by the shape with a vertex `reach` sizes away."""
    near = [(0.0, 0.0), (2.0, 0.0), (0.0, 2.0)]
    far = [(0.1 * scale, 0.0), (reach * scale, 0.0), (reach * scale, scale)]
    return np.array([near, far])


def test_the_kernel_loses_the_area_beyond_the_reach():
    # What the refusal guards against: the kernel's own answer, called directly, for a
    # triangle cut by the unit circle with a vertex 2**20 radii away.
    tri = f64(families(random.Random(5), 2.0**20, lambda u, v: (u, v))[0])
    out, counts = np.zeros(24), np.zeros(2, dtype=np.int32)
    n = _tovela.clip_triangles_to_circle(
        addr(tri), 1, 0.0, 0.0, 1.0, 1, 0.0, addr(out), addr(counts), addr(counts) + 4
    )
    error = abs(kept_area(out[: 6 * n]) - chord_area(tri, (0, 0), 1.0, True))
    assert error > Fraction(1, 10**6)


@pytest.mark.parametrize("keep_inside", [True, False])
@pytest.mark.parametrize("reach", [REACH * 1.000001, 2.0**20, 2.0**40, 1e140])
def test_circle_cuts_beyond_the_reach_are_refused(keep_inside, reach):
    with pytest.raises(ValueError, match=r"^triangles: triangle 1 is cut by the circle.*2\*\*15"):
        clip_triangles_to_circle(far_cut(3.0, reach), (0, 0), 3.0, keep_inside=keep_inside)


@pytest.mark.parametrize("reach", [REACH * 1.000001, 2.0**20, 1e140])
def test_strut_cuts_beyond_the_reach_are_refused(reach):
    s = Strut.from_centerline((0.0, 0.0), (0.0, 1.0), width=3.0, length=3.0)
    tris = far_cut(3.0, reach)
    with pytest.raises(ValueError, match=r"^triangles: triangle 1 is cut by the strut.*2\*\*15"):
        clip_triangles_to_strut(tris, s)


# Triangles far from the shape, or with a margin that decides them whole, are never cut:
# a pupil meshed far beyond its central obstruction is clipped as before.
WHOLE = [
    ("far, beyond", [(1e9, 0), (1e9 + 1, 0), (1e9, 1)], {}),
    ("huge around the circle", [(-1e12, -1e12), (1e12, -1e12), (0, 1e12)], {}),
    ("far, within the margin", [(0.5, 0), (1e6, 0), (0.5, 1)], {"margin": 2e6}),
]


@pytest.mark.parametrize("keep_inside", [True, False])
@pytest.mark.parametrize(("label", "tri", "kwargs"), WHOLE, ids=[w[0] for w in WHOLE])
def test_triangles_decided_whole_are_accepted_at_any_distance(label, tri, kwargs, keep_inside):
    given = np.array([tri], dtype=np.float64)
    res = clip_triangles_to_circle(given, (0, 0), 1.0, keep_inside=keep_inside, **kwargs)
    assert res.cut == 0
    assert res.triangles.shape[0] + res.dropped == 1
    if res.triangles.shape[0]:
        assert np.array_equal(res.triangles, given)


def test_far_triangles_beside_a_strut_are_accepted():
    s = Strut.from_centerline((0.0, 0.0), (1.0, 1.0), width=1.0, length=2.0)
    # Beyond the first edge's line, far along it: copied whole however far it reaches.
    tris = np.array([[(-1e9, 1e9 + 5), (1e9, -1e9 + 5), (0, 6)]])
    res = clip_triangles_to_strut(tris, s)
    assert (res.cut, res.dropped) == (0, 0)
    assert np.array_equal(res.triangles, tris)


def test_dask_refuses_far_cuts():
    da = pytest.importorskip("dask.array")
    import tovela.dask as td

    parts = da.from_array(far_cut(1.0, 2.0**20), chunks=(1, 3, 2))
    with pytest.raises(ValueError, match="triangle 0 is cut by the circle"):
        td.clip_triangles_to_circle(parts, (0, 0), 1.0).compute(scheduler="sync")
    s = Strut.from_centerline((0.0, 0.0), (0.0, 1.0), width=1.0, length=1.0)
    near = np.array([[(-0.5, 0.0), (3e4, 0.0), (3e4, 1.0)]])
    lazy = td.clip_triangles_to_strut(da.from_array(near, chunks=(1, 3, 2)), s)
    assert np.array_equal(
        lazy.compute(scheduler="sync").triangles, tovela.clip_triangles_to_strut(near, s).triangles
    )


@pytest.mark.parametrize("shape", ["circle", "strut"])
def test_the_refused_index_counts_across_blocks(shape):
    # Far from the origin, so the centre's own offset takes the blocked path; the far cut
    # sits in a later block, after ordinary cuts that must not be refused.
    from tovela._clip_reach import BLOCK

    center = (5e6, -3e6)
    count = BLOCK + 10
    tris = np.tile(np.array([(0.0, 0.0), (2.0, 0.0), (0.0, 2.0)]), (count, 1, 1)) + center
    tris[BLOCK + 3] = np.array([(0.1, 0.0), (2.0**20, 0.0), (2.0**20, 1.0)]) + center
    if shape == "circle":
        call = lambda t: clip_triangles_to_circle(t, center, 1.0)  # noqa: E731
    else:
        s = Strut.from_centerline(center, (0.0, 1.0), width=1.0, length=1.0)
        call = lambda t: clip_triangles_to_strut(t, s)  # noqa: E731
    with pytest.raises(ValueError, match=f"triangle {BLOCK + 3} is cut by the {shape}"):
        call(tris)
    assert call(tris[: BLOCK + 3]).cut == BLOCK + 3
