"""The native decision of whether rings wind 0 or 1 everywhere (the fast path of polygon
coverage), against shapely's validity and exact rational references; the arrangement
path's bound and its face windings."""

from fractions import Fraction

import numpy as np
import pytest
import shapely

import tovela
import tovela._regions as tp
from helpers import exact_winding, run_under_address_limit
from tovela import _native
from tovela import _ring_validity as rv

DISJOINT, CROSSING, NESTED, TOUCHING = rv.DISJOINT, rv.CROSSING, rv.NESTED, rv.TOUCHING


def square(x0, y0, x1, y1, clockwise=False):
    ring = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    return ring[::-1] if clockwise else ring


def verdict(geometry, threads=1):
    coords, offsets, exterior = tp._plane_rings([geometry])
    return int(rv.decide(coords, offsets, exterior, threads=threads)[0][0])


P = shapely.Polygon
M = shapely.MultiPolygon
BOX = square(0, 0, 10, 10)

# (geometry, verdict): what shapely calls valid is never CROSSING or NESTED.
CASES = {
    "square": (P(BOX), DISJOINT),
    "holes": (P(BOX, [square(1, 1, 3, 3), square(5, 5, 8, 9)]), DISJOINT),
    "bowtie": (P([(0, 0), (2, 2), (2, 0), (0, 2)]), CROSSING),
    "hole-crossing-shell": (P(BOX, [square(8, 2, 12, 4)]), CROSSING),
    "hole-outside-shell": (P(BOX, [square(20, 20, 21, 21)]), NESTED),
    "hole-in-hole": (P(BOX, [square(1, 1, 9, 9), square(2, 2, 3, 3)]), NESTED),
    "parts-overlapping": (M([P(square(0, 0, 2, 2)), P(square(1, 1, 3, 3))]), CROSSING),
    "part-inside-part": (M([P(BOX), P(square(2, 2, 3, 3))]), NESTED),
    "part-in-a-hole": (M([P(BOX, [square(2, 2, 8, 8)]), P(square(3, 3, 4, 4))]), DISJOINT),
    "hole-touching-shell": (P(BOX, [[(0, 5), (2, 4), (2, 6)]]), TOUCHING),
    "parts-touching-at-a-corner": (M([P(square(0, 0, 1, 1)), P(square(1, 1, 2, 2))]), TOUCHING),
    "parts-sharing-an-edge": (M([P(square(0, 0, 1, 1)), P(square(1, 0, 2, 1))]), TOUCHING),
    "ring-through-a-vertex-twice": (
        P([(0, 0), (2, 2), (4, 0), (4, 4), (2, 2), (0, 4)]),
        TOUCHING,
    ),
    "spike": (P([(0, 0), (4, 0), (4, 4), (4, 6), (4, 4), (0, 4)]), TOUCHING),
    "repeated-vertices": (P([(0, 0), (0, 0), (4, 0), (4, 4), (4, 4), (0, 4)]), DISJOINT),
    "collinear-vertices": (P([(0, 0), (2, 0), (4, 0), (4, 4), (0, 4)]), DISJOINT),
    # Crossing by one unit in the last place of 1e15: exact predicates see it.
    "crossing-by-an-ulp": (
        M([P(square(0, 0, 1e15, 1e15)), P(square(1e15 - 0.125, 0, 2e15, 1))]),
        CROSSING,
    ),
    "apart-by-an-ulp": (
        M([P(square(0, 0, 1e15, 1e15)), P(square(1e15 + 0.125, 0, 2e15, 1))]),
        DISJOINT,
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_verdicts_of_the_case_table(name):
    geometry, expected = CASES[name]
    assert verdict(geometry) == expected
    if expected in (CROSSING, NESTED):
        assert not shapely.is_valid(geometry)
    if expected == DISJOINT and name != "part-in-a-hole":
        assert shapely.is_valid(geometry)


def random_polygon(rng, n, holes, spikes=50.0):
    """A star-shaped polygon around the origin, with small holes well inside it; its
    radius varies by up to `spikes` from one vertex to the next."""
    t = np.sort(rng.uniform(0, 2 * np.pi, n))
    r = rng.uniform(100 - spikes, 100, n)
    shell = np.c_[r * np.cos(t), r * np.sin(t)]
    inner = [shapely.Point(x, y).buffer(rng.uniform(0.5, 3), 4).exterior.coords
             for x, y in rng.uniform(-30, 30, (holes, 2))]  # fmt: skip
    return P(shell, inner)


def test_random_polygons_agree_with_shapely():
    # Star-shaped shells are simple; holes may overlap each other or not; random rings
    # mostly cross themselves. Where the native test decides, shapely agrees.
    rng = np.random.default_rng(7)
    seen = set()
    for k in range(400):
        if k % 2:
            g = random_polygon(rng, int(rng.integers(3, 200)), int(rng.integers(0, 6)))
        else:
            g = P(rng.uniform(0, 10, (int(rng.integers(4, 12)), 2)))
        got = verdict(g)
        seen.add(got)
        if got == DISJOINT:
            assert shapely.is_valid(g), shapely.to_wkt(g)
        elif got in (CROSSING, NESTED):
            assert not shapely.is_valid(g), shapely.to_wkt(g)
        elif shapely.is_valid(g):
            assert got == TOUCHING
    assert {DISJOINT, CROSSING} <= seen


def test_the_fast_path_keeps_the_bits_of_the_rings_covered_directly():
    # What passes the native test is covered from its own rings, as shapely-valid input
    # was before: the same bits as the kernel on those rings.
    rng = np.random.default_rng(11)
    grid = tovela.MappedPixels.from_affine((64, 80), [[3.1, 0.4], [-0.3, 2.9]], (-120.0, -90.0))
    for _ in range(5):
        g = random_polygon(rng, 300, 3)
        assert verdict(g) == DISJOINT
        expected = np.empty(grid.shape)
        rings = tp._pixel_rings([g], grid.affine)
        tp.cover_rows(rings, grid.shape, 0, grid.shape[0], expected.ctypes.data, 1)
        assert np.array_equal(tovela.enclosed_polygon(grid, g), expected)


def unit_grid(rows, cols):
    return tovela.MappedPixels.from_affine((rows, cols), [[1.0, 0.0], [0.0, 1.0]])


@pytest.mark.parametrize(
    ("inner_clockwise", "fill_rule", "centre"),
    [
        (False, "evenodd", 0.0),
        (True, "evenodd", 0.0),
        (True, "nonzero", 0.0),
        (False, "nonzero", 1.0),  # winds twice: filled, by the arrangement path
    ],
)
def test_nested_rings_keep_their_fill_rule(inner_clockwise, fill_rule, centre):
    rings = [square(-0.5, -0.5, 4.5, 4.5), square(0.5, 0.5, 3.5, 3.5, inner_clockwise)]
    got = tovela.enclosed_polygon(unit_grid(5, 5), rings, fill_rule=fill_rule)
    expected = np.ones((5, 5))
    expected[1:4, 1:4] = centre
    assert np.array_equal(got, expected)


def test_disjoint_rings_take_the_fast_path_with_the_bits_of_polygons(monkeypatch):
    # 3000 squares given as rings, half of them clockwise, a few nested: no arrangement is
    # built, and the bits are those of the same squares as shapely polygons.
    def no_arrangement(*args, **kwargs):
        raise AssertionError("disjoint rings went the arrangement path")

    monkeypatch.setattr(tp, "_faces", no_arrangement)
    rng = np.random.default_rng(5)
    corners = rng.permutation(np.mgrid[0:60, 0:50].reshape(2, -1).T)[:3000] * 2.0
    rings = [square(x + 0.3, y + 0.2, x + 1.1, y + 1.7, clockwise=k % 2 == 1)
             for k, (x, y) in enumerate(corners)]  # fmt: skip
    rings.append(square(-5, -5, 130, 110))  # around them all: the squares become holes
    grid = tovela.MappedPixels.from_affine((60, 70), [[2.0, 0.0], [0.0, 2.0]], (-4.0, -4.0))
    for rule in ("evenodd", "nonzero"):
        got = tovela.enclosed_polygon(grid, rings[:-1], fill_rule=rule)
        expected = tovela.enclosed_polygon(grid, [P(ring) for ring in rings[:-1]])
        assert np.array_equal(got, expected)
    holed = P(rings[-1], rings[:-1])
    got = tovela.enclosed_polygon(grid, rings)
    assert np.array_equal(got, tovela.enclosed_polygon(grid, holed))


def exact_meetings(rings):
    """Pairs of edges that meet (consecutive edges of a ring: only beyond their joint)."""

    def orient(a, b, c):
        d = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
        return (d > 0) - (d < 0)

    def on(a, b, c):
        return min(a[0], b[0]) <= c[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= c[1] <= max(
            a[1], b[1]
        )

    edges, follows = [], set()
    for ring in rings:
        pts = [(Fraction(a), Fraction(b)) for a, b in ring]
        pts = [p for p, q in zip(pts, pts[1:] + pts[:1]) if p != q]  # edges of no length
        if not pts:
            continue
        first = len(edges)
        edges += list(zip(pts, pts[1:] + pts[:1]))
        n = len(pts)
        follows |= {(first + i, first + (i + 1) % n) for i in range(n)}
    count = 0
    for i in range(len(edges)):
        for j in range(i + 1, len(edges)):
            (a, b), (c, d) = edges[i], edges[j]
            o1, o2, o3, o4 = orient(a, b, c), orient(a, b, d), orient(c, d, a), orient(c, d, b)
            if (i, j) in follows or (j, i) in follows:
                first, second = ((a, b), (c, d)) if (i, j) in follows else ((c, d), (a, b))
                u = (first[1][0] - first[0][0], first[1][1] - first[0][1])
                v = (second[1][0] - second[0][0], second[1][1] - second[0][1])
                back = orient(first[0], first[1], second[1]) == 0 and u[0] * v[0] + u[1] * v[1] < 0
                count += back
            elif o1 * o2 < 0 and o3 * o4 < 0:
                count += 1
            else:
                count += (
                    (o1 == 0 and on(a, b, c))
                    or (o2 == 0 and on(a, b, d))
                    or (o3 == 0 and on(c, d, a))
                    or (o4 == 0 and on(c, d, b))
                )
    return count


@pytest.mark.parametrize("seed", range(6))
def test_meetings_and_windings_of_random_rings_are_exact(seed):
    # Vertices on a coarse lattice, so that edges meet at vertices and overlap as well as
    # cross.
    rng = np.random.default_rng(seed)
    rings = [rng.integers(0, 6, (int(rng.integers(3, 9)), 2)).astype(np.float64) * 0.5
             for _ in range(int(rng.integers(1, 4)))]  # fmt: skip
    coords = np.ascontiguousarray(np.concatenate(rings))
    offsets = np.concatenate([[0], np.cumsum([len(r) for r in rings])]).astype(np.int64)
    expected = exact_meetings(rings)
    assert rv.count_meetings(coords, offsets, 10_000, 1 << 20) == expected
    if expected > 1:
        assert rv.count_meetings(coords, offsets, expected - 2, 1 << 20) >= expected - 1
    points = rng.integers(-1, 13, (200, 2)) * 0.25 + 0.0625
    got = rv.windings(coords, offsets, points[:, 0].copy(), points[:, 1].copy(), threads=3)
    assert got.tolist() == [exact_winding(rings, x, y) for x, y in points]


def test_offsets_breaking_the_contract_are_refused():
    coords = np.zeros((4, 2))
    verdicts, roles = np.zeros(1, np.uint8), np.zeros(2, np.uint8)
    for ring_offsets, feature_offsets in [([0, 3, 2], [0, 2]), ([0, 2, 4], [0, 3]),
                                          ([1, 2, 4], [0, 2])]:  # fmt: skip
        ro = np.array(ring_offsets, np.int64)
        fo = np.array(feature_offsets, np.int64)
        with pytest.raises(ValueError, match="offsets"):
            _native.decide_ring_validity(
                coords.ctypes.data, 4, ro.ctypes.data, 2, 0, 0, fo.ctypes.data, 1,
                verdicts.ctypes.data, roles.ctypes.data, 1,
            )  # fmt: skip


def test_self_intersecting_ring_beyond_the_limit_is_refused_before_noding():
    # A random ring of 6000 vertices crosses itself millions of times: its arrangement
    # once took more than 5.5 GB. It is refused, quickly and within 300 MB, naming the
    # estimated size.
    out = run_under_address_limit(
        """
        import json, time
        import numpy as np
        import tovela
        ring = np.random.default_rng(0).uniform(0, 1000, (6000, 2))
        pixels = tovela.MappedPixels.centered_grid(1000)
        start = time.perf_counter()
        with address_space_limit(300 << 20):
            try:
                tovela.enclosed_polygon(pixels, [ring])
                message = None
            except MemoryError as error:
                message = str(error)
        print(json.dumps({"message": message, "seconds": time.perf_counter() - start}))
        """,
        timeout=120,
    )
    assert out["message"] is not None
    assert "segments" in out["message"] and "limit" in out["message"]


def test_self_intersecting_ring_within_the_limit_is_covered():
    # A random ring of 120 vertices (some 3000 crossings): its even-odd region matches the
    # symmetric differences shapely builds from its noded faces, and nonzero covers at
    # least as much.
    ring = np.random.default_rng(1).uniform(-20, 20, (120, 2))
    big = tovela.MappedPixels.from_affine((1, 1), [[64.0, 0.0], [0.0, 64.0]])
    evenodd = tovela.enclosed_polygon(big, [ring])
    nonzero = tovela.enclosed_polygon(big, [ring], fill_rule="nonzero")
    faces = shapely.get_parts(shapely.polygonize(shapely.get_parts(shapely.node(
        shapely.LineString(np.vstack([ring, ring[:1]]))))))  # fmt: skip
    inside = shapely.get_coordinates(shapely.point_on_surface(faces))
    parity = np.array([exact_winding([ring], x, y) % 2 for x, y in inside]) == 1
    area = float(shapely.area(faces[parity]).sum())
    assert evenodd[0, 0] == pytest.approx(area / 64.0**2, rel=1e-12)
    assert nonzero[0, 0] >= evenodd[0, 0]


@pytest.mark.parametrize(
    ("setting", "value", "message"),
    [
        (
            "ARRANGEMENT_LIMIT",
            64,
            r"geometry: the rings \(1 of 41 vertices\) .* about \d+ segments",
        ),
        ("_MEETING_WORK", 10, r"geometry: the arrangement of 1 crossing rings .* not be bounded"),
    ],
)
def test_arrangements_beyond_the_bounds_name_the_geometry(monkeypatch, setting, value, message):
    monkeypatch.setattr(tp, setting, value)
    ring = np.random.default_rng(2).uniform(0, 10, (40, 2))
    with pytest.raises(MemoryError, match=message):
        tovela.enclosed_polygon(unit_grid(4, 4), [ring])
