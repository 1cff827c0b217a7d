"""W5: a telescope pupil on 1025 x 1025 unit pixels, by tovela and by optics packages.

The pupil is the demo's (see `pupil_reference`): primary radius 461.25, obstruction radius
152.21, four spiders 9.225 wide at 20, 110, 200 and 290 degrees. tovela's row times the
whole path a user takes: `tovela.shapes.pupil` (circles flattened to the default
tolerance, shapely Booleans for the obstruction and spiders) and `tovela.enclosed_polygon`
on `MappedPixels.centered_grid`, on the threads tovela picks and then on one. Every row's
error is measured against the exact reference.

The peers get the same geometry on the same pixels:

* hcipy: `make_uniform_grid([n, n], [n, n])` has its points at the centred grid's pixel
  centres (x by column, y by row, spacing 1); the aperture is `make_circular_aperture` of
  the primary less that of the obstruction, times one `make_spider` per spider from the
  centre to twice the primary's radius along its angle (the spider band of tovela's
  builder, whose end lies in the obstruction); `evaluate_supersampled` averages it over
  k x k points per pixel at the sub-pixel centres.
* poppy: `CircularAperture` (gray pixels on its rim) and `SecondaryObscuration` with four
  supports rotated by 20 degrees (each a ray from the centre, hard-edged), sampled with
  npix = n over grid_size = n metres, so one metre is one pixel and pixel centres are
  (index - (n - 1) / 2), the centred grid's.
"""

from __future__ import annotations

import math

import numpy as np

from .harness import Config, Row, Workload, measure
from .pupil_reference import Pupil, exact_coverage


def _errors(image: np.ndarray, exact: np.ndarray) -> tuple[float, str]:
    err = np.abs(image - exact)
    worst = float(err.max())
    wrong = int(np.count_nonzero(err > 1e-6))
    return worst, (
        f"max err {worst:.1e}, {wrong} px off by > 1e-6, area {image.sum() - exact.sum():+.2e}"
    )


def hcipy_aperture(p: Pupil):
    """The pupil as an hcipy field generator, from hcipy's own aperture functions."""
    import hcipy

    primary = hcipy.make_circular_aperture(2.0 * p.radius)
    hole = hcipy.make_circular_aperture(2.0 * p.obstruction)
    spiders = [
        hcipy.make_spider(
            (0.0, 0.0), (2.0 * p.radius * math.cos(t), 2.0 * p.radius * math.sin(t)), p.width
        )
        for t in np.radians(p.angles)
    ]

    def aperture(grid):
        field = primary(grid) - hole(grid)
        for spider in spiders:
            field = field * spider(grid)
        return field

    return aperture


def poppy_optic(p: Pupil):
    import poppy

    return poppy.CompoundAnalyticOptic(
        [
            poppy.CircularAperture(radius=p.radius),
            poppy.SecondaryObscuration(
                secondary_radius=p.obstruction,
                n_supports=len(p.angles),
                support_width=p.width,
                support_angle_offset=p.angles[0],
            ),
        ]
    )


def run(cfg: Config) -> Workload:
    import shapely

    import tovela
    from tovela import shapes

    size = 257 if cfg.quick else 1025
    p = Pupil.for_grid(size)
    pixels = tovela.MappedPixels.centered_grid(size)
    exact, resolved = exact_coverage(p)
    threads = tovela.get_threads()
    rows: list[Row] = []
    skipped: list[str] = []
    relative = (exact.sum() - p.area()) / p.area()
    remarks = [
        f"reference: {resolved} boundary pixels as shapely Booleans of each square with "
        f"circle sectors flattened to a sagitta of 1e-10 and exact spider rectangles; "
        f"its total is the closed-form area to {relative:+.1e} (rel)"
    ]
    out = np.empty((size, size))

    def tovela_pupil(threads=None):
        geometry = shapes.pupil(
            2.0 * p.radius,
            obstruction_diameter=2.0 * p.obstruction,
            spider_width=p.width,
            spider_angles=list(p.angles),
        )
        return tovela.enclosed_polygon(pixels, geometry, out, threads=threads), geometry

    timing, (image, geometry) = measure(tovela_pupil, cfg.repeat)
    image = image.copy()
    worst, note = _errors(image, exact)
    vertices = int(shapely.get_num_coordinates(geometry))
    rows.append(
        Row(
            "W5",
            f"tovela shapes + enclosed_polygon, {threads} thr",
            "tovela",
            timing,
            size * size,
            note=f"{note}; {vertices} vertices",
        )
    )
    # The peers run on one thread: the same path on one, for the cost per core.
    timing, (single, _) = measure(lambda: tovela_pupil(threads=1), cfg.repeat)
    rows.append(
        Row(
            "W5",
            "tovela shapes + enclosed_polygon, 1 thr",
            "exact",
            timing,
            size * size,
            note="bits equal" if np.array_equal(single, image) else "BITS DIFFER",
        )
    )
    facts = {
        "size": size,
        "radius": p.radius,
        "obstruction": p.obstruction,
        "spider_width": p.width,
        "spider_angles": list(p.angles),
        "reference_area": float(exact.sum()),
        "analytic_area": p.area(),
        "reference_pixels_resolved": resolved,
        "tovela_vertices": vertices,
        "tovela_threads_setting": threads,
        "tovela_max_error": worst,
    }

    try:
        import hcipy
    except ImportError as e:
        skipped.append(f"hcipy rows skipped: {e} (pip install hcipy)")
    else:
        grid = hcipy.make_uniform_grid([size, size], [size, size])
        remarks.append(
            f"hcipy: make_uniform_grid([{size}]*2, [{size}]*2) has its points at the "
            "pixel centres; circular apertures of the primary less the obstruction, "
            "times make_spider from the centre to twice the radius per angle"
        )
        aperture = hcipy_aperture(p)
        for k in (4, 8):
            timing, field = measure(
                lambda k=k: hcipy.evaluate_supersampled(aperture, grid, k),
                cfg.peer_repeat,
                warmup=False,
            )
            worst, note = _errors(np.asarray(field).reshape(size, size), exact)
            facts[f"hcipy_{k}x{k}_max_error"] = worst
            rows.append(
                Row(
                    "W5",
                    f"hcipy evaluate_supersampled {k}x{k}",
                    "approx",
                    timing,
                    size * size,
                    note=note,
                )
            )

    try:
        import poppy  # noqa: F401  (imported again where it is used)
    except ImportError as e:
        skipped.append(f"poppy row skipped: {e} (pip install poppy)")
    else:
        optic = poppy_optic(p)
        remarks.append(
            f"poppy: CircularAperture x SecondaryObscuration (4 supports, offset "
            f"{p.angles[0]:g} deg), sample(npix={size}, grid_size={size} m): one metre "
            "per pixel, centres at index - (n - 1) / 2"
        )
        timing, sampled = measure(
            lambda: optic.sample(npix=size, grid_size=float(size)), cfg.peer_repeat
        )
        worst, note = _errors(np.asarray(sampled), exact)
        facts["poppy_max_error"] = worst
        rows.append(
            Row(
                "W5",
                "poppy CompoundAnalyticOptic.sample",
                "approx",
                timing,
                size * size,
                note=note + " (gray pixels on the primary only)",
            )
        )

    title = (
        f"pupil (diameter {2.0 * p.radius:g}, obstruction {p.obstruction / p.radius:.2f}, "
        f"4 spiders {p.width:g} wide) on {size} x {size}"
    )
    return Workload("W5", title, "pixel", rows, facts, remarks=remarks, skipped=skipped)
