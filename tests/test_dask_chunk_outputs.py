"""Chunks that tovela.dask's tasks make in a process started as Dask's nanny starts its
workers (glibc's mmap threshold fixed at 128 KiB): every chunk of 2 MiB or more is a mapping
of its own on a huge-page boundary, not a fresh malloc block faulted in 4 KiB pages, and
holds the bits of the one-process call."""

import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("dask")

# Each case's first chunk is 4 MiB or 8 MiB; `whole` is the one-process result it is a
# piece of, `rows` and `cols` the chunk's place in it.
SCRIPT = r"""
import json
import numpy as np
import tovela
import tovela.dask as td

matrix, offset = [[0.9, -0.1], [0.1, 0.9]], (-900.0, -470.0)
eager = tovela.MappedPixels.from_affine((1024, 2048), matrix, offset)
lazy = td.DaskMappedPixels.from_affine((1024, 2048), matrix, offset, chunks=(512, 1024))
strut = tovela.Strut.between((-800.0, -90.0), (780.0, 120.0), 35.5)
ring = [(-700.0, -300.0), (650.0, -420.0), (720.0, 380.0), (-600.0, 410.0)]
tris = np.array([[(-300.3, -200.2), (310.7, -0.1), (-0.5, 290.9)],
                 [(-20.0, 400.5), (30.25, 450.0), (-40.0, 480.0)]])
cases = {
    "circle": (td.enclosed_circle(lazy, (3.0, -2.0), 400.0),
               tovela.enclosed_circle(eager, (3.0, -2.0), 400.0)),
    "strut": (td.enclosed_strut(lazy, strut), tovela.enclosed_strut(eager, strut)),
    "field x": (lazy.x, eager.x),
    "field u": (lazy.u, eager.u),
    "field dxdv": (lazy.dxdv, eager.dxdv),
    "polygon band": (td.enclosed_polygon(lazy, [ring], chunks=512),
                     tovela.enclosed_polygon(eager, [ring])),
    "deposit band": (td.accumulate_triangles([tris], 1.0, 1.0, size=1024, chunks=512),
                     tovela.accumulate_triangles(tris, 1.0, 1.0, size=1024)),
}
report = {"malloc": np.empty((512, 1024)).ctypes.data % (2 << 20)}
for name, (lazy_result, whole) in cases.items():
    block = lazy_result.to_delayed().ravel()[0].compute(scheduler="sync")
    piece = whole[: block.shape[0], : block.shape[1]]
    report[name] = {
        "nbytes": block.nbytes,
        "offset": block.ctypes.data % (2 << 20),
        "bits": bool(np.array_equal(block.view(np.int64), piece.view(np.int64))),
        "ordinary": type(block) is np.ndarray and block.flags.writeable,
    }
print(json.dumps(report))
"""

CASES = ["circle", "strut", "field x", "field u", "field dxdv", "polygon band", "deposit band"]


@pytest.fixture(scope="module")
def report():
    env = {**os.environ, "MALLOC_TRIM_THRESHOLD_": "65536", "TOVELA_NUM_THREADS": "2"}
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    result: dict[str, object] = json.loads(done.stdout)
    return result


def test_malloc_there_hands_out_blocks_off_the_huge_page_boundary(report):
    # The premise: the same size from numpy would be a fresh block behind malloc's header.
    assert report["malloc"] != 0


@pytest.mark.parametrize("case", CASES)
def test_chunks_there_are_aligned_mappings_with_the_one_process_bits(report, case):
    chunk = report[case]
    assert chunk["nbytes"] >= 4 << 20
    assert chunk["offset"] == 0
    assert chunk["bits"] and chunk["ordinary"]
