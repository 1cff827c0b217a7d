"""Z1, Z2, Z3: many features in one call, by tovela and by exactextract.

Z1: 10,000 Voronoi cells of seeded random points, clipped to the extent of a 4096 x 4096
north-up raster of 30 m pixels (UTM-like coordinates), `zonal_stats(..., ["sum", "mean"])`
against exactextract's ``exact_extract(raster, features, ["sum", "mean"])``, on one thread
and on the threads tovela picks. Z2: one 200k-vertex polygon with holes (a wavy disc, star
shaped about its centre so it is simple, and eight round holes) on 4096 x 4096 and on
16384 x 1024, `coverage_fractions` and `zonal_stats` against exactextract's cell list
(``cell_id``, ``coverage``) and its ``sum``. Z3: the 798 segments of a hexagonal mirror (16
rings without the centre and the 18 outermost) at 4096 x 4096, `coverage_fractions` of all
segments against one `enclosed_polygon` of their union (a MultiPolygon: the same edges),
each making its result. Quick runs shrink the
rasters by 4 and the feature counts with them.

exactextract gets each raster as a NumPyRasterSource over the same extent, so its cells are
tovela's pixels, and the features as WKB through a minimal feature source (the fastest
input found). Its fractions are single precision: fractions are compared to 1e-7, sums
relative to the sum of |f v|.
"""

from __future__ import annotations

import numpy as np

from .harness import Config, Row, Workload, measure
from .wkb_source import wkb_source

PIXEL = 30.0
LEFT, TOP = 500000.0, 4300000.0


def _raster(shape: tuple[int, int], seed: int):
    import tovela

    rows, cols = shape
    bounds = (LEFT, TOP - rows * PIXEL, LEFT + cols * PIXEL, TOP)
    values = np.random.default_rng(seed).normal(100.0, 20.0, shape)
    return bounds, values, tovela.MappedPixels.from_bounds(bounds, shape)


def _exactextract():
    try:
        import exactextract
        from exactextract.raster import NumPyRasterSource
    except ImportError as e:
        return None, None, f"exactextract rows skipped: {e} (pip install exactextract)"
    return exactextract, NumPyRasterSource, ""


def _cells_image(shape: tuple[int, int], props: dict) -> np.ndarray:
    image = np.zeros(shape[0] * shape[1])
    image[np.asarray(props["cell_id"], dtype=np.int64)] = props["coverage"]
    return image.reshape(shape)  # cell ids count rows from the top, as tovela's rows do


def voronoi_cells(n: int, bounds: tuple[float, float, float, float], seed: int = 1):
    import shapely

    left, bottom, right, top = bounds
    points = np.random.default_rng(seed).uniform([left, bottom], [right, top], (n, 2))
    cells = shapely.get_parts(shapely.voronoi_polygons(shapely.multipoints(points)))
    return shapely.intersection(cells, shapely.box(*bounds))


def holed_polygon(vertices: int, bounds: tuple[float, float, float, float]):
    """A wavy disc of `vertices` vertices filling most of `bounds`, with eight round holes."""
    import shapely

    left, bottom, right, top = bounds
    cx, cy = (left + right) / 2, (bottom + top) / 2
    rx, ry = 0.45 * (right - left), 0.45 * (top - bottom)
    t = np.linspace(0.0, 2 * np.pi, vertices, endpoint=False)
    wave = 1.0 + 0.04 * np.sin(37 * t) + 0.01 * np.sin(1999 * t)
    shell = np.column_stack([cx + rx * wave * np.cos(t), cy + ry * wave * np.sin(t)])
    holes = []
    for k in range(8):
        a = 2 * np.pi * k / 8
        hx, hy = cx + 0.5 * rx * np.cos(a), cy + 0.5 * ry * np.sin(a)
        holes.append(shapely.Point(hx, hy).buffer(0.08 * min(rx, ry), 64).exterior.coords)
    return shapely.Polygon(shell, holes)


def _z1(cfg: Config) -> Workload:
    import shapely

    import tovela

    side, n = (1024, 625) if cfg.quick else (4096, 10_000)
    bounds, values, pixels = _raster((side, side), 2)
    cells = voronoi_cells(n, bounds)
    threads = tovela.get_threads()
    rows = []
    timing, ours = measure(
        lambda: tovela.zonal_stats(values, pixels, cells, ["sum", "mean"]), cfg.repeat
    )
    rows.append(Row("Z1", f"tovela zonal_stats, {threads} threads", "tovela", timing, n))
    timing, single = measure(
        lambda: tovela.zonal_stats(values, pixels, cells, ["sum", "mean"], threads=1), cfg.repeat
    )
    same = all(np.array_equal(single[k], ours[k]) for k in ours)
    rows.append(
        Row("Z1", "tovela zonal_stats, 1 thread", "exact", timing, n,
            note="bits equal" if same else "BITS DIFFER")
    )  # fmt: skip
    facts: dict = {"raster": side, "features": n, "tovela_threads_setting": threads}
    ee, source, missing = _exactextract()
    skipped = [missing] if ee is None else []
    if ee is not None:
        raster = source(values, *bounds)
        blobs = list(shapely.to_wkb(cells))
        timing, theirs = measure(
            lambda: ee.exact_extract(raster, wkb_source(blobs), ["sum", "mean"]), cfg.peer_repeat
        )
        their_sum = np.array([f["properties"]["sum"] for f in theirs])
        scale = tovela.zonal_stats(np.abs(values), pixels, cells, ["sum"])["sum"]
        worst_sum = float(np.max(np.abs(their_sum - ours["sum"]) / scale))
        # exactextract keeps fractions in single precision: the same sums from tovela's
        # fractions rounded to float32 tell its rounding from a difference of geometry.
        every = tovela.coverage_fractions(pixels, cells)
        owner = np.repeat(np.arange(n), np.diff(every.offsets))
        rounded = every.fractions.astype(np.float32).astype(np.float64)
        sums32 = np.bincount(owner, rounded * values[every.rows, every.cols], minlength=n)
        worst_32 = float(np.max(np.abs(their_sum - sums32) / scale))
        sample = slice(0, 50)
        listed = ee.exact_extract(raster, wkb_source(blobs[sample]), ["cell_id", "coverage"])
        cover = tovela.coverage_fractions(pixels, cells[sample])
        worst_f = 0.0
        for k, feature in enumerate(listed):
            image = np.zeros(values.shape)
            r, c, f = cover[k]
            image[r, c] = f
            worst_f = max(
                worst_f,
                float(np.abs(_cells_image(values.shape, feature["properties"]) - image).max()),
            )
        rows.append(
            Row("Z1", "exactextract sum+mean, WKB", "exact", timing, n,
                note=f"sums rel {worst_sum:.1e} ({worst_32:.1e} vs f32 fractions), "
                f"fractions {worst_f:.1e} (50 cells)")
        )  # fmt: skip
        facts |= {
            "sum_relative_difference": worst_sum,
            "sum_relative_difference_float32_fractions": worst_32,
            "fraction_difference": worst_f,
        }
    return Workload(
        "Z1", f"sum + mean over {n} Voronoi cells on {side} x {side}", "feature", rows, facts,
        skipped=skipped,
    )  # fmt: skip


def _z2(cfg: Config) -> list[Workload]:
    import shapely

    import tovela

    vertices = 50_000 if cfg.quick else 200_000
    shapes = [(1024, 1024), (4096, 256)] if cfg.quick else [(4096, 4096), (16384, 1024)]
    threads = tovela.get_threads()
    ee, source, missing = _exactextract()
    out = []
    for i, shape in enumerate(shapes):
        name = f"Z2{'ab'[i]}"
        bounds, values, pixels = _raster(shape, 3)
        polygon = holed_polygon(vertices, bounds)
        count = shape[0] * shape[1]
        timing, cover = measure(lambda: tovela.coverage_fractions(pixels, [polygon]), cfg.repeat)
        rows = [Row(name, f"tovela coverage_fractions, {threads} thr", "tovela", timing, count)]
        timing, stats = measure(
            lambda: tovela.zonal_stats(values, pixels, [polygon], ["sum"]), cfg.repeat
        )
        rows.append(Row(name, f"tovela zonal_stats sum, {threads} thr", "exact", timing, count))
        timing, _ = measure(
            lambda: tovela.coverage_fractions(pixels, [polygon], threads=1), cfg.repeat
        )
        rows.append(Row(name, "tovela coverage_fractions, 1 thread", "exact", timing, count))
        facts: dict = {"shape": shape, "vertices": int(shapely.get_num_coordinates(polygon))}
        skipped = [missing] if ee is None else []
        if ee is not None:
            raster = source(values, *bounds)
            blob = [shapely.to_wkb(polygon)]
            timing, listed = measure(
                lambda: ee.exact_extract(raster, wkb_source(blob), ["cell_id", "coverage"]),
                cfg.peer_repeat,
            )
            image = np.zeros(shape)
            r, c, f = cover[0]
            image[r, c] = f
            worst = float(np.abs(_cells_image(shape, listed[0]["properties"]) - image).max())
            rows.append(
                Row(name, "exactextract cell_id+coverage, WKB", "exact", timing, count,
                    note=f"max |diff| {worst:.1e}")
            )  # fmt: skip
            timing, summed = measure(
                lambda: ee.exact_extract(raster, wkb_source(blob), ["sum"]), cfg.peer_repeat
            )
            rel = abs(summed[0]["properties"]["sum"] - stats["sum"][0]) / abs(stats["sum"][0])
            rows.append(
                Row(name, "exactextract sum, WKB", "exact", timing, count,
                    note=f"sum rel {rel:.1e}")
            )  # fmt: skip
            facts |= {"max_difference": worst, "sum_relative_difference": rel}
        out.append(
            Workload(name, f"one {vertices}-vertex polygon with holes on {shape[0]} x "
                     f"{shape[1]}", "pixel", rows, facts, skipped=skipped)
        )  # fmt: skip
    return out


def _z3(cfg: Config) -> Workload:
    import tovela
    from tovela import shapes

    side = 1024 if cfg.quick else 4096
    import shapely

    # 16 rings hold 816 segments; the 18 farthest from the centre (three at each corner of
    # the outer ring) go, as on a 798-segment primary.
    every = list(shapes.hexagonal_segments(16, 1.0, 0.02).geoms)
    distance = np.hypot(*shapely.get_coordinates(shapely.centroid(every)).T)
    segments = [every[k] for k in np.sort(np.argsort(distance, kind="stable")[:798])]
    mirror = shapely.MultiPolygon(segments)
    extent = 1.02 * float(np.abs(np.asarray(mirror.bounds)).max())
    step = 2 * extent / side
    pixels = tovela.MappedPixels.from_affine(
        (side, side), [[step, 0.0], [0.0, step]], (-extent + step / 2, -extent + step / 2)
    )
    # Both calls make their result, as a user's calls do.
    timing, union = measure(lambda: tovela.enclosed_polygon(pixels, mirror), cfg.repeat)
    rows = [Row("Z3", "tovela enclosed_polygon of the union", "tovela", timing, side * side)]
    timing, cover = measure(lambda: tovela.coverage_fractions(pixels, segments), cfg.repeat)
    same = np.array_equal(cover.image(), union)
    rows.append(
        Row("Z3", f"tovela coverage_fractions, {len(segments)} segs", "exact", timing,
            side * side, note="image = union bits" if same else "IMAGE DIFFERS")
    )  # fmt: skip
    return Workload(
        "Z3", f"{len(segments)} hexagonal segments on {side} x {side}", "pixel", rows,
        {"segments": len(segments), "size": side},
    )  # fmt: skip


def run(cfg: Config) -> list[Workload]:
    return [_z1(cfg), *_z2(cfg), _z3(cfg)]
