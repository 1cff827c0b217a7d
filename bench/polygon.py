"""W6, W6L: coverage fractions of one big polygon, by tovela and by exactextract.

The polygon is the W5 pupil built by `tovela.shapes.pupil` for 1025 x 1025 with its
circles flattened to 7e-7 pixels, about 64 000 vertices (four parts: the spiders cut the
annulus), covering the centred grid of 1025 x 1025 (W6); W6L scales the same polygon by 4
about the centre (exact in floating point) onto 4097 x 4097. Quick runs use the pupil of
257 x 257 and 1025 x 1025.

exactextract gets the grid as an in-memory raster, a NumPyRasterSource over the extent
[-h - 1/2, h + 1/2] in x and y, so its cells are tovela's pixels; its cell ids count rows
from the top (largest y), which is flipped into tovela's rows by y. Its operations
`cell_id` and `coverage` return the fraction of every cell the polygon touches. It is fed
the polygon as WKB through a minimal feature source (the fastest way found; the GeoJSON
dict, which it serialises to text and parses, is the other row). tovela's row is
`enclosed_polygon` on `MappedPixels.centered_grid` on the threads tovela picks, writing into
a preallocated image; a second row runs it on one thread, as exactextract runs. The peers'
times do not include spreading their cell lists into an image.
"""

from __future__ import annotations

import numpy as np

from .harness import Config, Row, Workload, measure
from .pupil_reference import Pupil
from .wkb_source import wkb_source

TOLERANCE = 7e-7  # flattening of the circles: about 64k vertices at 1025


def _image(size: int, result) -> np.ndarray:
    props = result[0]["properties"]
    image = np.zeros(size * size)
    cells = np.asarray(props["cell_id"], dtype=np.int64)
    image[cells] = props["coverage"]
    return image.reshape(size, size)[::-1]  # exactextract's row 0 is the top


def run(cfg: Config) -> list[Workload]:
    import shapely

    import tovela
    from tovela import shapes

    base = 257 if cfg.quick else 1025
    p = Pupil.for_grid(base)
    pupil = shapes.pupil(
        2.0 * p.radius,
        obstruction_diameter=2.0 * p.obstruction,
        spider_width=p.width,
        spider_angles=list(p.angles),
        tolerance=TOLERANCE,
    )
    vertices = int(shapely.get_num_coordinates(pupil))
    threads = tovela.get_threads()
    try:
        import exactextract
        from exactextract.raster import NumPyRasterSource
    except ImportError as e:
        exactextract = None
        missing = f"exactextract rows skipped: {e} (pip install exactextract)"

    results = []
    for name, scale in (("W6", 1), ("W6L", 4)):
        size = (base - 1) * scale + 1
        h = (size - 1) // 2
        geometry = shapely.affinity.scale(pupil, scale, scale, origin=(0.0, 0.0))
        pixels = tovela.MappedPixels.centered_grid(size)
        out = np.empty((size, size))
        timing, image = measure(lambda: tovela.enclosed_polygon(pixels, geometry, out), cfg.repeat)
        cut = np.count_nonzero((image > 0) & (image < 1))
        rows = [
            Row(
                name,
                f"tovela enclosed_polygon, {threads} threads",
                "tovela",
                timing,
                size * size,
                note=f"{cut} px cut",
            )
        ]
        # exactextract runs on one thread: the same call on one, for the cost per core.
        timing, single = measure(
            lambda: tovela.enclosed_polygon(pixels, geometry, threads=1), cfg.repeat
        )
        rows.append(
            Row(
                name,
                "tovela enclosed_polygon, 1 thread",
                "exact",
                timing,
                size * size,
                note="bits equal" if np.array_equal(single, image) else "BITS DIFFER",
            )
        )
        facts = {
            "size": size,
            "vertices": vertices,
            "parts": len(geometry.geoms),
            "tolerance": TOLERANCE * scale,
            "tovela_threads_setting": threads,
            "area_error": float(image.sum() - geometry.area),
        }
        skipped, remarks = [], []
        if exactextract is None:
            skipped.append(missing)
        else:
            raster = NumPyRasterSource(
                np.zeros((size, size), dtype=np.float32), -h - 0.5, -h - 0.5, h + 0.5, h + 0.5
            )
            ops = ["cell_id", "coverage"]
            remarks = [
                f"exactextract: NumPyRasterSource over [{-h - 0.5:g}, {h + 0.5:g}] "
                "squared, so its cells are tovela's pixels (rows flipped); ops cell_id "
                "and coverage; its fractions are single precision"
            ]
            wkb = shapely.to_wkb(geometry)
            feature = {
                "type": "Feature",
                "properties": {},
                "geometry": shapely.geometry.mapping(geometry),
            }
            worst = 0.0
            for method, vec in (
                ("exactextract cell_id+coverage, WKB", lambda: wkb_source([wkb])),
                ("exactextract cell_id+coverage, GeoJSON", lambda: [feature]),
            ):
                timing, result = measure(
                    lambda vec=vec: exactextract.exact_extract(raster, vec(), ops), cfg.peer_repeat
                )
                diff = np.abs(_image(size, result) - image)
                worst = max(worst, float(diff.max()))
                rows.append(
                    Row(
                        name,
                        method,
                        "exact",
                        timing,
                        size * size,
                        note=f"max |diff| {diff.max():.1e}, "
                        f"{np.count_nonzero(diff > 1e-7)} px > 1e-7",
                    )
                )
            facts["max_difference"] = worst
        results.append(
            Workload(
                name,
                f"coverage of a {vertices}-vertex pupil polygon on {size} x {size}",
                "pixel",
                rows,
                facts,
                remarks=remarks,
                skipped=skipped,
            )
        )
    return results
