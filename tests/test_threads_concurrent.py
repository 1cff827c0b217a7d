"""Python threads calling at once share the cores: a call that finds the thread pool busy
runs its units on its own thread instead of starting threads of its own, so the process
never holds more than a worker per core besides the callers, and every result keeps the
bits of a one-thread call.

Each case runs in a child process, so that its thread count is its own: a monitor reads
/proc/self/task while the callers run coverage, polygon coverage, deposition and clipping
(each driver of the thread layer) on outputs of their own, at the default thread count."""

import json
import os

import pytest

from helpers import run_python

pytestmark = pytest.mark.skipif(
    not os.path.isdir("/proc/self/task"), reason="counts threads in /proc/self/task"
)

_CHILD = """
import json, os, threading, time
import numpy as np
import shapely
import tovela

CALLERS = {callers}
n = 512
grid = tovela.MappedPixels.from_affine((n, n), [[0.9, 0.2], [-0.1, 1.1]], (-n / 2, -n / 2))
ring = np.linspace(0, 2 * np.pi, 4000, endpoint=False)
polygon = shapely.Polygon(np.c_[150 * np.cos(ring), 120 * np.sin(ring)])
rng = np.random.default_rng(4)
centres = rng.uniform(-200, 200, (40000, 2))
tri = np.concatenate([centres + rng.uniform(-3, 3, (40000, 2)) for _ in range(3)], axis=1)
calls = [
    lambda out, t: tovela.enclosed_circle(grid, (0.3, 0.1), 150.0, out=out, threads=t),
    lambda out, t: tovela.enclosed_polygon(grid, polygon, out=out, threads=t),
    lambda out, t: tovela.accumulate_triangles(tri, size=511, threads=t),
    lambda out, t: tovela.clip_triangles_to_circle(tri, (0.0, 0.0), 150.0, threads=t).triangles,
]
expected = [call(np.empty((n, n)), 1).tobytes() for call in calls]
tasks = lambda: len(os.listdir("/proc/self/task"))
before = tasks()
start = threading.Barrier(CALLERS + 1)
running = True
most = 0
wrong = []

def caller(k):
    out = np.empty((n, n))
    start.wait()
    for i in range(12):
        which = (k + i) % len(calls)
        if calls[which](out, None).tobytes() != expected[which]:
            wrong.append((k, which))

def monitor():
    global most
    start.wait()
    while running:
        most = max(most, tasks())
        time.sleep(0.0005)

threads = [threading.Thread(target=caller, args=(k,)) for k in range(CALLERS)]
watch = threading.Thread(target=monitor)
for t in threads + [watch]:
    t.start()
for t in threads:
    t.join()
running = False
watch.join()
print(json.dumps({{"before": before, "most": most, "wrong": wrong}}))
"""


@pytest.mark.parametrize("callers", [8, 32])
def test_concurrent_callers_keep_their_bits_and_the_thread_count_bounded(callers):
    done = run_python(_CHILD.format(callers=callers), timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["wrong"] == []
    # Besides the threads before (the main one included), the callers and the monitor: at
    # most one pooled worker for each core but one, which the caller holding the pool uses.
    cores = os.cpu_count() or 1
    assert report["most"] <= report["before"] + callers + 1 + (cores - 1), report
