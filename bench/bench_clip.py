"""Time triangle clipping on a polar mesh of about a million similar triangles.

    python bench/bench_clip.py [--runs 7]

The mesh covers the annulus 150 <= rho <= 500 in rings of near-square cells (each ring has
its own number of sectors, so cells keep their size from rim to rim), two triangles a cell.
Two cases, each timed as the median of several calls after a warm-up call:

- keep the inside of the circle of radius 300 around the origin;
- remove the strut -20 <= x <= 20, length 1200, centred on the origin.

Two baselines show the cost of the whole-triangle decisions alone: a circle that holds the
whole mesh, and a strut beside it (every triangle copied). Figures are ns per input triangle.
"""

import argparse
import statistics
import time

import numpy as np

import _tovela

R_IN, R_OUT = 150.0, 500.0


def polar_mesh(cell):
    """Triangles of the annulus, rings of cells about `cell` wide and deep."""
    rings = int(round((R_OUT - R_IN) / cell))
    rho = np.linspace(R_IN, R_OUT, rings + 1)
    parts = []
    for inner, outer in zip(rho[:-1], rho[1:]):
        sectors = int(round(np.pi * (inner + outer) / cell))
        phi = np.linspace(0.0, 2 * np.pi, sectors + 1)
        c, s = np.cos(phi), np.sin(phi)
        a = np.stack([inner * c[:-1], inner * s[:-1]], -1)
        b = np.stack([inner * c[1:], inner * s[1:]], -1)
        p = np.stack([outer * c[1:], outer * s[1:]], -1)
        d = np.stack([outer * c[:-1], outer * s[:-1]], -1)
        parts += [np.concatenate([a, b, p], -1), np.concatenate([a, p, d], -1)]
    return np.ascontiguousarray(np.concatenate(parts), dtype=np.float64)


def timed(call, runs):
    call()  # warm-up: touches the output pages
    times = []
    for _ in range(runs):
        start = time.perf_counter_ns()
        result = call()
        times.append(time.perf_counter_ns() - start)
    return statistics.median(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    tris = polar_mesh(1.2)
    n = len(tris)
    out = np.empty((7 * n, 6))
    counters = np.zeros(2, dtype=np.int32)
    dropped, clipped = counters.ctypes.data, counters.ctypes.data + 4
    t_in, t_out = tris.ctypes.data, out.ctypes.data

    def circle(r):
        return lambda: _tovela.clip_triangles_to_circle(t_in, n, 0.0, 0.0, r, 1, 0.0, t_out,
                                                        dropped, clipped)

    def strut(x0):  # edges x = x0 - 20 and x = x0 + 20, length 1200 around (x0, 0)
        return lambda: _tovela.clip_triangles_to_strut(
            t_in, n, x0 - 20.0, 0.0, 1.0, 0.0, x0 + 20.0, 0.0, 1.0, 0.0, x0, 0.0, 1200.0, 0.0,
            t_out, dropped, clipped)

    cases = [
        ("circle r=300, keep inside", circle(300.0)),
        ("circle r=1000 (all copied)", circle(1000.0)),
        ("strut |x|<=20, removed", strut(0.0)),
        ("strut beside the mesh (all copied)", strut(2000.0)),
    ]
    print(f"{n} input triangles, median of {args.runs} runs")
    print(f"{'case':38s} {'ns/triangle':>11s} {'written':>9s} {'dropped':>9s} {'cut':>7s}")
    for name, call in cases:
        call()
        counters[:] = 0
        written = call()
        dropped_n, cut_n = int(counters[0]), int(counters[1])
        median, _ = timed(call, args.runs)
        print(f"{name:38s} {median / n:11.2f} {written:9d} {dropped_n:9d} {cut_n:7d}")


if __name__ == "__main__":
    main()
