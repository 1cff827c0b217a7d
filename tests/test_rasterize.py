"""Exact overlap of a triangle with a pixel box, and deposition onto the centred grid."""

import math
import mmap

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _tovela
from helpers import addr, f64


def clip_area(tri, i, j):
    t = f64(tri)
    return _tovela.clip_area(addr(t), i, j)


def deposit(tris, numerators, denominators, size, image=None):
    tris = f64(tris).reshape(-1)
    num, den = f64(numerators), f64(denominators)
    image = f64(np.zeros(size * size)) if image is None else image
    _tovela.accumulate_triangles(addr(tris), addr(num), addr(den), addr(image), len(num), size)
    return image


UNIT = (0, 0, 1, 0, 0, 1)
COVERS = (-10, -10, 10, -10, 0, 10)


@pytest.mark.parametrize(
    ("tri", "i", "j", "area"),
    [
        pytest.param(UNIT, 0, 0, 0.25, id="unit-corner"),
        pytest.param(UNIT, 1, 0, 0.125, id="unit-right"),
        pytest.param(UNIT, 0, 1, 0.125, id="unit-top"),
        pytest.param(UNIT, 1, 1, 0.0, id="unit-diagonal-miss"),
        pytest.param(UNIT, -1, 0, 0.0, id="unit-left-miss"),
        pytest.param((-0.5, -0.5, 0.5, -0.5, -0.5, 0.5), 0, 0, 0.5, id="half-pixel"),
        # Intersections are interpolated, not snapped to the box, and fused: one rounding.
        pytest.param(COVERS, 0, 0, 1.0000000000000004, id="covering"),
        pytest.param((0, 10, 10, -10, -10, -10), 0, 0, 1.0000000000000004, id="covering-reordered"),
        pytest.param((0.5, -0.5, 0.5, 0.5, 1.5, 0), 0, 0, 0.0, id="edge-on-right-side"),
        pytest.param((0.5, -0.5, 0.5, 0.5, 1.5, 0), 1, 0, 0.5, id="edge-on-left-side"),
        # Repeated points leave the rounding residue of the fused shoelace terms.
        pytest.param((0.3,) * 6, 0, 0, 4.996003610813204e-18, id="coincident-residue"),
        pytest.param((0,) * 6, 0, 0, 0.0, id="coincident-at-origin"),
        pytest.param((-0.5,) * 6, 0, 0, 0.0, id="coincident-at-corner"),
        pytest.param((5, 5, 6, 5, 5, 6), 0, 0, 0.0, id="far-away"),
        pytest.param(
            (2**31 - 1.25, 0, 2**31 - 0.75, 0, 2**31 - 1, 0.5),
            2**31 - 1,
            0,
            0.125,
            id="largest-index",
        ),
        pytest.param(
            (-(2**31) - 0.25, 0, -(2**31) + 0.25, 0, -(2**31), 0.5),
            -(2**31),
            0,
            0.125,
            id="smallest-index",
        ),
    ],
)
def test_clip_area_exact(tri, i, j, area):
    assert clip_area(tri, i, j).hex() == area.hex()


@pytest.mark.parametrize(
    "tri",
    [
        pytest.param((math.nan, 0, 1, 0, 0, 1), id="nan-x"),
        pytest.param((0, 0, 1, math.nan, 0, 1), id="nan-y"),
    ],
)
def test_clip_area_nan_is_nan_or_zero(tri):
    area = clip_area(tri, 0, 0)
    assert math.isnan(area) or area == 0.0


finite = st.floats(-3, 3, allow_nan=False, width=64)
triangles = st.tuples(*[finite] * 6)


def shoelace(tri):
    x0, y0, x1, y1, x2, y2 = tri
    return abs((x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)) / 2


@given(triangles)
def test_pixel_areas_of_a_triangle_sum_to_its_area(tri):
    total = sum(clip_area(tri, i, j) for i in range(-4, 5) for j in range(-4, 5))
    assert total == pytest.approx(shoelace(tri), abs=1e-12)


@given(triangles, st.integers(-3, 3), st.integers(-3, 3))
def test_vertex_order_changes_only_rounding(tri, i, j):
    x0, y0, x1, y1, x2, y2 = tri
    reference = clip_area(tri, i, j)
    for other in [(x1, y1, x2, y2, x0, y0), (x2, y2, x1, y1, x0, y0)]:
        assert clip_area(other, i, j) == pytest.approx(reference, abs=1e-13)


# ---- accumulation ------------------------------------------------------------------------


def test_size_three_example():
    image = deposit([-1.2, -1.3, 1.4, -1.1, 0.1, 1.45], [2.0], [1.0], 3)
    assert image[2] == 0.9587782805429862  # pixel (1, -1)
    assert image[4] == 1.9518251748251747  # pixel (0, 0)
    assert image[6] == 0.0  # pixel (-1, 1): visited, not overlapped
    assert image.sum() == pytest.approx(6.89, abs=1e-14)


@pytest.mark.parametrize("size", [1, 2, 3, 4, 5, 8, 9])
def test_deposits_equal_weighted_pixel_areas_on_the_clamped_grid(size):
    """Every element gets w x area of its pixel; an even size leaves its last row and column."""
    h = (size - 1) // 2
    tri = (-10.3, -9.7, 10.1, -10.2, 0.2, 10.4)
    image = deposit(tri, [3.0], [2.0], size).reshape(size, size)
    expected = np.zeros((size, size))
    for j in range(-h, h + 1):
        for i in range(-h, h + 1):
            expected[j + h, i + h] = 1.5 * clip_area(tri, i, j)
    assert np.array_equal(image, expected)
    if size % 2 == 0:
        assert not image[-1].any() and not image[:, -1].any()


def test_size_four_fills_the_addressed_three_by_three():
    image = deposit(COVERS, [1.0], [1.0], 4)
    touched = [0, 1, 2, 4, 5, 6, 8, 9, 10]
    assert (image[touched] > 0.99).all()
    assert not np.delete(image, touched).any()


@pytest.mark.parametrize(
    ("tri", "expected_total"),
    [
        pytest.param((5, 5, 6, 5, 5, 6), 0.0, id="wholly-outside"),
        # Reaches past the right edge of a 3 x 3 grid: only the part inside is deposited,
        # nothing wraps into the next row.
        pytest.param((0.0, -0.5, 3.0, -0.5, 0.0, 0.5), 1.125, id="past-right-edge"),
        pytest.param((-1.5, -1.5, -1.5, -2.5, -0.5, -1.5), 0.0, id="below-grid"),
    ],
)
def test_only_the_part_inside_the_grid_is_deposited(tri, expected_total):
    image = deposit(tri, [1.0], [1.0], 3)
    assert image.sum() == pytest.approx(expected_total, abs=1e-15)
    if expected_total:
        assert not image.reshape(3, 3)[[0, 2]].any()  # rows other than j = 0


PIXEL_SQUARE = [-0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, -0.5, 0.5, 0.5, -0.5, 0.5]


@pytest.mark.parametrize(
    ("numerator", "denominator", "centre"),
    [
        pytest.param(1.0, 0.0, None, id="zero-denominator-dropped"),
        pytest.param(1.0, -2.0, None, id="negative-denominator-dropped"),
        pytest.param(math.nan, -1.0, None, id="nan-numerator-negative-denominator-dropped"),
        pytest.param(1.0, math.nan, math.nan, id="nan-denominator-poisons-overlapped-pixels"),
        pytest.param(-2.0, 1.0, -2.0, id="negative-numerator"),
        pytest.param(3.0, 4.0, 0.75, id="weight"),
    ],
)
def test_weights(numerator, denominator, centre):
    """Two triangles that tile pixel (0, 0) exactly; neighbours share only edges."""
    image = deposit(PIXEL_SQUARE, [numerator] * 2, [denominator] * 2, 3)
    others = np.delete(image, 4)
    assert not others.any() and not np.isnan(others).any()
    if centre is None:
        assert image[4] == 0.0
    elif math.isnan(centre):
        assert math.isnan(image[4])
    else:
        assert image[4] == centre


def test_repeated_calls_accumulate():
    tri = (-0.7, -0.4, 0.9, -0.2, 0.1, 0.8)
    once = deposit(tri, [1.0], [1.0], 3)
    twice = deposit(tri, [1.0], [1.0], 3, image=deposit(tri, [1.0], [1.0], 3))
    assert np.array_equal(twice, once + once)


def test_degenerate_triangle_deposits_its_residue():
    image = deposit((0.3,) * 6, [2.0], [1.0], 3)
    assert image[4] == 2 * 4.996003610813204e-18
    assert np.count_nonzero(image) == 1


@pytest.mark.parametrize(("count", "size"), [(0, 3), (-1, 3), (1, 0), (1, -1)])
def test_nothing_is_written_for_empty_counts_or_sizes(count, size):
    tris, w = f64(COVERS), f64([1.0])
    image = f64(np.full(9, 7.0))
    _tovela.accumulate_triangles(addr(tris), addr(w), addr(w), addr(image), count, size)
    assert (image == 7.0).all()


@pytest.mark.parametrize(
    "tri",
    [
        pytest.param((math.nan, 0, 1, 0, 0, 1), id="nan"),
        pytest.param((-math.inf, 0, 1, 0, 0, 1), id="minus-inf"),
        pytest.param((0, 0, math.inf, 0, 0, math.inf), id="plus-inf"),
        pytest.param((-1e300, -1e300, 1e300, -1e300, 0, 1e300), id="huge"),
    ],
)
def test_non_finite_and_huge_coordinates_stay_on_the_grid(tri):
    size = 5
    guard = f64(np.full(size * size + 8, 7.0))
    image = guard[4 : 4 + size * size]
    deposit(tri, [1.0], [1.0], size, image=image)
    assert (guard[:4] == 7.0).all() and (guard[-4:] == 7.0).all()
    for j in range(-2, 3):
        for i in range(-2, 3):
            area = clip_area(tri, i, j)
            cell = image[(j + 2) * size + i + 2]
            assert (cell == 7.0 + area) if area > 0 else cell == 7.0 or math.isnan(cell)


@given(st.lists(triangles, min_size=1, max_size=6))
def test_mass_is_conserved_inside_the_extent(tris):
    areas = [shoelace(t) for t in tris]
    image = deposit(tris, areas, [a if a > 0 else 1.0 for a in areas], 9)
    expected = sum(a if a > 0 else 0.0 for a in areas)
    assert image.sum() == pytest.approx(expected, rel=1e-12, abs=1e-12)


def anonymous(nbytes):
    """Zero-filled memory reserved lazily, so only the pages a test touches are committed."""
    try:
        return mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    except OSError as exc:
        pytest.skip(f"cannot reserve {nbytes} bytes of address space: {exc}")


def test_element_indices_beyond_int32():
    size = 46341  # size * size > 2**31 - 1
    h = (size - 1) // 2
    buffer = anonymous(size * size * 8)
    image = np.frombuffer(buffer, dtype=np.float64)
    tri = f64([h - 0.5, h - 0.5, h + 0.5, h - 0.5, h - 0.5, h + 0.5])  # pixel (h, h), last element
    w = f64([1.0])
    _tovela.accumulate_triangles(addr(tri), addr(w), addr(w), image.ctypes.data, 1, size)
    assert image[size * size - 1] == 0.5
    assert image[(size - 1) * size - 1] == 0.0
    del image
    buffer.close()


def test_triangle_offsets_beyond_int32():
    count = 357913943  # the last triangle starts at value 6 * (count - 1) > 2**31 - 1
    tris = np.frombuffer(anonymous(count * 48), dtype=np.float64)
    den = np.frombuffer(anonymous(count * 8), dtype=np.float64)
    num = np.frombuffer(anonymous(count * 8), dtype=np.float64)
    den[-1] = num[-1] = 1.0
    tris[-6:] = [-0.5, -0.5, 0.5, -0.5, -0.5, 0.5]
    image = f64(np.zeros(1))
    _tovela.accumulate_triangles(
        tris.ctypes.data, num.ctypes.data, den.ctypes.data, addr(image), count, 1
    )
    assert image[0] == 0.5


# Coordinates that put vertices and edges on pixel sides and corners, next to them by one
# ulp, and anywhere: the column-by-column walk must give the bits of the plain per-pixel
# clip, residues of boundary touches included.
edge_coords = st.one_of(
    st.integers(-8, 8).map(lambda k: k / 2),
    st.integers(-8, 8).map(lambda k: math.nextafter(k / 2, math.inf)),
    st.integers(-8, 8).map(lambda k: math.nextafter(k / 2, -math.inf)),
    st.floats(-4.6, 4.6, allow_nan=False),
)


def fma_onto_zero(w, a):
    """fma(w, a, 0.0) for a > 0: the exact product rounded once; an underflow keeps w's sign."""
    product = w * a
    if product == 0.0:
        return math.copysign(0.0, w) if w != 0.0 else 0.0
    return product


@given(
    st.tuples(*[edge_coords] * 6),
    st.sampled_from([1, 2, 5, 7]),
    st.floats(-3, 3, allow_nan=False, allow_subnormal=False),
)
def test_deposit_is_bit_identical_to_per_pixel_clip(tri, size, weight):
    h = (size - 1) // 2
    image = deposit(tri, [weight], [1.0], size)
    expected = np.zeros(size * size)
    xs, ys = tri[0::2], tri[1::2]
    # The candidates are the pixels of the bounding box, each end to the pixel containing it.
    columns = range(max(math.floor(min(xs) + 0.5), -h), min(math.floor(max(xs) + 0.5), h) + 1)
    rows = range(max(math.floor(min(ys) + 0.5), -h), min(math.floor(max(ys) + 0.5), h) + 1)
    for j in rows:
        for i in columns:
            area = clip_area(tri, i, j)
            if area > 0:
                expected[(j + h) * size + i + h] = fma_onto_zero(weight, area)
    assert image.tobytes() == expected.tobytes()
