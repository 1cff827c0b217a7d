"""Arrays that large calls return without out= (or image=): mappings of their own on a
huge-page boundary, yet ordinary numpy arrays with the bits of the out= path, zero where a
deposit leaves them, alive as long as any view, and unmapped after."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import tovela
from helpers import run_under_address_limit
from tovela._outputs import HUGE_PAGE, MAPPED_BYTES, mapped_bytes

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


MiB = 1 << 20


@pytest.mark.parametrize(
    ("environ", "expected"),
    [
        ({}, MAPPED_BYTES),  # glibc's threshold adapts: its heap reuses freed blocks
        ({"MALLOC_TRIM_THRESHOLD_": "65536"}, 2 * MiB),  # Dask's nanny: 128 KiB fixed
        ({"MALLOC_TOP_PAD_": "0"}, 2 * MiB),
        ({"MALLOC_MMAP_THRESHOLD_": "4194304"}, 4 * MiB),
        ({"MALLOC_MMAP_THRESHOLD_": str(32 * MiB), "MALLOC_TRIM_THRESHOLD_": "1"}, MAPPED_BYTES),
        ({"MALLOC_MMAP_THRESHOLD_": str(64 * MiB)}, MAPPED_BYTES),
        ({"MALLOC_MMAP_THRESHOLD_": "junk"}, 2 * MiB),
        ({"MALLOC_MMAP_MAX_": "0"}, MAPPED_BYTES),  # malloc never maps
        ({"MALLOC_TRIM_THRESHOLD_": "  "}, MAPPED_BYTES),
    ],
)
def test_results_are_mapped_from_where_malloc_would_map_them_fresh(environ, expected):
    assert mapped_bytes(environ) == expected


def test_chunk_sized_results_are_aligned_mappings_where_malloc_maps_them_fresh():
    # A child process started as Dask's nanny starts its workers: a 1024 x 1024 result (8 MiB)
    # is then a huge-page-aligned mapping, with the bits of an out= given.
    script = """
import numpy as np, tovela
p = tovela.MappedPixels.from_affine((1024, 1024), [[0.9, -0.1], [0.1, 0.9]], (-450.0, -470.0))
fresh = tovela.enclosed_circle(p, (3.0, -2.0), 400.0, threads=2)
given = tovela.enclosed_circle(p, (3.0, -2.0), 400.0, np.empty((1024, 1024)), threads=2)
assert fresh.ctypes.data % (2 << 20) == 0, hex(fresh.ctypes.data)
assert np.array_equal(fresh.view(np.int64), given.view(np.int64))
print("ok")
"""
    env = {**os.environ, "MALLOC_TRIM_THRESHOLD_": "65536"}
    done = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
