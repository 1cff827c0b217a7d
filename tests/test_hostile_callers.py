"""What a hostile or careless caller can do through the public API: copy and pickle value
types, pass ndarray and value-type subclasses that lie about themselves, give numbers
beyond the float range or the coordinate range. Each case either computes the right bits
or raises TypeError/ValueError, and leaves every caller array as it was. Cases that used to
crash run in a child process, so a crash fails the case instead of the suite."""

import copy
import gc
import math
import multiprocessing
import pickle
import tracemalloc
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import tovela
from helpers import run_python
from tovela import Line, Lines, MappedPixels, Strut

STRUT = Strut.between((-3.0, 0.5), (3.0, -0.5), width=1.5)


def run_child(code):
    """Runs `code` in a fresh interpreter; a crash shows as a negative return code."""
    done = run_python(code)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    return done.stdout


def per_pixel_grid():
    rng = np.random.default_rng(7)
    m = rng.uniform(0.5, 1.5, (4, 6, 7))
    m[1] *= 0.2
    m[2] *= 0.2
    return MappedPixels(*rng.uniform(-4, 4, (4, 6, 7)), *m)


def results(pixels):
    """Every coverage function on `pixels`, as bits."""
    lines = Lines(np.full(pixels.shape, 0.25), 0.0, 1.0, 2.0)
    return [
        r.tobytes()
        for r in (
            tovela.pixel_frac(pixels, Line(0.3, -0.2, 1.0, 2.0)),
            tovela.pixel_frac(pixels, lines),
            tovela.enclosed_circle(pixels, (0.5, -0.25), 3.0),
            tovela.enclosed_strut(pixels, STRUT),
        )
    ]


# --- copies and pickles ---------------------------------------------------------------

GRIDS = [
    pytest.param(lambda: MappedPixels.centered_grid(9), id="centred"),
    pytest.param(
        lambda: MappedPixels.from_affine((5, 8), [[0.9, -0.3], [0.4, 1.1]], (-3, 2)), id="affine"
    ),
    pytest.param(per_pixel_grid, id="per-pixel"),
]
COPIES = [
    pytest.param(lambda p: pickle.loads(pickle.dumps(p)), id="pickle"),
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
]


@pytest.mark.parametrize("make", GRIDS)
@pytest.mark.parametrize("duplicate", COPIES)
def test_copies_of_pixels_give_the_bits_after_the_original_is_gone(make, duplicate):
    original = make()
    expected = results(original)
    twin = duplicate(original)
    del original
    gc.collect()
    assert results(twin) == expected
    assert twin.shape == make().shape


@pytest.mark.parametrize("duplicate", COPIES)
def test_copies_of_lines_and_value_types_give_the_bits(duplicate):
    pixels = MappedPixels.centered_grid(5)
    lines = Lines(np.linspace(-2, 2, 25).reshape(5, 5), 0.0, 1.0, 2.0)
    expected = tovela.pixel_frac(pixels, lines).tobytes()
    twin = duplicate(lines)
    del lines
    gc.collect()
    assert tovela.pixel_frac(pixels, twin).tobytes() == expected
    for value in (Line(0.25, 0.0, 1.0, 2.0), STRUT):
        assert duplicate(value) == value


def test_a_deep_copy_follows_its_own_arrays_not_the_originals():
    x = np.linspace(-3, 3, 12)
    p = MappedPixels(x, x, x, x, 1.0, 0.0, 0.0, 1.0)
    q = copy.deepcopy(p)
    before = tovela.enclosed_circle(q, (0, 0), 2.0).tobytes()
    x[:] = 100.0  # bypasses the checks of p, as documented; q holds copies
    assert tovela.enclosed_circle(q, (0, 0), 2.0).tobytes() == before
    assert q.x[0] == -3.0


def test_a_pickle_loaded_in_another_process_computes_there():
    payload = pickle.dumps((MappedPixels.centered_grid(64), per_pixel_grid()))
    expected = [results(p) for p in pickle.loads(payload)]
    out = run_child(f"""
        import pickle, tovela
        from tovela import Line, Lines, Strut
        import numpy as np
        grids = pickle.loads({payload!r})
        strut = Strut.between((-3.0, 0.5), (3.0, -0.5), width=1.5)
        for p in grids:
            lines = Lines(np.full(p.shape, 0.25), 0.0, 1.0, 2.0)
            for r in (tovela.pixel_frac(p, Line(0.3, -0.2, 1.0, 2.0)),
                      tovela.pixel_frac(p, lines), tovela.enclosed_circle(p, (0.5, -0.25), 3.0),
                      tovela.enclosed_strut(p, strut)):
                print(r.tobytes().hex())
    """)
    assert out.split() == [b.hex() for r in expected for b in r]


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_pixels_travel_to_a_process_pool(method):
    pixels = [MappedPixels.centered_grid(33), per_pixel_grid()]
    context = multiprocessing.get_context(method)
    with ProcessPoolExecutor(2, mp_context=context) as pool:
        got = list(pool.map(tovela.enclosed_circle, pixels, [(0.5, 0.25)] * 2, [3.0] * 2))
    for p, image in zip(pixels, got):
        assert np.array_equal(image, tovela.enclosed_circle(p, (0.5, 0.25), 3.0))


# --- subclasses that lie --------------------------------------------------------------


class LyingShape(np.ndarray):
    @property
    def shape(self):
        return (2000, 2000)


class PointsElsewhere(np.ndarray):
    """Claims the memory of `victim` as its own."""

    victim = None

    @property
    def __array_interface__(self):
        return self.victim.__array_interface__


def test_an_out_that_lies_about_its_shape_is_rejected():
    out = np.full(1, 7.0).view(LyingShape)
    with pytest.raises(ValueError, match=r"out: expected shape \(5, 5\), got \(1,\)"):
        tovela.enclosed_circle(MappedPixels.centered_grid(5), (0, 0), 2.0, out)
    assert np.ndarray.view(out, np.ndarray)[0] == 7.0


def test_an_out_that_points_elsewhere_is_written_where_it_really_is():
    victim = np.full((3, 3), 5, np.uint8)
    mask = np.zeros((3, 3), np.uint8).view(PointsElsewhere)
    mask.victim = victim
    grid = np.arange(3.0) - 1
    result = tovela.poly_grid_contains([-2, 2, 0], [-2, -2, 2], grid, grid, out=mask)
    assert result is mask
    assert (victim == 5).all()
    assert np.ndarray.view(mask, np.ndarray).sum() > 0

    tris = np.array([[(-1.0, -1.0), (1.0, -1.0), (0.0, 1.0)]])
    keep = tris.copy()
    image = np.zeros((3, 3)).view(PointsElsewhere)
    image.victim = tris
    tovela.accumulate_triangles(tris, 1.0, 1.0, image)
    assert np.array_equal(tris, keep)
    assert np.ndarray.view(image, np.ndarray).sum() == 2.0


def test_value_type_subclasses_are_read_from_their_slots():
    code = """
        import numpy as np, tovela
        from tovela import MappedPixels, Lines
        class HugePixels(MappedPixels):
            __slots__ = ()
            size = property(lambda self: 10**9)
            shape = property(lambda self: (1000, 1000))
        class LyingLines(Lines):
            __slots__ = ()
            shape = property(lambda self: (9, 9))
        grid = MappedPixels.centered_grid(3)
        p = HugePixels.__new__(HugePixels)
        for name in ("_shape", "_map", "_fields", "_native", "_size_bound"):
            object.__setattr__(p, name, getattr(grid, name))
        assert tovela.enclosed_circle(p, (0, 0), 1.0).shape == (3, 3)
        lines = LyingLines(np.zeros(9), 0.0, 0.0, 1.0)
        try:
            tovela.pixel_frac(grid, lines)
        except ValueError as e:
            assert "Lines of shape (9,)" in str(e), e
        else:
            raise AssertionError("a (9,) Lines passed for (3, 3) pixels")
        print("ok")
    """
    assert run_child(code).strip() == "ok"


class BentStrut(Strut):
    """Passes its checks, then reads its diameter as NaN."""

    bent = False

    def __getattribute__(self, name):
        if name == "diameter" and BentStrut.bent:
            return math.nan
        return super().__getattribute__(name)


def test_a_strut_subclass_is_checked_as_a_strut():
    s = BentStrut(**{f: getattr(STRUT, f) for f in STRUT.__dataclass_fields__})
    BentStrut.bent = True
    expected = tovela.enclosed_strut(MappedPixels.centered_grid(5), STRUT)
    assert np.array_equal(tovela.enclosed_strut(MappedPixels.centered_grid(5), s), expected)


def test_pixels_that_were_never_initialised_are_a_value_error():
    with pytest.raises(ValueError, match="never initialised"):
        tovela.enclosed_circle(MappedPixels.__new__(MappedPixels), (0, 0), 1.0)
    with pytest.raises(ValueError, match="never initialised"):
        tovela.pixel_frac(MappedPixels.centered_grid(3), Lines.__new__(Lines))


# --- numbers beyond every range: TypeError or ValueError, nothing else -----------------

HUGE = 10**400
GRID = MappedPixels.centered_grid(5)
NUMBERS = [
    pytest.param(lambda: tovela.enclosed_circle(GRID, (0, 0), HUGE), "radius", id="radius"),
    pytest.param(lambda: tovela.enclosed_circle(GRID, (HUGE, 0), 3.0), "center", id="centre"),
    pytest.param(
        lambda: tovela.clip_triangles_to_circle([[0, 0, 1, 0, 0, 1]], (0, 0), 1.0, margin=HUGE),
        "margin",
        id="margin",
    ),
    pytest.param(lambda: Line(HUGE, 0, 0, 1), "px", id="line-field"),
    pytest.param(
        lambda: Strut.from_centerline((0, 0), (1, 0), HUGE, 1.0), "width", id="strut-width"
    ),
    pytest.param(
        lambda: MappedPixels.from_affine((2, 2), np.eye(2), (HUGE, 0)), "offset", id="affine-offset"
    ),
    pytest.param(
        lambda: tovela.accumulate_triangles([[0, 0, 1, 0, 0, HUGE]], 1.0, 1.0, size=3),
        "triangles",
        id="triangle",
    ),
    pytest.param(
        lambda: tovela.enclosed_circle(GRID, (1e200, 0), 1e200),
        "center",
        id="beyond-the-coordinate-range",
    ),
    pytest.param(
        lambda: tovela.poly_grid_contains(
            [-1e307, 1e307, 0], [-1e307, -1e307, 1e307], [0.0], [0.0]
        ),
        "poly_x",
        id="mask-vertices",
    ),
    pytest.param(
        lambda: MappedPixels(0, 0, 0, 0, 1e200, 0, 0, 1e200), "dxdu", id="huge-matrix-entries"
    ),
    pytest.param(
        lambda: MappedPixels(0, 0, 0, 0, 1.0, 0, 0, 1e-320),
        "subnormal determinant",
        id="subnormal-determinant",
    ),
    pytest.param(
        lambda: MappedPixels.from_affine((2, 2), [[1.0, 0], [0, 1e-320]]),
        "subnormal",
        id="affine-subnormal-determinant",
    ),
    pytest.param(
        lambda: tovela.enclosed_circle(GRID, (0, 0), 0.0),
        "tovela.shapes.circle",
        id="circle-smaller-than-a-pixel",
    ),
    pytest.param(
        lambda: tovela.enclosed_circle(GRID, (0, 0), 0.5), "size bound", id="circle-of-half-a-pixel"
    ),
]


@pytest.mark.parametrize(("call", "names"), NUMBERS)
def test_numbers_out_of_range_are_value_errors_naming_the_argument(call, names):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=names):
            call()


def test_the_limits_themselves_are_accepted():
    assert tovela.enclosed_circle(MappedPixels.centered_grid(3), (1e150, 0), 1e150)[1, 1] == 0.5
    pixels = MappedPixels(0, 0, 0, 0, 1.0, 0, 0, 1e-300)
    assert tovela.pixel_frac(pixels, Line(0.25, 0.0, 0.0, 1.0))[()] == 0.25


@pytest.mark.parametrize("shape", [(2**40, 0), (0, 2**40), (2**30, 0), (10**5, 10**5)])
def test_affine_grids_of_any_shape_allocate_nothing_until_a_field_is_read(shape):
    tracemalloc.start()
    try:
        pixels = MappedPixels.from_affine(shape, np.eye(2))
        built = tracemalloc.get_traced_memory()[1]
        if 0 in shape:
            assert pixels.x.shape == shape
        read = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert pixels.shape == shape and built < 2**16
    assert 0 not in shape or read < 2**16  # empty fields cost nothing either


# --- threads kept between calls, across fork() ------------------------------------------


def test_a_forked_child_gets_threads_of_its_own():
    # The parent's pool has workers when it forks; they do not exist in the child, whose
    # threaded calls (and the parent's, after the fork) must still finish with the bits of
    # one thread.
    result = run_python("""
        import os
        import numpy as np
        import tovela

        pixels = tovela.MappedPixels.centered_grid(1501)
        def call(threads):
            return tovela.enclosed_circle(pixels, (0.25, -0.5), 600.0, threads=threads)
        one = call(1)
        assert np.array_equal(call(4), one)
        pid = os.fork()
        if pid == 0:
            same = all(np.array_equal(call(t), one) for t in (4, 3, 4))
            os._exit(0 if same else 1)
        assert np.array_equal(call(4), one)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0"]
