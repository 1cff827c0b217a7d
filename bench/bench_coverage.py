"""Pixel coverage on 16 million mapped pixels: half-plane, circle and strut, next to the time
numpy takes just to stream the same bytes.

    python bench/bench_coverage.py [--n 4096] [--repeat 5]

The pixels are an n x n grid (pixel-space centres u, v = index - (n - 1)/2) mapped into the
plane by one matrix, a rotation of 0.3 rad scaled by 0.9, stored per pixel as four arrays
like any other mapped grid. Each function reads eight float64 arrays (u, v, x, y and the
matrix) and writes one. The floor is numpy's np.add(a, b, out=c), which moves three arrays,
scaled to the nine arrays of one coverage call: memory traffic that no kernel can avoid.
"""

import argparse
import statistics
import time

import numpy as np

import _tovela

ANGLE, SCALE = 0.3, 0.9


def median_seconds(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def mapped_grid(n):
    c, s = SCALE * np.cos(ANGLE), SCALE * np.sin(ANGLE)
    m = {"dxdu": c, "dxdv": -s, "dydu": s, "dydv": c}
    idx = np.arange(n, dtype=np.float64) - (n - 1) / 2
    u = np.repeat(idx[None, :], n, axis=0).ravel()
    v = np.repeat(idx[:, None], n, axis=1).ravel()
    grid = {"u": u, "v": v, "x": c * u - s * v, "y": s * u + c * v}
    grid.update({k: np.full(n * n, val) for k, val in m.items()})
    return grid


def calls(g, out, count):
    a = {k: arr.ctypes.data for k, arr in g.items()}
    mat = (a["dxdu"], a["dxdv"], a["dydu"], a["dydv"])
    o = out.ctypes.data
    return {
        "pixel_frac (shared line)": lambda: _tovela.pixel_frac(
            3.0, 7.0, 0.8, 0.6, a["x"], a["y"], a["u"], a["v"], *mat, o, count),
        "enclosed_circle": lambda: _tovela.enclosed_circle(
            a["u"], a["v"], a["x"], a["y"], 0.0, 0.0, 1500.0, *mat, o, count),
        "enclosed_strut": lambda: _tovela.enclosed_strut(
            a["u"], a["v"], a["x"], a["y"], 3000.0, -20.0, 0.0, 1.0, 0.0, 20.0, 0.0, 1.0, 0.0,
            *mat, o, count),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=4096, help="grid side (n x n pixels)")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n, count = args.n, args.n * args.n

    g = mapped_grid(n)
    out = np.empty(count)
    out.fill(0.0)  # fault the pages in before timing
    print(f"{n} x {n} = {count:,} mapped pixels, median of {args.repeat} runs")
    print(f"{'':28s} {'ms':>9s} {'ns/pixel':>9s} {'GB/s':>7s}  exact path")
    traffic = 9 * 8 * count
    for name, fn in calls(g, out, count).items():
        t = median_seconds(fn, args.repeat)
        exact = np.count_nonzero((out > 0) & (out < 1)) / count
        print(f"{name:28s} {t * 1e3:9.1f} {t / count * 1e9:9.2f} {traffic / t / 1e9:7.1f}"
              f"  {exact:.2%} cut")

    a, b = g["u"], g["v"]
    t_add = median_seconds(lambda: np.add(a, b, out=out), args.repeat)
    floor = t_add * 3  # three arrays moved by np.add, nine by a coverage call
    print(f"{'floor: np.add x 3':28s} {floor * 1e3:9.1f} {floor / count * 1e9:9.2f}"
          f" {traffic / floor / 1e9:7.1f}")

    one = {k: arr[:1].copy() for k, arr in g.items()}
    single = np.empty(1)
    per_call = calls(one, single, 1)["pixel_frac (shared line)"]
    t_one = median_seconds(lambda: [per_call() for _ in range(100_000)], args.repeat) / 100_000
    print(f"{'one-pixel pixel_frac call':28s} {t_one * 1e9:9.0f} ns per call")


if __name__ == "__main__":
    main()
