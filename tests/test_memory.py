"""No kernel keeps memory across calls: the resident size of a child interpreter stays put
over a million calls of the overlap area and of the polygon mask (the one kernel that
allocates, here with a crossing list that has to grow), and over 200 000 calls of each
other overload."""

import json
import os
import subprocess
import sys

import pytest

# A leak of one 16-double crossing list per call would add 128 MB over a million calls, and
# one of 24 bytes per call 4.8 MB over 200 000; allocator slack stays far below this.
LIMIT = 4 << 20

SCRIPT = r"""
import json, resource, sys
import numpy as np
import _tovela

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

n = 4
x = np.linspace(-2, 2, n)
ones, zeros = np.ones(n), np.zeros(n)
out = np.zeros(n)
a = lambda arr: arr.ctypes.data
pixel = [a(x), a(x), a(zeros), a(zeros), a(ones), a(zeros), a(zeros), a(ones)]

tris = np.array([-10, -10, 10, -10, 0, 10, 0, 0, 2, 0, 0, 2], np.float64)
weights = np.ones(2)
image = np.zeros(9)
room = np.zeros(6 * 7 * 2)
counters = np.zeros(2, np.int32)

# A comb with 21 teeth: 42 crossings on the row y = 0.5, so the list grows past its 16.
teeth = 21
comb_x = np.concatenate([np.arange(2 * teeth + 1) * 0.5, [teeth, 0]])
comb_y = np.concatenate([np.arange(2 * teeth + 1) % 2, [-1, -1]]).astype(np.float64)
grid = np.array([0.5, 3.3, 7.1])
mask = np.zeros(3, np.uint8)

calls = {
    "clip_area": (_tovela.clip_area, (a(tris), 0, 0), 1_000_000),
    "poly_grid_contains": (_tovela.poly_grid_contains,
                           (a(comb_x), a(comb_y), comb_x.size, a(grid), a(grid[:1]), a(mask),
                            3, 1), 1_000_000),
    "accumulate_triangles": (_tovela.accumulate_triangles,
                             (a(tris), a(weights), a(weights), a(image), 2, 3), 200_000),
    "clip_triangles_to_circle": (_tovela.clip_triangles_to_circle,
                                 (a(tris), 2, 0.0, 0.0, 1.0, 0, 0.0, a(room), a(counters),
                                  a(counters) + 4), 200_000),
    "clip_triangles_to_strut": (_tovela.clip_triangles_to_strut,
                                (a(tris), 2, -1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0,
                                 0.0, 4.0, 0.0, a(room), a(counters), a(counters) + 4),
                                200_000),
    "pixel_frac/per-pixel": (_tovela.pixel_frac,
                             (a(x), a(zeros), a(ones), a(zeros), *pixel, a(out), n), 200_000),
    "pixel_frac/shared-line": (_tovela.pixel_frac,
                               (0.25, 0.0, 1.0, 0.0, *pixel, a(out), n), 200_000),
    "enclosed_circle": (_tovela.enclosed_circle,
                        (*pixel[2:4], *pixel[:2], 0.0, 0.0, 1.5, *pixel[4:], a(out), n),
                        200_000),
    "enclosed_strut": (_tovela.enclosed_strut,
                       (*pixel[2:4], *pixel[:2], 10.0, -1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0,
                        0.0, *pixel[4:], a(out), n), 200_000),
}

growth = {}
for name, (fn, args, count) in calls.items():
    for _ in range(count // 10):
        fn(*args)
    before = resident()
    for _ in range(count):
        fn(*args)
    growth[name] = resident() - before
print(json.dumps(growth))
"""


@pytest.fixture(scope="module")
def growth():
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # Freed blocks wait in the sanitizer's quarantine (256 MB by default) before reuse,
        # which looks like a leak; without it the heap is reused as usual.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    proc = subprocess.run(
        [sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=env, timeout=600
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


KERNELS = [
    "clip_area",
    "poly_grid_contains",
    "accumulate_triangles",
    "clip_triangles_to_circle",
    "clip_triangles_to_strut",
    "pixel_frac/per-pixel",
    "pixel_frac/shared-line",
    "enclosed_circle",
    "enclosed_strut",
]


@pytest.mark.parametrize("kernel", KERNELS)
def test_repeated_calls_keep_the_resident_size(growth, kernel):
    assert growth[kernel] < LIMIT, f"{growth[kernel] / 2**20:.1f} MiB more after the calls"
