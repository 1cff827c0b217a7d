"""W3: exact-area deposition of the polar mesh onto a 1025 x 1025 grid, each triangle with
numerator = denominator = its area (weight 1), so the image is the mesh's coverage.

Elements are candidate pixels: the pixels of every triangle's bounding box clamped to the
grid, the pixels the straightforward method measures one by one.
"""

from __future__ import annotations

import numpy as np

import _tovela
from tovela.mesh import triangle_areas

from .harness import Config, Row, Workload, measure
from .mesh import workload_mesh


def pixel_ranges(tris, size):
    h = (size - 1) // 2
    xs, ys = tris[:, 0::2], tris[:, 1::2]
    ilo = np.maximum(np.floor(xs.min(1) + 0.5), -h).astype(np.int64)
    ihi = np.minimum(np.floor(xs.max(1) + 0.5), h).astype(np.int64)
    jlo = np.maximum(np.floor(ys.min(1) + 0.5), -h).astype(np.int64)
    jhi = np.minimum(np.floor(ys.max(1) + 0.5), h).astype(np.int64)
    return ilo, np.maximum(ihi - ilo + 1, 0), jlo, np.maximum(jhi - jlo + 1, 0)


def candidate_pairs(tris, size):
    """(triangle index, i, j) of every candidate pixel, triangle by triangle."""
    ilo, nx, jlo, ny = pixel_ranges(tris, size)
    counts = nx * ny
    tri = np.repeat(np.arange(len(tris)), counts)
    local = np.arange(counts.sum()) - np.repeat(np.cumsum(counts) - counts, counts)
    return tri, ilo[tri] + local % nx[tri], jlo[tri] + local // nx[tri]


def tovela_deposit(tris, weights, size, image=None):
    image = np.zeros((size, size)) if image is None else image
    _tovela.accumulate_triangles(
        tris.ctypes.data,
        weights.ctypes.data,
        weights.ctypes.data,
        image.ctypes.data,
        len(tris),
        size,
    )
    return image


def _sh_pass(pts, count, axis, bound, keep_above):
    """One Sutherland-Hodgman pass over many polygons at once: pts (P, C, 2) with `count`
    points each, against x or y = bound (one bound per polygon)."""
    c = pts.shape[1]
    k = np.arange(c)[None, :]
    valid = k < count[:, None]
    prev = np.take_along_axis(pts, ((k - 1) % np.maximum(count, 1)[:, None])[..., None], axis=1)
    cur_c, prev_c = pts[..., axis], prev[..., axis]
    b = bound[:, None]
    cur_in = cur_c >= b if keep_above else cur_c <= b
    prev_in = prev_c >= b if keep_above else prev_c <= b
    with np.errstate(divide="ignore", invalid="ignore"):  # only where no crossing is used
        t = (b - prev_c) / (cur_c - prev_c)
        crossing = prev + t[..., None] * (pts - prev)
    emit = np.stack([valid & (prev_in != cur_in), valid & cur_in], axis=2).reshape(len(pts), 2 * c)
    cand = np.stack([crossing, pts], axis=2).reshape(len(pts), 2 * c, 2)
    cap = min(2 * c, 8)
    slot = np.cumsum(emit, axis=1) - 1
    rows, cols = np.nonzero(emit & (slot < cap))
    out = np.zeros((len(pts), cap, 2))
    out[rows, slot[rows, cols]] = cand[rows, cols]
    return out, np.minimum(emit.sum(axis=1), cap)


def numpy_clip_deposit(tris, weights, size, block=1 << 17):
    """Every (triangle, candidate pixel) pair clipped by four vectorized passes, areas by the
    shoelace formula, added with np.add.at: the per-pixel method written in numpy."""
    h = (size - 1) // 2
    image = np.zeros((size, size))
    tri, i, j = candidate_pairs(tris, size)
    for lo in range(0, tri.size, block):
        t, ii, jj = tri[lo : lo + block], i[lo : lo + block], j[lo : lo + block]
        pts = tris[t].reshape(-1, 3, 2)
        count = np.full(len(t), 3)
        for axis, offset, above in (
            (0, -0.5, True),
            (0, 0.5, False),
            (1, -0.5, True),
            (1, 0.5, False),
        ):
            pts, count = _sh_pass(pts, count, axis, (ii if axis == 0 else jj) + offset, above)
        k = np.arange(pts.shape[1])[None, :]
        prev = np.take_along_axis(pts, ((k - 1) % np.maximum(count, 1)[:, None])[..., None], 1)
        terms = prev[..., 0] * pts[..., 1] - pts[..., 0] * prev[..., 1]
        area = np.abs(np.where(k < count[:, None], terms, 0.0).sum(axis=1)) * 0.5
        area = np.where(count >= 3, area, 0.0)
        np.add.at(image, (jj + h, ii + h), weights[t] / weights[t] * area)
    return image


def shapely_deposit(tris, weights, size):
    import shapely

    h = (size - 1) // 2
    image = np.zeros((size, size))
    tri, i, j = candidate_pairs(tris, size)
    polys = shapely.polygons(tris.reshape(-1, 3, 2))
    boxes = shapely.box(i - 0.5, j - 0.5, i + 0.5, j + 0.5)
    area = shapely.area(shapely.intersection(polys[tri], boxes))
    np.add.at(image, (j + h, i + h), weights[tri] / weights[tri] * area)
    return image


def pil_supersampled(tris, size, factor=8):
    """Every triangle filled into an image `factor` times finer (PIL, pixel centres as the
    sampling rule), then block sums: the fraction of each pixel's samples inside."""
    from PIL import Image, ImageDraw

    h = (size - 1) // 2
    fine = Image.new("L", (size * factor, size * factor), 0)
    draw = ImageDraw.Draw(fine)
    coords = ((tris + (h + 0.5)) * factor - 0.5).tolist()
    for c in coords:
        draw.polygon(c, fill=1)
    counts = np.asarray(fine, dtype=np.float64).reshape(size, factor, size, factor)
    return counts.sum(axis=(1, 3)) / (factor * factor)


def run(cfg: Config) -> Workload:
    tris, size = workload_mesh(cfg.quick)
    weights = triangle_areas(tris)
    _, nx, _, ny = pixel_ranges(tris, size)
    candidates = int((nx * ny).sum())
    rows: list[Row] = []

    image = np.zeros((size, size))

    def deposit():
        image.fill(0.0)
        return tovela_deposit(tris, weights, size, image)

    timing, exact = measure(deposit, cfg.repeat)
    exact = exact.copy()
    mesh_area = float(weights.sum())
    rows.append(
        Row(
            "W3",
            "tovela accumulate_triangles",
            "tovela",
            timing,
            candidates,
            note=f"area error {exact.sum() - mesh_area:.1e}",
        )
    )

    # Peers on every k-th triangle, scaled by their share of the candidates.
    def subset(every):
        sub = np.ascontiguousarray(tris[::every])
        _, sx, _, sy = pixel_ranges(sub, size)
        share = candidates / int((sx * sy).sum())
        return sub, share, f"every {every}th triangle, x{share:.3g}"

    sub, share, basis = subset(4 if cfg.quick else 20)
    reference = tovela_deposit(sub, triangle_areas(sub), size)
    timing, img = measure(
        lambda: numpy_clip_deposit(sub, triangle_areas(sub), size), cfg.peer_repeat, warmup=False
    )
    rows.append(
        Row(
            "W3",
            "numpy Sutherland-Hodgman over all pairs",
            "exact",
            timing,
            candidates,
            basis=basis,
            scale=share,
            note=f"max diff {np.abs(img - reference).max():.1e}",
        )
    )

    sub, share, basis = subset(8 if cfg.quick else 200)
    reference = tovela_deposit(sub, triangle_areas(sub), size)
    timing, img = measure(
        lambda: shapely_deposit(sub, triangle_areas(sub), size), cfg.peer_repeat, warmup=False
    )
    rows.append(
        Row(
            "W3",
            "shapely intersection with pixel boxes",
            "exact",
            timing,
            candidates,
            basis=basis,
            scale=share,
            note=f"max diff {np.abs(img - reference).max():.1e}",
        )
    )

    timing, approx = measure(lambda: pil_supersampled(tris, size), cfg.peer_repeat, warmup=False)
    err = approx - exact
    rms = np.sqrt((err**2).mean())
    rows.append(
        Row(
            "W3",
            "PIL 8x8 supersampled fill + block sums",
            "approx",
            timing,
            candidates,
            note=f"area error {approx.sum() - mesh_area:+.1f} of {mesh_area:.0f}, "
            f"per pixel max {np.abs(err).max():.3f} rms {rms:.4f}",
        )
    )
    return Workload(
        "W3",
        f"deposition of {len(tris)} triangles onto {size} x {size}",
        "candidate pixel",
        rows,
        {
            "triangles": len(tris),
            "candidates": candidates,
            "size": size,
            "candidates_per_triangle": candidates / len(tris),
        },
    )
