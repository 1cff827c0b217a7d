"""W1: the containment mask of a 1000-vertex star on a 4096 x 4096 grid of pixel centres.

The star alternates radius 1500 and 900 around the origin; the grid is x = y =
arange(4096) - 2047.5. Quick runs shrink grid and star together by 8.
"""

from __future__ import annotations

import numpy as np

import _tovela

from .harness import Config, Row, Workload, measure


def star(n_vertices: int = 1000, outer: float = 1500.0, inner: float = 900.0):
    angle = 2 * np.pi * np.arange(n_vertices) / n_vertices
    radius = np.where(np.arange(n_vertices) % 2 == 0, outer, inner)
    return radius * np.cos(angle), radius * np.sin(angle)


def tovela_mask(px, py, grid_x, grid_y):
    mask = np.empty((grid_y.size, grid_x.size), dtype=np.uint8)
    _tovela.poly_grid_contains(
        px.ctypes.data,
        py.ctypes.data,
        px.size,
        grid_x.ctypes.data,
        grid_y.ctypes.data,
        mask.ctypes.data,
        grid_x.size,
        grid_y.size,
    )
    return mask


def numpy_scanline(px, py, grid_x, grid_y, block=64):
    """The straightforward numpy scanline: per row the crossing of every edge (same formula
    and rounding as the kernel), sorted, then the parity of the crossings left of each
    column. Blocks of rows keep the edge-by-row arrays small."""
    xa, ya = px[None, :], py[None, :]
    xb, yb = np.roll(px, -1)[None, :], np.roll(py, -1)[None, :]
    lo, hi = np.minimum(ya, yb), np.maximum(ya, yb)
    mask = np.empty((grid_y.size, grid_x.size), dtype=np.uint8)
    for start in range(0, grid_y.size, block):
        y = grid_y[start : start + block, None]
        crosses = (lo < y) & (y <= hi)
        with np.errstate(divide="ignore", invalid="ignore"):
            x = ((y - ya) * (xb - xa)) / (yb - ya) + xa
        x = np.sort(np.where(crosses, x, np.inf), axis=1)
        for k in range(y.shape[0]):
            mask[start + k] = np.searchsorted(x[k], grid_x, side="left") & 1
    return mask


def run(cfg: Config) -> Workload:
    size = 512 if cfg.quick else 4096
    shrink = size / 4096
    grid = np.arange(size, dtype=np.float64) - (size - 1) / 2
    px, py = star(outer=1500.0 * shrink, inner=900.0 * shrink)
    points = size * size
    rows: list[Row] = []

    timing, mask = measure(lambda: tovela_mask(px, py, grid, grid), cfg.repeat)
    rows.append(Row("W1", "tovela poly_grid_contains", "tovela", timing, points))
    inside = mask.astype(bool)

    timing, scan = measure(
        lambda: numpy_scanline(px, py, grid, grid), cfg.peer_repeat, warmup=False
    )
    rows.append(
        Row(
            "W1",
            "numpy scanline (crossings, parity)",
            "exact",
            timing,
            points,
            note=f"differ {int((scan != mask).sum())}",
        )
    )

    from PIL import Image, ImageDraw

    # PIL's pixel (c, r) has its centre at the grid point (grid[c], grid[r]).
    vertices = list(zip((px - grid[0]).tolist(), (py - grid[0]).tolist()))

    def pil_fill():
        image = Image.new("1", (size, size), 0)
        ImageDraw.Draw(image).polygon(vertices, fill=1)
        return np.asarray(image)

    timing, pil = measure(pil_fill, cfg.repeat)
    rows.append(
        Row(
            "W1",
            "PIL ImageDraw.polygon",
            "approx",
            timing,
            points,
            note=f"differ {int((pil != inside).sum())} (boundary pixels)",
        )
    )

    from skimage.draw import polygon2mask

    rc = np.column_stack([py - grid[0], px - grid[0]])  # row, column indices of the vertices
    timing, sk = measure(lambda: polygon2mask((size, size), rc), cfg.peer_repeat, warmup=False)
    rows.append(
        Row(
            "W1",
            "skimage polygon2mask",
            "approx",
            timing,
            points,
            note=f"differ {int((sk != inside).sum())}",
        )
    )

    import shapely

    polygon = shapely.Polygon(np.column_stack([px, py]))
    shapely.prepare(polygon)
    gx, gy = np.meshgrid(grid, grid)
    timing, sh = measure(
        lambda: shapely.contains_xy(polygon, gx, gy), cfg.peer_repeat, warmup=False
    )
    rows.append(
        Row(
            "W1",
            "shapely contains_xy (prepared)",
            "exact",
            timing,
            points,
            note=f"differ {int((sh != inside).sum())}",
        )
    )

    from matplotlib.path import Path

    path = Path(np.column_stack([np.append(px, px[0]), np.append(py, py[0])]), closed=True)
    sample = np.linspace(0, size - 1, 16 if cfg.quick else 64).round().astype(int)
    sx, sy = np.meshgrid(grid, grid[sample])
    pts = np.column_stack([sx.ravel(), sy.ravel()])
    timing, mp = measure(lambda: path.contains_points(pts), cfg.peer_repeat, warmup=False)
    rows.append(
        Row(
            "W1",
            "matplotlib Path.contains_points",
            "exact",
            timing,
            points,
            basis=f"{sample.size} rows, x{size / sample.size:g}",
            scale=size / sample.size,
            note=f"differ {int((mp != inside[sample].ravel()).sum())} of {mp.size}",
        )
    )

    return Workload(
        "W1",
        f"polygon mask, {px.size}-vertex star on {size} x {size}",
        "grid point",
        rows,
        {"size": size, "vertices": int(px.size), "inside": int(inside.sum())},
    )
