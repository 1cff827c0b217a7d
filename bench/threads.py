"""Thread scaling: every workload's tovela call at each thread count of the run.

The calls are the public `tovela` functions with ``threads=``, on the inputs of the
workload of the same name, built beforehand (the polygon workloads time `enclosed_polygon`
alone, not the building of the pupil). Where the wrapper's own work shows in the speed-up,
a second series times the native entry point (`tovela._native`) on the same arrays. For the
coverage workloads, whose kernels move more bytes than they compute on, a floor series
moves as many bytes with numpy on as many Python threads, each thread one `np.copyto` of
its slice (numpy releases the interpreter lock inside it): a copy of half the bytes of the
eight input arrays and the output into as many, for the field path (so as many bytes read
and written as the call reads and writes); the output filled, for an affine grid. Its
speed-up is what plain copies on Python threads get from the memory system, and a coverage
call's speed-up is judged against it; the table gives both rates in GB/s (a copy writes as
much as it reads, so it may move fewer bytes a second than a call that mostly reads).

The Z group times `zonal_stats` and `coverage_fractions` on the inputs of Z1 (10,000 cells)
and Z2a (one 200k-vertex polygon), which take no ``out=``.

The ceiling targets are for calls of at least 20 ms on one thread (CEILING_MIN_SECONDS):
W1's mask (6 to 8 ms) and W4's clips (12 to 18 ms) are below that, so W1 also has W1L, the
same star and grid scaled by 3 (12288 x 12288, about 40 ms), and W4 has W4cL and W4sL, the
same clips of the annulus meshed in cells of 0.8 instead of 1.2 (2.2 million triangles,
25 to 40 ms). The shorter rows' shares are printed beside the others but not judged.

Every count is checked to give the bits of one thread. Where a call returns a fresh array
without ``out=``, a "fresh" series times that form too (its first-touch page faults are part
of the call). With --ceiling, every series but the floors is also judged against the
machine's own ceiling at each count above one (see `bench.ceiling`): the speed-up, the
ceiling and their ratio are printed side by side, and the ratios are the targets.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import gc
import math
import os
import statistics
import time
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np

import tovela
from tovela import _native
from tovela.mesh import triangle_areas

from . import ceiling as pinned
from . import coverage, mask
from .harness import Config, Target, Timing
from .mesh import R_IN, R_OUT, cell_mesh, workload_mesh

TARGET_THREADS = 8
# Speed-up at 8 threads over 1 that each workload's call should reach on >= 8 cores; for
# the memory-bound coverage rows, the share of the floor's own speed-up.
SPEEDUP_TARGETS = {"W1": 4.0, "W3": 6.0, "W4c": 5.0, "W4s": 5.0, "W5": 4.0, "W6": 4.0, "W6L": 4.0}
FLOOR_SHARE = 0.6
# With --ceiling: the share of the ceiling that every public call (with and without out=)
# should keep at 8 threads and on every usable core.
CEILING_SHARE = {TARGET_THREADS: 0.75}
CEILING_SHARE_ALL_CORES = 0.6
# The ceiling targets apply to calls of at least this much one-thread work: a shorter call
# pays for its hand-off to the threads in a share that no partition can win back. Its
# shares are printed, not judged; W1L and W4cL/W4sL are the mask and the clips sized past
# it (W1 and W4 take 6 to 18 ms on one thread).
CEILING_MIN_SECONDS = 0.020

# Which scaling workloads each name of --only selects.
GROUPS = {
    "W1": ("W1", "W1L"),
    "W2": ("W2", "W2s", "W2p"),
    "A": ("W2a", "W2sa", "W2pa"),
    "W3": ("W3",),
    "W4": ("W4c", "W4s", "W4cL", "W4sL"),
    "W5": ("W5",),
    "W6": ("W6", "W6L"),
    "Z": ("Z1", "Z1c", "Z2a", "Z2s"),
}


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def default_counts() -> list[int]:
    """1 and every usable core, with 8 between them where there are more, so the 8-thread
    targets can be judged."""
    cores = usable_cores()
    return sorted({1, cores} | ({TARGET_THREADS} if cores > TARGET_THREADS else set()))


def parse_counts(text: str | None) -> list[int]:
    if text is None:
        return default_counts()
    counts = {int(k) for k in text.split(",") if k.strip()}
    if not counts or min(counts) < 1:
        raise ValueError(f"--threads: expected counts of at least 1, got {text!r}")
    return sorted(counts | {1})  # speed-ups are against one thread


@dataclasses.dataclass
class Series:
    label: str
    # "public" (tovela functions), "fresh" (the same without out=), "kernel"
    # (tovela._native) or "floor"
    kind: str
    times: dict[int, Timing]
    nbytes: int = 0  # moved by one call, where the rate is of interest
    ceiling: dict[int, float] = dataclasses.field(default_factory=dict)  # by thread count

    def speedup(self, k: int) -> float:
        return self.times[1].seconds / self.times[k].seconds

    def share(self, k: int) -> float | None:
        """The speed-up at k threads over the ceiling of k pinned processes."""
        return self.speedup(k) / self.ceiling[k] if k in self.ceiling else None


@dataclasses.dataclass
class Scaling:
    workload: str
    series: list[Series]
    note: str = ""

    def of(self, kind: str) -> Series | None:
        return next((s for s in self.series if s.kind == kind), None)


Call = Callable[[int], Any]


@dataclasses.dataclass
class Case:
    label: str
    kind: str
    call: Call  # timed at each count
    result: Call | None = None  # a fresh result to compare across counts (default: call's)
    nbytes: int = 0


class Pool:
    """Python threads splitting a range of elements into contiguous slices."""

    def __init__(self, workers: int) -> None:
        self.executor = concurrent.futures.ThreadPoolExecutor(max(workers, 1))

    def run(self, k: int, n: int, work: Callable[[int, int], None]) -> None:
        if k == 1:
            work(0, n)
            return
        bounds = [n * i // k for i in range(k + 1)]
        jobs = [self.executor.submit(work, lo, hi) for lo, hi in zip(bounds, bounds[1:])]
        for job in jobs:
            job.result()

    def close(self) -> None:
        self.executor.shutdown()


def copy_floor(pool: Pool, nbytes: int) -> Call:
    """A copy that reads nbytes / 2 and writes as many, each thread its own slice."""
    count = nbytes // 16
    source, target = np.full(count, 0.5), np.zeros(count)

    def work(lo: int, hi: int) -> None:
        np.copyto(target[lo:hi], source[lo:hi])

    return lambda k: pool.run(k, count, work)


def fill_floor(pool: Pool, out: np.ndarray) -> Call:
    """The bytes of an affine-grid call: the output written once."""
    flat = out.reshape(-1)

    def work(lo: int, hi: int) -> None:
        np.copyto(flat[lo:hi], 0.5)

    return lambda k: pool.run(k, flat.size, work)


def _mask_cases(cfg: Config, pool: Pool, wanted: set[str]) -> Iterator[tuple[str, list[Case]]]:
    yield _mask_case(cfg, "W1", 1)
    if "W1L" in wanted:
        # The same star and grid scaled by 3: 12288 x 12288, about 40 ms on one thread
        # (scaled by 2, 18 ms with out=).
        yield _mask_case(cfg, "W1L", 3)


def _mask_case(cfg: Config, workload: str, scale: int) -> tuple[str, list[Case]]:
    size = (512 if cfg.quick else 4096) * scale
    shrink = size / 4096
    grid = np.arange(size, dtype=np.float64) - (size - 1) / 2
    px, py = mask.star(outer=1500.0 * shrink, inner=900.0 * shrink)
    out = np.empty((size, size), dtype=np.uint8)
    a = [x.ctypes.data for x in (px, py, grid, grid, out)]
    return (
        workload,
        [
            Case(
                "tovela.poly_grid_contains",
                "public",
                lambda k: tovela.poly_grid_contains(px, py, grid, grid, out, threads=k),
            ),
            Case(
                "tovela.poly_grid_contains, fresh mask",
                "fresh",
                lambda k: tovela.poly_grid_contains(px, py, grid, grid, threads=k),
            ),
            Case(
                "tovela._native.poly_grid_contains",
                "kernel",
                lambda k: _native.poly_grid_contains(
                    a[0], a[1], px.size, a[2], a[3], a[4], size, size, k
                ),
                lambda k: None,
            ),
        ],
    )


def _coverage_cases(cfg: Config, pool: Pool, wanted: set[str]) -> Iterator[tuple[str, list[Case]]]:
    side = 512 if cfg.quick else 4096
    calls = coverage.public_calls(side)
    out = np.empty((side, side))
    if wanted & set(calls):
        g = coverage.mapped_grid(side)
        pixels = coverage.field_pixels(g, side)
        moved = 9 * out.nbytes  # eight fields read, the output written
        floor = Case(
            "floor: numpy copy, as many bytes",
            "floor",
            copy_floor(pool, moved),
            lambda k: None,
            moved,
        )
        for name, (title, call) in calls.items():
            yield (
                name,
                [
                    Case(
                        f"{title}, field path",
                        "public",
                        lambda k, call=call: call(pixels, out, k),
                        nbytes=moved,
                    ),
                    Case(
                        f"{title}, field path, fresh output",
                        "fresh",
                        lambda k, call=call: call(pixels, None, k),
                    ),
                    floor,
                ],
            )
        del pixels, g, floor
    pixels = affine_pixels(side)
    floor = Case(
        "floor: numpy filling the output",
        "floor",
        fill_floor(pool, out),
        lambda k: None,
        out.nbytes,
    )
    for name, (title, call) in calls.items():
        yield (
            name + "a",
            [
                Case(
                    f"{title}, affine grid",
                    "public",
                    lambda k, call=call: call(pixels, out, k),
                    nbytes=out.nbytes,
                ),
                Case(
                    f"{title}, affine grid, fresh output",
                    "fresh",
                    lambda k, call=call: call(pixels, None, k),
                ),
                floor,
            ],
        )


def affine_pixels(side: int) -> tovela.MappedPixels:
    """The mapped grid of the coverage workloads (rotation and scale, centred on the
    origin) under its one affine map."""
    c, s = coverage.SCALE * math.cos(coverage.ANGLE), coverage.SCALE * math.sin(coverage.ANGLE)
    h = (side - 1) / 2
    return tovela.MappedPixels.from_affine(
        (side, side), [[c, -s], [s, c]], (-(c * h - s * h), -(s * h + c * h))
    )


def _deposit_cases(cfg: Config, pool: Pool, wanted: set[str]) -> Iterator[tuple[str, list[Case]]]:
    tris, size = workload_mesh(cfg.quick)
    w = triangle_areas(tris)
    image = np.zeros((size, size))
    a = [x.ctypes.data for x in (tris, w, image)]

    def fresh(k: int) -> np.ndarray:
        return tovela.accumulate_triangles(tris, w, w, size=size, threads=k)

    # The timed calls add into one image without clearing it: the same work every run.
    yield (
        "W3",
        [
            Case(
                "tovela.accumulate_triangles",
                "public",
                lambda k: tovela.accumulate_triangles(tris, w, w, image, threads=k),
                fresh,
            ),
            Case("tovela.accumulate_triangles, fresh image", "fresh", fresh),
            Case(
                "tovela._native.accumulate_triangles_rows",
                "kernel",
                lambda k: _native.accumulate_triangles_rows(
                    a[0], a[1], a[1], a[2], len(tris), size, 0, size, k
                ),
                lambda k: None,
            ),
        ],
    )


def _clip_cases(cfg: Config, pool: Pool, wanted: set[str]) -> Iterator[tuple[str, list[Case]]]:
    yield from _clip_mesh_cases(cfg, workload_mesh(cfg.quick)[0], "")
    if wanted & {"W4cL", "W4sL"}:
        # The annulus in cells of 0.8 instead of 1.2: 2.25 times the triangles, 30 to 40 ms
        # on one thread.
        shrink = 8 if cfg.quick else 1
        fine = cell_mesh(R_IN / shrink, R_OUT / shrink, cell=0.8)
        yield from _clip_mesh_cases(cfg, fine, "L")


def _clip_mesh_cases(
    cfg: Config, tris: np.ndarray, suffix: str
) -> Iterator[tuple[str, list[Case]]]:
    shrink = 8 if cfg.quick else 1
    n = len(tris)
    r, half_width, length = 300.0 / shrink, 20.0 / shrink, 1200.0 / shrink
    strut = tovela.Strut.from_centerline((0.0, 0.0), (0.0, 1.0), 2 * half_width, length)
    counters = np.zeros(2, dtype=np.int32)
    t, c = tris.ctypes.data, counters.ctypes.data

    def circle(k: int) -> np.ndarray:
        return tovela.clip_triangles_to_circle(tris, (0.0, 0.0), r, threads=k).triangles

    def removed(k: int) -> np.ndarray:
        return tovela.clip_triangles_to_strut(tris, strut, threads=k).triangles

    yield (
        "W4c" + suffix,
        [
            Case("tovela.clip_triangles_to_circle", "public", circle),
            Case(
                "tovela._native, no range check",
                "kernel",
                lambda k: _native.clip_triangles_to_circle_new(
                    t, n, 0.0, 0.0, r, 1, 0.0, 0.0, c, c + 4, k
                ),
                lambda k: None,
            ),
        ],
    )
    yield (
        "W4s" + suffix,
        [
            Case("tovela.clip_triangles_to_strut", "public", removed),
            Case(
                "tovela._native, no range check",
                "kernel",
                lambda k: _native.clip_triangles_to_strut_new(
                    t,
                    n,
                    strut.px1,
                    strut.py1,
                    strut.dir_y1,
                    strut.dir_x1,
                    strut.px2,
                    strut.py2,
                    strut.dir_y2,
                    strut.dir_x2,
                    0.0,
                    0.0,
                    length,
                    0.0,
                    0.0,
                    c,
                    c + 4,
                    k,
                ),
                lambda k: None,
            ),
        ],
    )


def _zonal_cases(cfg: Config, pool: Pool, wanted: set[str]) -> Iterator[tuple[str, list[Case]]]:
    from . import zonal

    side, n = (1024, 625) if cfg.quick else (4096, 10_000)
    bounds, values, pixels = zonal._raster((side, side), 2)
    cells = zonal.voronoi_cells(n, bounds)
    stats = ["sum", "mean"]

    def fractions(k: int, geometries: Any) -> np.ndarray:
        return tovela.coverage_fractions(pixels, geometries, threads=k).fractions

    yield (
        "Z1",
        [
            Case(
                "tovela.zonal_stats, sum + mean of the cells",
                "public",
                lambda k: np.stack(
                    list(tovela.zonal_stats(values, pixels, cells, stats, threads=k).values())
                ),
            )
        ],
    )
    yield (
        "Z1c",
        [Case("tovela.coverage_fractions of the cells", "public", lambda k: fractions(k, cells))],
    )
    polygon = [zonal.holed_polygon(50_000 if cfg.quick else 200_000, bounds)]
    yield (
        "Z2a",
        [
            Case(
                "tovela.coverage_fractions, one 200k-vertex polygon",
                "public",
                lambda k: fractions(k, polygon),
            )
        ],
    )
    yield (
        "Z2s",
        [
            Case(
                "tovela.zonal_stats, sum over that polygon",
                "public",
                lambda k: tovela.zonal_stats(values, pixels, polygon, ["sum"], threads=k)["sum"],
            )
        ],
    )


def _polygon_cases(
    cfg: Config, pool: Pool, names: tuple[str, ...]
) -> Iterator[tuple[str, list[Case]]]:
    import shapely

    from tovela import shapes
    from tovela._regions import pixel_rings

    from . import polygon
    from .pupil_reference import Pupil

    base = 257 if cfg.quick else 1025
    p = Pupil.for_grid(base)
    for name in names:
        scale = 4 if name == "W6L" else 1
        tolerance = {"tolerance": polygon.TOLERANCE} if name != "W5" else {}
        geometry = shapes.pupil(
            2.0 * p.radius,
            obstruction_diameter=2.0 * p.obstruction,
            spider_width=p.width,
            spider_angles=list(p.angles),
            **tolerance,
        )
        geometry = shapely.affinity.scale(geometry, scale, scale, origin=(0.0, 0.0))
        size = (base - 1) * scale + 1
        pixels = tovela.MappedPixels.centered_grid(size)
        out = np.empty((size, size))
        # The kernel alone, on the rings that the call hands it: the speed-up of the public
        # call also holds the preparation of the rings, which runs on one thread.
        rings = pixel_rings(geometry, "evenodd", pixels.affine)
        yield (
            name,
            [
                Case(
                    "tovela.enclosed_polygon",
                    "public",
                    lambda k, g=geometry, px=pixels, o=out: tovela.enclosed_polygon(
                        px, g, o, threads=k
                    ),
                ),
                Case(
                    "tovela.enclosed_polygon, fresh output",
                    "fresh",
                    lambda k, g=geometry, px=pixels: tovela.enclosed_polygon(px, g, threads=k),
                ),
                Case(
                    "tovela._native.polygon_coverage_band",
                    "kernel",
                    lambda k, r=rings, o=out: _cover(r, o, k),
                    lambda k, r=rings, o=out: _cover(r, np.empty_like(o), k),
                ),
            ],
        )


def _cover(rings: tuple[np.ndarray, ...], out: np.ndarray, k: int) -> np.ndarray:
    x, y, offsets = rings
    rows, cols = out.shape
    _native.polygon_coverage_band(
        x.ctypes.data, y.ctypes.data, offsets.ctypes.data, offsets.size - 1, rows, cols, 0, rows,
        out.ctypes.data, k,
    )  # fmt: skip
    return out


def run(cfg: Config, counts: list[int], names: list[str], ceiling: bool = False) -> list[Scaling]:
    """The scaling series of every workload selected by `names` (the --only names), with
    the pinned-process ceiling of each series but the floors when `ceiling`."""
    wanted = {w for name in names for w in GROUPS.get(name, ())}
    sources = [
        ("W1", _mask_cases),
        ("W2", _coverage_cases),
        ("A", _coverage_cases),
        ("W3", _deposit_cases),
        ("W4", _clip_cases),
        ("Z", _zonal_cases),
    ]
    pool = Pool(max(counts))
    found: list[Scaling] = []
    try:
        done: set[Callable[..., Any]] = set()
        for name, source in sources:
            if name in names and source not in done:
                done.add(source)
                found += _measure(cfg, counts, source(cfg, pool, wanted), wanted, ceiling)
        polygons = tuple(w for w in ("W5", "W6", "W6L") if w in wanted)
        if polygons:
            found += _measure(cfg, counts, _polygon_cases(cfg, pool, polygons), wanted, ceiling)
    finally:
        pool.close()
    order = [w for name in names for w in GROUPS.get(name, ())]
    return sorted(found, key=lambda s: order.index(s.workload))


def interleaved(call: Call, counts: list[int], runs: int) -> dict[int, Timing]:
    """Medians of `runs` timings at each count, taken in turns (1, 8, 15, 1, 8, 15, ...)
    after one untimed call at each, so that a burst of other work on the machine falls on
    every count alike rather than on one."""
    for k in counts:
        call(k)
    times: dict[int, list[float]] = {k: [] for k in counts}
    gc.disable()
    try:
        for _ in range(runs):
            for k in counts:
                start = time.perf_counter()
                call(k)
                times[k].append(time.perf_counter() - start)
    finally:
        gc.enable()
    return {k: _timing(t) for k, t in times.items()}


def _timing(times: list[float]) -> Timing:
    median = statistics.median(times)
    spread = 0.0
    if len(times) >= 2 and median > 0:
        q1, _, q3 = statistics.quantiles(times, n=4, method="inclusive")
        spread = (q3 - q1) / median
    return Timing(median, spread, len(times))


def _measure(
    cfg: Config,
    counts: list[int],
    cases: Iterator[tuple[str, list[Case]]],
    wanted: set[str],
    ceiling: bool = False,
) -> list[Scaling]:
    found = []
    # A floor shared by several workloads is measured once; the case is kept with its
    # series, so that its id is not reused by a later case.
    done: dict[int, tuple[Case, Series]] = {}
    for workload, workload_cases in cases:
        if workload not in wanted:
            continue
        series, differ = [], []
        for case in workload_cases:
            if id(case) in done:
                series.append(done[id(case)][1])
                continue
            times = interleaved(case.call, counts, cfg.repeat)
            first = None
            for k in counts:
                result = (case.result or case.call)(k)
                if result is None:
                    continue
                result = np.array(result, copy=True)
                if first is None:
                    first = result
                elif not np.array_equal(result, first):
                    differ.append(f"{case.label} at {k}")
            limits = {}
            if ceiling and case.kind != "floor":
                limits = pinned.ceiling(lambda case=case: case.call(1), counts, cfg.repeat)
            done[id(case)] = case, Series(case.label, case.kind, times, case.nbytes, limits)
            series.append(done[id(case)][1])
        note = "bits equal at every count" if not differ else "BITS DIFFER: " + ", ".join(differ)
        found.append(Scaling(workload, series, note))
    return found


def table(found: list[Scaling], counts: list[int]) -> str:
    """Per workload and series: the median time at each count, the speed-up over one, and
    the largest interquartile range of the counts' runs over their median; where the
    ceiling was measured, beside each speed-up the ceiling of as many pinned processes and
    the share of it that the call reaches."""
    ceilings = any(x.ceiling for s in found for x in s.series)

    def cell_head(k: int) -> str:
        text = f"{f'{k} thr ms':>11}{'x':>7}"
        return text + (f"{'ceil':>7}{'share':>7}" if ceilings and k > 1 else "")

    def cell(series: Series, k: int) -> str:
        text = f"{series.times[k].seconds * 1e3:11.2f}{series.speedup(k):6.2f}x"
        if ceilings and k > 1:
            share = series.share(k)
            text += f"{series.ceiling[k]:6.2f}x{share:7.2f}" if share is not None else f"{'':14}"
        return text

    cells = "".join(cell_head(k) for k in counts)
    head = f"{'':5} {'series':50}{cells}{'iqr':>6}"
    lines = [head, "-" * len(head)]
    for s in found:
        for i, series in enumerate(s.series):
            row = "".join(cell(series, k) for k in counts)
            row += f"{max(t.spread for t in series.times.values()) * 100:5.0f}%"
            lines.append(f"{s.workload if i == 0 else '':5} {series.label:50}{row}")
        rated = [x for x in s.series if x.nbytes]
        if rated:
            rates = "; ".join(
                f"{k} thr "
                + " / ".join(f"{x.nbytes / x.times[k].seconds / 1e9:.1f}" for x in rated)
                for k in counts
            )
            lines.append(
                f"{'':5} (GB/s moved, "
                + " / ".join("tovela" if x.kind != "floor" else "floor" for x in rated)
                + f": {rates})"
            )
        if s.note:
            lines.append(f"{'':5} ({s.note})")
    return "\n".join(lines)


def judged(cfg: Config, counts: list[int]) -> bool:
    """Whether the 8-thread targets are judged: a full run with 8 threads on >= 8 cores
    (quick runs are too small for most calls to use their threads)."""
    return not cfg.quick and TARGET_THREADS in counts and usable_cores() >= TARGET_THREADS


def targets(found: list[Scaling], counts: list[int]) -> list[Target]:
    """The 8-thread targets (see `judged`): with the ceiling measured, the share of it that
    each public call keeps, with and without out=, at 8 threads and on every usable core;
    without it, the speed-ups over one thread. The memory-bound rows are judged against
    their floor either way."""
    out = []
    k = TARGET_THREADS
    for s in found:
        public, floor = s.of("public"), s.of("floor")
        if public is None:
            continue
        if floor is not None:
            out.append(
                Target(
                    s.workload,
                    f"{k}-thread speed-up / the floor's",
                    public.speedup(k) / floor.speedup(k),
                    FLOOR_SHARE,
                    False,
                )
            )
        judged_by_ceiling = False
        for series in s.series:
            if series.kind not in ("public", "fresh"):
                continue
            fresh = ", fresh" if series.kind == "fresh" else ""
            limits = dict(CEILING_SHARE)
            if counts[-1] > k:
                limits[counts[-1]] = CEILING_SHARE_ALL_CORES
            short = series.times[1].seconds < CEILING_MIN_SECONDS
            for count, limit in limits.items():
                share = series.share(count)
                if share is not None:
                    judged_by_ceiling = True
                    if short:
                        continue  # printed in the table, not judged
                    out.append(
                        Target(
                            s.workload,
                            f"{count} thr / ceiling({count}){fresh}",
                            share,
                            limit,
                            False,
                        )
                    )
        if not judged_by_ceiling and floor is None and s.workload in SPEEDUP_TARGETS:
            out.append(
                Target(
                    s.workload,
                    f"{k}-thread speed-up over 1",
                    public.speedup(k),
                    SPEEDUP_TARGETS[s.workload],
                    False,
                )
            )
    return out


def record(found: list[Scaling]) -> list[dict[str, Any]]:
    return [
        {
            "workload": s.workload,
            "note": s.note,
            "series": [
                {
                    "label": x.label,
                    "kind": x.kind,
                    "bytes": x.nbytes,
                    "seconds": {str(k): t.seconds for k, t in x.times.items()},
                    "spread": {str(k): t.spread for k, t in x.times.items()},
                    "speedup": {str(k): x.speedup(k) for k in x.times},
                    "ceiling": {str(k): c for k, c in x.ceiling.items()},
                }
                for x in s.series
            ],
        }
        for s in found
    ]
