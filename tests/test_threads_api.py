"""threads= through the numpy layer: every array function gives the bits of one thread at
any count, on sizes large enough to be split and shapes that do not divide evenly; bad
counts are refused before anything is written."""

import numpy as np
import pytest
import shapely

import tovela
from tovela import Line, Lines, MappedPixels, Strut
from tovela._checks import COORDINATE_LIMIT, DEPOSIT_LIMIT

ROWS, COLS = 517, 389  # 201 113 pixels: split over up to three threads, no even division
AFFINE = MappedPixels.from_affine((ROWS, COLS), [[0.9, -0.2], [0.3, 1.1]], (-170.0, -250.0))
FIELDS = MappedPixels(*(np.array(getattr(AFFINE, k)) for k in MappedPixels.FIELDS))
LINES = Lines(np.linspace(-50, 50, ROWS * COLS).reshape(ROWS, COLS), 3.0, 0.6, 0.8)
STRUT = Strut.between((-200.0, -20.0), (200.0, 60.0), width=35.0)
PUPIL = tovela.shapes.pupil(300.0, obstruction=0.3, spider_width=4.0)
GRID_X, GRID_Y = np.linspace(-200, 200, COLS), np.linspace(-250, 250, ROWS)
RING = (
    180
    * np.exp(1j * np.linspace(0, 2 * np.pi, 997, endpoint=False))
    * (1 + 0.2 * np.cos(np.linspace(0, 14 * np.pi, 997, endpoint=False)))
)
MESH = np.random.default_rng(5).uniform(-300, 300, (60_000, 3, 2))
MESH[:, 1:] = MESH[:, :1] + np.random.default_rng(6).uniform(-9, 9, (60_000, 2, 2))


def deposit(threads):
    return tovela.accumulate_triangles(MESH, 1.5, 2.0, size=601, threads=threads)


def clips(threads):
    a = tovela.clip_triangles_to_circle(MESH, (10, 20), 150.0, threads=threads)
    b = tovela.clip_triangles_to_strut(MESH, STRUT, threads=threads)
    return np.concatenate(
        [a.triangles.ravel(), b.triangles.ravel(), [a.dropped, a.cut, b.dropped, b.cut]]
    )


CALLS = {
    "pixel_frac affine": lambda t: tovela.pixel_frac(AFFINE, Line(3, 4, 0.6, 0.8), threads=t),
    "pixel_frac fields": lambda t: tovela.pixel_frac(FIELDS, Line(3, 4, 0.6, 0.8), threads=t),
    "pixel_frac lines affine": lambda t: tovela.pixel_frac(AFFINE, LINES, threads=t),
    "pixel_frac lines fields": lambda t: tovela.pixel_frac(FIELDS, LINES, threads=t),
    "circle affine": lambda t: tovela.enclosed_circle(AFFINE, (5, -7), 120.0, threads=t),
    "circle fields": lambda t: tovela.enclosed_circle(FIELDS, (5, -7), 120.0, threads=t),
    "strut affine": lambda t: tovela.enclosed_strut(AFFINE, STRUT, threads=t),
    "strut fields": lambda t: tovela.enclosed_strut(FIELDS, STRUT, threads=t),
    "polygon": lambda t: tovela.enclosed_polygon(AFFINE, PUPIL, threads=t),
    "mask": lambda t: tovela.poly_grid_contains(RING.real, RING.imag, GRID_X, GRID_Y, threads=t),
    "deposit": deposit,
    "deposit onto affine": lambda t: tovela.accumulate_triangles(MESH, pixels=AFFINE, threads=t),
    "clip": clips,
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_any_thread_count_gives_the_bits_of_one(call):
    one = call(1)
    assert np.count_nonzero(one) and not np.all(one == one.flat[0])  # something to compare
    for threads in (2, 3, 7, 64):
        assert np.array_equal(call(threads), one), threads


def test_the_process_default_is_used_and_the_keyword_wins():
    one = CALLS["circle affine"](1)
    try:
        tovela.set_threads(3)
        assert tovela.get_threads() == 3
        assert np.array_equal(tovela.enclosed_circle(AFFINE, (5, -7), 120.0), one)
        with pytest.raises(ValueError, match="threads"):
            tovela.enclosed_circle(AFFINE, (5, -7), 120.0, threads=0)
    finally:
        tovela.set_threads(None)


BAD = [
    pytest.param(0, ValueError, id="zero"),
    pytest.param(-2, ValueError, id="negative"),
    pytest.param(1.5, TypeError, id="float"),
    pytest.param(True, TypeError, id="bool"),
    pytest.param("4", TypeError, id="text"),
]


@pytest.mark.parametrize(("threads", "error"), BAD)
def test_bad_counts_are_refused_and_nothing_is_written(threads, error):
    small = MappedPixels.centred_grid(7)
    out = np.full((7, 7), 9.0)
    image = np.full((7, 7), 9.0)
    mask = np.full((7, 7), 9, np.uint8)
    grid = np.arange(7.0) - 3
    calls = [
        lambda: tovela.enclosed_circle(small, (0, 0), 2.0, out, threads=threads),
        lambda: tovela.enclosed_strut(small, STRUT, out, threads=threads),
        lambda: tovela.pixel_frac(small, Line(0, 0, 0, 1), out, threads=threads),
        lambda: tovela.enclosed_polygon(small, shapely.box(-1, -1, 1, 1), out, threads=threads),
        lambda: tovela.poly_grid_contains(
            [-2, 2, 0], [-2, -2, 2], grid, grid, mask, threads=threads
        ),
        lambda: tovela.accumulate_triangles(MESH[:3], 1.0, 1.0, image, threads=threads),
        lambda: tovela.clip_triangles_to_circle(MESH[:3], (0, 0), 1.0, threads=threads),
        lambda: tovela.clip_triangles_to_strut(MESH[:3], STRUT, threads=threads),
    ]
    for call in calls:
        with pytest.raises(error, match="threads"):
            call()
    assert (out == 9.0).all() and (image == 9.0).all() and (mask == 9).all()


# The clipping functions check the range inside the kernel, as they count.
RANGE_CHECKED = {
    "deposit": lambda tris, t: tovela.accumulate_triangles(tris, size=5, threads=t),
    "circle": lambda tris, t: tovela.clip_triangles_to_circle(tris, (0, 0), 1.0, threads=t),
    "strut": lambda tris, t: tovela.clip_triangles_to_strut(tris, STRUT, threads=t),
}


@pytest.mark.parametrize("call", RANGE_CHECKED.values(), ids=RANGE_CHECKED.keys())
@pytest.mark.parametrize("bad", [0, 255, 256, 70_001, 359_999], ids=lambda k: f"at-{k}")
@pytest.mark.parametrize("value", [np.nan, np.inf, 2e150], ids=["nan", "inf", "beyond"])
def test_the_range_check_of_large_triangle_lists_names_the_first_bad_one(call, bad, value):
    tris = np.zeros((60_000, 6))
    flat = tris.reshape(-1)
    flat[bad] = value
    flat[-1] = value  # a later one must not hide the first
    for threads in (1, 3, 8):
        with pytest.raises(ValueError, match=rf"triangle {bad // 6} has a coordinate"):
            call(tris, threads)


# Deposition clips against pixel boxes, whose areas its rounding loses from 2**32 on.
LIMITS = {"deposit": DEPOSIT_LIMIT, "circle": COORDINATE_LIMIT, "strut": COORDINATE_LIMIT}


@pytest.mark.parametrize("name", RANGE_CHECKED)
def test_the_range_check_takes_the_limit_itself_and_small_lists(name):
    # The limit is accepted, a coordinate just beyond it is not, in a list of one.
    call, limit = RANGE_CHECKED[name], LIMITS[name]
    call(np.full((1, 6), -limit), 1)
    with pytest.raises(ValueError, match="triangle 0 has a coordinate beyond"):
        call(np.full((1, 6), np.nextafter(limit, np.inf)), 1)
    tris = np.zeros((3, 6))
    tris[2, 5] = np.nan
    with pytest.raises(ValueError, match="triangle 2 has a coordinate that is not finite"):
        call(tris, 1)
