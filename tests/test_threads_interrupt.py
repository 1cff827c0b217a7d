"""Ctrl-C during long calls: SIGINT sent to a child process in the middle of a call raises
KeyboardInterrupt from that call within a fifth of a second, on one thread and on many,
and a caller's output is left written only within its bounds, in the parts the docs name.

Each child runs on one CPU (the one that was idlest a moment before), with transparent
huge pages off, so that a call's length depends little on the machine (a fresh output
faults a 4 KiB page at a time) and eight threads share that CPU: the threaded path's hand-offs,
barriers and waits all run, and every worker must reach a boundary on a CPU it shares.
A timer thread of the child sends the signal once the call is under way (the call
released the interpreter lock); the child reports when the signal went and when the call
raised."""

import json
import os
import textwrap

import pytest

from helpers import run_python

# When a stop must reach the caller, from the signal: the throttle asks at most every 0.1
# s, and the threads still finish their current unit of work and unwind. Instrumented
# code takes 5 to 20 times as long over a unit; there the test is that the call stops.
SANITIZED = bool(os.environ.get("TOVELA_SANITIZED"))
BOUND = 3.0 if SANITIZED else 0.2
ATTEMPTS = 3

# Pins the child to the allowed CPU that was idlest over 50 ms.
_ONE_CPU = """
def _idle():
    with open("/proc/stat") as f:
        rows = [r.split() for r in f if r.startswith("cpu") and r[3].isdigit()]
    return {int(r[0][3:]): int(r[4]) for r in rows}

_before = _idle()
time.sleep(0.05)
_after = _idle()
os.sched_setaffinity(0, [max(os.sched_getaffinity(0),
                             key=lambda c: _after.get(c, 0) - _before.get(c, 0))])
"""

_CHILD = """
import json, os, signal, threading, time
import ctypes
import numpy as np
np._core.multiarray._set_madvise_hugepage(False)
# No transparent huge pages in this process at all (PR_SET_THP_DISABLE), tovela's own large
# results included, which ask for them: a fresh output then faults 4 KiB at a time and a
# call lasts well past the first stop check on any machine.
ctypes.CDLL(None).prctl(41, 1, 0, 0, 0)
{one_cpu}
import shapely
import tovela

T = {threads}
{setup}
sent = []
# Python's own handler, also where the child inherited SIGINT ignored (a background job of
# a shell without job control, for one), which Python then leaves ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

timer = threading.Timer({delay}, interrupt)
start = time.monotonic()
timer.start()
try:
    result = {call}
except KeyboardInterrupt:
    caught = time.monotonic()
    report = {{"stopped": True, "latency": caught - sent[0]}}
    {after}
    print(json.dumps(report))
else:
    print(json.dumps({{"stopped": False, "took": time.monotonic() - start}}))
"""

# Shared set-ups: a 6144² affine grid (a fresh output of 300 MB: a third of a second of
# page faults on one CPU); a polygon of 20,000 vertices on it.
GRID = """
n = 6144
grid = tovela.MappedPixels.from_affine((n, n), [[1.0, 0.0], [0.0, 1.0]], (-n / 2, -n / 2))
a = np.linspace(0, 2 * np.pi, 20000, endpoint=False)
polygon = shapely.Polygon(np.c_[n / 3 * np.cos(a), n / 3 * np.sin(a)])
"""
# 2000 triangles across most of a 2001² image: seventeen seconds on one core.
TRIANGLES = """
tri = np.random.default_rng(1).uniform(-1000, 1000, (2000, 6))
"""
# 2,000,000 small triangles, all cut by the circle of radius 100.
CUT = """
rng = np.random.default_rng(2)
ang, rad = rng.uniform(0, 2 * np.pi, 2_000_000), 100 + rng.uniform(-1, 1, 2_000_000)
cx, cy = rad * np.cos(ang), rad * np.sin(ang)
tris = np.stack([cx - 1, cy - 1, cx + 1, cy - 1, cx, cy + 1], axis=1)
"""
# A star of 200,000 vertices on a 6000² grid of points: seconds on one core.
STAR = """
k = 200_000
a = np.linspace(0, 2 * np.pi, k, endpoint=False)
r = np.where(np.arange(k) % 2, 900.0, 300.0)
sx, sy = r * np.cos(a), r * np.sin(a)
gx = np.linspace(-1000, 1000, 6000)
"""

# 20,000 Voronoi cells over a 6144² raster of ones: the features' windows tile it.
ZONES = (
    GRID
    + """
rng = np.random.default_rng(3)
points = shapely.multipoints(rng.uniform(0, n, (20000, 2)))
cells = shapely.get_parts(shapely.voronoi_polygons(points))
cells = shapely.intersection(cells, shapely.box(0, 0, n, n))
ones = np.ones((n, n))
grid = tovela.MappedPixels.from_affine((n, n), [[1.0, 0.0], [0.0, 1.0]], (0.0, 0.0))
"""
)

# Two concentric rings of 2,000,000 vertices each, roles given: the validity test reads
# their edges in passes over the threads, each pass needing all of the one before.
RINGS = """
import tovela._ring_validity as rv
a = np.linspace(0, 2 * np.pi, 2_000_000, endpoint=False)
ring = np.c_[np.cos(a), np.sin(a)]
coords = np.ascontiguousarray(np.r_[ring * 1000.0, ring[::-1] * 500.0])
offsets = np.array([0, 2_000_000, 4_000_000], dtype=np.int64)
roles = np.array([1, 0], dtype=np.uint8)
"""

# name: set-up, call, delay before the signal (s)
CALLS = {
    "accumulate_triangles": (
        TRIANGLES,
        "tovela.accumulate_triangles(tri, size=2001, threads=T)",
        0.3,
    ),
    "enclosed_circle": (GRID, "tovela.enclosed_circle(grid, (0.3, 0.1), n / 3, threads=T)", 0.03),
    "enclosed_strut": (
        GRID,
        "tovela.enclosed_strut(grid, tovela.Strut.between((-2000, 50), (2000, -50), width=1200),"
        " threads=T)",
        0.03,
    ),
    "enclosed_polygon": (GRID, "tovela.enclosed_polygon(grid, polygon, threads=T)", 0.03),
    "clip_triangles_to_circle": (
        CUT,
        "tovela.clip_triangles_to_circle(tris, (0.0, 0.0), 100.0, threads=T)",
        0.03,
    ),
    "poly_grid_contains": (STAR, "tovela.poly_grid_contains(sx, sy, gx, gx, threads=T)", 0.3),
    # The sum alone takes 0.3 s on one CPU: variance too, and an early signal, keep the
    # call well past the stop after the features' preparation.
    "zonal_stats": (
        ZONES,
        'tovela.zonal_stats(ones, grid, cells, ["sum", "variance"], threads=T)',
        0.1,
    ),
    "coverage_fractions": (ZONES, "tovela.coverage_fractions(grid, cells, threads=T)", 0.3),
}


def interrupted(setup, call, delay, threads, after=""):
    """The child's report of a call sent SIGINT `delay` seconds after it started."""
    code = _CHILD.format(
        one_cpu=_ONE_CPU,
        threads=threads,
        setup=textwrap.dedent(setup),
        delay=delay,
        call=call,
        after=textwrap.indent(textwrap.dedent(after), "    ").strip(),
    )
    done = run_python(code, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("threads", [1, 8], ids=["one-thread", "threaded"])
@pytest.mark.parametrize("name", CALLS)
def test_sigint_stops_a_long_call_within_the_bound(name, threads):
    # A loaded machine can hold the stopping threads off their CPU for a while: a call
    # that stops late once is given two more tries, and one of them must keep the bound.
    setup, call, delay = CALLS[name]
    reports = []
    for _ in range(ATTEMPTS):
        report = interrupted(setup, call, delay, threads)
        assert report["stopped"], f"the call finished first, after {report['took']:.3f} s"
        reports.append(report)
        if report["latency"] <= BOUND:
            return
    pytest.fail(f"every try stopped later than {BOUND} s: {reports}")


def test_a_stop_between_the_validity_tests_passes_leaves_none_reading_an_unwritten_one():
    # More ranges than the pool has threads: some wait for a worker when the stop comes,
    # and a later pass must not read what they never wrote (under the sanitizers, an
    # out-of-bounds read). Its units are long (a ring's edges), so only the stop is held.
    report = interrupted(RINGS, "rv.decide(coords, offsets, roles, threads=64)", 0.03, 8)
    assert report["stopped"], f"the call finished first, after {report['took']:.3f} s"


@pytest.mark.parametrize("threads", [1, 8], ids=["one-thread", "threaded"])
def test_an_interrupted_deposit_leaves_whole_triangles_inside_the_image(threads):
    # The image lies between two rows of sentinels in one buffer. Once stopped, every
    # pixel holds the deposits of the first k triangles (k the same within a band of
    # rows): finite, some of them there, and no pixel outside the image touched.
    report = interrupted(
        TRIANGLES + "room = np.full((2003, 2001), -7.0)\nimage = room[1:-1]\nimage[...] = 0\n",
        "tovela.accumulate_triangles(tri, image=image, threads=T)",
        0.3,
        threads,
        after="""
        report["edges"] = bool((room[0] == -7.0).all() and (room[-1] == -7.0).all())
        report["sane"] = bool(np.isfinite(image).all())
        report["some"] = bool((image != 0).any())
        """,
    )
    assert report["stopped"]
    assert report["edges"] and report["sane"] and report["some"], report


@pytest.mark.parametrize("threads", [1, 8], ids=["one-thread", "threaded"])
def test_an_interrupted_mask_is_written_in_whole_rows(threads):
    # Each row of a caller's mask is either complete or as it was.
    report = interrupted(
        STAR + "mask = np.full((6000, 6000), 7, np.uint8)\n",
        "tovela.poly_grid_contains(sx, sy, gx, gx, out=mask.view(bool), threads=T)",
        0.3,
        threads,
        after="""
        untouched = (mask == 7).all(axis=1)
        written = (mask <= 1).all(axis=1)
        report["whole"] = bool((untouched | written).all())
        report["partly"] = bool(untouched.any() and written.any())
        """,
    )
    assert report["stopped"]
    assert report["whole"] and report["partly"], report


_HANDLED = """
import json, os, signal, threading, time
import numpy as np
{one_cpu}
import tovela

class Raised(Exception):
    pass

ran = []

def handler(signum, frame):
    ran.append(time.monotonic())
    if {raises} and len(ran) == 1:
        raise Raised("from the handler")

signal.signal(signal.SIGUSR1, handler)
tri = np.random.default_rng(1).uniform(-1000, 1000, (100, 6))
quiet = tovela.accumulate_triangles(tri, size=2001, threads={threads})

def poke():
    for _ in range(4):
        time.sleep(0.15)
        os.kill(os.getpid(), signal.SIGUSR1)

poker = threading.Thread(target=poke)
poker.start()
try:
    image = tovela.accumulate_triangles(tri, size=2001, threads={threads})
except Raised:
    report = {{"raised": True}}
else:
    end = time.monotonic()
    report = {{"raised": False, "same": bool(np.array_equal(image, quiet)),
              "during": sum(t < end for t in ran)}}
poker.join()
print(json.dumps(report))
"""


@pytest.mark.parametrize("threads", [1, 8], ids=["one-thread", "threaded"])
@pytest.mark.parametrize("raises", [False, True], ids=["handler-returns", "handler-raises"])
def test_other_signals_run_their_handlers_during_a_call(raises, threads):
    # A handler that returns lets the call go on to the bits of a call without signals; one
    # that raises stops the call with its own exception.
    code = _HANDLED.format(one_cpu=_ONE_CPU, raises=raises, threads=threads)
    done = run_python(code, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    if raises:
        assert report == {"raised": True}
    else:
        assert report["same"] and report["during"] >= 2, report
