"""tovela against the tools users would otherwise pick, in one run.

    python -m bench [--quick] [--only W1,W2,A,W3,W4,W5,W6,Z,S,R] [--threads 1,8,N] [--ceiling]
                    [--repeat N] [--peer-repeat N] [--json PATH]

Workloads (seeded, built the same way every run): W1 polygon mask, W2/W2s/W2p coverage of
mapped pixels by a circle, a strut and a line, W3 exact-area deposition of a million-
triangle mesh, W4c/W4s clipping that mesh by a circle and a strut, W5 a telescope pupil from
its parameters to pixels against hcipy and poppy, W6/W6L the coverage of that pupil as one
64k-vertex polygon against exactextract; Z (Z1-Z3): many features in one call, zonal
statistics of 10,000 Voronoi cells and one 200k-vertex polygon against exactextract, and the
segments of a hexagonal mirror one by one; S (A1, A2): an ELT-class mirror of 798 segments
and six spiders on 4096 x 4096 against hcipy, one feature per segment and end to end from
its parameters; R (R1, R2): 10,000 Voronoi features burned into an 8192 x 8192 raster
against rasterio, by the pixel-centre rule and with all_touched; A: affine grids, built (G)
and covered without per-pixel fields (W2a, W2sa, W2pa) against the field path on the same
grid. Every tovela call is then timed again through the public functions at each thread
count of --threads (default 1, 8 and every usable core), with the speed-up over one thread
and, for coverage, the floor of the same bytes moved by numpy on as many threads. --ceiling
adds the machine's
own ceiling at each count: as many processes, each pinned to a CPU of its own, running the
one-thread call at once (bench/ceiling.py); the share of it that each call keeps is then the
thread target. Opt-in, not in the default list: P16k, the demo's pupil on 16384 x 16384 in
one child process (2.3 GB), its time and peak memory. Every time is the median of several
runs, with their interquartile range as the noise figure; peers that would take minutes are
timed on a stated subset and scaled. tovela rows of W1-W4 call the native module directly,
on arrays built beforehand; W5 and W6 call the package as a user would. Peers that are not
installed are left out with a line saying so. The table, the targets and a JSON record (for
comparing runs) are written at the end. --quick shrinks every workload for a smoke run.
"""

from __future__ import annotations

import os

# Every peer here is single-threaded numpy; idle BLAS threads only spin and add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import platform
import sys
import time

from .harness import Config, record, table, targets, targets_text

WORKLOADS = ("W1", "W2", "A", "W3", "W4", "W5", "W6", "Z", "S", "R")
OPT_IN = ("P16k",)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one run each")
    parser.add_argument(
        "--only", default=",".join(WORKLOADS), help="comma-separated workloads (default: all)"
    )
    parser.add_argument(
        "--repeat", type=int, default=None, help="runs per tovela measurement (default 9, quick 3)"
    )
    parser.add_argument(
        "--peer-repeat",
        type=int,
        default=None,
        help="runs per peer measurement (default 3, quick 1)",
    )
    parser.add_argument(
        "--threads",
        default=None,
        help="thread counts to scale over, comma-separated (default 1, 8 and "
        "the usable cores; '1' for none)",
    )
    parser.add_argument(
        "--ceiling",
        action="store_true",
        help="judge the thread scaling against pinned processes running the one-thread call",
    )
    parser.add_argument(
        "--json", default="bench-results.json", help="where the record goes ('-' for none)"
    )
    args = parser.parse_args(argv)
    only = [w.strip() for w in args.only.split(",") if w.strip()]
    unknown = sorted(set(only) - set(WORKLOADS) - set(OPT_IN))
    if unknown:
        parser.error(f"unknown workload(s) {', '.join(unknown)}; choose from {WORKLOADS + OPT_IN}")
    from . import threads

    try:
        counts = threads.parse_counts(args.threads)
    except ValueError as e:
        parser.error(str(e))
    cfg = Config(
        quick=args.quick,
        repeat=args.repeat or (3 if args.quick else 9),
        peer_repeat=args.peer_repeat or (1 if args.quick else 3),
        threads=counts,
    )

    from . import (
        affine,
        big_pupil,
        burn,
        clip,
        coverage,
        deposit,
        mask,
        polygon,
        pupil,
        segments,
        zonal,
    )

    start = time.perf_counter()
    found = []
    for name in only:
        print(f"running {name} ...", file=sys.stderr, flush=True)
        result = {
            "W1": mask.run,
            "W2": coverage.run,
            "A": affine.run,
            "W3": deposit.run,
            "W4": clip.run,
            "W5": pupil.run,
            "W6": polygon.run,
            "P16k": big_pupil.run,
            "Z": zonal.run,
            "S": segments.run,
            "R": burn.run,
        }[name](cfg)
        found += result if isinstance(result, list) else [result]
    scaling = []
    if len(counts) > 1 and set(only) & set(threads.GROUPS):
        print(f"running thread scaling at {counts} ...", file=sys.stderr, flush=True)
        scaling = threads.run(cfg, counts, only, ceiling=args.ceiling)
    elapsed = time.perf_counter() - start

    checks = targets(found)
    checks += [t for w in found if w.name == "P16k" for t in big_pupil.targets(w)]
    if threads.judged(cfg, counts):
        checks += threads.targets(scaling, counts)
    cores = threads.usable_cores()
    print(table(found))
    if scaling:
        print(
            f"\nthread scaling, public tovela functions ({cores} usable cores; speed-ups "
            "over threads=1 of the same call"
            + (
                "; ceil: pinned processes running it on one thread each, share: x / ceil)"
                if args.ceiling
                else ")"
            )
        )
        print(threads.table(scaling, counts))
    print()
    print(targets_text(checks))
    if scaling and not threads.judged(cfg, counts):
        print(
            f"(thread targets at {threads.TARGET_THREADS} threads not judged: a full run "
            f"with {threads.TARGET_THREADS} threads on as many cores judges them; this is "
            f"a {'quick' if cfg.quick else 'full'} run with {cores} usable cores, "
            f"threads {counts})"
        )
    import numpy as np

    meta = {
        "quick": cfg.quick,
        "repeat": cfg.repeat,
        "peer_repeat": cfg.peer_repeat,
        "seconds": elapsed,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "machine": platform.machine(),
        "processor": _cpu_name(),
        "cpus": os.cpu_count(),
        "usable_cores": cores,
        "threads": counts,
        "ceiling": args.ceiling,
        "load": os.getloadavg() if hasattr(os, "getloadavg") else None,
    }
    print(
        f"\n{'quick' if cfg.quick else 'full'} run, {elapsed:.0f} s; tovela median of "
        f"{cfg.repeat}, peers of {cfg.peer_repeat}; {meta['cpus']} cores, {cores} usable; "
        f"threads {counts}; load average {meta['load']}"
    )
    if args.json != "-":
        with open(args.json, "w") as f:
            json.dump(record(found, checks, meta, threads=threads.record(scaling)), f, indent=1)
        print(f"record written to {args.json}")
    return 0


def _cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


if __name__ == "__main__":
    sys.exit(main())
