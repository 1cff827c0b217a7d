"""W2, W2s, W2p: coverage of 4096 x 4096 mapped pixels by a circle, a strut and a line.

The pixels are a grid (pixel-space centres u, v = index - 2047.5) placed in the plane by one
matrix, a rotation of 0.3 rad scaled by 0.9, stored per pixel in four arrays as any mapped
grid would be. W2: circle around (0, 0) of radius 1500. W2s: the strut with edges through
(-20, 0) and (20, 0), direction (0, 1), diameter 3000. W2p: the shared-line pixel_frac for
the line through (3, 7) with direction (0.6, 0.8). Every call reads eight float64 arrays
and writes one; quick runs use 512 x 512 pixels.
"""

from __future__ import annotations

import numpy as np

import _tovela
import tovela

from .harness import Config, Row, Workload, measure

ANGLE, SCALE = 0.3, 0.9
MATRIX = ("dxdu", "dxdv", "dydu", "dydv")
CHUNK = 1 << 16  # elements per numpy pass: a careful user's working set stays in cache


def mapped_grid(n):
    c, s = SCALE * np.cos(ANGLE), SCALE * np.sin(ANGLE)
    idx = np.arange(n, dtype=np.float64) - (n - 1) / 2
    u = np.repeat(idx[None, :], n, axis=0).ravel()
    v = np.repeat(idx[:, None], n, axis=1).ravel()
    grid = {"u": u, "v": v, "x": c * u - s * v, "y": s * u + c * v}
    grid.update({k: np.full(n * n, val) for k, val in zip(MATRIX, (c, -s, s, c))})
    return grid


def public_calls(side):
    """The three coverage workloads as calls of the public functions: name -> (title,
    call(pixels, out, threads)), with the circle, strut and line of `run`."""
    scale = side / 4096
    strut = tovela.Strut(
        -20.0, 0.0, 0.0, 1.0, 20.0, 0.0, 0.0, 1.0, 3000.0 * scale, 0.0, 0.0, 3000.0 * scale
    )
    line = tovela.Line(3.0, 7.0, 0.6, 0.8)
    return {
        "W2": (
            "tovela.enclosed_circle",
            lambda p, out, k: tovela.enclosed_circle(p, (0.0, 0.0), 1500.0 * scale, out, threads=k),
        ),
        "W2s": (
            "tovela.enclosed_strut",
            lambda p, out, k: tovela.enclosed_strut(p, strut, out, threads=k),
        ),
        "W2p": ("tovela.pixel_frac", lambda p, out, k: tovela.pixel_frac(p, line, out, threads=k)),
    }


def field_pixels(g, side):
    """The mapped grid `g` as a MappedPixels of side x side pixels (its arrays, no copy)."""
    return tovela.MappedPixels(*(g[k].reshape(side, side) for k in tovela.MappedPixels.FIELDS))


# ---- the closed form in numpy, operation for operation ----------------------------------


def pixel_frac_np(px, py, dir_y, dir_x, x, y, u, v, dxdu, dxdv, dydu, dydv):
    """Fraction of each mapped pixel on the right of its line, in the kernel's order of
    operations, so that the bits agree."""
    with np.errstate(all="ignore"):
        det = dxdu * dydv - dxdv * dydu
        i_uu, i_uv, i_vu, i_vv = dydv / det, -dxdv / det, -dydu / det, dxdu / det
        ex, ey = px - x, py - y
        delta_u = ex * i_uu + i_uv * ey
        delta_v = ex * i_vu + ey * i_vv
        a = dydv * dir_x - dxdv * dir_y
        b = dxdu * dir_y - dydu * dir_x
        length = np.sqrt(a * a + b * b)
        odd_length = ~((length > 0) & (length <= np.finfo(np.float64).max))
        if odd_length.any():  # squares that underflow or overflow: scale by a power of two
            tiny = odd_length & np.isfinite(a) & np.isfinite(b) & ((a != 0) | (b != 0))
            exponent = np.frexp(np.maximum(np.abs(a), np.abs(b)))[1] - 1
            a = np.where(tiny, np.ldexp(a, -exponent), a)
            b = np.where(tiny, np.ldexp(b, -exponent), b)
            length = np.where(tiny, np.sqrt(a * a + b * b), length)
        a, b = a / length, b / length
        du, dv = (u + delta_u) - u, (v + delta_v) - v
        flip = a < 0
        a, du, odd = np.where(flip, -a, a), np.where(flip, -du, du), flip
        flip = b < 0
        b, dv, odd = np.where(flip, -b, b), np.where(flip, -dv, dv), odd ^ flip
        swap = ~(a < b)
        a, b = np.where(swap, b, a), np.where(swap, a, b)
        du, dv = np.where(swap, dv, du), np.where(swap, du, dv)
        odd ^= swap
        x1 = ((-0.5 - dv) * a) / b + du + 0.5
        x2 = ((0.5 - dv) * a) / b + du + 0.5
        rest = 1 - x1
        left = np.select(
            [x1 > 1, x2 > 1, x1 > 0, x2 > 0],
            [1.0, 1 - (b / (2 * a)) * (rest * rest), (x1 + x2) / 2, (b / (2 * a)) * (x2 * x2)],
            0.0,
        )
        return np.where(odd, left, 1 - left)


def size_bound_np(dxdu, dxdv, dydu, dydv):
    p, q, r, s = dxdu + dydv, dxdv - dydu, dxdu - dydv, dxdv + dydu
    return 0.5 * (np.sqrt(p * p + q * q) + np.sqrt(r * r + s * s))


def circle_np(g, cx, cy, r, lo, hi):
    x, y = g["x"][lo:hi], g["y"][lo:hi]
    m = [g[k][lo:hi] for k in MATRIX]
    ex, ey = x - cx, y - cy
    d2 = ex * ex + ey * ey
    s = size_bound_np(*m)
    inner, outer = r - s, r + s
    out = (d2 < inner * inner).astype(np.float64)
    edge = np.flatnonzero(~((d2 < inner * inner) | (d2 > outer * outer)))
    if edge.size:  # only pixels near the circle pay for the half-plane form
        ex, ey, dist = ex[edge], ey[edge], np.sqrt(d2[edge])
        out[edge] = pixel_frac_np(
            (r * ex) / dist + cx,
            (r * ey) / dist + cy,
            -ex / dist,
            ey / dist,
            x[edge],
            y[edge],
            g["u"][lo:hi][edge],
            g["v"][lo:hi][edge],
            *(a[edge] for a in m),
        )
    return out


def strut_np(g, diameter, e1, e2, lo, hi):
    x, y = g["x"][lo:hi], g["y"][lo:hi]
    m = [g[k][lo:hi] for k in MATRIX]
    mx, my = (e1[0] + e2[0]) * 0.5, (e1[1] + e2[1]) * 0.5
    ox, oy = x - mx, y - my
    radius = diameter * 0.5
    beyond = ox * ox + oy * oy >= radius * radius
    w1 = e1[3] * (y - e1[1]) - e1[2] * (x - e1[0])
    w2 = e2[3] * (y - e2[1]) - e2[2] * (x - e2[0])
    s2 = 2 * size_bound_np(*m)
    near = (np.abs(w1) < s2) | (np.abs(w2) < s2)
    out = (w1 * w2 < 0).astype(np.float64)
    edge = np.flatnonzero(near & ~beyond)
    if edge.size:
        args = (x[edge], y[edge], g["u"][lo:hi][edge], g["v"][lo:hi][edge], *(a[edge] for a in m))
        out[edge] = pixel_frac_np(*e1, *args) - pixel_frac_np(*e2, *args)
    out[beyond] = 0.0
    return out


def line_np(g, ln, lo, hi):
    return pixel_frac_np(*ln, *(g[k][lo:hi] for k in ("x", "y", "u", "v", *MATRIX)))


def chunked(fn, n, out):
    for lo in range(0, n, CHUNK):
        out[lo : lo + CHUNK] = fn(lo, min(n, lo + CHUNK))
    return out


# ---- 8 x 8 supersampling in numpy --------------------------------------------------------

OFFSETS = (np.arange(8) + 0.5) / 8 - 0.5
SUB_A = np.repeat(OFFSETS, 8)[None, :]
SUB_B = np.tile(OFFSETS, 8)[None, :]


def samples(g, lo, hi):
    col = {k: g[k][lo:hi, None] for k in ("x", "y", *MATRIX)}
    sx = col["x"] + col["dxdu"] * SUB_A + col["dxdv"] * SUB_B
    sy = col["y"] + col["dydu"] * SUB_A + col["dydv"] * SUB_B
    return sx, sy


def supersampled(kind, g, args, lo, hi):
    sx, sy = samples(g, lo, hi)
    if kind == "W2":
        (cx, cy), r = args
        inside = (sx - cx) ** 2 + (sy - cy) ** 2 < r * r
    elif kind == "W2s":
        diameter, e1, e2 = args
        w1 = e1[3] * (sy - e1[1]) - e1[2] * (sx - e1[0])
        w2 = e2[3] * (sy - e2[1]) - e2[2] * (sx - e2[0])
        mx, my = (e1[0] + e2[0]) * 0.5, (e1[1] + e2[1]) * 0.5
        disc = (g["x"][lo:hi] - mx) ** 2 + (g["y"][lo:hi] - my) ** 2 < (diameter * 0.5) ** 2
        inside = (w1 < 0) & (w2 >= 0) & disc[:, None]
    else:
        px, py, dir_y, dir_x = args
        inside = dir_x * (sy - py) - dir_y * (sx - px) < 0
    return inside.mean(axis=1)


def run(cfg: Config) -> list[Workload]:
    side = 512 if cfg.quick else 4096
    n = side * side
    g = mapped_grid(side)
    addr = {k: a.ctypes.data for k, a in g.items()}
    mat = tuple(addr[k] for k in MATRIX)
    out = np.zeros(n)
    o = out.ctypes.data
    circle = ((0.0, 0.0), 1500.0 * side / 4096)
    strut = (3000.0 * side / 4096, (-20.0, 0.0, 1.0, 0.0), (20.0, 0.0, 1.0, 0.0))
    ln = (3.0, 7.0, 0.8, 0.6)
    cases = {
        "W2": (
            "circle coverage (enclosed_circle)",
            circle,
            lambda: _tovela.enclosed_circle(
                addr["u"], addr["v"], addr["x"], addr["y"], *circle[0], circle[1], *mat, o, n
            ),
            lambda lo, hi: circle_np(g, *circle[0], circle[1], lo, hi),
        ),
        "W2s": (
            "strut coverage (enclosed_strut)",
            strut,
            lambda: _tovela.enclosed_strut(
                addr["u"],
                addr["v"],
                addr["x"],
                addr["y"],
                strut[0],
                *strut[1],
                *strut[2],
                *mat,
                o,
                n,
            ),
            lambda lo, hi: strut_np(g, *strut, lo, hi),
        ),
        "W2p": (
            "half-plane coverage (pixel_frac, shared line)",
            ln,
            lambda: _tovela.pixel_frac(*ln, addr["x"], addr["y"], addr["u"], addr["v"], *mat, o, n),
            lambda lo, hi: line_np(g, ln, lo, hi),
        ),
    }

    # The floor: the same bytes streamed by numpy, eight arrays read and one written per
    # pass over a chunk that stays in cache (so each input is read from memory once).
    inputs = [g[k] for k in ("u", "v", "x", "y", *MATRIX)]

    def stream():
        for lo in range(0, n, CHUNK):
            hi = min(n, lo + CHUNK)
            chunk = out[lo:hi]
            np.add(inputs[0][lo:hi], inputs[1][lo:hi], out=chunk)
            for a in inputs[2:]:
                np.add(chunk, a[lo:hi], out=chunk)

    floor, _ = measure(stream, cfg.repeat)

    results = []
    stride = 4 if cfg.quick else 16  # supersampling: every 16th row of pixels, scaled
    for name, (title, args, call, closed) in cases.items():
        rows: list[Row] = []
        timing, _ = measure(call, cfg.repeat)
        exact = out.copy()
        rows.append(
            Row(
                name,
                "tovela",
                "tovela",
                timing,
                n,
                note=f"{np.count_nonzero((exact > 0) & (exact < 1)) / n:.3%} cut",
            )
        )
        reference = np.empty(n)
        timing, _ = measure(lambda: chunked(closed, n, reference), cfg.peer_repeat, warmup=False)
        same = np.array_equal(reference, exact)
        rows.append(
            Row(
                name,
                "numpy closed form (chunked)",
                "exact",
                timing,
                n,
                note="bits equal"
                if same
                else f"differ {int((reference != exact).sum())}, max "
                f"{np.abs(reference - exact).max():.1e}",
            )
        )
        picked = np.arange(0, side, stride)
        sub_rows = [(r * side, (r + 1) * side) for r in picked]

        def sample_rows():
            return np.concatenate(
                [
                    np.concatenate(
                        [
                            supersampled(name, g, args, lo2, min(hi, lo2 + 4096))
                            for lo2 in range(lo, hi, 4096)
                        ]
                    )
                    for lo, hi in sub_rows
                ]
            )

        timing, approx = measure(sample_rows, cfg.peer_repeat, warmup=False)
        truth = np.concatenate([exact[lo:hi] for lo, hi in sub_rows])
        err = np.abs(approx - truth)
        mean = err[err > 0].mean() if err.any() else 0.0
        rows.append(
            Row(
                name,
                "numpy 8x8 supersampling",
                "approx",
                timing,
                n,
                basis=f"{picked.size} rows, x{side / picked.size:g}",
                scale=side / picked.size,
                note=f"max err {err.max():.3f}, mean {mean:.4f} where wrong",
            )
        )
        rows.append(Row(name, "floor: numpy streaming 8 in, 1 out", "floor", floor, n))
        results.append(
            Workload(
                name, f"{title} on {side} x {side} mapped pixels", "pixel", rows, {"pixels": n}
            )
        )
    return results
