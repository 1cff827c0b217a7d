"""Far coordinates: triangles clipped against pixel boxes keep their areas up to the
stated rounding within the deposit limit and are refused beyond it, and polygon masks
give the exact containment of every grid point however far the vertices are."""

import math
import random
from fractions import Fraction

import numpy as np
import pytest

import tovela
from tovela import MappedPixels, accumulate_triangles, clip_area
from tovela._checks import DEPOSIT_LIMIT

U = 2.0**-53


# --- an exact oracle for a triangle's area in a pixel ------------------------------------


def _clip(points, axis, bound, keep_above):
    kept = []
    for p, q in zip(points[-1:] + points[:-1], points):
        p_in = p[axis] >= bound if keep_above else p[axis] <= bound
        q_in = q[axis] >= bound if keep_above else q[axis] <= bound
        if p_in != q_in:
            t = (bound - p[axis]) / (q[axis] - p[axis])
            kept.append((p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])))
        if q_in:
            kept.append(q)
    return kept


def exact_area(tri, i, j):
    """The triangle's area inside pixel (i, j), in rational arithmetic."""
    points = [(Fraction(tri[k]), Fraction(tri[k + 1])) for k in (0, 2, 4)]
    half = Fraction(1, 2)
    for axis, bound, keep_above in ((0, i - half, True), (0, i + half, False),
                                    (1, j - half, True), (1, j + half, False)):  # fmt: skip
        points = _clip(points, axis, bound, keep_above)
        if len(points) < 3:
            return Fraction(0)
    twice = sum((p[0] * q[1] - q[0] * p[1] for p, q in zip(points, points[1:] + points[:1])))
    return abs(twice) / 2


def far_triangles(magnitude, count, seed):
    """Triangles that reach `magnitude` and cross the pixels around the origin: two far
    vertices on a line through pixel (0, 0) and a third far away or near it, and long
    slivers whose three vertices are far."""
    rng = random.Random(seed)
    for _ in range(count):
        cx, cy = rng.uniform(-0.6, 0.6), rng.uniform(-0.6, 0.6)
        angle = rng.uniform(0, math.pi)
        dx, dy = math.cos(angle), math.sin(angle)
        s0, s1 = rng.uniform(0.3, 1) * magnitude, rng.uniform(0.3, 1) * magnitude
        third = rng.choice(
            [
                (rng.uniform(-1, 1) * magnitude, rng.uniform(-1, 1) * magnitude),
                (rng.uniform(-1.5, 1.5), rng.uniform(-1.5, 1.5)),
                (cx - s1 * math.cos(angle + 1e-3), cy - s1 * math.sin(angle + 1e-3)),
            ]
        )
        yield [cx - s0 * dx, cy - s0 * dy, cx + s1 * dx, cy + s1 * dy, *third]


# The triangle whose pixel (0, 0) is half covered by symmetry, as large as it can be and
# stay within the limit, and just beyond it.
def halving(d):
    return [(-d, -1.375 * d), (d, 1.375 * d), (0.0, -d)]


WITHIN = DEPOSIT_LIMIT / 1.375
BEYOND = np.nextafter(DEPOSIT_LIMIT, np.inf)


# --- triangles: the measured rounding within the limit ----------------------------------


@pytest.mark.parametrize("exponent", [20, 26, 32])
def test_areas_of_far_triangles_are_within_the_stated_rounding(exponent):
    # About 2^-53 M per pixel, M the largest coordinate: the crossings of the box sides are
    # interpolated from the vertices. At the limit that is still below 1e-6.
    magnitude = 2.0**exponent
    worst = 0.0
    for tri in far_triangles(magnitude, 40, seed=exponent):
        for i, j in ((0, 0), (1, 0), (0, -1)):
            worst = max(worst, abs(clip_area(tri, i, j) - exact_area(tri, i, j)))
    assert worst <= 2 * U * magnitude
    assert worst < 1e-6


def test_the_halving_triangle_at_the_limit_is_accepted_and_right():
    tri = halving(WITHIN)
    assert max(abs(v) for p in tri for v in p) <= DEPOSIT_LIMIT
    assert abs(clip_area(tri, 0, 0) - 0.5) <= 2 * U * DEPOSIT_LIMIT
    image = accumulate_triangles([tri], size=3)
    assert abs(image[1, 1] - 0.5) <= 2 * U * DEPOSIT_LIMIT


# --- triangles: refused beyond the limit --------------------------------------------------

# Maps whose pixel space puts plane triangles within 1e7 beyond the limit: pixels of 1e-3.
SMALL_PIXELS = MappedPixels.from_affine((3, 3), [[1e-3, 0.0], [0.0, 1e-3]])


@pytest.mark.parametrize(
    ("call", "triangle"),
    [
        pytest.param(lambda t: clip_area(t, 0, 0), halving(2.0**52), id="clip-area-2^52"),
        pytest.param(lambda t: clip_area(t, 0, 0), [BEYOND, 0, 0, 1, 1, 0], id="clip-area"),
        pytest.param(
            lambda t: clip_area(t, 0, 0),
            [
                8042466322947984.0,
                7765575507807490.0,
                3228456663970958.0,
                -7614013049381026.0,
                -8243002368231589.0,
                -7249084578257874.0,
            ],
            id="clip-area-above-1",
        ),  # fmt: skip
        pytest.param(
            lambda t: accumulate_triangles([t], size=3), [0, 0, 1, -BEYOND, 0, 1], id="deposit"
        ),
        pytest.param(
            lambda t: accumulate_triangles([t], pixels=SMALL_PIXELS),
            [0.0, 0.0, 1.0, 0.0, 0.0, 4.3e6],  # 4.3e9 pixels up
            id="deposit-in-pixel-space",
        ),
    ],
)
def test_triangles_beyond_the_limit_are_refused_naming_it(call, triangle):
    with pytest.raises(ValueError, match=r"triangle 0 has a coordinate beyond 2\*\*32"):
        call(triangle)


def test_a_refused_deposit_writes_nothing_and_the_limit_itself_is_taken():
    tris = np.zeros((3, 6))
    tris[:, 2] = tris[:, 5] = 1.0
    image = np.full((3, 3), 9.0)
    tris[1, 3] = BEYOND
    with pytest.raises(ValueError, match="triangle 1 has a coordinate beyond 2"):
        accumulate_triangles(tris, image=image)
    assert (image == 9.0).all()
    tris[1, 3] = -DEPOSIT_LIMIT
    accumulate_triangles(tris, image=image)
    # Plane coordinates just within the limit in pixel space pass as well.
    accumulate_triangles([[0.0, 0.0, 1.0, 0.0, 0.0, 4.2e6]], pixels=SMALL_PIXELS)


def test_dask_deposits_refuse_beyond_the_limit_when_computed():
    td = pytest.importorskip("tovela.dask")
    tris = np.array([[0.0, 0.0, 1.0, 0.0, 0.0, 1.0]] * 4)
    tris[2, 0] = BEYOND
    image = td.accumulate_triangles([tris], 1.0, 1.0, size=3, chunks=1)
    with pytest.raises(ValueError, match="triangle 2 has a coordinate beyond 2"):
        image.compute(scheduler="sync")


# --- masks: exact containment ---------------------------------------------------------------


def exact_mask(poly_x, poly_y, grid_x, grid_y):
    """Even-odd containment by the mask's rule, in rational arithmetic: an edge crosses row
    y when its lower end is strictly below it and its upper end on or above it, and every
    crossing strictly left of a point flips it."""
    n = len(poly_x)
    edges = [
        (Fraction(poly_x[k - 1]), Fraction(poly_y[k - 1]), Fraction(poly_x[k]), Fraction(poly_y[k]))
        for k in range(n)
    ]
    mask = np.zeros((len(grid_y), len(grid_x)), dtype=bool)
    for r, y in enumerate(map(Fraction, grid_y)):
        xs = [
            xa + (y - ya) * (xb - xa) / (yb - ya)
            for xa, ya, xb, yb in edges
            if min(ya, yb) < y <= max(ya, yb)
        ]
        for c, g in enumerate(map(Fraction, grid_x)):
            mask[r, c] = sum(x < g for x in xs) % 2 == 1
    return mask


def near_edges(poly_x, poly_y, count, seed):
    """Grid values on and a few ulps either side of the polygon's edges: rows through
    points along the edges, and columns at the crossings of those rows, rounded."""
    rng = random.Random(seed)
    ys, xs = [], []
    for _ in range(count):
        k = rng.randrange(len(poly_x))
        t = rng.random()
        x = poly_x[k - 1] + t * (poly_x[k] - poly_x[k - 1])
        y = poly_y[k - 1] + t * (poly_y[k] - poly_y[k - 1])
        steps = rng.randrange(-3, 4)
        ys.append(y)
        xs.extend([x, float(np.nextafter(x, math.copysign(math.inf, steps)) if steps else x)])
    return sorted(set(xs)), ys


def random_polygon(scale, seed, n=7):
    rng = random.Random(seed)
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    radii = [rng.uniform(0.3, 1.0) * scale for _ in range(n)]
    return (
        [r * math.cos(a) for r, a in zip(radii, angles)],
        [r * math.sin(a) for r, a in zip(radii, angles)],
    )


HALVING_X = [-1.0, 1.0, 0.0]
HALVING_Y = [-1.375, 1.375, -1.0]


@pytest.mark.parametrize(
    ("poly", "grid"),
    [
        pytest.param(([0, 3, 10, 10], [0, 1, 1, 0]), ([1.0, 2.0], [1 / 3]), id="ordinary-hair"),
        pytest.param(
            ([v * 1e16 for v in HALVING_X], [v * 1e16 for v in HALVING_Y]),
            ([1.0], [1.25]),
            id="issue-point-1e16",
        ),
        *(
            pytest.param(
                ([v * d for v in HALVING_X], [v * d for v in HALVING_Y]),
                (np.linspace(-2.0, 2.0, 9), np.linspace(-2.0, 2.0, 9)),
                id=f"halving-9x9-{d:g}",
            )
            for d in (1e15, 1e16, 2.0**60, 1e100, 1e150 / 1.375)
        ),
        *(
            pytest.param(
                random_polygon(scale, seed),
                near_edges(*random_polygon(scale, seed), 12, seed),
                id=f"near-edges-{scale:g}",
            )
            for seed, scale in enumerate((1e-300, 1.0, 1e8, 1e15, 1e16, 1e100, 1e150))
        ),
        pytest.param(
            ([0.0, 1e150, 0.0, 5e-324], [0.0, 5e-324, 1.0, 1e-310]),
            ([-1e-300, 0.0, 5e-324, 1e-300, 0.5, 1e149], [5e-324, 1e-320, 2.2e-313, 0.5]),
            id="subnormal-beside-1e150",
        ),
        pytest.param(
            ([v * 1e-300 for v in (0, 3, 10, 10)], [v * 1e-300 for v in (0, 1, 1, 0)]),
            ([1e-300, 2e-300], [1e-300 / 3, 5e-324]),
            id="tiny-scaled",
        ),
    ],
)
def test_masks_are_the_exact_containment_of_every_grid_point(poly, grid):
    want = exact_mask(*poly, *grid)
    for threads in (1, 4):
        got = tovela.poly_grid_contains(*poly, *grid, threads=threads)
        assert np.array_equal(got, want), threads


def test_ordinary_masks_keep_their_bytes():
    # A 1000-vertex star on 512 x 512 points: no point within rounding of an edge, so the
    # exact mask is the rounded crossings' mask, byte for byte.
    import _tovela

    t = np.linspace(0, 2 * np.pi, 1000, endpoint=False)
    radius = np.where(np.arange(1000) % 2 == 0, 150.0, 90.0)
    px, py = radius * np.cos(t) + 0.3, radius * np.sin(t) - 0.2
    grid = np.linspace(-160.0, 160.0, 512)
    rounded = np.empty((512, 512), dtype=np.uint8)
    _tovela.poly_grid_contains(px.ctypes.data, py.ctypes.data, px.size, grid.ctypes.data,
                               grid.ctypes.data, rounded.ctypes.data, 512, 512)  # fmt: skip
    assert np.array_equal(tovela.poly_grid_contains(px, py, grid, grid, threads=3), rounded)


def test_dask_masks_of_far_polygons_are_exact():
    td = pytest.importorskip("tovela.dask")
    poly = ([v * 1e16 for v in HALVING_X], [v * 1e16 for v in HALVING_Y])
    grid = (np.linspace(-2.0, 2.0, 9), np.linspace(-2.0, 2.0, 9))
    lazy = td.poly_grid_contains(*poly, *grid, chunks=(2, 4))
    assert np.array_equal(lazy.compute(scheduler="sync"), exact_mask(*poly, *grid))
