"""The benchmark harness runs end to end in its quick mode (no timing is checked)."""

import importlib.util
import json
import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PEERS = ["PIL", "skimage", "shapely", "matplotlib"]


def test_quick_run_prints_every_workload_and_writes_its_record(tmp_path):
    for peer in PEERS:
        pytest.importorskip(peer, reason="the bench extra is not installed")
    if os.environ.get("TOVELA_SANITIZED"):
        pytest.skip("the peers' own extensions are not built for AddressSanitizer")
    record = tmp_path / "record.json"
    result = subprocess.run(
        [sys.executable, "-m", "bench", "--quick", "--json", str(record)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    names = [
        "W1",
        "W2",
        "W2s",
        "W2p",
        "G",
        "W2a",
        "W2sa",
        "W2pa",
        "W3",
        "W4c",
        "W4s",
        "W5",
        "W6",
        "W6L",
        "Z1",
        "Z2a",
        "Z2b",
        "Z3",
        "A1",
        "A2",
        "R1",
        "R2",
    ]
    for name in names:
        assert f"\n{name} " in result.stdout
    data = json.loads(record.read_text())
    assert [w["name"] for w in data["workloads"]] == names
    for w in data["workloads"]:
        assert sum(r["kind"] == "tovela" for r in w["rows"]) == 1
        assert all(r["seconds"] > 0 and r["elements"] > 0 for r in w["rows"])
    # The exact numpy forms reproduce the kernels: the harness says so in its notes.
    notes = {(w["name"], r["method"]): r["note"] for w in data["workloads"] for r in w["rows"]}
    assert notes[("W1", "numpy scanline (crossings, parity)")] == "differ 0"
    for name in ("W2", "W2s", "W2p"):
        assert notes[(name, "numpy closed form (chunked)")] == "bits equal"
    # Every tovela call was timed again at each thread count, with the same bits.
    scaled = {s["workload"]: s for s in data["threads"]}
    # (Z's scaling times the public calls of Z1 and Z2a, not the peers' rows of Z2b, Z3; W1
    # and W4 add their calls sized past the ceiling targets' 20 ms.)
    assert set(scaled) == set(names) - {"G", "Z2b", "Z3", "A1", "A2", "R1", "R2"} | {
        "Z1c", "Z2s", "W1L", "W4cL", "W4sL"
    }  # fmt: skip
    for s in scaled.values():
        assert s["note"] == "bits equal at every count"
        assert all(
            set(x["seconds"]) == {str(k) for k in data["meta"]["threads"]} for x in s["series"]
        )
    # Without exactextract the W6, Z1 and Z2 rows say why they are missing and set no
    # targets; without hcipy, A2.
    has_exactextract = importlib.util.find_spec("exactextract") is not None
    has_hcipy = importlib.util.find_spec("hcipy") is not None
    peered = ("W6", "Z1", "Z2")
    scored = [
        n
        for n in names
        if (has_exactextract or not n.startswith(peered)) and (has_hcipy or n != "A2")
    ]
    # R2's differences from GDAL's rule are reported, not a target; R1 needs rasterio.
    has_rasterio = importlib.util.find_spec("rasterio") is not None
    scored = [n for n in scored if n != "R2" and (has_rasterio or n != "R1")]
    assert {t["workload"] for t in data["targets"]} == set(scored)
    # The pupil's reference is exact: its total is the closed-form area.
    facts = {w["name"]: w["facts"] for w in data["workloads"]}
    assert math.isclose(facts["W5"]["reference_area"], facts["W5"]["analytic_area"], rel_tol=1e-11)
    # The batch calls give the bits of one call per feature and of every thread count.
    assert notes[("Z1", "tovela zonal_stats, 1 thread")] == "bits equal"
    assert notes[("Z3", "tovela coverage_fractions, 798 segs")] == "image = union bits"
    # The segments' image is the union's, bit for bit, and cutting the spiders segment by
    # segment gives the whole layout's difference.
    assert notes[("A1", "tovela fractions + image_and_index_map, 798")] == "image(1) = union bits"
    assert notes[("A1", "tovela fractions + image + index_map")] == "bits equal"
    assert facts["A2"]["max_difference_from_whole_layout_difference"] <= 1e-13
    assert notes[("R1", "tovela rasterize centres, 1 thread")] == "bits equal"
    assert notes[("R2", "tovela rasterize all_touched, 1 thread")] == "bits equal"


def test_big_pupil_runs_in_a_child_and_reports_its_peak_memory(tmp_path):
    if os.environ.get("TOVELA_SANITIZED"):
        pytest.skip("the child process is not started under AddressSanitizer")
    record = tmp_path / "record.json"
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "bench",
            "--quick",
            "--only",
            "P16k",
            "--threads",
            "1,2",
            "--json",
            str(record),
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    (w,) = json.loads(record.read_text())["workloads"]
    assert w["name"] == "P16k"
    # One thread, then two threads in each call, then two Python threads sharing the bands:
    # every way the same area, bit for bit.
    assert [r["kind"] for r in w["rows"]] == ["tovela", "exact", "exact"]
    assert w["facts"]["areas_equal"]
    # The peak is the child's own: at least its image, and not the parent's interpreter.
    assert w["facts"]["peak_over_image"] >= 1.0
    assert math.isclose(w["facts"]["area"], w["facts"]["analytic_area"], rel_tol=1e-6)


def test_ceiling_run_judges_each_count_by_pinned_processes(tmp_path):
    if os.environ.get("TOVELA_SANITIZED"):
        pytest.skip("the pinned children are forked from a process without the sanitizer")
    if not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("pinning two processes needs two usable CPUs and sched_setaffinity")
    record = tmp_path / "record.json"
    result = subprocess.run(
        [sys.executable, "-m", "bench", "--quick", "--only", "A,W1", "--threads", "1,2",
         "--ceiling", "--json", str(record)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert "ceil" in result.stdout and "share" in result.stdout
    data = json.loads(record.read_text())
    assert data["meta"]["ceiling"]
    scaled = {s["workload"]: s for s in data["threads"]}
    assert set(scaled) == {"W1", "W1L", "W2a", "W2sa", "W2pa"}
    for s in scaled.values():
        assert s["note"] == "bits equal at every count"
        kinds = {x["kind"] for x in s["series"]}
        assert {"public", "fresh"} <= kinds
        for x in s["series"]:
            # A ceiling at the count above one, for every series but the numpy floors.
            assert (set(x["ceiling"]) == {"2"}) == (x["kind"] != "floor")
            assert all(c > 0 for c in x["ceiling"].values())
