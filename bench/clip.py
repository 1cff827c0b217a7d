"""W4: the polar mesh clipped to keep the inside of the circle of radius 300 around the
origin (W4c), and with the strut -20 <= x <= 20, length 1200, centred, removed (W4s).
Elements are input triangles."""

from __future__ import annotations

import numpy as np

import _tovela
from tovela.mesh import triangle_areas

from .harness import Config, Row, Workload, measure
from .mesh import workload_mesh


def run(cfg: Config) -> list[Workload]:
    import shapely

    tris, _ = workload_mesh(cfg.quick)
    shrink = 8 if cfg.quick else 1
    n = len(tris)
    out = np.empty((7 * n, 6))
    counters = np.zeros(2, dtype=np.int32)
    dropped, clipped = counters.ctypes.data, counters.ctypes.data + 4
    r = 300.0 / shrink
    half_width, length = 20.0 / shrink, 1200.0 / shrink

    def circle():
        return _tovela.clip_triangles_to_circle(
            tris.ctypes.data, n, 0.0, 0.0, r, 1, 0.0, out.ctypes.data, dropped, clipped
        )

    def strut():
        return _tovela.clip_triangles_to_strut(
            tris.ctypes.data,
            n,
            -half_width,
            0.0,
            1.0,
            0.0,
            half_width,
            0.0,
            1.0,
            0.0,
            0.0,
            0.0,
            length,
            0.0,
            out.ctypes.data,
            dropped,
            clipped,
        )

    polys = shapely.polygons(tris.reshape(-1, 3, 2))
    disc = shapely.Point(0.0, 0.0).buffer(r, quad_segs=256)
    rect = shapely.box(-half_width, -length / 2, half_width, length / 2)
    xs, ys = tris[:, 0::2], tris[:, 1::2]

    def classify_circle():
        d = np.hypot(xs, ys)
        copy = (d <= r).all(axis=1)
        cut = ~copy & ~(d >= r).all(axis=1)
        kept = shapely.intersection(polys[cut], disc)
        return float(triangle_areas(tris[copy]).sum() + shapely.area(kept).sum())

    def classify_strut():
        beyond = (
            (xs <= -half_width).all(1)
            | (xs >= half_width).all(1)
            | (ys <= -length / 2).all(1)
            | (ys >= length / 2).all(1)
        )
        inside = ((np.abs(xs) <= half_width) & (np.abs(ys) <= length / 2)).all(1)
        cut = ~beyond & ~inside
        kept = shapely.difference(polys[cut], rect)
        return float(triangle_areas(tris[beyond]).sum() + shapely.area(kept).sum())

    every = 10 if cfg.quick else 50
    picked = polys[::every]
    scale = n / picked.size

    results = []
    for name, title, call, classify, whole in (
        (
            "W4c",
            f"circle clip (keep r <= {r:g})",
            circle,
            classify_circle,
            lambda: shapely.intersection(picked, disc),
        ),
        (
            "W4s",
            f"strut removal (|x| <= {half_width:g}, length {length:g})",
            strut,
            classify_strut,
            lambda: shapely.difference(picked, rect),
        ),
    ):
        rows: list[Row] = []
        timing, written = measure(call, cfg.repeat)
        counters[:] = 0
        written = call()
        kept_area = float(triangle_areas(out[:written]).sum())
        rows.append(
            Row(
                name,
                "tovela",
                "tovela",
                timing,
                n,
                note=f"{written} out, {counters[0]} dropped, {counters[1]} cut",
            )
        )
        timing, area = measure(classify, cfg.peer_repeat, warmup=False)
        rows.append(
            Row(
                name,
                "numpy classification + shapely on cut",
                "exact",
                timing,
                n,
                note=f"area differs by {abs(area - kept_area) / kept_area:.1e} (rel)",
            )
        )
        timing, _ = measure(whole, cfg.peer_repeat, warmup=False)
        rows.append(
            Row(
                name,
                "shapely on every triangle",
                "exact",
                timing,
                n,
                basis=f"every {every}th, x{scale:.3g}",
                scale=scale,
            )
        )
        results.append(
            Workload(
                name,
                f"{title} of {n} triangles",
                "input triangle",
                rows,
                {
                    "triangles": n,
                    "written": int(written),
                    "dropped": int(counters[0]),
                    "cut": int(counters[1]),
                },
            )
        )
    return results
