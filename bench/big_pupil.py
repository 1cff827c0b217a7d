"""P16k: the demo's pupil on 16384 x 16384 pixels in one process, into one image.

    python -m bench.big_pupil [--size 16384] [--band 64] [--threads 1,15] [--repeat 3]

The pupil of `bench/bench_dask.py` (the primary circle less the central obstruction less
four struts of `tovela.demo.Aperture`, floored at 0) written into one preallocated
float64 image, band by band of rows: each band is an affine grid of its own (the band's
rows of the centred grid), covered by the primary into the image's rows, and by the
obstruction and each strut into one band-sized scratch array that is subtracted (`--band`
rows for each thread of the call; or bands shared out to Python threads, each band on one
thread with a scratch band of its own). So the only large array is the image. A band's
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
import concurrent.futures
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


def pupil_into(
    image: np.ndarray, a: Aperture, band: int, threads: int, workers: int = 1
) -> np.ndarray:
    """The pupil into `image`, `band` rows at a time, each call on `threads` threads; with
    `workers` > 1 the bands are shared out to that many Python threads (the kernels and
    numpy's arithmetic release the interpreter lock), each with its own scratch band."""
    size = image.shape[0]
    h = (size - 1) // 2
    starts = list(range(0, size, band))
    struts = a.struts()

    def work(mine: list[int]) -> None:
        scratch = np.empty((min(band, size), size))
        for r0 in mine:
            r1 = min(size, r0 + band)
            rows, s = image[r0:r1], scratch[: r1 - r0]
            pixels = tovela.MappedPixels.from_affine(
                (r1 - r0, size), IDENTITY, (float(-h), float(r0 - h))
            )
            tovela.enclosed_circle(pixels, (0.0, 0.0), a.radius, rows, threads=threads)
            rows -= tovela.enclosed_circle(pixels, (0.0, 0.0), a.obstruction, s, threads=threads)
            for strut in struts:
                rows -= tovela.enclosed_strut(pixels, strut, s, threads=threads)
            np.maximum(rows, 0.0, out=rows)

    if workers == 1:
        work(starts)
    else:  # bands dealt out in turn, so that every thread gets some of the pupil's rows
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for done in [pool.submit(work, starts[k::workers]) for k in range(workers)]:
                done.result()
    return image


def whole_grid(size: int, a: Aperture) -> np.ndarray:
    """The pupil by calls over the whole grid, as bench_dask's chunks compute it."""
    pixels = tovela.MappedPixels.centered_grid(size)
    image = tovela.enclosed_circle(pixels, (0.0, 0.0), a.radius)
    scratch = tovela.enclosed_circle(pixels, (0.0, 0.0), a.obstruction)
    image -= scratch
    for strut in a.struts():
        image -= tovela.enclosed_strut(pixels, strut, out=scratch)
    return np.maximum(image, 0.0, out=image)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m bench.big_pupil", description=__doc__.splitlines()[0]
    )
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--band", type=int, default=BAND, help=f"rows per band and thread ({BAND})")
    parser.add_argument("--threads", default="1", help="thread counts, comma-separated")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    counts = [int(k) for k in args.threads.split(",")]

    # Each way: (band rows, threads per call, Python threads sharing the bands).
    ways = {"1": (args.band, 1, 1)}
    for k in counts:
        if k > 1:
            ways[f"calls:{k}"] = (args.band * k, k, 1)
            ways[f"bands:{k}"] = (args.band, 1, k)

    # The bands against whole-grid calls, on a small grid: rounding only.
    small = Aperture.for_grid(SMALL)
    whole = whole_grid(SMALL, small)
    difference = 0.0
    for band, threads, workers in ways.values():
        banded = pupil_into(np.empty((SMALL, SMALL)), small, band, threads, workers)
        difference = max(difference, float(np.abs(banded - whole).max()))
    if not difference <= 1e-9:
        print(f"banded pupil differs from the whole-grid one by {difference}", file=sys.stderr)
        return 1

    a = Aperture.for_grid(args.size)
    image = np.empty((args.size, args.size))
    runs: dict[str, list[float]] = {}
    areas = set()
    for key, (band, threads, workers) in ways.items():
        runs[key] = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            pupil_into(image, a, band, threads, workers)
            runs[key].append(time.perf_counter() - start)
            areas.add(float(image.sum()).hex())
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux
    print(
        json.dumps(
            {
                "size": args.size,
                "band": args.band,
                "runs": runs,
                "image_bytes": image.nbytes,
                "peak_rss_bytes": peak,
                "area": float(image.sum()),
                "analytic_area": a.area(),
                "areas_equal": len(areas) == 1,
                "check_size": SMALL,
                "check_max_difference": difference,
            }
        )
    )
    return 0


# bench/bench_dask.py on the same pupil, 16384 x 16384 in 256 chunks (docs/guide/threads.rst).
DASK_SECONDS = {
    "this process, sync scheduler": 2.68,
    "LocalCluster, 1 worker": 9.00,
    "LocalCluster, 15 workers": 1.35,
}
PEAK_LIMIT = 1.2  # peak resident memory over the image's bytes


def run(cfg: Config) -> Workload:
    """The child's runs as rows: one thread, then all the run's threads two ways."""
    size = 2048 if cfg.quick else 16384
    counts = sorted({1, max(cfg.threads)})
    child = subprocess.run(
        [
            sys.executable,
            "-m",
            "bench.big_pupil",
            "--size",
            str(size),
            "--threads",
            ",".join(map(str, counts)),
            "--repeat",
            str(1 if cfg.quick else 3),
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    if child.returncode != 0:
        raise RuntimeError(f"bench.big_pupil failed: {child.stderr.strip()}")
    got = json.loads(child.stdout)
    rows = []
    labels = {"1": f"tovela banded, 1 thr, {BAND}-row bands"}
    for k in counts[1:]:
        labels[f"calls:{k}"] = f"threads={k} in each call, {BAND * k}-row bands"
        labels[f"bands:{k}"] = f"{k} Python threads share {BAND}-row bands"
    for key, label in labels.items():
        runs = got["runs"][key]
        # The very first run faults the image's pages in; the medians leave it out.
        warm = runs[1:] if key == "1" and len(runs) > 1 else runs
        median = statistics.median(warm)
        spread = 0.0
        if len(warm) >= 2:
            q1, _, q3 = statistics.quantiles(warm, n=4, method="inclusive")
            spread = (q3 - q1) / median
        rows.append(
            Row(
                "P16k",
                label,
                "tovela" if key == "1" else "exact",
                Timing(median, spread, len(warm)),
                size * size,
                basis="one child process",
                note=f"first run {runs[0]:.2f} s, faulting the image in" if key == "1" else "",
            )
        )
    peak = got["peak_rss_bytes"] / got["image_bytes"]
    remarks = [
        f"peak resident memory {got['peak_rss_bytes'] / 2**30:.2f} GiB, "
        f"{peak:.3f}x the {got['image_bytes'] / 2**30:.2f} GiB image; area "
        f"{got['area']:.6f} (analytic {got['analytic_area']:.6f}), "
        f"{'the same' if got['areas_equal'] else 'NOT the same'} area, bit for bit, "
        f"in every row; bands against whole-grid calls on {got['check_size']}^2: max "
        "|diff| "
        f"{got['check_max_difference']:.1e}",
        "bench/bench_dask.py, the same pupil at 16384 by Dask (docs/guide/threads.rst): "
        + "; ".join(f"{k}: {v:g} s" for k, v in DASK_SECONDS.items()),
    ]
    facts = {
        "size": size,
        "peak_rss_bytes": got["peak_rss_bytes"],
        "image_bytes": got["image_bytes"],
        "peak_over_image": peak,
        "area": got["area"],
        "analytic_area": got["analytic_area"],
        "areas_equal": got["areas_equal"],
        "runs": got["runs"],
        "dask_seconds": DASK_SECONDS,
    }
    return Workload(
        "P16k",
        f"the demo's pupil on {size} x {size}, one process, one image",
        "pixel",
        rows,
        facts,
        remarks=remarks,
    )


def targets(w: Workload) -> list[Target]:
    """The memory target, at full size only: a small image is outweighed by the
    interpreter's own memory."""
    if w.facts["size"] < 16384:
        return []
    return [
        Target("P16k", "peak memory / image bytes", w.facts["peak_over_image"], PEAK_LIMIT, True)
    ]


if __name__ == "__main__":
    raise SystemExit(main())
