"""The native coverage entry points over an affine grid and split over threads: every bit is
that of one call of the field-path kernel on the materialised fields, at any thread count and
over any row range."""

import math
import threading
from dataclasses import dataclass

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import _tovela
from helpers import addr, f64, run_under_address_limit
from tovela import _native
from tovela.geometry import MappedPixels, Strut

# A NaN whose payload no kernel produces: an element still holding it was never written.
SENTINEL = np.frombuffer(bytes.fromhex("efbeadde0100f87f"), dtype=np.float64)[0]


def bits(a: np.ndarray) -> np.ndarray:
    return a.view(np.int64)


def fresh(shape) -> np.ndarray:
    return np.full(shape, SENTINEL)


@dataclass(frozen=True)
class Grid:
    rows: int
    cols: int
    matrix: tuple[tuple[float, float], tuple[float, float]]
    offset: tuple[float, float]

    @property
    def affine(self) -> tuple:
        (dxdu, dxdv), (dydu, dydv) = self.matrix
        return (self.rows, self.cols, dxdu, dxdv, dydu, dydv, *self.offset)

    def fields(self, rows=None, cols=None) -> dict[str, np.ndarray]:
        """The fields as the package materialises them: the products, their sum, the offset;
        of the window `rows` x `cols` alone if given, each from its global row and column
        (converted as integers, so also past 2**53)."""
        (dxdu, dxdv), (dydu, dydv) = self.matrix
        ox, oy = self.offset
        r0, r1 = rows or (0, self.rows)
        c0, c1 = cols or (0, self.cols)
        shape = (r1 - r0, c1 - c0)
        columns = np.arange(c0, c1, dtype=np.uint64).astype(np.float64)
        u = np.broadcast_to(columns, shape).copy()
        row_numbers = np.arange(r0, r1, dtype=np.uint64).astype(np.float64)
        v = np.broadcast_to(row_numbers[:, None], shape).copy()
        with np.errstate(over="ignore", invalid="ignore"):
            x = dxdu * u + dxdv * v + ox
            y = dydu * u + dydv * v + oy
        fields = {"u": u, "v": v, "x": x, "y": y}
        for name, value in zip(("dxdu", "dxdv", "dydu", "dydv"), (dxdu, dxdv, dydu, dydv)):
            fields[name] = np.full(shape, value)
        return fields

    def centre(self) -> tuple[float, float]:
        """The plane point of the grid's middle, and a length of about a third of its extent."""
        (dxdu, dxdv), (dydu, dydv) = self.matrix
        ox, oy = self.offset
        u, v = (self.cols - 1) / 2, (self.rows - 1) / 2
        return dxdu * u + dxdv * v + ox, dydu * u + dydv * v + oy

    def extent(self) -> float:
        (dxdu, dxdv), (dydu, dydv) = self.matrix
        scale = max(math.hypot(dxdu, dydu), math.hypot(dxdv, dydv))
        return scale * max(self.rows, self.cols) / 3


def lines(grid: Grid) -> dict[str, np.ndarray]:
    """One line per pixel, scattered around the grid's middle in every direction."""
    rng = np.random.default_rng(grid.rows * 7919 + grid.cols)
    cx, cy = grid.centre()
    shape = (grid.rows, grid.cols)
    angle = rng.uniform(0, 2 * np.pi, shape)
    spread = grid.extent()
    return {
        "px": f64(cx + spread * rng.uniform(-1, 1, shape)),
        "py": f64(cy + spread * rng.uniform(-1, 1, shape)),
        "dir_y": f64(np.sin(angle)),
        "dir_x": f64(np.cos(angle)),
    }


def shared_line(grid: Grid) -> tuple[float, float, float, float]:
    cx, cy = grid.centre()
    return (cx, cy, math.sin(0.3), math.cos(0.3))


def circle(grid: Grid) -> tuple[float, float, float]:
    cx, cy = grid.centre()
    return (cx, cy, grid.extent())


def strut(grid: Grid) -> tuple[float, ...]:
    cx, cy = grid.centre()
    half = grid.extent() / 2
    dy, dx = math.sin(1.1), math.cos(1.1)
    ny, nx = -dx, dy  # the right-hand normal of the direction
    return (
        4 * half,
        cx - nx * half,
        cy - ny * half,
        dy,
        dx,
        cx + nx * half,
        cy + ny * half,
        dy,
        dx,
    )


# Each function: its field-path call and its affine call, both writing `out`.
def field_args(name, grid, f, out, per_pixel=None):
    """The arguments of the field-path kernel `name` (the _tovela order) on fields `f`."""
    a = {k: addr(v) for k, v in f.items()}
    n = out.size
    matrix = (a["dxdu"], a["dxdv"], a["dydu"], a["dydv"])
    if name in ("pixel_frac", "pixel_frac_lines"):
        p = per_pixel
        line = (
            shared_line(grid)
            if name == "pixel_frac"
            else (addr(p["px"]), addr(p["py"]), addr(p["dir_y"]), addr(p["dir_x"]))
        )
        return (*line, a["x"], a["y"], a["u"], a["v"], *matrix, addr(out), n)
    shape = circle(grid) if name == "enclosed_circle" else strut(grid)
    return (a["u"], a["v"], a["x"], a["y"], *shape, *matrix, addr(out), n)


def field_call(name, grid, f, out, threads, per_pixel=None):
    getattr(_native, name)(*field_args(name, grid, f, out, per_pixel), threads)


def affine_call(name, grid, out, threads, rows=None, cols=None, per_pixel=None):
    """The affine kernel `name` over the window `rows` x `cols` (the whole grid by default)
    into `out`, the window's own buffer; per-pixel lines laid out as `out`."""
    window = (*(rows or (0, grid.rows)), *(cols or (0, grid.cols)))
    if name == "pixel_frac":
        shape = shared_line(grid)
    elif name == "pixel_frac_lines":
        p = per_pixel
        shape = (addr(p["px"]), addr(p["py"]), addr(p["dir_y"]), addr(p["dir_x"]))
    else:
        shape = circle(grid) if name == "enclosed_circle" else strut(grid)
    kernel = getattr(_native, f"affine_{name}")
    kernel(*grid.affine, *shape, addr(out), *window, threads)


def reference(name, grid, per_pixel=None, rows=None, cols=None):
    """The one-thread _tovela kernel on the materialised fields (of a window if given)."""
    fields = grid.fields(rows, cols)  # bound while the kernel reads them through their addresses
    out = fresh(fields["u"].shape)
    kernel = "pixel_frac" if name == "pixel_frac_lines" else name
    getattr(_tovela, kernel)(*field_args(name, grid, fields, out, per_pixel))
    return out


FUNCTIONS = ["pixel_frac", "pixel_frac_lines", "enclosed_circle", "enclosed_strut"]

c, s = math.cos(0.5), math.sin(0.5)
MAPS = [
    pytest.param(((1.0, 0.0), (0.0, 1.0)), (0.0, 0.0), id="identity"),
    pytest.param(((1.0, -0.0), (-0.0, 1.0)), (-3.5, 2.25), id="identity-negative-zeros"),
    pytest.param(((c, -s), (s, c)), (-10.0, 4.0), id="rotation"),
    pytest.param(((1.0, 0.7), (0.0, 1.0)), (0.5, -0.5), id="shear"),
    pytest.param(((-1.0, 0.0), (0.0, 1.0)), (20.0, 0.0), id="mirror-x"),
    pytest.param(((0.0, 1.5), (1.5, 0.0)), (0.0, 0.0), id="mirror-swap"),
    pytest.param(((1e-300, 3e-301), (-2e-301, 1.3e-300)), (1e-299, -1e-299), id="tiny-1e-300"),
    pytest.param(((1e-150, 3e-151), (-2e-151, 1.3e-150)), (0.0, 1e-148), id="tiny-1e-150"),
    pytest.param(((1e150, 2e149), (-3e149, 1.2e150)), (1e151, 0.0), id="huge-1e150"),
    pytest.param(((0.5, 0.1), (-0.1, 0.5)), (1e15 + 0.25, -1e15), id="offset-1e15"),
    pytest.param(((1 / 3, 0.0), (0.0, 2 / 3)), (2.0**52, 0.1), id="offset-2**52"),
]
SHAPES = [
    pytest.param((1, 1), id="1x1"),
    pytest.param((7, 13), id="7x13"),
    pytest.param((1, 1000), id="1x1000"),
    pytest.param((1000, 1), id="1000x1"),
    pytest.param((3, 1029), id="3x1029"),  # blocks of the row and a tail of n % 4
]


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(("matrix", "offset"), MAPS)
def test_affine_grid_gives_the_bits_of_the_materialised_fields(name, shape, matrix, offset):
    grid = Grid(*shape, matrix, offset)
    per_pixel = lines(grid) if name == "pixel_frac_lines" else None
    expected = reference(name, grid, per_pixel)
    out = fresh(shape)
    affine_call(name, grid, out, 1, per_pixel=per_pixel)
    assert np.array_equal(bits(out), bits(expected))
    assert not np.any(bits(out) == bits(fresh(1))[0]), "an element left unwritten"
    # The corners by value too, where a failure is easiest to read.
    assert out[0, 0].hex() == expected[0, 0].hex()
    assert out[-1, -1].hex() == expected[-1, -1].hex()


def test_the_fields_are_those_the_package_materialises():
    # The reference above forms the fields itself; the package's own grids must agree with
    # it, or the affine path would match a grid no caller has.
    for param in MAPS:
        matrix, offset = param.values
        (dxdu, dxdv), (dydu, dydv) = matrix
        if dxdu * dydv - dxdv * dydu == 0:
            continue  # singular as rounded: the package refuses it
        if max(abs(v) for row in matrix for v in row) > 1e150:
            # beyond the package's coordinate range: refused there
            with pytest.raises(ValueError, match="beyond the accepted coordinate range"):
                MappedPixels.from_affine((7, 13), matrix, offset)
            continue
        pixels = MappedPixels.from_affine((7, 13), matrix, offset)
        for name, array in Grid(7, 13, matrix, offset).fields().items():
            assert np.array_equal(bits(getattr(pixels, name)), bits(array)), (param.id, name)


def test_the_coverage_is_not_trivial():
    # The shapes above cut through the grids: every function gives fractions strictly
    # between 0 and 1 somewhere, so equal bits are not equal zeros.
    grid = Grid(40, 50, ((1.0, 0.2), (-0.1, 0.9)), (-3.0, 5.0))
    per_pixel = lines(grid)
    for name in FUNCTIONS:
        out = reference(name, grid, per_pixel)
        assert np.any((out > 0) & (out < 1)), name


# Sizes that no thread count below divides evenly, with blocks of a row and a tail.
ODD = Grid(37, 1031, ((0.9, 0.1), (-0.05, 1.1)), (-400.0, -20.0))
THREADS = [pytest.param(t, id=f"threads-{t}") for t in (1, 2, 3, 7, 64)]


@pytest.fixture(scope="module")
def odd_fields():
    return ODD.fields(), lines(ODD)


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_thread_count_changes_no_bit(name, threads, odd_fields):
    f, per_pixel = odd_fields
    one = fresh((ODD.rows, ODD.cols))
    affine_call(name, ODD, one, 1, per_pixel=per_pixel)
    assert np.array_equal(bits(one), bits(reference(name, ODD, per_pixel)))
    affine = fresh(one.shape)
    affine_call(name, ODD, affine, threads, per_pixel=per_pixel)
    assert np.array_equal(bits(affine), bits(one))
    field = fresh(one.shape)
    field_call(name, ODD, f, field, threads, per_pixel=per_pixel)
    assert np.array_equal(bits(field), bits(one))


@pytest.mark.parametrize("threads", [pytest.param(t, id=f"threads-{t}") for t in (0, -5)])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_thread_counts_below_one_run_on_the_calling_thread(name, threads, odd_fields):
    f, per_pixel = odd_fields
    expected = reference(name, ODD, per_pixel)
    out = fresh(expected.shape)
    affine_call(name, ODD, out, threads, per_pixel=per_pixel)
    assert np.array_equal(bits(out), bits(expected))
    out = fresh(expected.shape)
    field_call(name, ODD, f, out, threads, per_pixel=per_pixel)
    assert np.array_equal(bits(out), bits(expected))


ROW_RANGES = [
    pytest.param((0, 1), id="first-row"),
    pytest.param((36, 37), id="last-row"),
    pytest.param((5, 22), id="middle"),
    pytest.param((9, 9), id="empty"),
    pytest.param((37, 37), id="empty-at-end"),
]


@pytest.mark.parametrize("threads", [pytest.param(t, id=f"threads-{t}") for t in (1, 3, 64)])
@pytest.mark.parametrize("rows", ROW_RANGES)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_row_range_writes_its_rows_and_nothing_else(name, rows, threads, odd_fields):
    _, per_pixel = odd_fields
    expected = reference(name, ODD, per_pixel)
    out = fresh(expected.shape)
    begin, end = rows
    # The window's buffer is the rows of `out` it covers; its lines are those rows too.
    window_lines = {k: a[begin:end] for k, a in per_pixel.items()}
    affine_call(name, ODD, out[begin:end], threads, rows=rows, per_pixel=window_lines)
    assert np.array_equal(bits(out[begin:end]), bits(expected[begin:end]))
    untouched = np.delete(out, np.s_[begin:end], axis=0)
    assert np.all(bits(untouched) == bits(fresh(1))[0])


@pytest.mark.parametrize(
    ("axis", "span"),
    [
        pytest.param("rows", (5, 3), id="rows-reversed"),
        pytest.param("rows", (0, 38), id="rows-past-the-end"),
        pytest.param("rows", (38, 38), id="rows-empty-past-the-end"),
        pytest.param("cols", (5, 3), id="cols-reversed"),
        pytest.param("cols", (0, 1032), id="cols-past-the-end"),
        pytest.param("cols", (1032, 1032), id="cols-empty-past-the-end"),
    ],
)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_range_outside_the_grid_is_refused_before_any_write(name, axis, span, odd_fields):
    _, per_pixel = odd_fields
    out = fresh((ODD.rows, ODD.cols))
    message = {"rows": "row range outside the grid", "cols": "column range outside the grid"}
    with pytest.raises(ValueError, match=message[axis]):
        affine_call(name, ODD, out, 3, per_pixel=per_pixel, **{axis: span})
    assert np.all(bits(out) == bits(fresh(1))[0])


# Windows of ODD (37 x 1031): rows and columns, each cut at an edge, in the middle, across
# the kernels' 512-pixel blocks of a row and their four-pixel steps, or empty.
WINDOWS = [
    pytest.param((0, 37), (0, 1031), id="whole"),
    pytest.param((5, 22), (3, 700), id="middle"),
    pytest.param((0, 37), (1030, 1031), id="last-column"),
    pytest.param((36, 37), (0, 1), id="last-row-first-column"),
    pytest.param((4, 11), (512, 1024), id="second-block"),
    pytest.param((4, 11), (509, 1030), id="across-blocks-odd"),
    pytest.param((0, 37), (7, 10), id="narrow-tail"),
    pytest.param((9, 9), (0, 5), id="no-rows"),
    pytest.param((0, 37), (700, 700), id="no-columns"),
]


def window_lines(per_pixel, rows, cols):
    """The per-pixel lines of a window, laid out as the window's output."""
    return {k: f64(a[rows[0] : rows[1], cols[0] : cols[1]]) for k, a in per_pixel.items()}


def window_room(rows, cols, margin=3):
    """The window's output inside a buffer with `margin` untouched elements either side."""
    shape = (rows[1] - rows[0], cols[1] - cols[0])
    buffer = fresh(math.prod(shape) + 2 * margin)
    return buffer, buffer[margin : buffer.size - margin].reshape(shape)


@pytest.mark.parametrize("threads", [pytest.param(t, id=f"threads-{t}") for t in (1, 3, 64)])
@pytest.mark.parametrize(("rows", "cols"), WINDOWS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_window_gets_the_bits_of_those_pixels_of_the_whole_grid(
    name, rows, cols, threads, odd_fields
):
    _, per_pixel = odd_fields
    expected = reference(name, ODD, per_pixel)[rows[0] : rows[1], cols[0] : cols[1]]
    buffer, out = window_room(rows, cols)
    affine_call(name, ODD, out, threads, rows, cols, window_lines(per_pixel, rows, cols))
    assert np.array_equal(bits(out), bits(expected))
    assert np.all(bits(buffer[[0, 1, 2, -3, -2, -1]]) == bits(fresh(1))[0])


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize(("matrix", "offset"), MAPS)
def test_windows_of_hostile_maps_form_the_global_fields(name, matrix, offset):
    # Rotated, mirrored, tiny and huge maps and far offsets round differently at every
    # column: a window that formed its fields from its own column numbers would differ.
    grid = Grid(6, 1029, matrix, offset)
    per_pixel = lines(grid)
    whole = reference(name, grid, per_pixel)
    for rows, cols in (((1, 4), (3, 1029)), ((0, 6), (517, 522)), ((5, 6), (0, 1))):
        expected = whole[rows[0] : rows[1], cols[0] : cols[1]]
        buffer, out = window_room(rows, cols)
        affine_call(name, grid, out, 2, rows, cols, window_lines(per_pixel, rows, cols))
        assert np.array_equal(bits(out), bits(expected)), (rows, cols)


class FarWindowGrid(Grid):
    """A grid whose shapes are placed around the plane origin, where the window below lies,
    not around the middle of the grid."""

    def centre(self) -> tuple[float, float]:
        return 6.25, 1.0

    def extent(self) -> float:
        return 4.0


@pytest.mark.parametrize("name", FUNCTIONS)
def test_columns_past_two_to_the_53_are_converted_as_integers(name):
    # A window far along a grid too wide to hold: u is the column number rounded once, as
    # a conversion of the integer (to even, past 2**53), not stepped from the window's
    # first column, which is already rounded; the centres are formed from that u.
    grid = FarWindowGrid(2, 2**62, ((1.0, 0.0), (0.0, 1.0)), (-(2.0**53), 0.5))
    rows, cols = (0, 2), (2**53 + 1, 2**53 + 14)
    per_pixel = {
        "px": f64(np.full((2, 13), 6.25)),
        "py": f64(np.full((2, 13), 0.5)),
        "dir_y": f64(np.full((2, 13), 0.6)),
        "dir_x": f64(np.full((2, 13), 0.8)),
    }
    expected = reference(name, grid, per_pixel, rows, cols)
    assert np.any((expected > 0) & (expected < 1)), "the shapes cut the window"
    assert len(set(grid.fields(rows, cols)["u"][0])) < 13  # neighbours that round alike
    buffer, out = window_room(rows, cols)
    affine_call(name, grid, out, 1, rows, cols, per_pixel)
    assert np.array_equal(bits(out), bits(expected))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_large_output_gets_the_same_bits_past_the_caches(name):
    # Over 16 MiB of output is written by non-temporal stores from a block; `out` starts
    # one element into its buffer, so its rows begin at every alignment.
    grid = Grid(2100, 1003, ((0.7, 0.2), (-0.3, 0.8)), (-500.0, -800.0))
    per_pixel = lines(grid) if name == "pixel_frac_lines" else None
    expected = reference(name, grid, per_pixel)
    buffer = fresh(grid.rows * grid.cols + 2)
    out = buffer[1:-1].reshape(grid.rows, grid.cols)
    affine_call(name, grid, out, 3, per_pixel=per_pixel)
    assert np.array_equal(bits(out), bits(expected))
    assert np.all(bits(buffer[[0, -1]]) == bits(fresh(1))[0])


def test_rows_of_no_columns_touch_nothing():
    # A grid without columns has no element: its output address may be anything.
    for name in FUNCTIONS:
        grid = Grid(5, 0, ((1.0, 0.0), (0.0, 1.0)), (0.0, 0.0))
        empty = np.empty(0)
        per_pixel = {k: empty for k in ("px", "py", "dir_y", "dir_x")}
        affine_call(name, grid, empty, 4, per_pixel=per_pixel)


def test_calls_from_several_python_threads_at_once(odd_fields):
    # The entry points release the interpreter lock; calls on separate outputs overlap and
    # each gives its own bits, also while it starts threads of its own.
    f, per_pixel = odd_fields
    expected = {name: reference(name, ODD, per_pixel) for name in FUNCTIONS}
    jobs = [
        (name, path, threads)
        for name in FUNCTIONS
        for path in ("affine", "field")
        for threads in (1, 3)
    ]
    outs = [fresh(expected["pixel_frac"].shape) for _ in jobs]
    start = threading.Barrier(len(jobs))
    errors = []

    def run(k):
        name, path, threads = jobs[k]
        try:
            start.wait()
            for _ in range(5):
                if path == "affine":
                    affine_call(name, ODD, outs[k], threads, per_pixel=per_pixel)
                else:
                    field_call(name, ODD, f, outs[k], threads, per_pixel=per_pixel)
        except BaseException as error:  # reported below, on the test's thread
            errors.append(error)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == []
    for (name, path, threads), out in zip(jobs, outs):
        assert np.array_equal(bits(out), bits(expected[name])), (name, path, threads)


# A star with spikes through many rows and columns, and grids that send the mask down either
# of its paths: the row sweep (ascending columns), or the row scan (a NaN column).
angles = np.linspace(0, 2 * np.pi, 23, endpoint=False)
radii = np.where(np.arange(23) % 2 == 0, 10.0, 4.0)
STAR_X, STAR_Y = f64(radii * np.cos(angles)), f64(radii * np.sin(angles))
rng = np.random.default_rng(5)
GRID_Y = f64(rng.permutation(np.linspace(-11, 11, 101)))  # any order, and rows on vertices
GRIDS_X = [
    pytest.param(f64(np.linspace(-11, 11, 67)), id="sweep"),
    pytest.param(f64(np.concatenate([np.linspace(-11, 11, 66), [np.nan]])), id="scan"),
]


def one_call_mask(px, py, grid_x, grid_y):
    expected = np.full((grid_y.size, grid_x.size), 7, np.uint8)
    _tovela.poly_grid_contains(
        addr(px), addr(py), px.size, addr(grid_x), addr(grid_y), addr(expected),
        grid_x.size, grid_y.size,
    )  # fmt: skip
    return expected


def banded_mask(px, py, grid_x, grid_y, threads):
    # Filled with 7 first, so that a row no band wrote shows.
    mask = np.full((grid_y.size, grid_x.size), 7, np.uint8)
    _native.poly_grid_contains(
        addr(px), addr(py), px.size, addr(grid_x), addr(grid_y), addr(mask),
        grid_x.size, grid_y.size, threads,
    )  # fmt: skip
    return mask


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("grid_x", GRIDS_X)
def test_mask_bands_give_the_bytes_of_one_call(grid_x, threads):
    expected = one_call_mask(STAR_X, STAR_Y, grid_x, GRID_Y)
    assert 0 < expected.sum() < expected.size
    assert np.array_equal(banded_mask(STAR_X, STAR_Y, grid_x, GRID_Y, threads), expected)


# The bands follow each row's estimated work, read from the polygon's y extent: inputs where
# that estimate is lopsided (one row holding nearly all the crossings, so that several bands'
# shares fall in one row), unusable (a NaN or infinite extent, a flat polygon) or sends rows
# outside the extent (NaN and infinite rows). Every row must still be written once, as in
# one call.
TEETH = 200
SAW_X = f64(np.concatenate([np.arange(TEETH + 1), [TEETH, 0]]))
SAW_Y = f64(np.concatenate([np.arange(TEETH + 1) % 2, [-1, -1]]))
SAW_ROWS = f64(np.r_[np.full(9, -0.5), 0.5, np.full(23, -0.5)])
SAW_COLUMNS = f64(np.linspace(-1, TEETH + 1, 37))
LOPSIDED = [
    pytest.param(SAW_X, SAW_Y, SAW_COLUMNS, SAW_ROWS, id="one-heavy-row"),
    pytest.param(
        STAR_X, f64(np.where(np.arange(23) == 5, np.nan, STAR_Y)), GRIDS_X[0].values[0],
        GRID_Y, id="nan-vertex",
    ),
    pytest.param(
        f64([0, 1, 1, 0]), f64([-1e308, -1e308, 1e308, 1e308]), f64(np.linspace(-1, 2, 13)),
        f64(np.r_[np.linspace(-1, 1, 29) * 1e308, -np.inf, np.inf]), id="unbounded-span",
    ),
    pytest.param(
        STAR_X, STAR_Y, GRIDS_X[1].values[0],
        f64(np.r_[GRID_Y[:40], np.nan, np.inf, -np.inf, GRID_Y[40:]]), id="nan-and-inf-rows",
    ),
    pytest.param(
        STAR_X, f64(np.full(23, 2.0)), GRIDS_X[0].values[0], GRID_Y, id="flat-polygon",
    ),
]  # fmt: skip


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize(("px", "py", "grid_x", "grid_y"), LOPSIDED)
def test_mask_bands_cut_by_work_write_every_row_once(px, py, grid_x, grid_y, threads):
    expected = one_call_mask(px, py, grid_x, grid_y)
    assert np.all(expected <= 1)
    assert np.array_equal(banded_mask(px, py, grid_x, grid_y, threads), expected)


@pytest.mark.parametrize(
    "shape", [pytest.param((0, 5), id="no-rows"), pytest.param((5, 0), id="no-columns")]
)
def test_an_empty_mask_is_never_touched(shape):
    rows, cols = shape
    gx, gy = f64(np.zeros(cols)), f64(np.zeros(rows))
    # The mask's address is null: any write, or any offset from it, would fault or be caught.
    _native.poly_grid_contains(
        addr(STAR_X),
        addr(STAR_Y),
        STAR_X.size,
        addr(gx) if cols else 0,
        addr(gy) if rows else 0,
        0,
        cols,
        rows,
        8,
    )


# As in the mask's own memory test: a row with 2**22 crossings needs a crossing list of
# 32 MiB, and the address-space limit leaves 24 MiB above what the process has mapped, so
# the list cannot grow in whichever band holds that row. The failure must reach the caller
# as MemoryError from any band, threads that could not start included, and leave the
# process able to run the next call.
MEMORY_SCRIPT = """
    import json
    import numpy as np
    from tovela import _native

    def sawtooth(teeth):
        x = np.concatenate([np.arange(teeth + 1), [teeth, 0]]).astype(np.float64)
        y = np.concatenate([np.arange(teeth + 1) % 2, [-1, -1]]).astype(np.float64)
        return x, y

    big_x, big_y = sawtooth(1 << 22)
    small_x, small_y = sawtooth(1 << 16)
    gx = np.array([-1.0, 0.25, 0.75])
    gy = np.array([-0.5, -0.5, 0.5, -0.5, -0.5, -0.5])
    masks = [np.full((6, 3), 7, np.uint8) for _ in range(3)]

    def call(px, py, mask, threads):
        _native.poly_grid_contains(px.ctypes.data, py.ctypes.data, px.size, gx.ctypes.data,
                                   gy.ctypes.data, mask.ctypes.data, 3, 6, threads)

    out = {"errors": []}
    with address_space_limit(24 << 20):
        for threads, mask in zip((1, 3), masks):
            try:
                call(big_x, big_y, mask, threads)
                out["errors"].append(None)
            except MemoryError:
                out["errors"].append("MemoryError")
        call(small_x, small_y, masks[2], 3)
    out["small"] = masks[2].tolist()
    print(json.dumps(out))
"""


def test_memory_exhaustion_in_a_band_is_a_memory_error():
    out = run_under_address_limit(MEMORY_SCRIPT)
    assert out["errors"] == ["MemoryError", "MemoryError"]
    assert out["small"] == [[0, 1, 1], [0, 1, 1], [0, 0, 1], [0, 1, 1], [0, 1, 1], [0, 1, 1]]


# Under an address-space limit a quarter of a thread's stack above what the process has
# mapped, no thread of a call can start: every band must then run on the calling thread and
# give the bytes of one call.
NO_THREADS_SCRIPT = """
    import json
    import numpy as np
    import _tovela
    from tovela import _native

    angles = np.linspace(0, 2 * np.pi, 23, endpoint=False)
    radii = np.where(np.arange(23) % 2 == 0, 10.0, 4.0)
    px, py = radii * np.cos(angles), radii * np.sin(angles)
    gx = np.linspace(-11, 11, 67)
    gy = np.random.default_rng(5).permutation(np.linspace(-11, 11, 101))
    args = [a.ctypes.data for a in (px, py)], [a.ctypes.data for a in (gx, gy)]
    expected = np.full((101, 67), 7, np.uint8)
    masks = {threads: np.full((101, 67), 7, np.uint8) for threads in (2, 7, 64)}
    _tovela.poly_grid_contains(*args[0], 23, *args[1], expected.ctypes.data, 67, 101)

    with address_space_limit(256 << 10):
        for threads, mask in masks.items():
            _native.poly_grid_contains(*args[0], 23, *args[1], mask.ctypes.data, 67, 101, threads)
    print(json.dumps({"equal": [bool(np.array_equal(m, expected)) for m in masks.values()]}))
"""


def test_bands_whose_threads_cannot_start_run_on_the_calling_thread():
    out = run_under_address_limit(NO_THREADS_SCRIPT)
    assert out["equal"] == [True, True, True]


# --- whole runs of a row settled at once --------------------------------------------------
#
# Most pixels of an affine grid are wholly inside or outside a shape, and the affine kernels
# settle whole runs of a row from bounds on the kernel's own comparisons. Every settled value
# must be the one the kernel gives each pixel: shapes here pass close to pixel edges and
# corners (lattice points and directions of the grid), on maps of every orientation and
# scale, with offsets that round the centres coarsely.


@st.composite
def settled_runs(draw):
    angle = draw(st.sampled_from([0.0, math.pi / 2, math.pi, -math.pi / 4]) | st.floats(-4, 4))
    scale = 2.0 ** draw(st.sampled_from([0, 0, 0, -3, 5, -120, 120])) * draw(st.floats(0.5, 1.5))
    shear = draw(st.sampled_from([0.0, 0.0, 0.7, -0.4]))
    mirror = draw(st.sampled_from([1.0, -1.0]))
    c, s = math.cos(angle), math.sin(angle)
    matrix = ((scale * c * mirror, scale * (c * shear - s)),
              (scale * s * mirror, scale * (s * shear + c)))  # fmt: skip
    far = draw(st.sampled_from([0.0, 0.0, -300.5, 1e15, 2.0**52 + 0.5]))
    offset = (scale * far, -scale * far / 3)
    rows = draw(st.integers(1, 5))
    cols = draw(st.sampled_from([1, 7, 64, 65, 130, 600, 1100]))
    grid = Grid(rows, cols, matrix, offset)

    def plane(pu, pv):
        (a, b), (c_, d) = matrix
        return a * pu + b * pv + offset[0], c_ * pu + d * pv + offset[1]

    # A point of pixel space near the grid, often on the lattice of pixel edges and centres.
    lattice = st.integers(-8, 2 * cols + 8).map(lambda k: k / 2)
    pu = draw(lattice | st.floats(-5, cols + 5))
    pv = draw(st.integers(-8, 2 * rows + 8).map(lambda k: k / 2) | st.floats(-5, rows + 5))
    # Directions of the plane's axes, of the grid's, or any.
    (a, b), (c_, d) = matrix
    direction = draw(st.sampled_from([(1.0, 0.0), (0.0, 1.0), (a, c_), (b, d), (0.6, 0.8)]))
    if draw(st.booleans()):
        t = draw(st.floats(-4, 4))
        direction = (math.cos(t), math.sin(t))
    norm = math.hypot(*direction)
    dx, dy = direction[0] / norm, direction[1] / norm
    kind = draw(st.sampled_from(["pixel_frac", "enclosed_circle", "enclosed_strut"]))
    bound = scale * (1 + abs(shear)) * 1.5
    x, y = plane(pu, pv)
    if kind == "pixel_frac":
        args = (x, y, dy, dx)
    elif kind == "enclosed_circle":
        args = (x, y, bound * draw(st.sampled_from([1.0, 2.0, 20.0, 300.0]) | st.floats(1, 400)))
    else:
        width = scale * draw(st.sampled_from([1.0, 2.0, 7.5]) | st.floats(0.1, 40))
        length = scale * draw(st.sampled_from([3.0, 200.0, 3000.0]) | st.floats(1, 3000))
        try:
            strut = Strut.from_centerline((x, y), (dx, dy), width, length)
        except ValueError:  # edges that round together, far out
            assume(False)
        args = (strut.diameter, strut.px1, strut.py1, strut.dir_y1, strut.dir_x1,
                strut.px2, strut.py2, strut.dir_y2, strut.dir_x2)  # fmt: skip
    r0 = draw(st.integers(0, rows - 1))
    c0 = draw(st.integers(0, cols - 1))
    window = ((r0, draw(st.integers(r0 + 1, rows))), (c0, draw(st.integers(c0 + 1, cols))))
    return kind, grid, args, window


@settings(max_examples=400, deadline=None)
@given(settled_runs())
def test_settled_runs_get_the_kernel_bits_near_pixel_edges(case):
    kind, grid, args, (rows, cols) = case
    f = grid.fields(rows, cols)
    a = {k: addr(v) for k, v in f.items()}
    matrix = (a["dxdu"], a["dxdv"], a["dydu"], a["dydv"])
    expected = fresh(f["u"].shape)
    if kind == "pixel_frac":
        _tovela.pixel_frac(*args, a["x"], a["y"], a["u"], a["v"], *matrix, addr(expected),
                           expected.size)  # fmt: skip
    else:
        getattr(_tovela, kind)(a["u"], a["v"], a["x"], a["y"], *args, *matrix, addr(expected),
                               expected.size)  # fmt: skip
    out = fresh(expected.shape)
    getattr(_native, f"affine_{kind}")(*grid.affine, *args, addr(out), *rows, *cols, 1)
    assert np.array_equal(bits(out), bits(expected))
