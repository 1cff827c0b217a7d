"""Per-call cost of reading a polygon into pixel space, apart from the coverage kernel.

    python -m bench.polygon_prep [--repeat N]

For the W6 pupil (the W5 geometry flattened to 7e-7 pixels, about 62 000 vertices in four
parts) on the centred grid of 1025 and on a mirrored affine grid, and for a polygon with
holes, prints the best and the median time of `tovela._regions.pixel_rings` (the region
formed, its rings mapped into pixel space and oriented: everything `enclosed_polygon`
does before the kernel), and of the whole `enclosed_polygon` call on 1 and 8 threads
into a preallocated image, with the page faults per call (memory taken fresh from the
system: at about 1 to 3 us each, what large temporaries cost beyond their copying). Not a
workload of the harness: a probe of the layer's overhead, for comparing two trees on one
machine.
"""

from __future__ import annotations

import argparse
import resource
import statistics
import time
from collections.abc import Callable

import numpy as np


def _times(call: Callable[[], object], repeat: int) -> tuple[float, float, float]:
    call()
    seconds = []
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        seconds.append(time.perf_counter() - start)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    return min(seconds) * 1e3, statistics.median(seconds) * 1e3, faults / repeat


def main() -> None:
    import shapely

    import tovela
    from tovela import shapes
    from tovela._regions import pixel_rings
    from tovela.geometry import pixels_map

    from .polygon import TOLERANCE
    from .pupil_reference import Pupil

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=200)
    args = parser.parse_args()

    p = Pupil.for_grid(1025)
    pupil = shapes.pupil(
        2.0 * p.radius,
        obstruction_diameter=2.0 * p.obstruction,
        spider_width=p.width,
        spider_angles=list(p.angles),
        tolerance=TOLERANCE,
    )
    annulus = shapes.pupil(
        2.0 * p.radius, obstruction_diameter=2.0 * p.obstruction, tolerance=TOLERANCE
    )
    h = 512.0
    cases = {
        "W6 pupil, centred grid": (pupil, tovela.MappedPixels.centered_grid(1025)),
        "W6 pupil, mirrored grid": (
            pupil,
            tovela.MappedPixels.from_affine((1025, 1025), [[1.0, 0.0], [0.0, -1.0]], (-h, h)),
        ),
        "annulus (one hole), centred grid": (annulus, tovela.MappedPixels.centered_grid(1025)),
    }
    print(
        f"{'case':34s} {'vertices':>8s}  {'step':28s} {'best ms':>8s} {'median ms':>9s} "
        f"{'faults':>7s}"
    )
    for name, (geometry, pixels) in cases.items():
        grid = pixels_map(pixels)
        out = np.empty(pixels.shape)
        steps = {
            "pixel_rings (prep)": lambda: pixel_rings(geometry, "evenodd", grid),
            "enclosed_polygon, 1 thread": lambda: tovela.enclosed_polygon(
                pixels, geometry, out, threads=1
            ),
            "enclosed_polygon, 8 threads": lambda: tovela.enclosed_polygon(
                pixels, geometry, out, threads=8
            ),
        }
        vertices = int(shapely.get_num_coordinates(geometry))
        for step, call in steps.items():
            best, median, faults = _times(call, args.repeat)
            print(f"{name:34s} {vertices:8d}  {step:28s} {best:8.3f} {median:9.3f} {faults:7.0f}")


if __name__ == "__main__":
    main()
