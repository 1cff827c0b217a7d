"""The demo's pupil at 16384 x 16384 by the coverage pipeline, on 1, 2 and all cores.

    python bench/bench_dask.py [--size 16384] [--chunks 1024] [--workers 1,2,15] [--repeat 3]
                               [--heap] [--no-local] [--ceiling] [--split]

The pupil is the demo's (`tovela.demo.Aperture.for_grid`): the primary circle less the
central obstruction less four struts (`enclosed_circle` - `enclosed_circle` - 4 x
`enclosed_strut`, floored at 0), on the centred unit grid of `--size`. Each chunk's
coverage is computed from the grid's map and the chunk's bounds (no field is made; in
`--fused`, the function's chunk makes its fields), Dask fuses the six coverage calls of a
chunk into one task, and only the pupil's area (one sum per chunk, then a tree of sums) comes
back: the 2 GiB images of a 16384-pixel side are never gathered.

Rows: the same graph in this process on Dask's synchronous scheduler (one core, no
cluster), then on a `LocalCluster` of 1, 2, ... worker processes of one thread each (the
kernels hold the interpreter lock, so threads would not help). The cluster is started and
warmed up (tovela imported in every worker) before the clock runs. Speed-ups are of the
best times, against one worker process and against this process. Every row computes the
same graph, so the areas agree bit for bit.

Dask's nanny starts workers with MALLOC_TRIM_THRESHOLD_=65536, which also fixes glibc's mmap
threshold at 128 KiB: every chunk-sized array malloc hands out is then fresh memory from
the kernel, faulted in page by page. The coverage tasks' chunks are mappings of tovela's
own there, faulted 2 MiB at a time, so they take no longer in a worker than here; the
differences, maximum and sum of the expression are numpy's, and their fresh arrays are
what a worker still pays for (`--split` times the two apart, here and in one worker).
`--heap` starts the workers with MALLOC_MMAP_THRESHOLD_=32 MiB and
MALLOC_TRIM_THRESHOLD_=256 MiB, so numpy's arrays are reused from the heap.

`--ceiling` judges each cluster against the machine's own ceiling (bench/ceiling.py): N
processes, each pinned to a CPU of its own, computing the same graph on the synchronous
scheduler at once; ceiling(N) = N x t(one alone) / median t(each). Every kernel then runs on
one thread (TOVELA_NUM_THREADS=1, in this process and in the workers), so that N worker
processes use N cores as the pinned processes do, and the share printed is the speed-up
of N workers over this process's synchronous run, divided by ceiling(N).
"""

import argparse
import math
import os
import statistics
import sys
import time

import dask
import dask.array as da
import distributed
import numpy as np

import tovela
import tovela.dask as td
from tovela.dask._grids import GRID_CHUNK
from tovela.demo import Aperture

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench import ceiling as pinned  # noqa: E402


def pupil(pixels, aperture):
    """The demo's pupil on one chunk of pixels, with two chunk-sized arrays."""
    image = tovela.enclosed_circle(pixels, (0.0, 0.0), aperture.radius)
    scratch = tovela.enclosed_circle(pixels, (0.0, 0.0), aperture.obstruction)
    image -= scratch
    for strut in aperture.struts():
        image -= tovela.enclosed_strut(pixels, strut, out=scratch)
    return np.maximum(image, 0.0, out=image)


def pupil_area(size, chunks, fused=False):
    """The pupil's area as a lazy scalar: every chunk a task, nothing large gathered.

    The expression of `tovela.dask` calls is what the README shows; Dask fuses it into one
    task per chunk, with a fresh array for every call and difference. `fused` hands one
    function to `map_pixels` instead, which works in place (the same bits).
    """
    a = Aperture.for_grid(size)
    pixels = td.DaskMappedPixels.centered_grid(size, chunks=chunks)
    if fused:
        return td.map_pixels(pupil, pixels, a).sum(), a.area()
    image = td.enclosed_circle(pixels, (0.0, 0.0), a.radius)
    image = image - td.enclosed_circle(pixels, (0.0, 0.0), a.obstruction)
    for strut in a.struts():
        image = image - td.enclosed_strut(pixels, strut)
    return da.maximum(image, 0.0).sum(), a.area()


def chunk_split(size, chunks, repeat):
    """Seconds over all chunks of (the six coverage tasks, the arithmetic the expression adds)
    in the calling process, best of `repeat`: each chunk's coverage computed by its own task
    function (through `to_delayed`, one block at a time), then its five differences,
    maximum and sum on fresh arrays, as Dask's fused task makes them. Run in a worker by
    `client.run`, it shows where a worker's time goes beside this process's."""
    a = Aperture.for_grid(size)
    pixels = td.DaskMappedPixels.centered_grid(size, chunks=chunks)
    calls = [td.enclosed_circle(pixels, (0.0, 0.0), a.radius),
             td.enclosed_circle(pixels, (0.0, 0.0), a.obstruction)]  # fmt: skip
    calls += [td.enclosed_strut(pixels, strut) for strut in a.struts()]
    blocks = list(zip(*(c.to_delayed().ravel() for c in calls)))
    cover = arithmetic = math.inf
    for _ in range(repeat):
        spent = [0.0, 0.0]
        for tasks in blocks:
            start = time.perf_counter()
            first, second, *struts = dask.compute(*tasks, scheduler="sync")
            middle = time.perf_counter()
            image = first - second
            for strut in struts:
                image = image - strut
            np.maximum(image, 0.0).sum()
            spent[0] += middle - start
            spent[1] += time.perf_counter() - middle
        cover, arithmetic = min(cover, spent[0]), min(arithmetic, spent[1])
    return cover, arithmetic


def timed(compute, repeat):
    times, value = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        value = compute()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times), value


def main():
    cores = os.cpu_count() or 1
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=16384, help="side of the grid (16384)")
    parser.add_argument("--chunks", type=int, default=GRID_CHUNK, help="chunk side (1024)")
    parser.add_argument(
        "--workers",
        default=f"1,2,{cores}",
        help=f"worker process counts, comma-separated (1,2,{cores})",
    )
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per row (3)")
    parser.add_argument(
        "--no-local",
        action="store_true",
        help="skip the in-process row (it takes as long as one worker)",
    )
    parser.add_argument(
        "--fused",
        action="store_true",
        help="one map_pixels function per chunk, in place (same bits)",
    )
    parser.add_argument(
        "--heap",
        action="store_true",
        help="workers allocate chunk arrays from the heap (see above)",
    )
    parser.add_argument(
        "--ceiling",
        action="store_true",
        help="one kernel thread per process, each cluster judged against pinned processes",
    )
    parser.add_argument(
        "--split",
        action="store_true",
        help="also time the coverage tasks and the expression's arithmetic apart, here and "
        "in a worker",
    )
    args = parser.parse_args()
    counts = sorted({int(k) for k in args.workers.split(",")})
    if args.ceiling:
        # Read by this process's calls and inherited by the workers.
        os.environ["TOVELA_NUM_THREADS"] = "1"
        args.no_local = False

    total, exact = pupil_area(args.size, args.chunks, args.fused)
    blocks = math.ceil(args.size / args.chunks) ** 2
    print(
        f"pupil on {args.size} x {args.size} pixels in {blocks} chunks of "
        f"{args.chunks} x {args.chunks}; os.cpu_count() = {cores}, "
        f"usable cores = {len(os.sched_getaffinity(0))}"
    )
    print(
        f"exact (analytic) area {exact:.6f} pixels; best and median of {args.repeat} runs; "
        f"worker allocator: {'heap (--heap)' if args.heap else 'Dask default'}; "
        f"pipeline: {'map_pixels (--fused)' if args.fused else 'expression'}\n"
    )
    environ = {"MALLOC_MMAP_THRESHOLD_": 1 << 25, "MALLOC_TRIM_THRESHOLD_": 1 << 28}
    config = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in environ.items()}
    print(
        f"  {'engine':<34}{'best s':>9}{'median s':>10}{'vs 1 worker':>13}{'vs process':>12}   area"
    )

    ceilings = {}
    if args.ceiling:
        ceilings = pinned.ceiling(
            lambda: float(total.compute(scheduler="sync")), counts, args.repeat
        )
        print(
            "  ceiling (pinned processes, sync scheduler): "
            + ", ".join(f"{k}: {c:.2f}x" for k, c in ceilings.items()),
            flush=True,
        )
    rows = []
    if not args.no_local:
        best, median, area = timed(lambda: float(total.compute(scheduler="sync")), args.repeat)
        rows.append(("this process, sync scheduler", best, median, area))
        print(
            f"  {rows[-1][0]:<34}{best:>9.2f}{median:>10.2f}{'':>13}{'1.00x':>12}   {area:.6f}",
            flush=True,
        )

    if args.split:
        here = chunk_split(args.size, args.chunks, args.repeat)
        print(
            f"    in this process: coverage tasks {here[0]:.2f} s, the expression's arithmetic "
            f"{here[1]:.2f} s",
            flush=True,
        )

    single = None
    for n in counts:
        with dask.config.set(config if args.heap else {}), \
                distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                         dashboard_address=":0") as cluster, \
                distributed.Client(cluster) as client:  # fmt: skip
            warm, _ = pupil_area(64, 32, args.fused)
            warm.compute()
            best, median, area = timed(lambda: float(client.compute(total).result()), args.repeat)
            if args.split:
                # One worker alone, the cluster otherwise idle: its allocator, not the load.
                first = sorted(client.scheduler_info()["workers"])[0]
                split = client.run(chunk_split, args.size, args.chunks, args.repeat,
                                   workers=[first])[first]  # fmt: skip
        single = best if n == counts[0] and n == 1 else single
        speed = f"{single / best:.2f}x" if single else ""
        local = f"{rows[0][1] / best:.2f}x" if not args.no_local else ""
        label = f"LocalCluster, {n} worker process{'es' if n > 1 else ''}"
        rows.append((label, best, median, area))
        share = ""
        if n in ceilings:
            share = f"   {rows[0][1] / best / ceilings[n]:.2f} of ceiling({n})"
        print(
            f"  {label:<34}{best:>9.2f}{median:>10.2f}{speed:>13}{local:>12}   {area:.6f}{share}",
            flush=True,
        )
        if args.split:
            print(
                f"    in one of its workers: coverage tasks {split[0]:.2f} s, the expression's "
                f"arithmetic {split[1]:.2f} s",
                flush=True,
            )

    areas = {row[3].hex() for row in rows}
    print(
        f"\n  areas bit for bit equal across rows: {'yes' if len(areas) == 1 else 'NO'}; "
        f"relative to exact {(rows[-1][3] - exact) / exact:+.2e}"
    )
    return 0 if len(areas) == 1 else 1


if __name__ == "__main__":
    raise SystemExit(main())
