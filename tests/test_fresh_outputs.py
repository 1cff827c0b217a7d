"""Arrays that large calls return without out= (or image=): mappings of their own on a
huge-page boundary, yet ordinary numpy arrays with the bits of the out= path, zero where a
deposit leaves them, alive as long as any view, and unmapped after."""

import pickle

import numpy as np
import pytest

import tovela
from helpers import run_under_address_limit
from tovela._outputs import HUGE_PAGE, MAPPED_BYTES

# 4096 x 1024 float64 is 32 MiB exactly, the first size that is mapped; 5793 x 5793 bytes
# are the mask's.
WIDE = tovela.MappedPixels.from_affine((1024, 4096), [[0.9, -0.1], [0.1, 0.9]], (-1800.0, -500.0))
GRID = np.arange(5793, dtype=np.float64) - 2896.0
SQUARE = [(-2000.0, -1500.0), (2100.0, -1400.0), (1900.0, 1700.0), (-1800.0, 1600.0)]


def _circle(out=None):
    return tovela.enclosed_circle(WIDE, (10.0, -20.0), 900.0, out, threads=3)


def _mask(out=None):
    x, y = zip(*SQUARE)
    return tovela.poly_grid_contains(x, y, GRID, GRID, out, threads=3)


def _deposit(image=None):
    tris = np.array([[(-10.3, -9.2), (10.7, -0.1), (-0.5, 10.9)]])
    if image is None:
        return tovela.accumulate_triangles(tris, size=2049, threads=3)
    return tovela.accumulate_triangles(tris, 1.0, 1.0, image, threads=3)


def _polygon(out=None):
    return tovela.enclosed_polygon(WIDE, [SQUARE], out, threads=3)


CALLS = {
    "enclosed_circle": (_circle, lambda: np.empty((1024, 4096))),
    "poly_grid_contains": (_mask, lambda: np.empty((5793, 5793), np.bool_)),
    "accumulate_triangles": (_deposit, lambda: np.zeros((2049, 2049))),
    "enclosed_polygon": (_polygon, lambda: np.empty((1024, 4096))),
}


@pytest.mark.parametrize("name", CALLS)
def test_large_fresh_outputs_are_ordinary_arrays_with_the_out_bits(name):
    call, given = CALLS[name]
    fresh = call()
    assert fresh.nbytes >= MAPPED_BYTES
    assert type(fresh) is np.ndarray
    assert fresh.flags.writeable and fresh.flags.c_contiguous and fresh.flags.aligned
    assert fresh.ctypes.data % HUGE_PAGE == 0
    assert np.array_equal(call(given()), fresh)
    # Views keep the mapping; copies, pickles and in-place arithmetic behave as usual.
    tail = fresh[-3:]
    expected = tail.copy()
    del fresh
    assert np.array_equal(tail, expected)
    assert np.array_equal(pickle.loads(pickle.dumps(tail)), expected)
    tail[...] = 0
    assert not tail.any()


def test_a_large_fresh_image_is_zero_where_nothing_lands():
    image = _deposit()
    assert not image[:1000].any() and not image[-1000:].any()
    assert image.sum() > 0


SCRIPT = """
    import json, resource
    import numpy as np
    import tovela

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * resource.getpagesize()

    pixels = tovela.MappedPixels.from_affine((2048, 4096), [[1.0, 0.0], [0.0, 1.0]], (0.0, 0.0))
    tovela.enclosed_circle(pixels, (2000.0, 1000.0), 700.0)
    start = resident()
    out = {}
    with address_space_limit(1 << 30):
        results = [tovela.enclosed_circle(pixels, (2000.0, 1000.0), 700.0) for _ in range(4)]
        out["held"] = resident() - start
        del results
        out["dropped"] = resident() - start
    print(json.dumps(out))
"""


def test_dropped_outputs_go_back_to_the_system():
    out = run_under_address_limit(SCRIPT)
    image = 2048 * 4096 * 8
    assert out["held"] >= 4 * image
    assert out["dropped"] < image
