"""Every kernel against guard pages: outputs end (or start) at an inaccessible page and
inputs lie on read-only pages, so one element read or written outside the stated length,
or any write into an input, kills the process.

Each group of cases runs in a child interpreter (this file run as a script), which names
every case before it runs it; a crash fails the test with that name.
"""

import ctypes
import math
import mmap
import os
import subprocess
import sys

import numpy as np
import pytest

import _tovela
from helpers import FAR_STRUT, FAR_TRIANGLE, PEEL_DEBRIS, signalling_room, untouched

PAGE = mmap.PAGESIZE
PROT_NONE, PROT_READ, PROT_WRITE = 0, 1, 2
MAP_PRIVATE, MAP_ANONYMOUS = 0x02, 0x20

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [
    ctypes.c_void_p,
    ctypes.c_size_t,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_long,
]
_libc.mprotect.restype = ctypes.c_int
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.munmap.restype = ctypes.c_int
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]

NAN, INF = math.nan, math.inf
INT_MAX, INT_MIN = 2**31 - 1, -(2**31)


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


class Fenced:
    """`values` in fresh pages with an inaccessible page right after them (at="end") or
    right before them (at="start"); read-only unless `writable`. Empty data sits between
    two inaccessible pages, so touching element 0 or element -1 faults."""

    def __init__(self, values, dtype=np.float64, *, at="end", writable=False):
        data = np.ascontiguousarray(values, dtype=dtype).reshape(-1)
        self.nbytes = data.nbytes
        self.dtype = np.dtype(dtype)
        body = -(-self.nbytes // PAGE) * PAGE
        self.length = body + (2 * PAGE if self.nbytes == 0 else PAGE)
        base = _libc.mmap(
            None, self.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0
        )
        if base in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap failed")
        self.base = base
        if self.nbytes == 0:
            self.address = base + PAGE
            _check(_libc.mprotect(base, self.length, PROT_NONE), "mprotect")
            return
        if at == "end":
            self.address = base + body - self.nbytes
            guard, data_pages = base + body, base
        else:
            self.address = base + PAGE
            guard, data_pages = base, base + PAGE
        ctypes.memmove(self.address, data.ctypes.data, self.nbytes)
        _check(_libc.mprotect(guard, PAGE, PROT_NONE), "mprotect")
        if not writable:
            _check(_libc.mprotect(data_pages, body, PROT_READ), "mprotect")

    def array(self):
        """A copy of the fenced values, read without going near the guard."""
        if self.nbytes == 0:
            return np.empty(0, self.dtype)
        raw = (ctypes.c_char * self.nbytes).from_address(self.address)
        return np.frombuffer(bytes(raw), dtype=self.dtype)

    def close(self):
        _check(_libc.munmap(self.base, self.length), "munmap")


class Arena:
    """Keeps every fenced buffer of one case alive until the case is over."""

    def __init__(self, at):
        self.at = at
        self.buffers = []

    def read(self, values, dtype=np.float64):
        buf = Fenced(values, dtype, at=self.at)
        self.buffers.append(buf)
        return buf

    def written(self, values, dtype=np.float64):
        buf = Fenced(values, dtype, at=self.at, writable=True)
        self.buffers.append(buf)
        return buf

    def out(self, n):
        return self.written(signalling_room(n))

    def counter(self, value):
        return self.written([value], np.int32)

    def close(self):
        for buf in self.buffers:
            buf.close()


# ---- cases ------------------------------------------------------------------------------
# Each group yields (name, run); run(arena) makes its buffers, calls the kernel and checks
# what the kernel wrote.

HOSTILE = [
    0.0,
    -0.0,
    0.5,
    -0.5,
    1.0,
    1.5,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1e300,
    -1e300,
    INF,
    -INF,
    NAN,
]


def _pixel_rows(n, seed):
    """n mapped pixels mixing identity, sheared, singular and hostile fields."""
    rng = np.random.default_rng(seed)
    hostile = np.array(HOSTILE)
    fields = []
    for _ in range(8):  # x, y, u, v, dxdu, dxdv, dydu, dydv
        col = rng.uniform(-3, 3, n)
        wild = rng.random(n) < 0.3
        col[wild] = rng.choice(hostile, wild.sum())
        fields.append(col)
    if n:
        fields[4][0], fields[5][0], fields[6][0], fields[7][0] = 1, 0, 0, 1
    if n > 1:
        fields[4][1] = fields[5][1] = fields[6][1] = fields[7][1] = 0.0  # singular
    return fields


def _per_element_case(kind, n, seed):
    def run(arena):
        x, y, u, v, dxdu, dxdv, dydu, dydv = (arena.read(c) for c in _pixel_rows(n, seed))
        mat = [dxdu.address, dxdv.address, dydu.address, dydv.address]
        out = arena.out(n)
        if kind == "pixel_frac/per-pixel":
            rng = np.random.default_rng(seed + 1)
            lines = [
                arena.read(np.where(rng.random(n) < 0.2, NAN, rng.uniform(-2, 2, n)))
                for _ in range(4)
            ]
            _tovela.pixel_frac(
                *(b.address for b in lines),
                x.address,
                y.address,
                u.address,
                v.address,
                *mat,
                out.address,
                n,
            )
        elif kind == "pixel_frac/shared-line":
            _tovela.pixel_frac(
                0.25,
                0.0,
                1.0,
                0.0,
                x.address,
                y.address,
                u.address,
                v.address,
                *mat,
                out.address,
                n,
            )
        elif kind == "enclosed_circle":
            _tovela.enclosed_circle(
                u.address, v.address, x.address, y.address, 0.0, 0.0, 2.0, *mat, out.address, n
            )
        else:
            _tovela.enclosed_strut(
                u.address,
                v.address,
                x.address,
                y.address,
                10.0,
                -1.0,
                0.0,
                1.0,
                0.0,
                1.0,
                0.0,
                1.0,
                0.0,
                *mat,
                out.address,
                n,
            )
        assert not untouched(out.array()).any(), "an element of out was left unwritten"

    return run


PER_ELEMENT_KINDS = [
    "pixel_frac/per-pixel",
    "pixel_frac/shared-line",
    "enclosed_circle",
    "enclosed_strut",
]


def per_element_cases(kind):
    # 0: every pointer sits between guard pages; 513 doubles spill onto a second page.
    for n in (0, 1, 2, 5, 513):
        yield f"n={n}", _per_element_case(kind, n, seed=n)


def clip_area_cases():
    triangles = {
        "unit corner": [0, 0, 1, 0, 0, 1],
        "covering": [-10, -10, 10, -10, 0, 10],
        "half pixel": [-0.5, -0.5, 0.5, -0.5, -0.5, 0.5],
        "on box corners": [-0.5, -0.5, 0.5, -0.5, 0.5, 0.5],
        "coincident": [0.3] * 6,
        "huge": [-1e300, -1e300, 1e300, -1e300, 0, 1e300],
        "nan vertex": [NAN, 0, 1, 0, 0, 1],
        "inf vertex": [INF, 0, 0, 1, -INF, -1],
        "subnormal": [5e-324, 0, 0, 5e-324, -5e-324, -5e-324],
    }
    pixels = [(0, 0), (1, 0), (-1, 0), (0, 1), (INT_MAX, INT_MIN), (INT_MIN, INT_MAX)]

    for name, tri in triangles.items():

        def run(arena, tri=tri):
            buf = arena.read(tri)
            for i, j in pixels:
                area = _tovela.clip_area(buf.address, i, j)
                assert isinstance(area, float)

        yield name, run


def accumulate_cases():
    tris = {
        "covering the grid": [-10, -10, 10, -10, 0, 10],
        "beyond every edge": [-1e300, -1e300, 1e300, -1e300, 0, 1e300],
        "past the top right": [2.4, 2.4, 9, 2.4, 2.4, 9],
        "past the bottom left": [-9, -9, -2.4, -9, -9, -2.4],
        "on pixel borders": [-0.5, -0.5, 0.5, -0.5, 0.5, 0.5],
        "degenerate": [0.3] * 6,
        "nan vertex": [NAN, 0, 1, 0, 0, 1],
        "inf vertices": [-INF, -INF, INF, 0, 0, INF],
    }

    def deposit(tri_list, nums, dens, size, count=None):
        def run(arena):
            t = arena.read(np.array(tri_list, float).reshape(-1))
            nu = arena.read(nums)
            de = arena.read(dens)
            image = arena.written(np.zeros(max(size, 0) ** 2))
            tri_count = len(nums) if count is None else count
            _tovela.accumulate_triangles(
                t.address, nu.address, de.address, image.address, tri_count, size
            )
            img = image.array().reshape(max(size, 0), max(size, 0))
            if size > 0 and size % 2 == 0:  # the last row and column are never addressed
                assert not img[-1].any() and not img[:, -1].any()

        return run

    for size in (1, 2, 3, 4, 5, 8):
        for name, tri in tris.items():
            yield f"size={size} {name}", deposit([tri], [1.0], [1.0], size)
        yield (
            f"size={size} all at once",
            deposit(list(tris.values()), [2.0] * len(tris), [1.0] * len(tris), size),
        )
    yield (
        "skipped weights",
        deposit([tris["covering the grid"]] * 3, [1.0, NAN, INF], [0.0, -1.0, -INF], 3),
    )
    yield "nan denominator", deposit([tris["covering the grid"]], [1.0], [NAN], 3)
    yield "tri_count 0 reads nothing", deposit([], [], [], 3, count=0)
    yield "tri_count -5 reads nothing", deposit([], [], [], 3, count=-5)
    yield "size 0 writes nothing", deposit([tris["covering the grid"]], [1.0], [1.0], 0)
    yield "size -3 writes nothing", deposit([tris["covering the grid"]], [1.0], [1.0], -3)


def _clip_case(kernel, params, tri_list, room_per_triangle, count=None):
    """One call with exactly room_per_triangle output records per input triangle; checks
    the count against the room, that nothing past the count was written, and that the
    counters moved by at most one per triangle."""

    def run(arena):
        flat = np.array(tri_list, float).reshape(-1)
        tri_count = len(flat) // 6 if count is None else count
        tris = arena.read(flat)
        out = arena.out(6 * room_per_triangle * max(tri_count, 0))
        dropped, clipped = arena.counter(3), arena.counter(INT_MAX)
        fn = getattr(_tovela, kernel)
        n = fn(tris.address, tri_count, *params, out.address, dropped.address, clipped.address)
        assert 0 <= n <= room_per_triangle * max(tri_count, 0)
        written = out.array()
        assert not untouched(written[: 6 * n]).any()
        assert untouched(written[6 * n :]).all(), "written past the returned count"
        d_drop = (int(dropped.array()[0]) - 3) % 2**32
        d_clip = (int(clipped.array()[0]) - INT_MAX) % 2**32
        assert d_drop + d_clip <= max(tri_count, 0)
        copied = max(tri_count, 0) - d_drop - d_clip
        assert n <= copied + room_per_triangle * d_clip

    return run


CIRCLE_TRIANGLES = {
    "inside": [0, 0, 0.5, 0, 0, 0.5],
    "outside": [2, 0, 3, 0, 2, 1],
    "corner cut": [0, 0, 2, 0, 0, 2],
    "chord through, vertices out": [-2, 0.5, 2, 0.5, 0, 3],
    "tangent edge": [-2, 1, 2, 1, 0, 0],
    "collinear": [0, 0, 2, 0, 4, 0],
    "one in, two edges twice": [0, 0.2, -3, -1.5, 3, -1.5],
    # With a negative margin every edge cuts the circle twice: a six-point clip polygon.
    "hexagon": [0, 1.2, -1.03923, -0.6, 1.03923, -0.6],
    "vertices on the circle": [1, 0, 0, 1, -1, 0],
    "coincident on the circle": [1, 0, 1, 0, 1, 0],
    "huge": [-1e300, -1e300, 1e300, -1e300, 0, 1e300],
    "nan vertex": [NAN, 0, 0.5, 0, 0, 0.5],
    "inf vertex": [INF, 0, 0.5, 0, 0, 0.5],
}
CIRCLES = {
    "unit": (0.0, 0.0, 1.0),
    "zero radius": (0.0, 0.0, 0.0),
    "nan radius": (0.0, 0.0, NAN),
    "inf radius": (0.0, 0.0, INF),
    "huge radius": (0.0, 0.0, 1e300),
}


def circle_cases():
    for cname, (cx, cy, r) in CIRCLES.items():
        for keep in (1, 0):
            for margin in (0.0, 0.1, -0.5):
                params = (cx, cy, r, keep, margin)
                for tname, tri in CIRCLE_TRIANGLES.items():
                    yield (
                        f"{cname} keep={keep} margin={margin} {tname}",
                        _clip_case("clip_triangles_to_circle", params, [tri], 4),
                    )
                yield (
                    f"{cname} keep={keep} margin={margin} whole list",
                    _clip_case(
                        "clip_triangles_to_circle", params, list(CIRCLE_TRIANGLES.values()), 4
                    ),
                )
    yield (
        "tri_count 0",
        _clip_case("clip_triangles_to_circle", CIRCLES["unit"] + (1, 0.0), [], 4, count=0),
    )
    yield (
        "tri_count -1",
        _clip_case("clip_triangles_to_circle", CIRCLES["unit"] + (1, 0.0), [], 4, count=-1),
    )


R = 1 / math.sqrt(2)
# px1, py1, dir_y1, dir_x1, px2, py2, dir_y2, dir_x2, mid_x, mid_y, length
STRUTS = {
    "rectangle": (-1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 4),
    "reversed": (-1, 0, -1, 0, 1, 0, -1, 0, 0, 0, 4),
    "length 0": (-1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0),
    "zero width": (0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4),
    "zero width, length 0": (0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0),
    "diagonal": (-R, R, R, R, R, -R, R, R, 0, 0, 3),
    "directions cancel": (-1, 0, 1, 0, 1, 0, -1, 0, 0, 0, 4),
    "zero directions": (-1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4),
    "tiny directions": (-1, 0, 5e-324, 0, 1, 0, 5e-324, 0, 0, 0, 4),
    "huge": (-1e300, 0, 1, 0, 1e300, 0, 1, 0, 0, 0, 1e300),
    # A small strut far from the origin, whose exact peel of FAR_TRIANGLE overflows.
    "far": FAR_STRUT,
    "nan length": (-1, 0, 1, 0, 1, 0, 1, 0, 0, 0, NAN),
    "inf length": (-1, 0, 1, 0, 1, 0, 1, 0, 0, 0, INF),
}
STRUT_TRIANGLES = {
    "containing the strut": [-10, -10, 10, -10, 0, 10],
    "containing, reversed": [0, 10, 10, -10, -10, -10],
    "inside": [-0.5, 0, 0.5, 0, 0, 1],
    "across": [-3, 0, 3, 0, 0, 1],
    "side on an edge": [1, 0, 1, 1, 2, 0],
    "vertices on the corners": [-1, -2, 1, -2, 1, 2],
    "vertices on both edges": [-1, 0, 1, 0, 0, 5],
    "vertices on the edge points": [-1, 0, 1, 0, -1, 0],
    "apex on an end line": [-3, -3, 3, -3, 0, 2],
    "coincident at the middle": [0, 0, 0, 0, 0, 0],
    "collinear across": [-3, 0, 0, 0, 3, 0],
    "sliver along an edge": [-1, -5, -1 + 1e-15, 0, -1, 5],
    "huge": [-1e300, -1e300, 1e300, -1e300, 0, 1e300],
    # Rounding debris of the exact peel against a strut of length 0: the fallback path.
    **{f"debris {k}": list(t) for k, t in enumerate(PEEL_DEBRIS, 1)},
    "far": list(FAR_TRIANGLE),
    "nan vertex": [NAN, 0, 3, 0, 0, 1],
    "inf vertex": [-INF, 0, 3, 0, 0, 1],
}


def strut_cases():
    for sname, strut in STRUTS.items():
        for margin in (0.0, 0.1, -0.1):
            params = tuple(float(v) for v in strut) + (margin,)
            for tname, tri in STRUT_TRIANGLES.items():
                yield (
                    f"{sname} margin={margin} {tname}",
                    _clip_case("clip_triangles_to_strut", params, [tri], 7),
                )
            yield (
                f"{sname} margin={margin} whole list",
                _clip_case("clip_triangles_to_strut", params, list(STRUT_TRIANGLES.values()), 7),
            )
    params = tuple(float(v) for v in STRUTS["rectangle"]) + (0.0,)
    yield "tri_count 0", _clip_case("clip_triangles_to_strut", params, [], 7, count=0)
    yield "tri_count -1", _clip_case("clip_triangles_to_strut", params, [], 7, count=-1)


def _mask_case(px, py, gx, gy, n_vertices=None):
    def run(arena):
        poly_x, poly_y = arena.read(px), arena.read(py)
        grid_x, grid_y = arena.read(gx), arena.read(gy)
        mask = arena.written(np.full(len(gx) * len(gy), 0xAA, np.uint8), np.uint8)
        nv = len(px) if n_vertices is None else n_vertices
        _tovela.poly_grid_contains(
            poly_x.address,
            poly_y.address,
            nv,
            grid_x.address,
            grid_y.address,
            mask.address,
            len(gx),
            len(gy),
        )
        assert set(np.unique(mask.array())) <= {0, 1}, "a mask byte is neither 0 nor 1"

    return run


def mask_cases():
    grid = [-0.5, 0, 0.5, 1, 1.5]
    square = ([0, 1, 1, 0], [0, 0, 1, 1])
    k = np.arange(41)
    comb = (np.concatenate([k * 0.1, [4.1, 0]]), np.concatenate([(k % 2) * 1.0, [-1, -1]]))
    yield "unit square", _mask_case(*square, grid, grid)
    yield "closed square", _mask_case([0, 1, 1, 0, 0], [0, 0, 1, 1, 0], grid, grid)
    yield "no vertices", _mask_case([], [], grid, grid)
    yield "one vertex", _mask_case([0.5], [0.5], grid, grid)
    yield "two vertices", _mask_case([0, 1], [0, 1], grid, grid)
    yield "no columns", _mask_case(*square, [], grid)
    yield "no rows", _mask_case(*square, grid, [])
    yield "no columns, no rows", _mask_case(*square, [], [])
    yield "no vertices, no grid", _mask_case([], [], [], [])
    yield "rows outside the extent", _mask_case(*square, grid, [-5, 5, 0.5, -INF, INF])
    yield (
        "repeated and collinear",
        _mask_case([0, 0, 0.5, 1, 1, 1, 0], [0, 0, 0, 0, 0, 1, 1], grid, grid),
    )
    # 41 crossings on the row y = 0.5: the crossing list grows past its first capacity.
    yield "comb", _mask_case(*comb, np.linspace(-1, 5, 61), [0.5, 0.25, 1.0, 0.0])
    yield "nan vertex", _mask_case([0, NAN, 1, 0], [0, 0, 1, 1], grid, grid)
    yield "nan grid", _mask_case(*square, [NAN, 0.5, NAN], [NAN, 0.5])
    yield "inf vertices", _mask_case([-INF, INF, 0], [0, 0, INF], grid, grid)
    yield "descending columns", _mask_case(*comb, np.linspace(5, -1, 61), [0.5])
    yield "huge", _mask_case([-1e300, 1e300, 0], [-1e300, -1e300, 1e300], grid, grid)


GROUPS = {
    "clip_area": clip_area_cases,
    "accumulate_triangles": accumulate_cases,
    "clip_triangles_to_circle": circle_cases,
    "clip_triangles_to_strut": strut_cases,
    "poly_grid_contains": mask_cases,
    **{kind: (lambda kind=kind: per_element_cases(kind)) for kind in PER_ELEMENT_KINDS},
}


def run_group(group, at):
    for name, run in GROUPS[group]():
        print(f"CASE {name}", flush=True)
        arena = Arena(at)
        try:
            run(arena)
        finally:
            arena.close()
    print("DONE", flush=True)


# ---- the tests --------------------------------------------------------------------------


def _child(code):
    """Runs `code` in a child interpreter with this module imported as g."""
    prelude = "import sys; sys.path.insert(0, sys.argv[1]); import test_guard as g, _tovela\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + code, os.path.dirname(__file__)],
        capture_output=True,
        text=True,
        timeout=120,
    )


# The harness itself: a deliberate overrun of one element through each kind of fence must
# kill the child, or the guard tests below prove nothing.
OVERRUNS = {
    "write after the end": "b = g.Fenced([1.0, 2.0], writable=True)\n"
    "ctypes.c_char.from_address(b.address + b.nbytes).value = b'x'",
    "write into an input": "b = g.Fenced([1.0, 2.0])\n"
    "ctypes.c_char.from_address(b.address).value = b'x'",
    "read before the start": "b = g.Fenced([1.0, 2.0], at='start')\n"
    "ctypes.c_char.from_address(b.address - 1).value",
    "read of empty data": "b = g.Fenced([])\nctypes.c_char.from_address(b.address).value",
    "kernel given n one past its arrays": (
        "a = g.Arena('end'); x = [a.read([0.0, 1.0]) for _ in range(6)]; o = a.out(3)\n"
        "_tovela.pixel_frac(0.0, 0.0, 1.0, 0.0, *(b.address for b in x),"
        " *(b.address for b in x[:2]), o.address, 3)"
    ),
    "kernel given a mask one byte short": (
        "a = g.Arena('end'); gx = a.read([0.0, 1.0, 2.0]); m = a.written([0, 0], 'u1')\n"
        "sq = a.read([0.0, 1.0, 1.0, 0.0])\n"
        "_tovela.poly_grid_contains(sq.address, sq.address, 4, gx.address, gx.address,"
        " m.address, 3, 1)"
    ),
    "kernel reading one element early": (
        "a = g.Arena('start'); t = a.read([0.0, 0.0, 1.0, 0.0, 0.0, 1.0])\n"
        "_tovela.clip_area(t.address - 8, 0, 0)"
    ),
}


@pytest.mark.parametrize("code", list(OVERRUNS.values()), ids=list(OVERRUNS))
def test_the_fence_catches_an_overrun(code):
    proc = _child("import ctypes\n" + code + "\nprint('survived')")
    assert proc.returncode != 0 and "survived" not in proc.stdout


@pytest.mark.parametrize("at", ["end", "start"])
@pytest.mark.parametrize("group", list(GROUPS))
def test_kernel_stays_inside_its_buffers(group, at):
    proc = subprocess.run(
        [sys.executable, __file__, group, at], capture_output=True, text=True, timeout=600
    )
    cases = [line[5:] for line in proc.stdout.splitlines() if line.startswith("CASE ")]
    if proc.returncode != 0 or not proc.stdout.rstrip().endswith("DONE"):
        last = cases[-1] if cases else "(before the first case)"
        how = (
            f"signal {-proc.returncode}" if proc.returncode < 0 else f"exit code {proc.returncode}"
        )
        pytest.fail(
            f"{group}, data at the {at} of its pages: case {last!r} failed with "
            f"{how}\n{proc.stderr[-4000:]}",
            pytrace=False,
        )
    assert cases


if __name__ == "__main__":
    run_group(sys.argv[1], sys.argv[2])
