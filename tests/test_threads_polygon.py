"""Polygon coverage over threads: the edges sorted into blocks of rows, each block computed
on its own, give every bit of the plain one-thread call, on grids whose rows do not divide
into the blocks or the threads evenly, for any row range, and for rings that pile up past
the range where the sums are exact (there the order of the terms fixes the bits)."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers import addr, f64, run_under_address_limit
from tovela import _native

THREADS = [2, 3, 7, 64]
SENTINEL = -7.25  # outside [0, 1]: an untouched cell is told apart from a written one

# Blocks hold 2^k rows, 32768 cells or 4 rows at the least: 4 rows on 4100 columns, 16 on
# 1025, 64 on 257, one block of every row on 7. None of the row counts is a multiple.
GRIDS = [(61, 4100), (37, 1025), (130, 257), (23, 7)]


def rings_arrays(rings):
    rings = [np.asarray(r, dtype=np.float64).reshape(-1, 2) for r in rings]
    x = f64(np.concatenate([r[:, 0] for r in rings]))
    y = f64(np.concatenate([r[:, 1] for r in rings]))
    offsets = np.array([0] + [len(r) for r in rings], dtype=np.int64).cumsum()
    return x, y, offsets


def cover(arrays, rows, cols, threads, row_begin=0, row_end=None):
    """The rows [row_begin, row_end) through the band entry point, in a buffer with a
    sentinel row on either side; checks that those stay untouched."""
    x, y, offsets = arrays
    row_end = rows if row_end is None else row_end
    room = np.full((row_end - row_begin + 2, cols), SENTINEL)
    band = room[1:-1]
    _native.polygon_coverage_band(
        addr(x), addr(y), addr(offsets), offsets.size - 1, rows, cols, row_begin, row_end,
        addr(band), threads,
    )  # fmt: skip
    assert (room[0] == SENTINEL).all() and (room[-1] == SENTINEL).all()
    return band


def shapes(rows, cols):
    """Rings that find the edges of the sorting: in pixel space, rows at -0.5 + k."""
    h, w = float(rows), float(cols)
    rng = np.random.default_rng(rows * 31 + cols)
    # Block boundaries of 4-row blocks lie at pixel y = 4k - 0.5, every row's at k - 0.5.
    on_borders = [[(1.5, 3.5), (w - 2.5, 3.5), (w - 2.5, 11.5), (1.5, 11.5)],
                  [(-0.5, 7.5), (w / 3, -0.5), (w / 2, 15.5), (w / 4, 15.5)]]  # fmt: skip
    stairs = [(0.3, 0.2)]
    for k in range(1, rows):  # one horizontal and one vertical edge per row
        stairs += [(0.3 + k * w / rows, (k - 1) + 0.2), (0.3 + k * w / rows, k + 0.2)]
    stairs += [(w - 0.7, h - 0.8), (0.3, h - 0.8)]
    # Thin slivers from above the grid to below it and from left of it to right of it:
    # edges through every block, clipped on all four sides.
    slivers = [[(-3.0, -2.0), (w + 2.0, h + 1.5), (w + 2.0, h + 2.5)],
               [(w + 4.0, -3.0), (-5.0, h + 0.25), (-5.0, h - 0.75)]]  # fmt: skip
    angles = np.linspace(0.0, 2 * np.pi, 25013, endpoint=False)
    radius = (0.45 * min(h, w)) * (1.0 + 0.3 * rng.uniform(-1, 1, angles.size))
    # Many vertices (the sort splits them into chunks) and, among them, rings too short to
    # enclose anything, which the chunks' ring boundaries must step over.
    many = np.column_stack([w / 2 + radius * np.cos(angles), h / 2 + radius * np.sin(angles)])
    short = [[(1.0, 1.0)], [(0.0, 0.0), (w, h)]]
    far = [(-1e300, -1e300), (w / 2, h / 3), (-1e300, 1e300)]  # the grid's left, clipped
    corners = np.array([(0.2, 0.1), (w * 0.7, 0.6), (4.4, h * 0.9)])  # steep edges: big terms
    # Each side in 200 pieces, so that the copies below span several chunks of the sort.
    t = np.linspace(0.0, 1.0, 200, endpoint=False)[:, None]
    base = np.concatenate([a + t * (b - a) for a, b in zip(corners, np.roll(corners, -1, 0))])
    # Past the exact range: 24 copies of a ring and then 23 of its reverse take the sums
    # above 8, where they round and only the order of one call gives its bits.
    piled = [base] * 24 + [base[::-1]] * 23  # 28200 edges
    return {
        "on-borders": on_borders,
        "stairs": [stairs],
        "slivers": slivers,
        "many-vertices": [many[:7000], *short, many[7000:], *short, far],
        "piled": piled,
    }


CASES = [
    pytest.param(name, rows, cols, id=f"{name}-{rows}x{cols}")
    for rows, cols in GRIDS
    for name in shapes(rows, cols)
]


@pytest.mark.parametrize(("name", "rows", "cols"), CASES)
def test_thread_counts_give_the_bits_of_one_thread(name, rows, cols):
    arrays = rings_arrays(shapes(rows, cols)[name])
    one = cover(arrays, rows, cols, 1)
    assert 0.0 < one.sum() and (one < 1.0).any()
    for threads in THREADS:
        assert np.array_equal(cover(arrays, rows, cols, threads).view(np.int64), one.view(np.int64))
    # Row ranges that start and end inside blocks, and a single row.
    for begin, end in [(3, rows - 2), (rows // 2, rows // 2 + 1), (5, rows)]:
        for threads in (1, *THREADS):
            band = cover(arrays, rows, cols, threads, begin, end)
            assert np.array_equal(band.view(np.int64), one[begin:end].view(np.int64))


def test_piled_rings_round_and_still_match():
    """The piled rings do leave the exact range: the result differs from that of their
    single ring, so the test above does test the order."""
    rows, cols = GRIDS[0]
    piled = shapes(rows, cols)["piled"]
    base = piled[0]
    got = cover(rings_arrays(piled), rows, cols, 1)
    exact = cover(rings_arrays([base]), rows, cols, 1)
    assert not np.array_equal(got, exact)


def test_a_band_writes_its_rows_alone_at_any_thread_count():
    rows, cols = GRIDS[1]
    x, y, offsets = rings_arrays(shapes(rows, cols)["slivers"])
    one = cover((x, y, offsets), rows, cols, 1)
    for threads in THREADS:
        out = np.full((rows + 2, cols), SENTINEL)
        _native.polygon_coverage_band(
            addr(x), addr(y), addr(offsets), offsets.size - 1, rows, cols, 4, rows - 3,
            addr(out[5:]), threads,
        )  # fmt: skip
        assert (out[:5] == SENTINEL).all() and (out[rows - 2 :] == SENTINEL).all()
        assert np.array_equal(out[5 : rows - 2].view(np.int64), one[4 : rows - 3].view(np.int64))


# Vertices as fractions of the grid's extent, a little past each side, or heights exactly
# on the boundaries of rows (and so of blocks).
fraction = st.floats(-0.2, 1.2, allow_nan=False)
on_row = st.integers(-2, 42).map(lambda k: ("row", k - 0.5))
vertex = st.tuples(fraction, fraction | on_row)


@settings(max_examples=60, deadline=None)
@given(
    st.lists(st.lists(vertex, min_size=3, max_size=12), min_size=1, max_size=3),
    st.integers(1, 40),
    st.sampled_from([3, 1025, 4100]),
    st.sampled_from(THREADS),
    st.integers(0, 40),
    st.integers(0, 40),
)
def test_random_rings_and_ranges(rings, rows, cols, threads, a, b):
    def place(x, y):
        return (x * cols, y[1] if isinstance(y, tuple) else y * rows)

    arrays = rings_arrays([[place(x, y) for x, y in ring] for ring in rings])
    begin, end = sorted((min(a, rows), min(b, rows)))
    one = cover(arrays, rows, cols, 1, begin, end)
    got = cover(arrays, rows, cols, threads, begin, end)
    assert np.array_equal(got.view(np.int64), one.view(np.int64))


class CountSpy:
    """Stands in for the native module: records the thread count a call is given."""

    def __init__(self):
        self.counts = []

    def polygon_coverage_band(self, *, threads, **_):
        self.counts.append(threads)


@pytest.mark.parametrize(
    ("shape", "vertices", "expected"),
    [
        pytest.param((1025, 1025), 62100, 8, id="pupil-on-1025"),
        pytest.param((1025, 1025), 4, 8, id="square-on-1025"),
        pytest.param((64, 64), 4, 1, id="small-grid"),
        pytest.param((200, 200), 1000, 1, id="small-grid-and-ring"),
        pytest.param((6, 9), 200000, 6, id="huge-ring-no-more-than-the-rows"),
    ],
)
def test_threads_follow_the_cells_and_the_edges(monkeypatch, shape, vertices, expected):
    import tovela._regions

    spy = CountSpy()
    monkeypatch.setattr(tovela._regions, "_native", spy)
    rings = (np.zeros(vertices), np.zeros(vertices), np.array([0, vertices], dtype=np.int64))
    tovela._regions.cover_rows(rings, shape, 0, shape[0], 0, 8)
    assert spy.counts == [expected]


# A ring whose edges reach other blocks every second edge (heights 1, 9, 17, 9, 1, ... on
# blocks of 4 rows) sorts into a run per two edges: over 100 MiB for 2^21 vertices, where
# the address-space limit leaves 24 MiB above what the process has mapped, so the sort
# fails in whichever thread holds it, and so may the start of a thread (its stack). The
# failure must reach the caller as MemoryError before any cell is written, and leave the
# process able to run the next call.
MEMORY_SCRIPT = """
    import json
    import numpy as np
    from tovela import _native

    n = 1 << 21
    x = np.linspace(0.0, 4000.0, n)
    y = np.array([1.0, 9.0, 17.0, 9.0])[np.arange(n) % 4]
    offsets = np.array([0, n], dtype=np.int64)
    small_x, small_y = np.array([0.0, 30.0, 10.0]), np.array([0.0, 2.0, 20.0])
    small_offsets = np.array([0, 3], dtype=np.int64)
    outs = [np.full((24, 4100), -7.25) for _ in range(3)]

    def call(x, y, offsets, out, threads):
        _native.polygon_coverage_band(x.ctypes.data, y.ctypes.data, offsets.ctypes.data, 1,
                                      24, 4100, 0, 24, out.ctypes.data, threads)

    result = {"errors": []}
    with address_space_limit(24 << 20):
        for threads, out in zip((2, 7), outs):
            try:
                call(x, y, offsets, out, threads)
                result["errors"].append(None)
            except MemoryError:
                result["errors"].append("MemoryError")
        call(small_x, small_y, small_offsets, outs[2], 3)
    result["untouched"] = [bool((out == -7.25).all()) for out in outs[:2]]
    one = np.empty((24, 4100))
    call(small_x, small_y, small_offsets, one, 1)
    result["small"] = bool(np.array_equal(outs[2], one))
    print(json.dumps(result))
"""


def test_memory_exhaustion_in_the_sort_is_a_memory_error_before_any_write():
    out = run_under_address_limit(MEMORY_SCRIPT)
    assert out["errors"] == ["MemoryError", "MemoryError"]
    assert out["untouched"] == [True, True]
    assert out["small"]
