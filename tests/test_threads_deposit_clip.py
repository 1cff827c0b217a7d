"""The threaded deposition and clipping of tovela._native against one _tovela call: the
same bits, counts and counters at every thread count, nothing written past the count."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _tovela
from conftest import addr, f64
from helpers import run_under_address_limit
from tovela import _native

SENTINEL = -1.2345e300  # fills output room; must survive past the returned count
THREADS = [-3, 0, 1, 2, 3, 7, 64]  # 1 and below: one call on the calling thread


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


# ---- deposition ---------------------------------------------------------------------------


def deposit(tris, num, den, size, *, threads=None, image=None):
    """Deposits onto `image` (a fresh zero image by default) with the single _tovela call
    (threads None) or the threaded one, over all the image's rows."""
    tris, num, den = f64(tris).reshape(-1), f64(num), f64(den)
    image = f64(np.zeros(size * size) if image is None else image)
    args = (addr(tris), addr(num), addr(den), addr(image), len(num), size)
    if threads is None:
        _tovela.accumulate_triangles(*args)
    else:
        _native.accumulate_triangles_rows(*args, 0, size, threads)
    return image


def random_mesh(rng, count, size):
    """Triangles of every size over and past the grid's extent: most a few pixels across,
    some tall enough to cross many bands, some wholly off the grid; with weights whose
    denominators are sometimes 0, negative or NaN."""
    reach = size * 0.75
    centres = rng.uniform(-reach, reach, (count, 1, 2))
    spans = rng.choice([0.3, 2.0, size * 0.5, size * 1.5], count, p=[0.3, 0.4, 0.2, 0.1])
    tris = centres + rng.uniform(-1, 1, (count, 3, 2)) * spans[:, None, None]
    num = rng.uniform(-2, 2, count)
    den = rng.choice([1.0, 0.5, 3.0, 0.0, -1.0, np.nan], count, p=[0.5, 0.2, 0.2, 0.04, 0.04, 0.02])
    return tris.reshape(count, 6), num, den


def sorted_mesh(rng, count, size):
    """Jittered cells in rows from low y to high, two triangles a cell, as a mesh is
    usually laid out: neighbours in the list are neighbours on the grid, so most runs of
    triangles reach few rows."""
    side = max(1, int(np.sqrt(count / 2)))
    cell = 1.1 * size / side
    j, i = np.divmod(np.arange(side * side), side)
    x0, y0 = (i - side / 2) * cell, (j - side / 2) * cell
    a = np.stack([x0, y0, x0 + cell, y0, x0 + cell, y0 + cell], 1)
    b = np.stack([x0, y0, x0 + cell, y0 + cell, x0, y0 + cell], 1)
    tris = np.stack([a, b], 1).reshape(-1, 6)
    tris = tris + rng.uniform(-0.2, 0.2, tris.shape) * cell
    num = rng.uniform(0.5, 2, len(tris))
    return tris, num, np.ones(len(tris))


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("size", [1, 2, 36, 101])
@pytest.mark.parametrize("mesh", [random_mesh, sorted_mesh])
def test_deposit_gives_the_bits_of_one_call(threads, size, mesh):
    rng = np.random.default_rng(size)
    tris, num, den = mesh(rng, 3001, size)
    start = rng.uniform(-1, 1, size * size)  # the image is added to, never cleared
    expected = deposit(tris, num, den, size, image=start)
    got = deposit(tris, num, den, size, threads=threads, image=start)
    assert np.array_equal(bits(got), bits(expected))


@pytest.mark.parametrize(
    ("count", "size"),
    [
        pytest.param(0, 9, id="no-triangles"),
        pytest.param(-3, 9, id="negative-count"),
        pytest.param(5, 0, id="size-0"),
        pytest.param(5, -4, id="negative-size"),
    ],
)
def test_deposit_without_work_touches_nothing(count, size):
    tris, num, den = random_mesh(np.random.default_rng(1), 5, 9)
    guard = np.full(81, SENTINEL)
    _native.accumulate_triangles_rows(
        addr(f64(tris)), addr(num), addr(den), addr(guard), count, size, 0, max(size, 0), 8
    )
    assert np.all(guard == SENTINEL)


coordinate = st.one_of(
    st.floats(-40, 40, allow_nan=False),
    st.sampled_from([-0.5, 0.5, 1.5, -8.5, 8.5, 1e300, -1e300, np.nan, np.inf]),
)


@given(
    tris=st.lists(st.tuples(*[coordinate] * 6), max_size=30),
    den=st.lists(st.sampled_from([1.0, 2.5, 0.0, -1.0, np.nan]), min_size=30, max_size=30),
    size=st.integers(1, 40),
    threads=st.sampled_from([2, 3, 7, 64]),
)
def test_deposit_bits_for_any_triangles(tris, den, size, threads):
    num = np.linspace(-1, 3, 30)[: len(tris)]
    den = den[: len(tris)]
    expected = deposit(tris, num, den, size)
    assert np.array_equal(bits(deposit(tris, num, den, size, threads=threads)), bits(expected))


# ---- clipping -----------------------------------------------------------------------------


def clip(kind, tris, params, *, counters=(0, 0), count=None):
    """(triangles written, count, dropped, clipped) of one _tovela call; the output room is
    filled with SENTINEL, two rows beyond it too, and checked past the count."""
    tris = f64(tris).reshape(-1, 6)
    n = len(tris) if count is None else count
    room = {"circle": 4, "strut": 7}[kind] * len(tris)
    out = np.full((room + 2, 6), SENTINEL)
    c = np.array(counters, dtype=np.int32)
    args = (addr(tris), n, *params, addr(out), addr(c), addr(c) + 4)
    name = f"clip_triangles_to_{kind}"
    k = getattr(_tovela, name)(*args)
    assert type(k) is int and 0 <= k <= room
    assert np.all(out[k:] == SENTINEL), "written beyond the returned count"
    return out[:k].copy(), k, int(c[0]), int(c[1])


def clip_new(kind, tris, params, *, threads, counters=(0, 0), count=None, limit=1e150):
    """clip() through the call that allocates its output once it has counted: a fresh
    (count, 6) array, or None when a coordinate failed the range check."""
    tris = f64(tris).reshape(-1, 6)
    n = len(tris) if count is None else count
    c = np.array(counters, dtype=np.int32)
    out = getattr(_native, f"clip_triangles_to_{kind}_new")(
        addr(tris), n, *params, limit, addr(c), addr(c) + 4, threads
    )
    if out is None:
        return None, -1, int(c[0]), int(c[1])
    assert out.shape == (out.shape[0], 6) and out.dtype == np.float64 and out.flags.c_contiguous
    return out, len(out), int(c[0]), int(c[1])


ENTRIES = {
    "allocating": clip_new,
}


def assert_same_clip(got, expected):
    assert got[1:] == expected[1:]
    assert np.array_equal(bits(got[0]), bits(expected[0]))


CIRCLES = [
    pytest.param((0.0, 0.0, 4.0, 1, 0.0), id="keep-inside"),
    pytest.param((0.5, -0.25, 3.0, 0, 0.0), id="keep-outside"),
    pytest.param((0.0, 0.0, 4.0, 1, 0.5), id="inside-margin"),
    pytest.param((1.0, 1.0, 0.0, 0, 0.0), id="radius-0"),
]
STRUTS = [
    pytest.param((-1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 4.0, 0.0), id="upright"),
    pytest.param((-1.0, 0.0, -1.0, 0.0, 1.0, 0.0, -1.0, 0.0, 0.0, 0.0, 4.0, 0.0), id="reversed"),
    pytest.param(
        (-0.6, -0.8, 0.6, 0.8, 0.6, 0.8, 0.6, 0.8, 0.3, 0.1, 6.0, 0.1), id="tilted-margin"
    ),
    # End lines that coincide send near-duplicate points through the tidy fallback peel.
    pytest.param((-1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0), id="length-0"),
]


def clip_mesh(rng, count):
    """Triangles around the origin, from slivers to ones larger than the clip shapes, so
    that all three fates and every piece count occur; some degenerate."""
    centres = rng.uniform(-6, 6, (count, 1, 2))
    spans = rng.choice([0.2, 1.0, 3.0, 12.0], count)
    tris = (centres + rng.uniform(-1, 1, (count, 3, 2)) * spans[:, None, None]).reshape(count, 6)
    tris[::17, 4:] = tris[::17, 2:4]  # repeated vertex
    return tris


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize(
    ("kind", "params"),
    [pytest.param("circle", p.values[0], id="circle-" + p.id) for p in CIRCLES]
    + [pytest.param("strut", p.values[0], id="strut-" + p.id) for p in STRUTS],
)
def test_clip_gives_the_output_and_counters_of_one_call(kind, params, threads, entry):
    tris = clip_mesh(np.random.default_rng(7), 1001)
    # Counters carry over and wrap like one call's increments.
    counters = (2**31 - 40, -(2**31) + 3)
    expected = clip(kind, tris, params, counters=counters)
    assert_same_clip(entry(kind, tris, params, threads=threads, counters=counters), expected)


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize("kind", ["circle", "strut"])
@pytest.mark.parametrize(
    ("tri_count", "threads"),
    [
        pytest.param(0, 8, id="none"),
        pytest.param(-2, 8, id="negative"),
        pytest.param(1, 64, id="one-triangle"),
        pytest.param(5, 64, id="fewer-triangles-than-threads"),
    ],
)
def test_clip_small_counts(kind, tri_count, threads, entry):
    params = CIRCLES[0].values[0] if kind == "circle" else STRUTS[0].values[0]
    tris = clip_mesh(np.random.default_rng(3), 5)
    expected = clip(kind, tris, params, count=tri_count, counters=(4, 5))
    assert_same_clip(
        entry(kind, tris, params, count=tri_count, counters=(4, 5), threads=threads), expected
    )


@pytest.mark.parametrize("threads", [1, 2, 3, 7, 64])
@pytest.mark.parametrize("kind", ["circle", "strut"])
@pytest.mark.parametrize("bad", [0, 500, 1000], ids=lambda k: f"triangle-{k}")
@pytest.mark.parametrize("value", [np.nan, -np.inf, 3.0], ids=["nan", "inf", "beyond"])
def test_clip_range_check_allocates_nothing_and_leaves_the_counters(kind, bad, value, threads):
    params = CIRCLES[0].values[0] if kind == "circle" else STRUTS[0].values[0]
    tris = clip_mesh(np.random.default_rng(5), 1001)
    tris = np.clip(tris, -2.5, 2.5)  # within a limit of 2.5, but for the one bad coordinate
    tris[bad, 3] = value
    got = clip_new(kind, tris, params, threads=threads, counters=(7, -8), limit=2.5)
    assert got == (None, -1, 7, -8)
    # No limit (0) checks nothing: the triangle is clipped as one call would.
    expected = clip(kind, tris, params)
    assert_same_clip(clip_new(kind, tris, params, threads=threads, limit=0.0), expected)


@given(
    tris=st.lists(st.tuples(*[st.floats(-5, 5, allow_nan=False)] * 6), max_size=40),
    circle=st.tuples(
        st.floats(-2, 2),
        st.floats(-2, 2),
        st.floats(0, 4),
        st.sampled_from([0, 1]),
        st.sampled_from([0.0, 0.3]),
    ),
    strut=st.sampled_from([p.values[0] for p in STRUTS]),
    threads=st.sampled_from([2, 3, 7, 64]),
)
def test_clip_bits_for_any_triangles(tris, circle, strut, threads):
    for kind, params in (("circle", circle), ("strut", strut)):
        expected = clip(kind, tris, params)
        assert_same_clip(clip_new(kind, tris, params, threads=threads), expected)


# ---- several calls at once ----------------------------------------------------------------


def test_concurrent_calls_on_separate_outputs():
    rng = np.random.default_rng(11)
    size = 61
    tris, num, den = random_mesh(rng, 4000, size)
    ctris = clip_mesh(rng, 4000)
    circle, strut = CIRCLES[0].values[0], STRUTS[2].values[0]
    expected = (
        deposit(tris, num, den, size),
        clip("circle", ctris, circle),
        clip("strut", ctris, strut),
    )

    def work(threads):
        return [
            (
                deposit(tris, num, den, size, threads=threads),
                clip_new("circle", ctris, circle, threads=threads),
                clip_new("strut", ctris, strut, threads=threads),
            )
            for _ in range(3)
        ]

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(work, [2, 3, 4, 7]))
    for runs in results:
        for image, circled, strutted in runs:
            assert np.array_equal(bits(image), bits(expected[0]))
            assert_same_clip(circled, expected[1])
            assert_same_clip(strutted, expected[2])


# ---- an output that cannot be allocated ------------------------------------------------

# The allocating clip asks for its output between its two passes, with every other thread
# waiting at a barrier. When that allocation fails, the MemoryError must reach Python with
# every thread released (no hang), and later calls must run as before.
UNALLOCATABLE_SCRIPT = """
    import json
    import numpy as np
    import _tovela
    from tovela import _native

    n = 1_500_000  # every triangle kept whole: a 72 MB output, past the budget below
    tris = np.tile([0.0, 0.0, 0.5, 0.0, 0.0, 0.5], (n, 1))
    circle = (0.0, 0.0, 4.0, 1, 0.0)

    def allocating(threads):
        c = np.zeros(2, np.int32)
        out = _native.clip_triangles_to_circle_new(tris.ctypes.data, n, *circle, 1e150,
                                                   c.ctypes.data, c.ctypes.data + 4, threads)
        return out.shape, c.tolist()

    results = {"errors": []}
    allocating(4)  # the pool's workers exist before the limit
    with address_space_limit(48 << 20):
        for threads in (1, 2, 4, 4, 7):
            try:
                allocating(threads)
                results["errors"].append(None)
            except MemoryError:
                results["errors"].append("MemoryError")
    results["after"] = [list(allocating(t)[0]) for t in (1, 4)]
    print(json.dumps(results))
"""


def test_an_output_that_cannot_be_allocated_is_a_memory_error_on_every_thread_count():
    out = run_under_address_limit(UNALLOCATABLE_SCRIPT, timeout=120)
    assert out["errors"] == ["MemoryError"] * 5
    assert out["after"] == [[1_500_000, 6]] * 2


# ---- threads that cannot start ------------------------------------------------------------

# With the address space limited to 64 MiB above what the process has mapped, about half
# of the 16 threads a call asks for cannot get their stacks (8 MiB each); their parts of
# both passes run on the calling thread, between barriers the started threads wait at,
# and the bits stay those of one call.
STARVED_SCRIPT = """
    import json
    import numpy as np
    import _tovela
    from tovela import _native

    rng = np.random.default_rng(2)
    tris = rng.uniform(-6, 6, (20_000, 6))
    n = len(tris)
    circle = (0.0, 0.0, 4.0, 1, 0.0)

    def one():
        out, c = np.empty((4 * n, 6)), np.zeros(2, np.int32)
        k = _tovela.clip_triangles_to_circle(tris.ctypes.data, n, *circle, out.ctypes.data,
                                              c.ctypes.data, c.ctypes.data + 4)
        return out[:k].tolist(), c.tolist()

    def allocating(threads):
        c = np.zeros(2, np.int32)
        out = _native.clip_triangles_to_circle_new(tris.ctypes.data, n, *circle, 1e150,
                                                   c.ctypes.data, c.ctypes.data + 4, threads)
        return out.tolist(), c.tolist()

    expected = one()
    with address_space_limit(64 << 20):
        same = [allocating(16) == expected]
    print(json.dumps({"same": same}))
"""


def test_clip_threads_that_cannot_start_run_on_the_calling_thread():
    out = run_under_address_limit(STARVED_SCRIPT)
    assert out["same"] == [True]
