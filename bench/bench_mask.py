"""Polygon containment mask on a 4096 x 4096 grid: tovela next to the tools a user would
otherwise reach for, and how many points a walk that consumes at most one crossing per column
would get wrong.

    python bench/bench_mask.py [--repeat 7] [--peer-repeat 1] [--sample-rows 64]

The grid is x = y = arange(4096) - 2047.5 (pixel centres of a centred image); the polygon is
a 1000-vertex star alternating radius 1500 and 900 around the origin. Point-wise peers
(matplotlib, shapely) are timed on an evenly spaced sample of rows and scaled to the full
grid; the table says so. Disagreements are counted against tovela on the points each peer
computed; peers use other boundary rules, so a few differences on edges are expected.
"""

import argparse
import statistics
import time

import numpy as np

import _tovela

SIZE = 4096


def star(n_vertices=1000, outer=1500.0, inner=900.0):
    angle = 2 * np.pi * np.arange(n_vertices) / n_vertices
    radius = np.where(np.arange(n_vertices) % 2 == 0, outer, inner)
    return radius * np.cos(angle), radius * np.sin(angle)


def timed(fn, repeat):
    """Median wall time of `repeat` calls, and the last call's result."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def tovela_mask(px, py, grid_x, grid_y):
    mask = np.empty((grid_y.size, grid_x.size), dtype=np.uint8)
    _tovela.poly_grid_contains(px.ctypes.data, py.ctypes.data, px.size, grid_x.ctypes.data,
                               grid_y.ctypes.data, mask.ctypes.data, grid_x.size, grid_y.size)
    return mask


def crossing_counts(px, py, grid_x, grid_y):
    """For every grid point, the number of its row's crossings strictly left of it, with the
    crossings computed edge by edge in the kernel's own rounding order."""
    xa, ya = px[None, :], py[None, :]
    xb, yb = np.roll(px, -1)[None, :], np.roll(py, -1)[None, :]
    y = grid_y[:, None]
    crosses = (np.minimum(ya, yb) < y) & (y <= np.maximum(ya, yb))
    with np.errstate(divide="ignore", invalid="ignore"):
        x = ((y - ya) * (xb - xa)) / (yb - ya) + xa
    x = np.sort(np.where(crosses, x, np.inf), axis=1)
    counts = np.empty((grid_y.size, grid_x.size), dtype=np.int64)
    for r in range(grid_y.size):
        counts[r] = np.searchsorted(x[r, : crosses[r].sum()], grid_x, side="left")
    return counts, crosses.sum(axis=1)


def one_per_column_walk(counts):
    """The state after a walk that consumes at most one crossing per column:
    k[c] = min(counts[c], k[c - 1] + 1), k[-1] = 0, unrolled so a row is one accumulate."""
    cols = np.arange(counts.shape[1])
    consumed = cols + np.minimum(1, np.minimum.accumulate(counts - cols, axis=1))
    return (consumed & 1).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--peer-repeat", type=int, default=1,
                        help="runs per peer; skimage alone takes about half a minute a run")
    parser.add_argument("--sample-rows", type=int, default=64)
    args = parser.parse_args()

    grid = np.arange(SIZE, dtype=np.float64) - (SIZE - 1) / 2
    px, py = star()
    rows_table = []

    t, mask = timed(lambda: tovela_mask(px, py, grid, grid), args.repeat)
    rows_table.append(("tovela poly_grid_contains", t, "full grid", mask.size, 0))

    sample = np.linspace(0, SIZE - 1, args.sample_rows).round().astype(int)
    gx, gy = np.meshgrid(grid, grid[sample])
    points = np.column_stack([gx.ravel(), gy.ravel()])
    scale = SIZE / sample.size
    reference = mask[sample].ravel().astype(bool)
    scaled = f"{sample.size} rows, x{scale:g}"

    from matplotlib.path import Path

    path = Path(np.column_stack([np.append(px, px[0]), np.append(py, py[0])]), closed=True)
    t, inside = timed(lambda: path.contains_points(points, radius=0.0), args.peer_repeat)
    rows_table.append(("matplotlib Path.contains_points", t * scale, scaled, points.shape[0],
                       int((inside != reference).sum())))

    try:
        import shapely
    except ImportError:
        shapely = None
    if shapely is not None:
        polygon = shapely.Polygon(np.column_stack([px, py]))
        shapely.prepare(polygon)
        t, inside = timed(lambda: shapely.contains_xy(polygon, points[:, 0], points[:, 1]),
                          args.peer_repeat)
        rows_table.append(("shapely contains_xy (prepared)", t * scale, scaled,
                           points.shape[0], int((inside != reference).sum())))

    try:
        from skimage.draw import polygon2mask
    except ImportError:
        polygon2mask = None
    if polygon2mask is not None:
        # Row and column indices of the grid: index = coordinate + 2047.5.
        vertices = np.column_stack([py - grid[0], px - grid[0]])
        t, sk = timed(lambda: polygon2mask((SIZE, SIZE), vertices), args.peer_repeat)
        rows_table.append(("skimage polygon2mask", t, "full grid", sk.size,
                           int((sk != mask.astype(bool)).sum())))

    counts, per_row = crossing_counts(px, py, grid, grid)
    even_odd = (counts & 1).astype(np.uint8)
    walk = one_per_column_walk(counts)

    print(f"grid {SIZE} x {SIZE}, star of {px.size} vertices (radii 1500/900), "
          f"up to {per_row.max()} crossings per row; median of {args.repeat} runs "
          f"(peers: {args.peer_repeat})")
    print(f"{'method':34} {'time [ms]':>10}  {'measured on':18} {'points':>10} {'differ':>8}")
    for name, seconds, basis, n, differ in rows_table:
        print(f"{name:34} {seconds * 1e3:10.1f}  {basis:18} {n:10d} {differ:8d}")
    print()
    print(f"tovela equals the numpy even-odd count of crossings left of each point: "
          f"{np.array_equal(mask, even_odd)}")
    wrong = walk != even_odd
    print(f"one crossing per column: {int(wrong.sum())} of {mask.size} points wrong "
          f"({100 * wrong.mean():.2f} %), in {int(wrong.any(axis=1).sum())} of {SIZE} rows")


if __name__ == "__main__":
    main()
