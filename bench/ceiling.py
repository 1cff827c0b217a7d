"""What the machine can give a call on N cores: N processes, each pinned to a CPU of its own,
running the call's one-thread form at the same time.

    ceiling(N) = N x t(one process alone) / median over the N processes of t(each)

where every t is the median of one process's timed runs. The processes are forked from the
benchmark (so they share its inputs, built once), each runs the call once untimed, and
every timed run starts at a barrier that all N pass together, so the runs overlap as the
threads of one call do. The process timed alone runs on the CPUs the benchmark may use,
unpinned, as the threads=1 call that the speed-ups are taken over does. A threaded call
shares the memory system, caches and clock of the same cores, so its speed-up cannot
exceed this in principle; speed-up / ceiling is what the threading itself keeps.
"""

from __future__ import annotations

import gc
import multiprocessing
import os
import statistics
import time
import warnings
from collections.abc import Callable
from typing import Any

Call = Callable[[], Any]


def cpus() -> list[int]:
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return list(range(os.cpu_count() or 1))


def _child(call: Call, cpu: int | None, runs: int, barrier: Any, results: Any) -> None:
    try:
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        call()
        times = []
        gc.disable()
        for _ in range(runs):
            barrier.wait()
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        results.put(statistics.median(times))
    except BaseException as e:
        barrier.abort()
        results.put(repr(e))


def medians(call: Call, placement: list[int | None], runs: int) -> list[float]:
    """The median time of `runs` runs of `call` in each of len(placement) processes running
    together, process i pinned to CPU placement[i] (None: not pinned)."""
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(len(placement))
    results = ctx.Queue()
    with warnings.catch_warnings():
        # The benchmark holds threads (a pool of its own and tovela's); a child of fork
        # uses neither: each runs the one-thread call and makes its own pool if it ever
        # needs one.
        warnings.simplefilter("ignore", DeprecationWarning)
        processes = [
            ctx.Process(target=_child, args=(call, cpu, runs, barrier, results))
            for cpu in placement
        ]
        for p in processes:
            p.start()
    found = [results.get() for _ in processes]
    for p in processes:
        p.join()
    errors = [r for r in found if isinstance(r, str)]
    if errors:
        raise RuntimeError(f"a pinned process failed: {errors[0]}")
    return [float(r) for r in found]


def ceiling(call: Call, counts: list[int], runs: int) -> dict[int, float]:
    """ceiling(k) for every count k of `counts` above 1 that the usable CPUs allow, each
    with its own process timed alone just before (so a change of the machine's state
    between counts falls on both)."""
    available = cpus()
    out: dict[int, float] = {}
    for k in counts:
        if k < 2 or k > len(available):
            continue
        (alone,) = medians(call, [None], runs)
        each = medians(call, list(available[:k]), runs)
        out[k] = k * alone / statistics.median(each)
    return out
