"""Cost of building apertures with tovela.shapes: vertex counts and times, default tolerance.

    python -m bench.shapes [--repeat N] [--diameter D]

A pupil of diameter D (1024 by default) with a central obstruction of 0.2 D and four
spiders of width 0.01 D: the primary circle's build, each Boolean (and the annulus put
together without one, as `pupil` does for concentric rings), the whole `pupil`, and for
scale the 1,000-segments-per-quadrant circle of shapely's own buffer. Every time is the
median of N runs.
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable
from typing import Any

import shapely

from tovela import shapes


def median_time(call: Callable[[], Any], repeat: int) -> tuple[float, Any]:
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m bench.shapes", description=__doc__.splitlines()[0]
    )
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--diameter", type=float, default=1024.0)
    args = parser.parse_args(argv)
    d, n = args.diameter, args.repeat
    obstruction, width = 0.2 * d, 0.01 * d

    def vertices(g: Any) -> int:
        return int(shapely.get_num_coordinates(g))

    rows = []
    t, primary = median_time(lambda: shapes.circle((0, 0), 0.5 * d), n)
    rows.append(("primary circle", t, vertices(primary)))
    t, hole = median_time(lambda: shapes.circle((0, 0), 0.5 * obstruction), n)
    rows.append(("obstruction circle", t, vertices(hole)))
    t, vanes = median_time(lambda: shapes.spiders(4, width, 0.5 * d * 1.01), n)
    rows.append(("4 spiders (union)", t, vertices(vanes)))
    t, annulus = median_time(lambda: shapely.difference(primary, hole), n)
    rows.append(("Boolean: primary - obstruction", t, vertices(annulus)))
    t, direct = median_time(
        lambda: shapely.Polygon(primary.exterior, [shapely.get_coordinates(hole.exterior)[::-1]]), n
    )
    rows.append(("annulus as shell + hole (pupil's way)", t, vertices(direct)))
    t, cut = median_time(lambda: shapely.difference(annulus, vanes), n)
    rows.append(("Boolean: annulus - spiders", t, vertices(cut)))
    t, plain = median_time(lambda: shapely.difference(primary, vanes), n)
    rows.append(("Boolean: primary - spiders", t, vertices(plain)))
    t, whole = median_time(
        lambda: shapes.pupil(d, obstruction_diameter=obstruction, spider_width=width), n
    )
    rows.append(("pupil(...) end to end", t, vertices(whole)))
    t, buffered = median_time(lambda: shapely.Point(0, 0).buffer(0.5 * d, quad_segs=1000), n)
    rows.append(("for scale: shapely buffer, 4000 chords", t, vertices(buffered)))

    print(f"pupil of diameter {d:g}, tolerance {shapes.DEFAULT_TOLERANCE:g}, median of {n}")
    print(f"{'step':<40} {'ms':>9} {'vertices':>10}")
    for name, seconds, count in rows:
        print(f"{name:<40} {seconds * 1e3:9.2f} {count:10d}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
