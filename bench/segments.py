"""A1, A2: an ELT-class segmented mirror on 4096 x 4096, by tovela and by hcipy.

The mirror: `hexagonal_segments` in 17 rings of segments 1.45 m from corner to corner
(flat to flat 1.45 sqrt(3) / 2) with 4 mm gaps, kept between 2.5 and 14.95 pitches from the
center (798 segments), six spiders 0.4 m wide at 30 + 60 k degrees, on
`MappedPixels.pupil_grid(n, 40.0)`: pixels of 40 / n metres, centered on the optical axis.

A2, the mirror end to end, each call making its result as a user's does: the segments built,
the spiders taken away and the coverage, ``enclosed_polygon(pixels,
hexagonal_segments(...).difference(spiders(...)).geometry())``; beside it the same with
shapely's difference of the whole layout (``hexagonal_segments(...) - spiders(...)``).
The peer is hcipy's `make_segmented_aperture` of `make_hexagonal_aperture` at tovela's
segment centers (the same layout), times `make_spider_infinite` per spider (what its own
ELT aperture does), averaged by `evaluate_supersampled` over 4 x 4 points per pixel.

A1, one feature per segment: `coverage_fractions` of the 798 segments, the transmission
image of one value per segment and the index map, both from one reading of the cells
(`FeatureCoverage.image_and_index_map`), against one `enclosed_polygon` of their union; the
same by the two calls (`FeatureCoverage.image`, then `FeatureCoverage.index_map`), and the
same with the spiders cut out of each segment (`Segments.difference`), as further rows. The peer:
hcipy's per-segment fields (`make_segmented_aperture(..., return_segments=True)`, without
spiders, as it returns them) by `evaluate_supersampled` 4 x 4, timed on a few segments
spread over the layout and scaled to all 798; their error is measured against tovela's
exact fractions of the same segments, per pixel and per segment's area.
"""

from __future__ import annotations

import math

import numpy as np

from .harness import Config, Row, Workload, measure

CORNER_TO_CORNER = 1.45  # metres
FLAT = CORNER_TO_CORNER * math.sqrt(3.0) / 2.0
GAP = 0.004
PITCH = FLAT + GAP
RINGS = 17
INNER, OUTER = 2.5 * PITCH, 14.95 * PITCH
SPIDER_WIDTH = 0.4
SPIDER_ANGLES = [30.0 + 60.0 * k for k in range(6)]
SPIDER_REACH = 20.0  # past the outermost corner, 19.56 m out
DIAMETER = 40.0  # the grid's side


def segments():
    from tovela import shapes

    return shapes.hexagonal_segments(
        RINGS, FLAT, GAP, inner_radius=INNER, outer_radius=OUTER, return_centers=True
    )


def spiders():
    from tovela import shapes

    return shapes.spiders(SPIDER_ANGLES, SPIDER_WIDTH, SPIDER_REACH)


def _hcipy_segments(centers: np.ndarray, return_segments: bool):
    import hcipy

    positions = hcipy.CartesianGrid(
        hcipy.UnstructuredCoords([centers[:, 0].copy(), centers[:, 1].copy()])
    )
    # Circumdiameter 1.45 m; turned by 90 degrees its flats are at top and bottom, as
    # tovela's segments at angle 0.
    hexagon = hcipy.make_hexagonal_aperture(CORNER_TO_CORNER, angle=math.pi / 2)
    return hcipy.make_segmented_aperture(hexagon, positions, return_segments=return_segments)


def _hcipy_grid(size: int, skipped: list[str]):
    """hcipy's uniform grid over the pupil, or None without hcipy (the reason added to
    `skipped`, so the run still reports tovela's rows)."""
    try:
        import hcipy
    except ImportError as e:
        skipped.append(f"hcipy row skipped: {e} (pip install hcipy)")
        return None
    return hcipy.make_uniform_grid([size, size], [DIAMETER, DIAMETER])


def _hcipy_mirror(centers: np.ndarray):
    import hcipy

    mirror = _hcipy_segments(centers, False)
    vanes = [hcipy.make_spider_infinite([0.0, 0.0], t, SPIDER_WIDTH) for t in SPIDER_ANGLES]

    def aperture(grid):
        field = mirror(grid)
        for vane in vanes:
            field = field * vane(grid)
        return field

    return aperture


def _a2(cfg: Config, size: int) -> Workload:
    import tovela
    from tovela import shapes

    pixels = tovela.MappedPixels.pupil_grid(size, DIAMETER)

    def cut():
        geometry = segments().difference(spiders()).geometry()
        return tovela.enclosed_polygon(pixels, geometry)

    def whole():
        plain = shapes.hexagonal_segments(RINGS, FLAT, GAP, inner_radius=INNER, outer_radius=OUTER)
        return tovela.enclosed_polygon(pixels, plain - spiders())

    timing, image = measure(cut, cfg.repeat)
    build, geometry = measure(lambda: segments().difference(spiders()).geometry(), cfg.repeat)
    cover, _ = measure(lambda: tovela.enclosed_polygon(pixels, geometry), cfg.repeat)
    rows = [
        Row("A2", "tovela segments.difference + coverage", "tovela", timing, size * size,
            note=f"built {build.seconds * 1e3:.1f} ms + covered {cover.seconds * 1e3:.1f} ms"),
    ]  # fmt: skip
    timing, before = measure(whole, cfg.repeat)
    worst = float(np.abs(before - image).max())
    rows.append(
        Row("A2", "tovela layout - spiders + coverage", "exact", timing, size * size,
            note=f"max |difference| {worst:.1e}")
    )  # fmt: skip
    facts = {
        "size": size,
        "segments": 798,
        "pieces": int(len(geometry.geoms)),
        "area_m2": float(geometry.area),
        "build_seconds": build.seconds,
        "coverage_seconds": cover.seconds,
        "max_difference_from_whole_layout_difference": worst,
    }
    skipped: list[str] = []
    grid = _hcipy_grid(size, skipped)
    if grid is not None:
        import hcipy

        aperture = _hcipy_mirror(segments().centers)
        timing, field = measure(
            lambda: hcipy.evaluate_supersampled(aperture, grid, 4), cfg.peer_repeat, warmup=False
        )
        err = np.abs(np.asarray(field).reshape(size, size) - image)
        facts["hcipy_4x4_max_error"] = float(err.max())
        rows.append(
            Row("A2", "hcipy evaluate_supersampled 4x4", "approx", timing, size * size,
                note=f"max err {err.max():.2f}, {int(np.count_nonzero(err > 1e-6))} px off by "
                f"> 1e-6, area {(np.sum(field) - image.sum()):+.1f} px")
        )  # fmt: skip
    title = f"798-segment mirror, 6 spiders, end to end on {size} x {size}"
    return Workload("A2", title, "pixel", rows, facts, skipped=skipped)


def _a1(cfg: Config, size: int) -> Workload:
    import tovela

    pixels = tovela.MappedPixels.pupil_grid(size, DIAMETER)
    segs = segments()
    features = list(segs)
    union = segs.geometry()
    transmissions = np.random.default_rng(24).uniform(0.9, 1.0, len(segs))

    def per_segment(features=features):
        cover = tovela.coverage_fractions(pixels, features)
        return cover, *cover.image_and_index_map(transmissions)

    def separately():
        cover = tovela.coverage_fractions(pixels, features)
        return cover, cover.image(transmissions), cover.index_map()

    timing, (cover, gray, labels) = measure(per_segment, cfg.repeat)
    whole_timing, whole = measure(lambda: tovela.enclosed_polygon(pixels, union), cfg.repeat)
    two_timing, (_, two_gray, two_labels) = measure(separately, cfg.repeat)
    same = np.array_equal(cover.image(), whole)
    alike = np.array_equal(two_gray, gray) and np.array_equal(two_labels, labels)
    rows = [
        Row("A1", f"tovela fractions + image_and_index_map, {len(segs)}", "tovela", timing,
            size * size, note="image(1) = union bits" if same else "IMAGE DIFFERS"),
        Row("A1", "tovela enclosed_polygon of the union", "exact", whole_timing, size * size),
        Row("A1", "tovela fractions + image + index_map", "exact", two_timing, size * size,
            note="bits equal" if alike else "MAPS DIFFER"),
    ]  # fmt: skip
    cut = list(segs.difference(spiders()))
    cut_timing, (cut_cover, _, _) = measure(lambda: per_segment(cut), cfg.repeat)
    rows.append(
        Row("A1", "tovela the same, spiders cut out", "exact", cut_timing, size * size,
            note=f"{cut_cover.fractions.size} cells")
    )  # fmt: skip
    facts = {
        "size": size,
        "segments": len(segs),
        "cells": int(cover.fractions.size),
        "labelled_pixels": int(np.count_nonzero(labels >= 0)),
        "gray_total": float(gray.sum()),
    }
    skipped: list[str] = []
    grid = _hcipy_grid(size, skipped)
    if grid is not None:
        import hcipy

        _, generators = _hcipy_segments(segs.centers, True)
        few = 2 if cfg.quick else 4
        chosen = np.linspace(0, len(segs) - 1, few).round().astype(int)

        def peer():
            return [hcipy.evaluate_supersampled(generators[k], grid, 4) for k in chosen]

        timing, fields = measure(peer, cfg.peer_repeat, warmup=False)
        worst_pixel, worst_area = 0.0, 0.0
        for k, field in zip(chosen, fields):
            exact = np.zeros(size * size)
            r, c, f = cover[int(k)]
            exact[r.astype(np.int64) * size + c] = f
            worst_pixel = max(worst_pixel, float(np.abs(np.asarray(field) - exact).max()))
            worst_area = max(worst_area, abs(float(np.sum(field)) - math.fsum(f)))
        facts |= {"hcipy_segments_timed": chosen.tolist(), "hcipy_4x4_max_error": worst_pixel,
                  "hcipy_4x4_worst_segment_area_error_px": worst_area}  # fmt: skip
        rows.append(
            Row("A1", "hcipy return_segments, 4x4 each", "approx", timing, size * size,
                basis=f"{few} of {len(segs)} segs, scaled", scale=len(segs) / few,
                note=f"max err {worst_pixel:.2f} per px, {worst_area:.2f} px per segment")
        )  # fmt: skip
    title = f"{len(segs)} segments as features on {size} x {size}"
    return Workload("A1", title, "pixel", rows, facts, skipped=skipped)


def run(cfg: Config) -> list[Workload]:
    size = 512 if cfg.quick else 4096
    return [_a1(cfg, size), _a2(cfg, size)]
