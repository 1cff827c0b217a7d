"""P16k: the demo's pupil on 16384 x 16384 pixels in one process, into one image.

    python -m bench.big_pupil [--size 16384] [--band 64] [--threads 1,15] [--repeat 3]

The pupil of `bench/bench_dask.py` (the primary circle less the central obstruction less
four struts of `tovela.demo.Aperture`, floored at 0) written into one preallocated
float64 image, band by band of rows: each band is an affine grid of its own (the band's
rows of the centred grid), covered by the primary into the image's rows, and by the
obstruction and each strut into one band-sized scratch array that is subtracted (`--band`
rows for each thread of the call). So the only large array is the image. A band's
pixel-space rows start at 0, and pixel-space coordinates take part in one rounding step of
the coverage, so a pixel may differ from the whole grid's calls by rounding: the run
measures by how much on a small grid first.

Prints one JSON object: the seconds of every run per thread count (the first run faults
the image's pages in), the pupil's area, and the peak resident memory of this process.
`python -m bench --only P16k` runs it as a child process, so that the peak is the
pupil's own, and prints it beside the Dask figures of `bench/bench_dask.py`.
"""

from __future__ import annotations

import argparse
import json
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

import tovela
from tovela.demo import Aperture

from .harness import Config, Row, Target, Timing, Workload

IDENTITY = [[1.0, 0.0], [0.0, 1.0]]
BAND = 64  # rows per band and thread: the scratch band stays in cache
SMALL = 2049  # side of the grid on which bands and whole-grid calls are compared


def pupil_into(image: np.ndarray, a: Aperture, band: int, threads: int) -> np.ndarray:
    size = image.shape[0]
    h = (size - 1) // 2
    scratch = np.empty((min(band, size), size))
    for r0 in range(0, size, band):
        r1 = min(size, r0 + band)
        rows, s = image[r0:r1], scratch[:r1 - r0]
        pixels = tovela.MappedPixels.from_affine((r1 - r0, size), IDENTITY,
                                                 (float(-h), float(r0 - h)))
        tovela.enclosed_circle(pixels, (0.0, 0.0), a.radius, rows, threads=threads)
        rows -= tovela.enclosed_circle(pixels, (0.0, 0.0), a.obstruction, s, threads=threads)
        for strut in a.struts:
            rows -= tovela.enclosed_strut(pixels, strut, s, threads=threads)
        np.maximum(rows, 0.0, out=rows)
    return image


def whole_grid(size: int, a: Aperture) -> np.ndarray:
    """The pupil by calls over the whole grid, as bench_dask's chunks compute it."""
    pixels = tovela.MappedPixels.centred_grid(size)
    image = tovela.enclosed_circle(pixels, (0.0, 0.0), a.radius)
    scratch = tovela.enclosed_circle(pixels, (0.0, 0.0), a.obstruction)
    image -= scratch
    for strut in a.struts:
        image -= tovela.enclosed_strut(pixels, strut, out=scratch)
    return np.maximum(image, 0.0, out=image)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.big_pupil",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--band", type=int, default=BAND, help=f"rows per band and thread ({BAND})")
    parser.add_argument("--threads", default="1", help="thread counts, comma-separated")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    counts = [int(k) for k in args.threads.split(",")]

    # The bands against whole-grid calls, on a small grid: rounding only.
    small = Aperture.for_grid(SMALL)
    banded = pupil_into(np.empty((SMALL, SMALL)), small, args.band * counts[-1], counts[-1])
    difference = float(np.abs(banded - whole_grid(SMALL, small)).max())
    if not difference <= 1e-9:
        print(f"banded pupil differs from the whole-grid one by {difference}", file=sys.stderr)
        return 1

    a = Aperture.for_grid(args.size)
    image = np.empty((args.size, args.size))
    runs: dict[str, list[float]] = {}
    areas = set()
    for k in counts:
        runs[str(k)] = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            pupil_into(image, a, args.band * k, k)
            runs[str(k)].append(time.perf_counter() - start)
            areas.add(float(image.sum()).hex())
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux
    print(json.dumps({"size": args.size, "band": args.band, "runs": runs,
                      "image_bytes": image.nbytes, "peak_rss_bytes": peak,
                      "area": float(image.sum()), "analytic_area": a.area(),
                      "areas_equal": len(areas) == 1, "check_size": SMALL,
                      "check_max_difference": difference}))
    return 0


# bench/bench_dask.py on the same pupil, 16384 x 16384 in 256 chunks (docs/guide/threads.rst).
DASK_SECONDS = {"this process, sync scheduler": 14.2, "LocalCluster, 1 worker": 21.8,
                "LocalCluster, 15 workers": 2.90}
PEAK_LIMIT = 1.2  # peak resident memory over the image's bytes


def run(cfg: Config) -> Workload:
    """The child's runs as rows: one thread, and every thread of the run's counts."""
    size = 2048 if cfg.quick else 16384
    counts = sorted({1, max(cfg.threads)})
    child = subprocess.run(
        [sys.executable, "-m", "bench.big_pupil", "--size", str(size), "--threads",
         ",".join(map(str, counts)), "--repeat", str(1 if cfg.quick else 3)],
        capture_output=True, text=True, check=False)
    if child.returncode != 0:
        raise RuntimeError(f"bench.big_pupil failed: {child.stderr.strip()}")
    got = json.loads(child.stdout)
    rows = []
    for k in counts:
        runs = got["runs"][str(k)]
        # The very first run faults the image's pages in; the medians leave it out.
        warm = runs[1:] if k == counts[0] and len(runs) > 1 else runs
        median = statistics.median(warm)
        spread = 0.0
        if len(warm) >= 2:
            q1, _, q3 = statistics.quantiles(warm, n=4, method="inclusive")
            spread = (q3 - q1) / median
        rows.append(Row("P16k", f"tovela banded, {k} thr, {BAND * k}-row bands",
                        "tovela" if k == 1 else "exact", Timing(median, spread, len(warm)),
                        size * size, basis="one child process",
                        note=f"first run {runs[0]:.2f} s, faulting the image in"
                        if k == counts[0] else ""))
    peak = got["peak_rss_bytes"] / got["image_bytes"]
    remarks = [f"peak resident memory {got['peak_rss_bytes'] / 2**30:.2f} GiB, "
               f"{peak:.3f}x the {got['image_bytes'] / 2**30:.2f} GiB image; area "
               f"{got['area']:.6f} (analytic {got['analytic_area']:.6f}); bands against "
               f"whole-grid calls on {got['check_size']}^2: max |diff| "
               f"{got['check_max_difference']:.1e}",
               "bench/bench_dask.py, the same pupil at 16384 by Dask (docs/guide/threads.rst): "
               + "; ".join(f"{k}: {v:g} s" for k, v in DASK_SECONDS.items())]
    facts = {"size": size, "peak_rss_bytes": got["peak_rss_bytes"],
             "image_bytes": got["image_bytes"], "peak_over_image": peak, "area": got["area"],
             "analytic_area": got["analytic_area"], "runs": got["runs"],
             "dask_seconds": DASK_SECONDS}
    return Workload("P16k", f"the demo's pupil on {size} x {size}, one process, one image",
                    "pixel", rows, facts, remarks=remarks)


def targets(w: Workload) -> list[Target]:
    """The memory target, at full size only: a small image is outweighed by the
    interpreter's own memory."""
    if w.facts["size"] < 16384:
        return []
    return [Target("P16k", "peak memory / image bytes", w.facts["peak_over_image"], PEAK_LIMIT,
                   True)]


if __name__ == "__main__":
    raise SystemExit(main())
