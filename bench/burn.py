"""R1, R2: burning 10,000 Voronoi features into a raster, by tovela and by rasterio.

R1: the Voronoi cells of Z1 (seeded random points, clipped to the raster's extent) burned
with their index as value into an 8192 x 8192 north-up raster of 30 m pixels, by
`tovela.rasterize` against ``rasterio.features.rasterize`` (GDAL's pixel-centre rule), on
the threads tovela picks and on one; the pixels where the two differ are counted. R2: the
same with ``all_touched=True``: tovela's rule (the interior meets the pixel, from the
exact coverage) against GDAL's (every pixel the boundary's line walk touches), timed, and
the pixels where the two rules give another value counted (reported, not a target).
Quick runs use 1024 x 1024 and 156 features.
"""

from __future__ import annotations

import numpy as np

from .harness import Config, Row, Workload, measure
from .zonal import LEFT, PIXEL, TOP, voronoi_cells


def _setup(cfg: Config):
    import tovela

    side, n = (1024, 156) if cfg.quick else (8192, 10_000)
    bounds = (LEFT, TOP - side * PIXEL, LEFT + side * PIXEL, TOP)
    cells = voronoi_cells(n, bounds)
    pixels = tovela.MappedPixels.from_bounds(bounds, (side, side))
    return side, cells, pixels


def _rasterio(side: int, cells, all_touched: bool):
    try:
        import rasterio.features
        from affine import Affine
    except ImportError as e:
        return None, f"rasterio rows skipped: {e} (pip install rasterio)"
    transform = Affine(PIXEL, 0.0, LEFT, 0.0, -PIXEL, TOP)
    shapes = list(zip(cells, range(len(cells))))

    def call():
        return rasterio.features.rasterize(
            shapes, out_shape=(side, side), transform=transform, fill=-1, dtype="int32",
            all_touched=all_touched,
        )  # fmt: skip

    return call, ""


def _workload(cfg: Config, name: str, all_touched: bool) -> Workload:
    import tovela

    side, cells, pixels = _setup(cfg)
    index = np.arange(len(cells), dtype=np.int32)
    threads = tovela.get_threads()

    def ours(count=None):
        return tovela.rasterize(
            pixels, cells, index, fill=-1, all_touched=all_touched, threads=count
        )

    rows = []
    timing, burned = measure(ours, cfg.repeat)
    rule = "all_touched" if all_touched else "centres"
    rows.append(Row(name, f"tovela rasterize {rule}, {threads} thr", "tovela", timing, side**2))
    # Where the call's time goes: into a raster it is handed (no fresh pages to fault in),
    # the features' preparation alone (read and checked on the calling thread), and numpy
    # filling a fresh raster of the same size (the pages alone, on one thread).
    from tovela._features import prepare_features

    kept = np.empty((side, side), dtype=np.int32)
    timing, _ = measure(
        lambda: tovela.rasterize(pixels, cells, index, fill=-1, all_touched=all_touched, out=kept),
        cfg.repeat,
    )
    rows.append(Row(name, f"tovela rasterize {rule}, into out=", "exact", timing, side**2))
    timing, _ = measure(lambda: prepare_features(cells), cfg.repeat)
    rows.append(Row(name, "tovela preparing the features alone", "exact", timing, side**2))
    timing, _ = measure(lambda: np.full((side, side), -1, np.int32), cfg.repeat)
    rows.append(Row(name, "numpy np.full of a fresh raster", "exact", timing, side**2))
    timing, single = measure(lambda: ours(1), cfg.repeat)
    same = np.array_equal(single, burned)
    rows.append(
        Row(name, f"tovela rasterize {rule}, 1 thread", "exact", timing, side**2,
            note="bits equal" if same else "BITS DIFFER")
    )  # fmt: skip
    facts: dict = {"raster": side, "features": len(cells), "tovela_threads_setting": threads}
    call, missing = _rasterio(side, cells, all_touched)
    skipped = [missing] if call is None else []
    if call is not None:
        timing, theirs = measure(call, cfg.peer_repeat)
        differ = int(np.count_nonzero(theirs != burned))
        rows.append(
            Row(name, f"rasterio rasterize {rule}", "approx" if all_touched else "exact",
                timing, side**2, note=f"differ {differ}")
        )  # fmt: skip
        facts["differing_pixels"] = differ
        if all_touched:
            # Each rule's own pixels, feature by feature, regardless of which feature
            # a shared pixel ends up with: how many pixels GDAL's walk takes that the
            # interior does not meet (its boundary only touches them), and the reverse.
            ones = np.ones(len(cells), dtype=np.uint16)
            exact = tovela.rasterize(pixels, cells, ones, all_touched=True, merge="add")
            import rasterio.features
            from affine import Affine

            gdal = rasterio.features.rasterize(
                list(zip(cells, ones.tolist())), out_shape=(side, side),
                transform=Affine(PIXEL, 0.0, LEFT, 0.0, -PIXEL, TOP), fill=0, dtype="uint16",
                all_touched=True, merge_alg=rasterio.enums.MergeAlg.add,
            )  # fmt: skip
            more = int(np.clip(gdal.astype(np.int64) - exact, 0, None).sum())
            fewer = int(np.clip(exact.astype(np.int64) - gdal, 0, None).sum())
            facts |= {"gdal_extra_feature_pixels": more, "gdal_missing_feature_pixels": fewer}
            rows[-1].note += f"; feature-pixels GDAL +{more} / -{fewer}"
    return Workload(
        name, f"{len(cells)} Voronoi features burned on {side} x {side} ({rule})", "pixel",
        rows, facts, skipped=skipped,
    )  # fmt: skip


def run(cfg: Config) -> list[Workload]:
    return [_workload(cfg, "R1", False), _workload(cfg, "R2", True)]
