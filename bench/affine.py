"""G, W2a, W2sa, W2pa: grids under one affine map, built and covered without fields.

G: building `MappedPixels.centered_grid(8192)` and a rotated `from_affine` grid of the same
shape, which keep the map alone. W2a, W2sa, W2pa: the coverage workloads W2, W2s, W2p (the
same circle, strut and line, the same rotation by 0.3 rad scaled by 0.9, centred) on the
4096 x 4096 grid `from_affine` makes, against the field path on that grid's fields
materialised as plain arrays (`MappedPixels(*(np.array(getattr(grid, k)) for k in
FIELDS))`), one thread each; the two give the same bits, which the run asserts. The floor
writes the output once. Quick runs use 1024 and 512.
"""

from __future__ import annotations

import numpy as np

import tovela

from . import coverage
from .harness import Config, Row, Workload, measure
from .threads import affine_pixels


def run(cfg: Config) -> list[Workload]:
    big = 1024 if cfg.quick else 8192
    rows: list[Row] = []
    timing, grid = measure(lambda: tovela.MappedPixels.centered_grid(big), cfg.repeat)
    rows.append(Row("G", f"MappedPixels.centered_grid({big})", "tovela", timing, big * big))
    timing, _ = measure(lambda: affine_pixels(big), cfg.repeat)
    rows.append(
        Row("G", "MappedPixels.from_affine, rotated and scaled", "exact", timing, big * big)
    )
    results = [
        Workload(
            "G",
            f"affine grid construction, {big} x {big}",
            "pixel",
            rows,
            {"size": big, "seconds": rows[0].seconds},
        )
    ]

    side = 512 if cfg.quick else 4096
    n = side * side
    source = affine_pixels(side)
    fields = tovela.MappedPixels(
        *(np.array(getattr(source, k)) for k in tovela.MappedPixels.FIELDS)
    )
    del source  # its materialised fields: only the copies stay
    pixels = affine_pixels(side)
    out = np.empty((side, side))
    floor, _ = measure(lambda: np.copyto(out, 0.5), cfg.repeat)
    for name, (title, call) in coverage.public_calls(side).items():
        rows = []
        timing, image = measure(lambda: call(pixels, out, 1), cfg.repeat)
        image = image.copy()
        rows.append(
            Row(
                f"{name}a",
                f"{title}, affine grid, 1 thr",
                "tovela",
                timing,
                n,
                note=f"{np.count_nonzero((image > 0) & (image < 1)) / n:.3%} cut",
            )
        )
        timing, field_image = measure(lambda: call(fields, out, 1), cfg.repeat)
        assert np.array_equal(field_image, image), f"{name}a: the field path's bits differ"
        rows.append(
            Row(
                f"{name}a",
                "field path: the same on its fields, 1 thr",
                "exact",
                timing,
                n,
                note="bits equal",
            )
        )
        rows.append(Row(f"{name}a", "floor: numpy writing the output", "floor", floor, n))
        results.append(
            Workload(
                f"{name}a",
                f"{title} on the {side} x {side} affine grid",
                "pixel",
                rows,
                {"pixels": n},
            )
        )
    return results
