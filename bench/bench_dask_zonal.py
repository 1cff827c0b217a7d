"""Zonal statistics of a dask raster by row bands against the one-process call.

    python bench/bench_dask_zonal.py [--size 4096] [--features 10000] [--rows 256]
                                     [--workers 2,4] [--repeat 3]

The raster and features are Z1's (`bench.zonal`): Voronoi cells of seeded random points
clipped to a north-up raster of 30 m pixels, ``["sum", "mean"]``. Rows: the one-process
`tovela.zonal_stats` on one thread and on all; `tovela.dask.zonal_stats` of the raster as
one numpy-backed dask array in bands of `--rows` rows on Dask's synchronous scheduler (one
task at a time, one thread each) and on a `LocalCluster` of each `--workers` count of
one-thread processes, one kernel thread per task, the raster's bands already held by the
workers (persisted before the clock: a raster read on the workers, not sent by the
client). Building the graph (the features prepared once) is inside the clock. Every row
prints the largest difference from the one-process result in units in the last place, and
how many features differ at all.
"""

import argparse
import os
import sys
import time

import dask
import dask.array as da
import distributed
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import tovela  # noqa: E402
import tovela.dask as td  # noqa: E402
from bench.zonal import _raster, voronoi_cells  # noqa: E402

NAMES = ["sum", "mean"]


def best(call, repeat):
    times, out = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - start)
    return min(times), out


def apart(got, whole):
    worst, differ = 0.0, 0
    for name in NAMES:
        a, b = got[name], whole[name]
        same = (a.view(np.int64) == b.view(np.int64)) | (np.isnan(a) & np.isnan(b))
        with np.errstate(invalid="ignore"):
            ulps = np.where(same, 0.0, np.abs(a - b) / np.spacing(np.maximum(abs(a), abs(b))))
        worst, differ = max(worst, float(ulps.max(initial=0))), max(differ, int((~same).sum()))
    return worst, differ


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--features", type=int, default=10000)
    parser.add_argument("--rows", type=int, default=256)
    parser.add_argument("--workers", default="2,4")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    shape = (args.size, args.size)
    bounds, values, pixels = _raster(shape, 0)
    cells = list(voronoi_cells(args.features, bounds))
    raster = da.from_array(values, chunks=(args.rows, args.size))
    print(
        f"{args.size}^2 raster, {len(cells)} features, bands of {args.rows} rows, "
        f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}"
    )

    one, whole = best(
        lambda: tovela.zonal_stats(values, pixels, cells, NAMES, threads=1), args.repeat
    )
    print(f"one process, 1 thread     {one * 1e3:8.1f} ms")
    every, _ = best(lambda: tovela.zonal_stats(values, pixels, cells, NAMES), args.repeat)
    print(f"one process, all threads  {every * 1e3:8.1f} ms")

    def dask_call(scheduler, raster=raster):
        result = td.zonal_stats(raster, pixels, cells, NAMES, threads=1)
        return dask.compute(result, scheduler=scheduler)[0]

    t, got = best(lambda: dask_call("sync"), args.repeat)
    worst, differ = apart(got, whole)
    print(
        f"dask sync                 {t * 1e3:8.1f} ms  {t / one:5.2f}x the 1-thread call  "
        f"max {worst:.0f} ulp, {differ} features differ"
    )
    for n in [int(w) for w in args.workers.split(",") if w]:
        with (
            distributed.LocalCluster(
                n_workers=n,
                processes=True,
                threads_per_worker=1,
                scheduler_port=0,
                dashboard_address=":0",
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            client.run(lambda: __import__("tovela"))
            held = client.persist(raster)
            distributed.wait(held)
            t, got = best(lambda: dask_call(client.get, held), args.repeat)
        worst, differ = apart(got, whole)
        print(
            f"LocalCluster {n} workers    {t * 1e3:8.1f} ms  {one / t:5.2f}x faster than "
            f"1 thread, {every / t:5.2f}x all threads  max {worst:.0f} ulp, {differ} differ"
        )


if __name__ == "__main__":
    main()
