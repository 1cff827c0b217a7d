"""The fast path's validity decision, many raw rings, and self-intersecting rings.

    python -m bench.validity [--repeat N] [--threads T] [--quick]

V1: one polygon of about 200 000 vertices with three holes (a wavy, slightly jagged shell)
on the centred grid of 4096 x 4096: `enclosed_polygon` into a preallocated image on one
thread and on T threads (all usable cores by default), the best of N runs each, in one
run, and their ratio (the target is at least 4); beside it the decision alone, natively
on 1 and T threads, and shapely's `is_valid`, which the fast path took before; and the
coverage of a square on the same grid on 1 and T threads, whose ratio is what the machine
gives a coverage pass at that moment (a loaded machine caps both ratios alike).
V2: disjoint squares given as raw rings (10 000 and 30 000) on a 2048 x 2048 grid: one
`enclosed_polygon` call each, against the same squares as shapely polygons (which were
the fast path already), to show the time grows with the rings, not their square.
V3: one random self-intersecting ring of 1000 vertices on a 1000 x 1000 grid (its
arrangement within the limit, built by shapely's noding), and one of 2000 refused before
any noding (its arrangement beyond the limit).
"""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable
from typing import Any

import numpy as np


def best(call: Callable[[], Any], repeat: int) -> float:
    call()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def wavy_polygon(n: int) -> Any:
    import shapely

    rng = np.random.default_rng(0)
    t = np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)
    radius = 1800.0 + 60.0 * np.sin(37.0 * t) + rng.uniform(0.0, 0.5, n)
    holes = [shapely.Point(x, 0.0).buffer(100.0, 64).exterior.coords[::-1] for x in (-800, 0, 800)]
    return shapely.Polygon(np.c_[radius * np.cos(t), radius * np.sin(t)], holes)


def squares(count: int) -> list[np.ndarray]:
    side = int(np.ceil(np.sqrt(count)))
    cells = np.mgrid[0:side, 0:side].reshape(2, -1).T[:count].astype(np.float64)
    corners = np.array([(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)])
    return [(cells[k] * 2.0 - side) + 0.4 * corners * 2.0 for k in range(count)]


def main(argv: list[str] | None = None) -> int:
    import shapely

    import tovela
    from tovela import _ring_validity
    from tovela._regions import _plane_rings

    parser = argparse.ArgumentParser(
        prog="python -m bench.validity", description=__doc__.splitlines()[0]
    )
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    args = parser.parse_args(argv)
    n, threads = args.repeat, args.threads
    size, vertices = (512, 20_000) if args.quick else (4096, 200_000)

    polygon = wavy_polygon(vertices)
    pixels = tovela.MappedPixels.centered_grid(size)
    image = np.empty(pixels.shape)
    one = best(lambda: tovela.enclosed_polygon(pixels, polygon, image, threads=1), n)
    many = best(lambda: tovela.enclosed_polygon(pixels, polygon, image, threads=threads), n)
    coords, offsets, exterior = _plane_rings([polygon])
    decide_one = best(lambda: _ring_validity.decide(coords, offsets, exterior, threads=1), n)
    decide_many = best(lambda: _ring_validity.decide(coords, offsets, exterior, threads=threads), n)
    shapely_valid = best(lambda: shapely.is_valid(polygon), n)
    # What the machine gives the coverage pass alone now: a square's, whose rings cost nothing.
    box = shapely.box(-1800.0, -1800.0, 1800.0, 1800.0)
    box_one = best(lambda: tovela.enclosed_polygon(pixels, box, image, threads=1), n)
    box_many = best(lambda: tovela.enclosed_polygon(pixels, box, image, threads=threads), n)
    count = int(shapely.get_num_coordinates(polygon))
    print(f"V1 polygon of {count} vertices, 3 holes, on {size} x {size}; best of {n}")
    print(f"   enclosed_polygon, 1 thread        {one * 1e3:9.2f} ms")
    print(f"   enclosed_polygon, {threads:2d} threads      {many * 1e3:9.2f} ms   "
          f"ratio {one / many:5.2f}  (target >= 4)")  # fmt: skip
    print(f"   validity decision, 1 thread       {decide_one * 1e3:9.2f} ms")
    print(f"   validity decision, {threads:2d} threads     {decide_many * 1e3:9.2f} ms")
    print(f"   shapely.is_valid (before)         {shapely_valid * 1e3:9.2f} ms")
    share = box_one / box_many
    print(f"   a square, 1 / {threads:2d} threads         {box_one * 1e3:9.2f} / "
          f"{box_many * 1e3:.2f} ms   ratio {share:5.2f}  (the machine's share)")  # fmt: skip

    grid = tovela.MappedPixels.centered_grid(256 if args.quick else 2048)
    print("V2 disjoint squares as raw rings; one call each")
    for many_rings in (1000, 3000) if args.quick else (10_000, 30_000):
        rings = squares(many_rings)
        as_rings = best(lambda r=rings: tovela.enclosed_polygon(grid, r), max(1, n // 3))
        polygons = [shapely.Polygon(r) for r in rings]
        as_polygons = best(lambda p=polygons: tovela.enclosed_polygon(grid, p), max(1, n // 3))
        print(f"   {many_rings:6d} rings {as_rings * 1e3:9.2f} ms   as polygons "
              f"{as_polygons * 1e3:9.2f} ms")  # fmt: skip

    print("V3 random self-intersecting ring on 1000 x 1000")
    grid = tovela.MappedPixels.centered_grid(1000)
    for ring_size in (300, 600) if args.quick else (1000, 2000):
        ring = np.random.default_rng(1).uniform(-400, 400, (ring_size, 2))
        start = time.perf_counter()
        try:
            tovela.enclosed_polygon(grid, [ring])
            outcome = "covered"
        except MemoryError:
            outcome = "refused (arrangement beyond the limit)"
        print(f"   {ring_size:6d} vertices {(time.perf_counter() - start) * 1e3:9.1f} ms   "
              f"{outcome}")  # fmt: skip
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
