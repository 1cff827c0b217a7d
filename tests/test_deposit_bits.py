"""Deposition, pixel by pixel, against the single-pixel clip.

The deposit walks each triangle by columns and rows and shares the crossings of passes
that cut the same polygon at the same bound; the single-pixel kernel `clip_area` runs the
four passes on their own. For every triangle in turn, every pixel of its clamped box must
get weight x clip_area fused onto what it held, with that one rounding computed here in
exact rationals: one call, row bands and every thread count alike, on a table of tiny,
huge, degenerate and sliver triangles, triangles along and one ulp off pixel sides,
far-away and non-finite coordinates, and weights whose denominators skip or poison.
"""

import math
from fractions import Fraction

import numpy as np
import pytest

import _tovela
from helpers import addr, f64
from tovela import _native
from tovela.mesh import polar_mesh, triangle_areas


def fused(w, area, acc):
    """fma(w, area, acc) for area > 0: the exact w x area + acc rounded once."""
    if not (math.isfinite(w) and math.isfinite(acc)):
        return w * area + acc  # infinities and NaN: no rounding to get right
    exact = Fraction(w) * Fraction(area) + Fraction(acc)
    if exact == 0:
        # The sign of an exact zero: w x area is the exact product whenever it is 0.
        return w * area + acc if w == 0 else 0.0
    try:
        return float(exact)
    except OverflowError:
        return math.copysign(math.inf, exact)


def pixel_range(lo, hi, h):
    """The pixels whose boxes hold lo and hi, as the deposit forms them, clamped to the grid."""

    def index(v):
        v = math.floor(v + 0.5) if math.isfinite(v + 0.5) else (-math.inf if v < 0 else math.inf)
        return min(max(v, -(2**31)), 2**31 - 1)

    return range(max(index(lo), -h), min(index(hi), h) + 1)


def reference(tris, num, den, size):
    """One deposit per triangle, in order, each pixel of its box measured by clip_area."""
    h = (size - 1) // 2
    image = np.zeros((size, size))
    for tri, n, d in zip(tris, num, den):
        if not d > 0 and not math.isnan(d):
            continue
        w = n / d
        xs, ys = tri[0::2], tri[1::2]
        if np.isnan(tri).any():
            continue  # every area is 0 or NaN, neither of which is added
        t = f64(tri)
        for j in pixel_range(min(ys), max(ys), h):
            for i in pixel_range(min(xs), max(xs), h):
                area = _tovela.clip_area(addr(t), i, j)
                if area > 0:
                    image[j + h, i + h] = fused(w, area, image[j + h, i + h])
    return image


def near_sides(rng, n):
    """Coordinates on pixel sides and centres, and one ulp to either side of them."""
    v = rng.integers(-14, 15, n) / 2
    step = rng.choice([-np.inf, 0.0, 0.0, np.inf], n)
    return np.nextafter(v, np.where(step == 0, v, step))


def table(seed=7):
    """Triangles of every kind the deposit meets, with numerators and denominators."""
    rng = np.random.default_rng(seed)
    kinds = []

    def spread(n, scale, offset=0.0):
        return rng.uniform(-scale, scale, (n, 1, 2)) + offset

    # Mesh cells about a pixel wide: the common case, most over two or three columns.
    mesh = polar_mesh(1.0, 6.0, rings=5, sectors=[8, 14, 20, 26, 32]).reshape(-1, 6)
    kinds.append(mesh + np.tile(rng.uniform(-0.5, 0.5, 2), 3))
    kinds.append(spread(150, 7) + rng.uniform(-1.5, 1.5, (150, 3, 2)))  # a few pixels
    kinds.append(spread(60, 7) + rng.uniform(-1e-3, 1e-3, (60, 3, 2)))  # tiny
    kinds.append(spread(20, 7) + rng.uniform(-1e-12, 1e-12, (20, 3, 2)))  # tinier
    kinds.append(rng.uniform(-40, 40, (60, 3, 2)))  # over the whole grid, interior pixels
    kinds.append(rng.uniform(-1e15, 1e15, (20, 3, 2)))  # huge
    kinds.append(near_sides(rng, 600).reshape(100, 3, 2))  # along and off pixel sides
    # Slivers: a long edge and a third vertex a hair from it.
    a, b = spread(60, 8), spread(60, 8)
    kinds.append(np.concatenate([a, b, (a + b) / 2 + rng.normal(0, 1e-9, (60, 1, 2))], axis=1))
    # Degenerate: collinear, two vertices repeated, all three repeated.
    p, q = spread(30, 6), spread(30, 6)
    kinds.append(np.concatenate([p, q, p + 0.375 * (q - p)], axis=1))
    kinds.append(np.concatenate([p, p, q], axis=1))
    kinds.append(np.repeat(p, 3, axis=1))
    # Axis-aligned halves of pixels and of pixel blocks, on the sides exactly.
    c = rng.integers(-7, 8, (40, 1, 2)).astype(float)
    scale = rng.integers(1, 4, (40, 1, 1)).astype(float)
    corners = np.array([[-0.5, -0.5], [0.5, -0.5], [-0.5, 0.5]])
    kinds.append(c + scale * corners * rng.choice([-1.0, 1.0], (40, 1, 2)))
    # Far away, straddling from far away, and beyond the 32-bit pixel indices.
    kinds.append(spread(10, 1.0, 1e9) + rng.uniform(-1.0, 1.0, (10, 3, 2)))
    kinds.append(np.concatenate([spread(20, 5), spread(20, 5), spread(20, 1e12)], axis=1))
    kinds.append(np.concatenate([spread(10, 5), spread(10, 5), spread(10, 1e300)], axis=1))
    kinds.append(rng.uniform(-2.0, 2.0, (10, 3, 2)) + [2**31, 0.0])
    bad = rng.uniform(-4, 4, (12, 3, 2))
    bad.reshape(12, 6)[np.arange(12), rng.integers(0, 6, 12)] = [math.nan, math.inf, -math.inf] * 4
    kinds.append(bad)
    tris = np.ascontiguousarray(np.concatenate([k.reshape(-1, 6) for k in kinds]))
    tris = tris[rng.permutation(len(tris))]  # kinds interleaved, so pixels mix their terms
    n = len(tris)
    num = rng.normal(0, 2, n) * rng.choice([1.0, 1.0, 1.0, 0.0, -0.0, 1e-300, 1e200], n)
    with np.errstate(invalid="ignore", over="ignore"):  # non-finite and 1e300 vertices
        den = triangle_areas(tris) * rng.choice([1.0, 1.0, 1.0, 1.0, 0.0, -1.0, -0.0], n)
    den[rng.random(n) < 0.1] = rng.uniform(1e-3, 3.0)  # weights unrelated to the areas
    den[rng.random(n) < 0.01] = math.nan  # poisons the pixels it overlaps
    return tris, f64(num), f64(den)


TABLE = table()


@pytest.fixture(scope="module", params=[13, 12], ids=["odd", "even"])
def deposited(request):
    size = request.param
    tris, num, den = TABLE
    return size, reference(tris, num, den, size)


def same_bits(a, b):
    """Equal bits, NaN payloads aside: the hardware's NaN is not Python's."""
    nan = np.isnan(a)
    return np.array_equal(nan, np.isnan(b)) and np.array_equal(
        a[~nan].view(np.uint64), b[~nan].view(np.uint64)
    )


def test_one_call_gives_the_per_pixel_clip(deposited):
    size, expected = deposited
    tris, num, den = TABLE
    image = np.zeros((size, size))
    _tovela.accumulate_triangles(addr(tris), addr(num), addr(den), addr(image), len(num), size)
    assert np.isnan(expected).any() and np.count_nonzero(expected) > size  # the table bites
    assert same_bits(image, expected)


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_bands_and_threads_give_the_per_pixel_clip(deposited, threads):
    size, expected = deposited
    tris, num, den = TABLE
    image = np.zeros((size, size))
    _native.accumulate_triangles_rows(
        addr(tris), addr(num), addr(den), addr(image), len(num), size, 0, size, threads
    )
    assert same_bits(image, expected)
    # Bands that start and end inside triangles, deposited into buffers of their own.
    for lo, hi in [(0, 1), (1, 5), (5, 6), (6, 11), (11, size)]:
        band = np.zeros((hi - lo, size))
        _native.accumulate_triangles_rows(
            addr(tris), addr(num), addr(den), addr(band), len(num), size, lo, hi, threads
        )
        assert same_bits(band, expected[lo:hi])


# Pixels wholly inside a triangle are not given the box's area: the clip interpolates its
# crossings rather than placing them on the box's sides, so the clipped polygon is the box
# only up to rounding, and most of these areas miss 1 by a few ulps. The deposit of the
# triangle (-10, -10), (10, -10), (0, 10), weight 1, on a 5 x 5 grid, row by row:
INTERIOR = """
    0x1.0000000000000p+0 0x1.0000000000001p+0 0x1.0000000000003p+0 0x1.0000000000000p+0
    0x1.0000000000000p+0 0x1.0000000000001p+0 0x1.0000000000001p+0 0x1.0000000000004p+0
    0x1.0000000000000p+0 0x1.0000000000003p+0 0x1.ffffffffffffcp-1 0x1.ffffffffffffep-1
    0x1.0000000000002p+0 0x1.ffffffffffffap-1 0x1.0000000000001p+0 0x1.ffffffffffffep-1
    0x1.ffffffffffff9p-1 0x1.0000000000001p+0 0x1.ffffffffffffbp-1 0x1.0000000000002p+0
    0x1.ffffffffffffcp-1 0x1.ffffffffffffep-1 0x1.0000000000001p+0 0x1.ffffffffffffbp-1
    0x1.ffffffffffffbp-1
"""


def test_pixels_inside_a_triangle_get_the_clipped_area_not_the_box():
    tri, w = f64([-10, -10, 10, -10, 0, 10]), f64([1.0])
    image = np.zeros(25)
    _tovela.accumulate_triangles(addr(tri), addr(w), addr(w), addr(image), 1, 5)
    assert [v.hex() for v in image] == INTERIOR.split()
    assert image[12].hex() == _tovela.clip_area(addr(tri), 0, 0).hex() == "0x1.0000000000002p+0"
