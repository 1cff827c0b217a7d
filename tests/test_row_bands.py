"""The native band entry points: a range of rows of the deposit or of the polygon coverage,
computed into a buffer of its own, holds exactly the bits of those rows of one call, at any
thread count, and nothing outside the buffer is touched."""

import numpy as np
import pytest
import shapely

import tovela
from helpers import addr, signalling_room, untouched
from tovela import _native
from tovela._regions import pixel_rings
from tovela.mesh import triangle_areas


def triangles(size, n=400, seed=0):
    """Triangles over and beyond the centred grid of `size`, weights of both signs, some
    skipped; a few pixels tall, so that most span several rows."""
    rng = np.random.default_rng(seed)
    reach = size / 2 + 3
    tris = rng.uniform(-reach, reach, (n, 1, 2)) + rng.uniform(-2.5, 2.5, (n, 3, 2))
    num = rng.normal(0.0, 3.0, n)
    den = triangle_areas(tris) * rng.choice([1.0, 1.0, 1.0, -1.0, 0.0], n)
    return np.ascontiguousarray(tris.reshape(n, 6)), num, den


def guarded(rows, cols):
    """A zeroed band of rows x cols inside signalling rows, one before and one after."""
    room = signalling_room((rows + 2) * cols).reshape(rows + 2, cols)
    room[1 : rows + 1] = 0.0
    return room


# Ranges: the whole image, one row, the first rows, the last (never written for an even
# side), a middle range, an empty one.
RANGES = [
    pytest.param(1, (0, 1), id="1-whole"),
    pytest.param(12, (0, 12), id="12-whole"),
    pytest.param(12, (11, 12), id="12-unwritten-last-row"),
    pytest.param(12, (4, 4), id="12-empty"),
    pytest.param(101, (0, 1), id="101-first-row"),
    pytest.param(101, (37, 44), id="101-middle"),
    pytest.param(101, (64, 101), id="101-tail"),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize(("size", "rows"), RANGES)
def test_deposited_rows_are_those_of_one_call(size, rows, threads):
    tris, num, den = triangles(size)
    one = tovela.accumulate_triangles(tris, num, den, size=size, threads=1)
    lo, hi = rows
    room = guarded(hi - lo, size)
    band = room[1:-1]
    _native.accumulate_triangles_rows(
        addr(tris), addr(num), addr(den), addr(band), len(tris), size, lo, hi, threads
    )
    assert untouched(room[0]).all() and untouched(room[-1]).all()
    assert np.array_equal(band.view(np.uint64), one[lo:hi].view(np.uint64))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("rows", [(0, 40), (0, 1), (39, 40), (13, 29), (7, 7)], ids=str)
def test_covered_rows_are_those_of_one_call(rows, threads):
    grid = tovela.MappedPixels.from_affine((40, 31), [[0.7, 0.2], [-0.1, 0.8]], (-3.0, -2.0))
    geometry = shapely.Point(10.0, 12.0).buffer(15.0).difference(shapely.box(6, 8, 12, 30))
    whole = tovela.enclosed_polygon(grid, geometry, threads=1)
    x, y, offsets = pixel_rings(geometry, "evenodd", grid.affine)
    lo, hi = rows
    room = guarded(hi - lo, 31)
    band = room[1:-1]
    _native.polygon_coverage_band(
        addr(x), addr(y), addr(offsets), offsets.size - 1, 40, 31, lo, hi, addr(band), threads
    )
    assert untouched(room[0]).all() and untouched(room[-1]).all()
    assert np.array_equal(band.view(np.uint64), whole[lo:hi].view(np.uint64))


@pytest.mark.parametrize(
    ("lo", "hi"), [(5, 4), (0, 13), (-1, 3)], ids=["reversed", "past-the-end", "negative"]
)
def test_a_range_outside_the_image_raises_before_any_write(lo, hi):
    tris, num, den = triangles(12, n=10)
    room = signalling_room(4 * 12)
    with pytest.raises(ValueError, match="row range outside the image"):
        _native.accumulate_triangles_rows(
            addr(tris), addr(num), addr(den), addr(room), len(tris), 12, lo, hi, 2
        )
    assert untouched(room).all()
    if lo >= 0:  # the coverage entry point takes unsigned rows
        x = y = np.zeros(3)
        offsets = np.array([0, 3])
        with pytest.raises(ValueError, match="row range outside the grid"):
            _native.polygon_coverage_band(
                addr(x), addr(y), addr(offsets), 1, 12, 4, lo, hi, addr(room), 2
            )
        assert untouched(room).all()
