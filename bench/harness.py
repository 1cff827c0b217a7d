"""Timing, the result rows, the printed table and the JSON record shared by the workloads."""

from __future__ import annotations

import dataclasses
import gc
import statistics
import time
from collections.abc import Callable
from typing import Any


@dataclasses.dataclass
class Config:
    quick: bool
    repeat: int  # runs of each tovela measurement
    peer_repeat: int  # runs of each peer measurement
    threads: list[int] = dataclasses.field(default_factory=lambda: [1])  # counts to scale over


@dataclasses.dataclass
class Timing:
    seconds: float  # median
    spread: float  # interquartile range of the runs over their median
    runs: int


def measure(fn: Callable[[], Any], runs: int, warmup: bool = True) -> tuple[Timing, Any]:
    """Median wall time of `runs` calls (after one untimed call when `warmup`), with the
    interquartile range of the runs over the median as the noise figure, and the last
    call's result."""
    result = fn() if warmup else None
    times = []
    gc.disable()
    try:
        for _ in range(runs):
            start = time.perf_counter()
            result = fn()
            times.append(time.perf_counter() - start)
    finally:
        gc.enable()
    median = statistics.median(times)
    spread = 0.0
    if len(times) >= 2 and median > 0:
        q1, _, q3 = statistics.quantiles(times, n=4, method="inclusive")
        spread = (q3 - q1) / median
    return Timing(median, spread, runs), result


@dataclasses.dataclass
class Row:
    workload: str  # "W1", "W2", ...
    method: str
    kind: str  # "tovela", "exact", "approx" or "floor"
    timing: Timing
    elements: int  # what ns/element counts: grid points, pixels, candidates, triangles
    basis: str = "full"  # "full" or how a subset was scaled
    scale: float = 1.0  # the timing covers 1/scale of the work; seconds are scaled up
    note: str = ""  # agreement with tovela, or errors of an approximation

    @property
    def seconds(self) -> float:
        return self.timing.seconds * self.scale

    @property
    def ns_per_element(self) -> float:
        return self.seconds / self.elements * 1e9


@dataclasses.dataclass
class Workload:
    name: str
    title: str
    unit: str  # what one element is
    rows: list[Row]
    facts: dict[str, Any] = dataclasses.field(default_factory=dict)
    remarks: list[str] = dataclasses.field(default_factory=list)  # how the rows compare
    skipped: list[str] = dataclasses.field(default_factory=list)  # peers left out, and why

    def tovela(self) -> Row:
        return next(r for r in self.rows if r.kind == "tovela")

    def row(self, method_prefix: str) -> Row | None:
        return next((r for r in self.rows if r.method.startswith(method_prefix)), None)


def _ratio_cell(row: Row, workload: Workload) -> str:
    base = workload.tovela()
    if row is base:
        floor = next((r for r in workload.rows if r.kind == "floor"), None)
        return f"{row.seconds / floor.seconds:.2f}x floor" if floor else ""
    ratio = row.seconds / base.seconds
    return f"{ratio:.1f}x" if ratio >= 10 else f"{ratio:.2f}x"


def table(workloads: list[Workload]) -> str:
    """One table: per row the median time, ns per element, the runs' interquartile range
    and the time relative to tovela's (for tovela itself: to the floor, where there is one)."""
    head = (
        f"{'':4} {'method':40} {'kind':7} {'ms':>10} {'ns/elem':>9} {'iqr':>7} "
        f"{'/ tovela':>12}  {'measured on':24} note"
    )
    lines = [head, "-" * len(head)]
    for w in workloads:
        lines.append(f"{w.name:4} {w.title} [elements: {w.unit}]")
        for r in w.rows:
            lines.append(
                f"{'':4} {r.method:40} {r.kind:7} {r.seconds * 1e3:10.2f} {r.ns_per_element:9.2f} "
                f"{r.timing.spread * 100:6.0f}% {_ratio_cell(r, w):>12}  {r.basis:24} {r.note}"
            )
        lines += [f"{'':4} ({text})" for text in w.remarks + w.skipped]
    return "\n".join(lines)


@dataclasses.dataclass
class Target:
    workload: str
    text: str
    value: float
    limit: float
    at_most: bool  # value <= limit is met; else value >= limit

    @property
    def met(self) -> bool:
        return self.value <= self.limit if self.at_most else self.value >= self.limit


def targets(workloads: list[Workload]) -> list[Target]:
    by = {w.name: w for w in workloads}
    out: list[Target] = []

    def ratio(w: Workload, prefix: str) -> float | None:
        r = w.row(prefix)
        return None if r is None else r.seconds / w.tovela().seconds

    if "W1" in by:
        w = by["W1"]
        if (pil := ratio(w, "PIL")) is not None:
            out.append(Target("W1", "tovela / PIL fill", 1 / pil, 0.5, True))
        if (scan := ratio(w, "numpy scanline")) is not None:
            out.append(Target("W1", "numpy scanline / tovela", scan, 20, False))
    for name in ("W2", "W2s", "W2p"):
        if name in by:
            w = by[name]
            if (floor := ratio(w, "floor")) is not None:
                out.append(Target(name, "tovela / streaming floor", 1 / floor, 1.5, True))
            if (closed := ratio(w, "numpy closed form")) is not None:
                out.append(Target(name, "numpy closed form / tovela", closed, 2, False))
    for name in ("W2a", "W2sa", "W2pa"):
        if name in by and (field := ratio(by[name], "field path")) is not None:
            out.append(Target(name, "field path / affine grid, 1 thr", field, 3, False))
    if "G" in by:
        out.append(
            Target(
                "G",
                f"centered_grid({by['G'].facts['size']}) ms",
                by["G"].tovela().seconds * 1e3,
                1,
                True,
            )
        )
    if "W3" in by:
        w = by["W3"]
        if (clip := ratio(w, "numpy Sutherland")) is not None:
            out.append(Target("W3", "numpy clip / tovela", clip, 100, False))
        if (pil := ratio(w, "PIL")) is not None:
            out.append(Target("W3", "PIL 8x8 supersampled / tovela", pil, 10, False))
    for name in ("W4c", "W4s"):
        if name in by and (hybrid := ratio(by[name], "numpy classification")) is not None:
            out.append(Target(name, "numpy class. + shapely / tovela", hybrid, 10, False))
    if "W5" in by:
        w = by["W5"]
        if (hc := ratio(w, "hcipy evaluate_supersampled 8x8")) is not None:
            out.append(Target("W5", "hcipy 8x8 supersampled / tovela", hc, 30, False))
        out.append(
            Target("W5", "tovela largest per-pixel error", w.facts["tovela_max_error"], 1e-6, True)
        )
    for name in ("W6", "W6L"):
        if name in by and (w := by[name]).row("exactextract") is not None:
            out.append(
                Target(name, "exactextract / tovela", ratio(w, "exactextract") or 0.0, 20, False)
            )
            out.append(
                Target(
                    name, "largest |tovela - exactextract|", w.facts["max_difference"], 1e-7, True
                )
            )
    if "Z1" in by:
        w = by["Z1"]
        if (peer := ratio(w, "exactextract")) is not None:
            single = peer / (ratio(w, "tovela zonal_stats, 1 thread") or 1.0)
            out.append(Target("Z1", "exactextract / tovela, 1 thread", single, 20, False))
            out.append(Target("Z1", "exactextract / tovela, all threads", peer, 60, False))
            out.append(
                Target(
                    "Z1",
                    "fractions |tovela - exactextract|",
                    w.facts["fraction_difference"],
                    1e-7,
                    True,
                )
            )
            out.append(
                Target(
                    "Z1",
                    "sums rel. tovela - exactextract",
                    w.facts["sum_relative_difference"],
                    1e-9,
                    True,
                )
            )
    for name in ("Z2a", "Z2b"):
        if name in by and (peer := ratio(by[name], "exactextract cell_id")) is not None:
            out.append(Target(name, "exactextract cells / tovela", peer, 40, False))
            stats = ratio(by[name], "tovela zonal_stats") or 1.0
            out.append(
                Target(
                    name,
                    "exactextract sum / tovela sum",
                    (ratio(by[name], "exactextract sum") or 0.0) / stats,
                    40,
                    False,
                )
            )
    if "R1" in by and (peer := ratio(by["R1"], "rasterio")) is not None:
        out.append(Target("R1", "rasterio / tovela, all threads", peer, 50, False))
        out.append(
            Target(
                "R1", "pixels differing from rasterio", by["R1"].facts["differing_pixels"], 0, True
            )
        )
    if "Z3" in by:
        each = ratio(by["Z3"], "tovela coverage_fractions")
        out.append(Target("Z3", "all segments / their union", each or 0.0, 2, True))
    if "A1" in by:
        union = ratio(by["A1"], "tovela enclosed_polygon of the union")
        out.append(Target("A1", "per segment + image + index / union", 1 / (union or 1.0), 3, True))
    if "A2" in by and (hc := ratio(by["A2"], "hcipy evaluate_supersampled 4x4")) is not None:
        out.append(Target("A2", "hcipy 4x4 supersampled / tovela", hc, 300, False))
    return out


def targets_text(found: list[Target]) -> str:
    lines = []
    for t in found:
        sign = "<=" if t.at_most else ">="
        value = f"{t.value:10.3f}" if abs(t.value) >= 1e-2 or t.value == 0 else f"{t.value:10.2e}"
        lines.append(
            f"{t.workload:4} {t.text:34} {value}  (target {sign} {t.limit:g})  "
            f"{'met' if t.met else 'NOT MET'}"
        )
    return "\n".join(lines)


def record(
    workloads: list[Workload], found: list[Target], meta: dict[str, Any], **sections: Any
) -> dict[str, Any]:
    """Everything printed, as plain data for comparing runs."""
    return sections | {
        "meta": meta,
        "workloads": [
            {
                "name": w.name,
                "title": w.title,
                "unit": w.unit,
                "facts": w.facts,
                "remarks": w.remarks,
                "skipped": w.skipped,
                "rows": [
                    {
                        "method": r.method,
                        "kind": r.kind,
                        "seconds": r.seconds,
                        "ns_per_element": r.ns_per_element,
                        "elements": r.elements,
                        "median_measured": r.timing.seconds,
                        "spread": r.timing.spread,
                        "runs": r.timing.runs,
                        "basis": r.basis,
                        "scale": r.scale,
                        "note": r.note,
                    }
                    for r in w.rows
                ],
            }
            for w in workloads
        ],
        "targets": [dataclasses.asdict(t) | {"met": t.met} for t in found],
    }
