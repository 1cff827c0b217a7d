"""What several test files share: buffers for the native calls, sentinels that tell an
untouched element from a written one, triangle areas, calls of the coverage kernels and
the exact areas they are measured against, and a fresh interpreter for code that may crash."""

import os
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np

import _tovela

# ---- buffers ------------------------------------------------------------------------------


def f64(values) -> np.ndarray:
    """A fresh C-contiguous float64 copy; keep it bound while its address is in use."""
    return np.array(values, dtype=np.float64, order="C", copy=True)


def addr(array: np.ndarray) -> int:
    """The address of the first element, as the native functions take it."""
    assert array.flags.c_contiguous
    return array.ctypes.data


def at(array, i):
    """Address of element i, so a call can work on a slice of the caller's arrays."""
    return addr(array) + i * array.itemsize


# ---- sentinels ----------------------------------------------------------------------------

# Fills float64 output room where the inputs are tame: no coverage fraction and no
# coordinate of these tests comes near it, and it compares equal to itself.
SENTINEL = -1.2345e300
# Fills float64 output room where the inputs are hostile and any number, NaN included, may
# be written: a signalling NaN, which no arithmetic produces, compared by its bits.
SIGNALLING_BITS = np.uint64(0x7FF4_DEAD_0000_BEEF)
# Fills uint8 masks: neither 0 nor 1.
MASK_SENTINEL = 7


def signalling_room(n):
    """n float64 elements, each holding the signalling NaN."""
    return np.full(n, SIGNALLING_BITS, np.uint64).view(np.float64)


def untouched(values):
    """Per element, whether it still holds the signalling NaN."""
    return values.view(np.uint64) == SIGNALLING_BITS


# ---- triangles ----------------------------------------------------------------------------


def signed_area(t):
    """Signed area of one triangle given as (x0, y0, x1, y1, x2, y2); counterclockwise > 0."""
    return 0.5 * ((t[2] - t[0]) * (t[5] - t[1]) - (t[3] - t[1]) * (t[4] - t[0]))


# ---- coverage kernels ---------------------------------------------------------------------

FIELDS = ("x", "y", "u", "v", "dxdu", "dxdv", "dydu", "dydv")
IDENTITY = (1.0, 0.0, 0.0, 1.0)


def line(point, direction):
    """A directed line as the kernels take it: px, py, dir_y, dir_x (y-component first)."""
    return (float(point[0]), float(point[1]), float(direction[1]), float(direction[0]))


def pixels(x, y, u=0.0, v=0.0, m=IDENTITY):
    """Parallel float64 arrays of mapped pixels, broadcast from scalars or sequences."""
    cols = np.broadcast_arrays(
        *(np.atleast_1d(np.asarray(c, dtype=np.float64)) for c in (x, y, u, v, *m))
    )
    return {name: f64(col) for name, col in zip(FIELDS, cols)}


def _span(p, out, lo, hi):
    n = p["x"].size
    hi = n if hi is None else hi
    if out is None:
        out = np.full(n, SENTINEL)
    return out, hi


def frac(ln, p, out=None, lo=0, hi=None):
    """Shared-line pixel_frac over pixels lo..hi-1 of p, written into out[lo:hi]."""
    out, hi = _span(p, out, lo, hi)
    _tovela.pixel_frac(*ln, *(at(p[k], lo) for k in FIELDS), at(out, lo), hi - lo)
    return out


def frac_each(lines, p, out=None, lo=0, hi=None):
    """Per-pixel pixel_frac; `lines` holds the arrays px, py, dir_y, dir_x."""
    out, hi = _span(p, out, lo, hi)
    _tovela.pixel_frac(
        *(at(a, lo) for a in lines), *(at(p[k], lo) for k in FIELDS), at(out, lo), hi - lo
    )
    return out


def circle(c, r, p, out=None, lo=0, hi=None):
    out, hi = _span(p, out, lo, hi)
    _tovela.enclosed_circle(
        *(at(p[k], lo) for k in ("u", "v", "x", "y")),
        float(c[0]),
        float(c[1]),
        float(r),
        *(at(p[k], lo) for k in FIELDS[4:]),
        at(out, lo),
        hi - lo,
    )
    return out


def strut(diameter, edge1, edge2, p, out=None, lo=0, hi=None):
    out, hi = _span(p, out, lo, hi)
    _tovela.enclosed_strut(
        *(at(p[k], lo) for k in ("u", "v", "x", "y")),
        float(diameter),
        *edge1,
        *edge2,
        *(at(p[k], lo) for k in FIELDS[4:]),
        at(out, lo),
        hi - lo,
    )
    return out


# Exact areas of parts of a pixel's parallelogram, by clipping its polygon in rational
# arithmetic: the float inputs are taken exactly, so the only error in a comparison is the
# kernel's.
def _exact_corners(p, i=0):
    x, y, _, _, a, b, c, d = (Fraction(float(p[k][i])) for k in FIELDS)
    h = Fraction(1, 2)
    steps = ((-h, -h), (h, -h), (h, h), (-h, h))
    corners = [(x + s * a + t * b, y + s * c + t * d) for s, t in steps]
    return corners, abs(a * d - b * c)


def _side(ln):
    px, py, dir_y, dir_x = map(Fraction, ln)
    return lambda q: dir_x * (q[1] - py) - dir_y * (q[0] - px)


def _clip(polygon, side):
    """The part of a convex polygon where side(q) <= 0."""
    kept = []
    for q, r in zip(polygon, polygon[1:] + polygon[:1]):
        wq, wr = side(q), side(r)
        if wq <= 0:
            kept.append(q)
        if (wq < 0 < wr) or (wr < 0 < wq):
            t = wq / (wq - wr)
            kept.append((q[0] + t * (r[0] - q[0]), q[1] + t * (r[1] - q[1])))
    return kept


def _area(polygon):
    edges = zip(polygon, polygon[1:] + polygon[:1])
    return abs(sum(q[0] * r[1] - r[0] * q[1] for q, r in edges)) / 2


def exact_right_fraction(ln, p, i=0):
    corners, det = _exact_corners(p, i)
    return float(_area(_clip(corners, _side(ln))) / det)


def exact_band_fraction(edge1, edge2, p, i=0):
    """The part on the right of edge1 and not on the right of edge2."""
    corners, det = _exact_corners(p, i)
    right_of_second = _side(edge2)
    band = _clip(_clip(corners, _side(edge1)), lambda q: -right_of_second(q))
    return float(_area(band) / det)


# ---- strut clips found by search ------------------------------------------------------------

# With the end lines of a strut of length 0 on top of each other, the exact peel of these
# triangles leaves rounding debris worth eight pieces or more (the crossings come back with
# rounding-size side values of either sign): the fallback path.
PEEL_DEBRIS = (
    (1.2242073659423633, 4.428809306192683, 4.256665511929441, 4.9099061003804785,
     -1.6309030843559391, -2.4941748504163783),
    (2.5698098635676807, -3.667172651171724, 3.4753544910005516, 4.962603677456961,
     -4.82089393125408, 1.4288698016056713),
    (2.2587136590592802, -2.026961895305556, -0.8188315701590945, 0.6140838748641038,
     -2.438917996662747, -2.6708014166001313),
)  # fmt: skip
# A small triangle and a strut far from the origin: the exact peel overflows, and debris
# removed only relative to the triangle's own size would still leave eight pieces.
FAR_TRIANGLE = (
    -19531.38363114784, 60122.880138296874, -19531.384156901764, 60122.87878584641,
    -19531.383232728465, 60122.880453751284,
)  # fmt: skip
# px1, py1, dir_y1, dir_x1, px2, py2, dir_y2, dir_x2, mid_x, mid_y, length
FAR_STRUT = (
    -19531.38381617478, 60122.87946171218, 0.5777489147781776, 0.8162145499025597,
    -19531.384029362573, 60122.87976289315, 0.5777489147781776, 0.8162145499025597,
    -19531.383988813133, 60122.879705606945, 0.0,
)  # fmt: skip


def exact_winding(rings, x, y):
    """Winding number of the rings around (x, y) in rational arithmetic."""
    total = 0
    px, py = Fraction(x), Fraction(y)
    for ring in rings:
        pts = [(Fraction(a), Fraction(b)) for a, b in ring]
        for (ax, ay), (bx, by) in zip(pts, pts[1:] + pts[:1]):
            cross = (bx - ax) * (py - ay) - (px - ax) * (by - ay)
            if ay <= py < by and cross > 0:
                total += 1
            elif by <= py < ay and cross < 0:
                total -= 1
    return total


# ---- rings with far vertices --------------------------------------------------------------


def _far_cases():
    """Counter-clockwise rings in pixel space (identity map, zero offset: they are their own
    plane coordinates) whose edges reach from far away into a small grid, as
    {id: (rings, rows, cols)}. Their far vertices are exact, so the edges cross the grid
    where exact arithmetic puts them: through the centre of a one-pixel grid (covering
    half of it by symmetry), nearly level across a 3 x 4 grid, nearly upright down it.
    Coordinates just below a power of two are moved by the half-pixel shift of a
    working frame even where their ulp is small."""
    cases = {}
    for e in (40, 51, 52, 53, 60, 100, 500, 1000):
        d = 2.0**e
        cases[f"diagonal-2^{e}"] = ([[(-d, -1.375 * d), (d, 1.375 * d), (0.0, -d)][::-1]], 1, 1)
        cases[f"level-2^{e}"] = ([[(-d, 0.3), (d, 0.55), (d, d)]], 3, 4)
        cases[f"upright-2^{e}"] = ([[(0.2, -d), (0.7, d), (-d, d)]], 3, 4)
    for e in (20, 40, 50):
        d = float(np.nextafter(2.0**e - 0.25, 0.0))
        ring = [(-d, -1.375 * d), (d, 1.375 * d), (0.0, -d)][::-1]
        cases[f"diagonal-below-2^{e}"] = ([ring], 1, 1)
    return cases


FAR_RINGS = _far_cases()


# ---- child interpreters -------------------------------------------------------------------


def run_python(code, *, python=sys.executable, cwd=None, timeout=120):
    """Runs `code` (dedented) in a fresh interpreter, by default this one, and returns the
    completed process with its output as text. The caller's PYTHON* variables are left out,
    so that another interpreter reads none of this one's settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    return subprocess.run(
        [str(python), "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# Put before every child script of run_under_address_limit: the limit itself.
_ADDRESS_LIMIT = """
import contextlib as _contextlib, json as _json, resource as _resource, sys as _sys


@_contextlib.contextmanager
def address_space_limit(headroom):
    # The address space limited to what the process has mapped now plus `headroom` bytes,
    # for the body of the block. Where the hard limit is lower, the script says so and ends.
    soft, hard = _resource.getrlimit(_resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        limit = int(f.read().split()[0]) * _resource.getpagesize() + headroom
    if hard != _resource.RLIM_INFINITY and hard < limit:
        print(_json.dumps({"skip": "hard RLIMIT_AS too low"}))
        _sys.exit(0)
    _resource.setrlimit(_resource.RLIMIT_AS, (limit, hard))
    try:
        yield
    finally:
        _resource.setrlimit(_resource.RLIMIT_AS, (soft, hard))

"""


def run_under_address_limit(code, *, timeout=300):
    """Runs a child script (`code`, dedented) that limits its own address space in a
    ``with address_space_limit(headroom):`` block and prints a JSON object, and returns
    that object. Skips where the limit does not exist, under sanitizer runtimes (which
    reserve terabytes of address space, beyond any budget) and when the script says
    {"skip": why}."""
    import json

    import pytest

    resource = pytest.importorskip("resource", reason="no resource module on this platform")
    if not hasattr(resource, "RLIMIT_AS"):
        pytest.skip("RLIMIT_AS is not available on this platform")
    if os.environ.get("TOVELA_SANITIZED") or "san" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip(
            "sanitizer runtimes reserve terabytes of address space, beyond any RLIMIT_AS budget"
        )
    result = run_python(_ADDRESS_LIMIT + textwrap.dedent(code), timeout=timeout)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    if "skip" in out:
        pytest.skip(out["skip"])
    return out
