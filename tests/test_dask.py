"""tovela.dask on a real cluster of two worker processes: chunked coverage, masks and polygon
coverage by row bands equal the single-process results bit for bit, partitioned clipping
equals one call, and partitioned deposition by row bands equals one call bit for bit."""

import doctest
import math
import os

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import shapely  # noqa: E402
import shapely.affinity  # noqa: E402

import tovela  # noqa: E402
import tovela.dask as td  # noqa: E402
import tovela.shapes  # noqa: E402
from helpers import FAR_RINGS  # noqa: E402
from tovela.demo import Aperture  # noqa: E402
from tovela.mesh import triangle_areas  # noqa: E402

# Cluster round trips cost milliseconds: properties get fewer examples than elsewhere.
CLUSTER = settings(max_examples=25, deadline=None)
WORKER_THREADS = 2


@pytest.fixture(scope="module", autouse=True)
def client():
    """Two worker processes of one thread each, whose kernels split each call over two
    threads (as the docs recommend: workers x threads within the cores); every compute
    below runs on them. Every port is the system's choice, so another cluster on this
    machine is no conflict (a taken default port is a warning, and warnings fail the
    suite)."""
    cluster = distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, scheduler_port=0,
        dashboard_address=":0", env={"TOVELA_NUM_THREADS": str(WORKER_THREADS)},
    )  # fmt: skip
    with cluster, distributed.Client(cluster) as c:
        yield c


def same_bits(a, b):
    """Equal element for element as bit patterns (tells -0.0 from 0.0, NaN equals NaN)."""
    a, b = np.asarray(a), np.asarray(b)
    return (
        a.shape == b.shape
        and a.dtype == b.dtype
        and bool(
            (np.ascontiguousarray(a).view(np.uint8) == np.ascontiguousarray(b).view(np.uint8)).all()
        )
    )


def test_tasks_run_in_the_worker_processes(client):
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()
    # The environment given to the workers sets the threads of their kernel calls.
    assert set(client.run(tovela.get_threads).values()) == {WORKER_THREADS}
    # The chunk functions reach the workers by reference: tovela imports there.
    p = td.DaskMappedPixels.centered_grid(9, chunks=4)
    future = client.compute(td.enclosed_circle(p, (0.0, 0.0), 3.0))
    assert future.result().shape == (9, 9)
    assert set(client.who_has(future)[future.key]) <= set(pids)


@pytest.mark.parametrize(
    "pixels",
    [
        tovela.MappedPixels.centered_grid(65),
        tovela.MappedPixels(*np.random.default_rng(3).uniform(0.5, 1.5, (8, 5, 6))),
    ],
    ids=["affine", "per-pixel"],
)
def test_pixels_submitted_to_a_worker_compute_there(client, pixels):
    future = client.submit(tovela.enclosed_circle, pixels, (0.25, -0.5), 4.0)
    assert same_bits(future.result(), tovela.enclosed_circle(pixels, (0.25, -0.5), 4.0))


def test_huge_affine_grids_build_their_graph_without_their_fields():
    p = td.DaskMappedPixels.from_affine((2**34, 2), [[1.0, 0.0], [0.0, 1.0]], chunks=(2**24, 2))
    assert p.shape == (2**34, 2) and len(p.chunks[0]) == 2**10


def test_fields_of_unknown_shape_are_named():
    x = da.from_array(np.arange(6.0), chunks=3)
    unknown = x[x > 2]
    with pytest.raises(ValueError, match=r"DaskMappedPixels.u: the fields need known shapes"):
        td.DaskMappedPixels(unknown, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0)


def test_a_radius_beyond_the_float_range_is_a_value_error():
    with pytest.raises(ValueError, match="radius"):
        td.enclosed_circle(td.DaskMappedPixels.centered_grid(5), (0, 0), 10**400)


@pytest.mark.parametrize("module", [td, td._grids, td._masks, td._polygon, td._triangles,
                                    td._zonal], ids=lambda m: m.__name__)  # fmt: skip
def test_docstring_examples_run(module):
    # They compute on Dask's synchronous scheduler, in this process.
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


# ------------------------------------------------------------------------ coverage

STRUT = tovela.Strut.between((-9.3, -4.1), (8.7, 6.2), width=2.7)
SQUARE = shapely.box(-1.0, -1.0, 1.5, 1.5)
KERNELS = {
    "pixel_frac": (
        lambda p: td.pixel_frac(p, tovela.Line(0.3, -1.7, 0.6, 1.0)),
        lambda p: tovela.pixel_frac(p, tovela.Line(0.3, -1.7, 0.6, 1.0)),
    ),
    "circle": (
        lambda p: td.enclosed_circle(p, (1.25, -0.5), 6.3),
        lambda p: tovela.enclosed_circle(p, (1.25, -0.5), 6.3),
    ),
    "strut": (lambda p: td.enclosed_strut(p, STRUT), lambda p: tovela.enclosed_strut(p, STRUT)),
}

# Maps whose arithmetic rounds: a rotation and scale, a mirror with a -0.0 entry, and
# an offset large next to the pixel so that u, v and the centres lose low bits.
MAPS = {
    "rotated": ([[0.83, -0.41], [0.47, 0.91]], (-9.6, -7.3)),
    "mirrored": ([[-1.1, -0.0], [0.0, 0.9]], (11.2, -8.05)),
    "far": ([[0.7, 0.1], [-0.2, 0.65]], (1e6 + 0.1, -3e5 - 0.3)),
}
CHUNKINGS = {"one": -1, "ragged": (7, 5), "rows": (1, -1), "columns": (-1, 4)}


@pytest.mark.parametrize("chunks", CHUNKINGS.values(), ids=CHUNKINGS.keys())
@pytest.mark.parametrize("name", MAPS)
def test_affine_fields_and_coverage_equal_the_whole_grid(name, chunks):
    matrix, offset = MAPS[name]
    whole = tovela.MappedPixels.from_affine((9, 23), matrix, offset)
    lazy = td.DaskMappedPixels.from_affine((9, 23), matrix, offset, chunks=chunks)
    assert lazy.affine == whole.affine
    fields = dask.compute(*(getattr(lazy, f) for f in whole.FIELDS))
    for field, values in zip(whole.FIELDS, fields):
        assert same_bits(values, getattr(whole, field)), field
    for chunked, single in KERNELS.values():
        assert same_bits(chunked(lazy).compute(), single(whole))


# Maps whose every column rounds its own way (rotated, sheared, mirrored with -0.0, tiny and
# huge pixels, an offset near 1e15), on a grid wider than the kernels' 512-pixel blocks.
HOSTILE_MAPS = {
    "rotated": ([[0.83, -0.41], [0.47, 0.91]], (-420.6, -7.3)),
    "sheared": ([[1.0, 0.7], [0.0, 1.0]], (-520.25, -6.0)),
    "mirrored": ([[-1.1, -0.0], [0.0, 0.9]], (563.2, -5.05)),
    "tiny": ([[1e-150, 3e-151], [-2e-151, 1.3e-150]], (-5e-148, 1e-149)),
    "huge": ([[1e140, 2e139], [-3e139, 1.2e140]], (-5e142, 0.0)),
    "far": ([[0.5, 0.1], [-0.1, 0.5]], (1e15 + 0.25, -1e15)),
}
WIDE = (12, 1030)
# Odd chunk sides, column chunks across a block's end, and chunks of every size at once.
ODD_CHUNKINGS = {
    "odd-sides": (5, 103),
    "odd-squares": 7,
    "columns": (-1, 517),
    "rows": (1, -1),
    "irregular": ((2, 9, 1), (600, 1, 429)),
}


def shapes_across(pixels):
    """A line, a circle and a strut through the middle of `pixels`, sized by its pixels."""
    (rows, cols), ((a, b), (c, d)), (ox, oy) = pixels.affine
    mx, my = a * (cols / 2) + b * (rows / 2) + ox, c * (cols / 2) + d * (rows / 2) + oy
    scale = tovela.geometry.spectral_norm(a, b, c, d)
    return {
        "pixel_frac": (td.pixel_frac, tovela.pixel_frac, (tovela.Line(mx, my, 0.6, 0.8),)),
        "circle": (
            td.enclosed_circle, tovela.enclosed_circle, ((mx, my - 3 * scale), 5.5 * scale)
        ),
        "strut": (
            td.enclosed_strut,
            tovela.enclosed_strut,
            (tovela.Strut.between((mx - 300 * scale, my - 2 * scale),
                                  (mx + 300 * scale, my + 5 * scale), 2.7 * scale),),
        ),
    }  # fmt: skip


@pytest.mark.parametrize("chunks", ODD_CHUNKINGS.values(), ids=ODD_CHUNKINGS.keys())
@pytest.mark.parametrize("name", HOSTILE_MAPS)
def test_affine_coverage_at_any_chunking_is_the_single_call(name, chunks):
    matrix, offset = HOSTILE_MAPS[name]
    whole = tovela.MappedPixels.from_affine(WIDE, matrix, offset)
    lazy = td.DaskMappedPixels.from_affine(WIDE, matrix, offset, chunks=chunks)
    kernels = shapes_across(whole)
    results = dask.compute(*(chunked(lazy, *args) for chunked, _, args in kernels.values()))
    for kernel, result in zip(kernels, results):
        _, single, args = kernels[kernel]
        expected = single(whole, *args)
        assert np.any((expected > 0) & (expected < 1)), kernel  # the shape cuts the grid
        assert same_bits(result, expected), kernel


def test_affine_coverage_tasks_carry_the_map_and_the_bounds_alone():
    # One task per chunk and nothing else: no field is a task, an input or an argument.
    # The whole graph of a 4096 x 4096 grid is a few KiB, where one chunk's field is 8 MiB.
    p = td.DaskMappedPixels.from_affine((4096, 4096), [[0.9, 0.1], [-0.1, 0.9]], (-2e3, -1e3),
                                        chunks=1024)  # fmt: skip
    for chunked, _, args in shapes_across(p).values():
        result = chunked(p, *args)
        graph = dict(result.__dask_graph__())
        assert len(graph) == 16 and len(result.__dask_graph__().layers) == 1
        assert len(distributed.protocol.pickle.dumps(graph)) < 16 * 512
    # The fields are still there for whoever reads them, and are then tasks of their own.
    assert len(dict(p.x.__dask_graph__())) == 16


def test_a_chunk_far_down_a_grid_too_large_to_hold_has_the_field_path_bits():
    rows = 2**34
    matrix, offset = [[0.75, -0.25], [0.25, 0.75]], (1.0, -(2.0**33))
    lazy = td.DaskMappedPixels.from_affine((rows, 3), matrix, offset,
                                           chunks=((rows - 4, 4), (2, 1)))  # fmt: skip
    circle = (2.25 - 2.0**32, 2.0**32 - 1.25), 1.5  # about the middle of the last rows
    last = td.enclosed_circle(lazy, *circle)[-4:].compute()
    # The same rows on their fields, formed by numpy as the whole grid's would be.
    u = np.broadcast_to(np.arange(3.0), (4, 3))
    v = np.broadcast_to(np.arange(rows - 4, rows, dtype=np.float64)[:, None], (4, 3))
    (a, b), (c, d) = matrix
    fields = tovela.MappedPixels(u, v, a * u + b * v + offset[0], c * u + d * v + offset[1],
                                 a, b, c, d)  # fmt: skip
    expected = tovela.enclosed_circle(fields, *circle)
    assert 0 < expected.sum() < expected.size
    assert same_bits(last, expected)


@pytest.mark.parametrize("kernel", KERNELS, ids=KERNELS.keys())
def test_coverage_of_the_centered_grid_is_chunking_free(kernel):
    chunked, single = KERNELS[kernel]
    whole = single(tovela.MappedPixels.centered_grid(25))
    assert 0.0 < whole.sum() < whole.size  # the shape's edge crosses the chunks
    for chunks in (25, 4, (3, 11)):
        lazy = td.DaskMappedPixels.centered_grid(25, chunks=chunks)
        assert same_bits(chunked(lazy).compute(), whole)


@st.composite
def pixel_fields(draw):
    """Random pixels of a random 1-D or 2-D shape with random chunks: centres near the
    shapes of KERNELS, matrices well away from singular."""
    shape = draw(st.sampled_from([(40,), (6, 7), (1, 13)]))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    n = math.prod(shape)
    theta = rng.uniform(0, 2 * np.pi, n)
    scale = rng.uniform(0.4, 1.3, (2, n))
    shear = rng.uniform(-0.5, 0.5, n)
    fields = {
        "u": rng.uniform(-50, 50, n), "v": rng.uniform(-50, 50, n),
        "x": rng.uniform(-10, 10, n), "y": rng.uniform(-8, 8, n),
        "dxdu": scale[0] * np.cos(theta), "dxdv": shear - scale[1] * np.sin(theta),
        "dydu": scale[0] * np.sin(theta), "dydv": scale[1] * np.cos(theta),
    }  # fmt: skip
    fields = {k: a.reshape(shape) for k, a in fields.items()}
    # A few blocks per axis: every task costs a cluster round trip.
    chunks = tuple(draw(st.integers(-(-s // (4 // len(shape) + 1)), s)) for s in shape)
    return fields, chunks


@CLUSTER
@given(pixel_fields())
def test_given_fields_chunked_any_way_give_the_single_call_bits(case):
    fields, chunks = case
    whole = tovela.MappedPixels(*fields.values())
    # One field as a dask array chunked otherwise: it is brought to the common chunks.
    parts = dict(fields, u=da.from_array(fields["u"], chunks=1))
    lazy = td.DaskMappedPixels(*parts.values(), chunks=chunks)
    assert lazy.chunks == da.core.normalize_chunks(chunks, whole.shape)
    results = dask.compute(*(chunked(lazy) for chunked, _ in KERNELS.values()))
    for result, (_, single) in zip(results, KERNELS.values()):
        assert same_bits(result, single(whole))


def test_scalar_fields_are_broadcast_chunk_by_chunk():
    x = np.linspace(-7.0, 7.0, 30).reshape(5, 6)
    lazy = td.DaskMappedPixels(0.0, 0.0, x, da.from_array(x.T.copy()).T, 1.0, -0.0, 0.0, 1.0,
                               chunks=(2, 4))  # fmt: skip
    assert lazy.dxdv.chunks == lazy.x.chunks == ((2, 2, 1), (4, 2))
    whole = tovela.MappedPixels(0.0, 0.0, x, x, 1.0, -0.0, 0.0, 1.0)
    assert same_bits(lazy.dxdv.compute(), whole.dxdv)
    assert same_bits(td.enclosed_circle(lazy, (0, 0), 5.0).compute(),
                     tovela.enclosed_circle(whole, (0, 0), 5.0))  # fmt: skip


def test_map_pixels_shares_each_chunk_between_kernels():
    a = Aperture.for_grid(64)
    pixels = td.DaskMappedPixels.centered_grid(64, chunks=(24, 40))

    def expected(p):
        image = tovela.enclosed_circle(p, (0.0, 0.0), a.radius)
        image -= tovela.enclosed_circle(p, (0.0, 0.0), a.obstruction)
        for strut in a.struts():
            image -= tovela.enclosed_strut(p, strut)
        return image

    lazy = td.enclosed_circle(pixels, (0.0, 0.0), a.radius)
    lazy = lazy - td.enclosed_circle(pixels, (0.0, 0.0), a.obstruction)
    for strut in a.struts():
        lazy = lazy - td.enclosed_strut(pixels, strut)
    whole = expected(tovela.MappedPixels.centered_grid(64))
    # A function of the test module travels by value; fused or not, the same bits.
    assert same_bits(td.map_pixels(expected, pixels).compute(), whole)
    assert same_bits(lazy.compute(), whole)


def test_a_singular_pixel_is_reported_when_computed_with_its_chunk():
    dxdu = np.ones((4, 6))
    dxdu[3, 5] = 0.0  # with dydu = 0 below: determinant 0
    lazy = td.DaskMappedPixels(0.0, 0.0, 0.0, 0.0, dxdu, 1.0, 0.0, 1.0, chunks=3)
    result = td.enclosed_circle(lazy, (0, 0), 2.0)  # building the graph checks no data
    with pytest.raises(ValueError, match=r"pixel \(0, 2\) has a singular.*starts at \(3, 3\)"):
        result.compute()
    unchecked = td.DaskMappedPixels(0.0, 0.0, 0.0, 0.0, dxdu, 1.0, 0.0, 1.0, chunks=3, check=False)
    assert td.enclosed_circle(unchecked, (0, 0), 2.0).compute().shape == (4, 6)


@pytest.mark.parametrize(
    ("shape", "matrix", "offset"),
    [
        ((3, 4), [[1.0, 2.0], [0.5, 1.0]], (0, 0)),
        ((3, 4), [[1.0, np.nan], [0.0, 1.0]], (0, 0)),
        ((3, 4), [[1.0, 0.0], [0.0, 1.0]], (np.inf, 0)),
        ((3, 4), [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], (0, 0)),
        ((-1, 4), [[1.0, 0.0], [0.0, 1.0]], (0, 0)),
        ((3, 2.5), [[1.0, 0.0], [0.0, 1.0]], (0, 0)),
        ((1, 3), [[1e308, 0.0], [0.0, 1.0]], (0, 0)),
        ((3, 1), [[1.0, 0.0], [0.0, -1e308]], (0, -1e308)),
        ((2, 2), [[1e308, 1e308], [0.0, 1.0]], (0, 0)),
    ],
    ids=["singular", "nan-entry", "inf-offset", "not-2x2", "negative-rows", "float-cols",
         "x-overflows-last-column", "y-overflows-last-row", "x-overflows-one-corner"],
)  # fmt: skip
def test_from_affine_refuses_what_the_whole_grid_refuses(shape, matrix, offset):
    with pytest.raises((ValueError, TypeError)) as whole, np.errstate(over="ignore"):
        tovela.MappedPixels.from_affine(shape, matrix, offset)
    with pytest.raises(whole.type) as lazy:
        td.DaskMappedPixels.from_affine(shape, matrix, offset)
    assert str(lazy.value).split(":")[0] == str(whole.value).split(":")[0]


@pytest.mark.parametrize(
    ("build", "error", "match"),
    [
        (lambda p: td.enclosed_circle(p, (0, 0), -1.0), ValueError, "radius"),
        (lambda p: td.enclosed_circle(p, (0, 0, 0), 1.0), ValueError, "center"),
        (lambda p: td.enclosed_strut(p, (0, 1)), TypeError, "strut"),
        (lambda p: td.pixel_frac(p, (0, 0, 1, 0)), TypeError, "line"),
        (lambda p: td.enclosed_circle(tovela.MappedPixels.centered_grid(3), (0, 0), 1.0),
         TypeError, "DaskMappedPixels"),
        (lambda p: td.DaskMappedPixels(["a"], 0, 0, 0, 1, 0, 0, 1), TypeError, "real numbers"),
        (lambda p: td.DaskMappedPixels(np.zeros(3), np.zeros(4), 0, 0, 1, 0, 0, 1), ValueError,
         "broadcast"),
        (lambda p: td.DaskMappedPixels.centered_grid(0), ValueError, "size"),
        (lambda p: td.enclosed_strut(p, STRUT, threads=1.5), TypeError, "threads"),
    ],
    ids=["negative-radius", "bad-center", "not-a-strut", "not-a-line", "numpy-pixels",
         "string-field", "shapes-differ", "size-zero", "float-threads"],
)  # fmt: skip
def test_bad_coverage_arguments_fail_when_the_graph_is_built(build, error, match):
    with pytest.raises(error, match=match):
        build(td.DaskMappedPixels.centered_grid(5))


# --------------------------------------------------------------------------- masks


@st.composite
def polygons_and_grids(draw):
    """Polygons, often self-intersecting, with vertices on a lattice that the grid shares,
    so grid points fall on edges and vertices; the grid in random blocks."""
    lattice = st.integers(-6, 6).map(lambda k: k * 0.5)
    n = draw(st.integers(0, 9))
    px = draw(st.lists(lattice, min_size=n, max_size=n))
    py = draw(st.lists(lattice, min_size=n, max_size=n))
    gx = sorted(draw(st.lists(st.integers(-14, 14).map(lambda k: k * 0.25), max_size=24)))
    gy = draw(st.lists(st.integers(-14, 14).map(lambda k: k * 0.25), max_size=18))
    chunks = (draw(st.integers(1, max(1, len(gy)))), draw(st.integers(1, max(1, len(gx)))))
    return px, py, gx, gy, chunks


@CLUSTER
@given(polygons_and_grids())
def test_mask_blocks_are_slices_of_the_whole_mask(case):
    px, py, gx, gy, chunks = case
    whole = tovela.poly_grid_contains(px, py, gx, gy)
    blocks = td.poly_grid_contains(px, py, gx, gy, chunks=chunks)
    assert blocks.chunks == da.core.normalize_chunks(chunks, whole.shape)
    assert same_bits(blocks.compute(), whole)


def test_mask_of_the_segmented_pupil_by_row_and_column_blocks():
    # Many crossings per row: hexagons joined into one polygon with repeated vertices.
    from tovela.demo import hexagon_segments

    hexes = hexagon_segments(Aperture.for_grid(96))
    ring = np.concatenate([np.vstack([h, h[:1]]) for h in hexes])
    grid = np.arange(96.0) - 47
    whole = tovela.poly_grid_contains(ring[:, 0], ring[:, 1], grid, grid)
    assert 0 < whole.sum() < whole.size
    for chunks in (None, (10, 96), (96, 7), (13, 17)):
        blocks = td.poly_grid_contains(ring[:, 0], ring[:, 1], grid, grid, chunks=chunks)
        assert same_bits(blocks.compute(), whole), chunks
        assert chunks is not None or blocks.chunks[1] == (96,)  # bands of whole rows


def test_mask_grid_order_is_checked_over_the_whole_grid():
    # Each block of two columns is sorted; the grid is not.
    with pytest.raises(ValueError, match="grid_x: must be non-decreasing"):
        td.poly_grid_contains([0, 1, 1], [0, 0, 1], [0.0, 1.0, 0.5, 2.0], [0.5], chunks=(1, 2))
    with pytest.raises(ValueError, match="grid_y"):
        td.poly_grid_contains([0, 1, 1], [0, 0, 1], [0.0], [0.5, np.nan], chunks=(1, 1))


# ------------------------------------------------------------------ polygon coverage

POLYGON_GRID = (70, 23)


def polygon_case(name, matrix, offset):
    """A geometry laid out in the pixel space of POLYGON_GRID, mapped into the plane by the
    grid's map, and its fill rule."""
    (a, b), (c, d) = matrix
    to_plane = [a, b, c, d, *offset]
    if name.startswith("squares"):
        # Two rings as vertex lists that overlap: the rules differ on the overlap.
        rings = [np.array([(2, 5), (18, 5), (18, 40), (2, 40)], dtype=float),
                 np.array([(8, 20), (21.5, 20), (21.5, 66.5), (8, 66.5)])]  # fmt: skip
        mapped = [r @ np.array(matrix).T + np.array(offset) for r in rings]
        return mapped, name.split("-")[1]
    if name == "disc-with-hole":
        shape = shapely.Point(11.3, 35.1).buffer(14.2).difference(
            shapely.Point(13.0, 30.4).buffer(5.1))  # fmt: skip
    else:  # wider than the grid: every band's edges are clipped at both sides
        shape = shapely.box(-50.0, 10.3, 80.0, 51.7)
    return shapely.affinity.affine_transform(shape, to_plane), "evenodd"


@pytest.mark.parametrize(
    "name", ["disc-with-hole", "squares-evenodd", "squares-nonzero", "beyond-the-sides"]
)
@pytest.mark.parametrize("map_name", MAPS)
def test_polygon_bands_are_one_call_bit_for_bit(name, map_name):
    matrix, offset = MAPS[map_name]
    geometry, rule = polygon_case(name, matrix, offset)
    whole = tovela.enclosed_polygon(tovela.MappedPixels.from_affine(POLYGON_GRID, matrix, offset),
                                    geometry, fill_rule=rule)  # fmt: skip
    assert 0.0 < whole.sum() < whole.size and np.any((whole > 0) & (whole < 1))
    lazy = td.DaskMappedPixels.from_affine(POLYGON_GRID, matrix, offset, chunks=(8, 5))
    bands = [1, 7, 64, None, POLYGON_GRID[0], (30, 0, 1, 39)]
    covers = [td.enclosed_polygon(lazy, geometry, fill_rule=rule, chunks=b) for b in bands]
    for band, cover in zip(bands, covers):
        assert cover.chunks[1] == (POLYGON_GRID[1],), band
    for band, result in zip(bands, dask.compute(*covers)):
        assert same_bits(result, whole), band


@pytest.mark.parametrize(
    "name", ["diagonal-2^53", "diagonal-2^1000", "level-2^100", "diagonal-below-2^50"]
)
def test_polygon_bands_of_far_rings_are_one_call_bit_for_bit(name):
    # Bands of one row each clip every far edge to their own rows: the same bits.
    rings, rows, cols = FAR_RINGS[name]
    identity = [[1.0, 0.0], [0.0, 1.0]]
    whole = tovela.enclosed_polygon(tovela.MappedPixels.from_affine((rows, cols), identity), rings)
    lazy = td.DaskMappedPixels.from_affine((rows, cols), identity)
    assert same_bits(td.enclosed_polygon(lazy, rings, chunks=1).compute(), whole)


def test_polygon_coverage_of_the_centered_grid_threads_in_the_tasks():
    # Bands of 300 x 601 cells are work enough for the workers' two threads, or three.
    pixels = td.DaskMappedPixels.centered_grid(601, chunks=128)
    pupil = tovela.shapes.circle((0.4, -0.2), 280.0)
    whole = tovela.enclosed_polygon(tovela.MappedPixels.centered_grid(601), pupil, threads=1)
    for threads in (None, 1, 3):
        cover = td.enclosed_polygon(pixels, pupil, chunks=300, threads=threads)
        assert same_bits(cover.compute(), whole), threads


def test_rings_received_at_any_offset_are_read_aligned():
    # Arrays that cross between processes may come back as views of a received frame at an
    # odd offset; the band tasks must not hand such memory to the kernel as doubles.
    from tovela._regions import pixel_rings
    from tovela.dask._polygon import _cover_band

    grid = tovela.MappedPixels.centered_grid(21)
    disc = tovela.shapes.circle((0.3, 0.1), 8.0)
    rings = pixel_rings(disc, "evenodd", grid.affine)

    def at_odd_offset(a):
        frame = bytearray(a.nbytes + 1)
        view = np.frombuffer(frame, a.dtype, count=a.size, offset=1)
        view[...] = a
        assert not view.flags.aligned
        return view

    band = _cover_band(tuple(at_odd_offset(a) for a in rings), (21, 21), 4, 15, None)
    assert same_bits(band, tovela.enclosed_polygon(grid, disc)[4:15])


@pytest.mark.parametrize(
    ("build", "error", "match"),
    [
        (lambda p: td.enclosed_polygon(td.DaskMappedPixels(0, 0, 0, 0, 1, 0, 0, 1), SQUARE),
         ValueError, r"build the pixels with DaskMappedPixels.from_affine"),
        (lambda p: td.enclosed_polygon(tovela.MappedPixels.centered_grid(3), SQUARE), TypeError,
         "DaskMappedPixels"),
        (lambda p: td.enclosed_polygon(p, SQUARE, fill_rule="winding"), ValueError, "fill_rule"),
        (lambda p: td.enclosed_polygon(p, shapely.Point(0, 0)), TypeError, "areal"),
        (lambda p: td.enclosed_polygon(p, [[(0, 0), (1, np.nan), (1, 1)]]), ValueError,
         "not finite"),
        (lambda p: td.enclosed_polygon(p, SQUARE, chunks=(2, 2)), ValueError, "add up"),
        (lambda p: td.enclosed_polygon(p, SQUARE, threads=-2), ValueError, "threads"),
    ],
    ids=["per-pixel-fields", "numpy-pixels", "unknown-rule", "a-point", "nan-vertex",
         "bands-miss-rows", "negative-threads"],
)  # fmt: skip
def test_bad_polygon_arguments_fail_when_the_graph_is_built(build, error, match):
    with pytest.raises(error, match=match):
        build(td.DaskMappedPixels.centered_grid(5))


# ------------------------------------------------------------------ triangle lists

SIZE = 15


def triangle_list(seed, n=150):
    """Triangles over and beyond a grid of SIZE, weights of both signs, some skipped."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-9.0, 9.0, (n, 1, 2))
    tris = centres + rng.uniform(-2.5, 2.5, (n, 3, 2))
    num = rng.normal(0.0, 3.0, n)
    den = triangle_areas(tris) * rng.choice([1.0, 1.0, 1.0, -1.0, 0.0], n)
    return tris, num, den


def partitioned(tris, splits, form):
    """The list cut at `splits`, as a dask array (N, 3, 2) or (N, 6) or a list of parts."""
    sizes = tuple(np.diff([0, *splits, len(tris)]))
    if form == "parts":
        return np.split(tris, splits)
    flat = tris.reshape(len(tris), 6) if form == "flat" else tris
    return da.from_array(flat, chunks=(sizes,) + flat.shape[1:])


# Row bands: single rows, a count that cuts every few rows, more rows than SIZE has (one
# band), the default, the whole image, and uneven counts given one by one.
BANDS = [1, 7, 64, None, SIZE, (2, 0, 9, 4)]


@CLUSTER
@given(
    seed=st.integers(0, 2**32 - 1),
    splits=st.lists(st.integers(0, 150), min_size=0, max_size=7).map(sorted),
    bands=st.sampled_from(BANDS),
)
def test_banded_deposits_are_one_call_bit_for_bit(seed, splits, bands):
    # Triangles up to 5 pixels tall span bands of 1 and 7 rows; some lie off the grid.
    tris, num, den = triangle_list(seed)
    one = tovela.accumulate_triangles(tris, num, den, size=SIZE)
    image = td.accumulate_triangles(partitioned(tris, splits, "cube"), num, den, size=SIZE,
                                    chunks=bands)  # fmt: skip
    assert image.chunks[1] == (SIZE,) and sum(image.chunks[0]) == SIZE
    assert same_bits(image.compute(), one)


def test_banded_deposits_thread_inside_the_tasks():
    # Bands of 300 rows of 601 and thousands of triangles: work enough for several threads.
    rng = np.random.default_rng(7)
    tris = rng.uniform(-310.0, 310.0, (6000, 1, 2)) + rng.uniform(-9.0, 9.0, (6000, 3, 2))
    weights = rng.uniform(-1.0, 2.0, 6000)
    one = tovela.accumulate_triangles(tris, weights, 1.0, size=601, threads=1)
    parts = partitioned(tris, [1000, 4500], "cube")
    for threads in (None, 1, 3):
        image = td.accumulate_triangles(parts, weights, 1.0, size=601, chunks=300,
                                        threads=threads)  # fmt: skip
        assert same_bits(image.compute(), one), threads


def test_a_lost_or_doubled_partition_changes_the_bits():
    # Each partition changes the image of one call, so identity with one call shows that
    # every partition reached every band it meets exactly once.
    tris, num, den = triangle_list(1)
    splits = [40, 90, 140]
    one = tovela.accumulate_triangles(tris, num, den, size=SIZE)
    parts = [np.split(a, splits) for a in (tris, num, den)]
    for k in range(len(splits) + 1):
        kept = [np.concatenate([a[j] for j in range(len(splits) + 1) if j != k]) for a in parts]
        assert not same_bits(tovela.accumulate_triangles(*kept, size=SIZE), one)
        twice = tovela.accumulate_triangles(*(a[k] for a in parts), one.copy())
        assert not same_bits(twice, one)
    for bands in (1, 7):
        image = td.accumulate_triangles(partitioned(tris, splits, "cube"), num, den,
                                        size=SIZE, chunks=bands)  # fmt: skip
        assert same_bits(image.compute(), one)


def edge_case(name):
    """Triangles, numerators and denominators for a grid of side 12 (h = 5: rows 0 .. 10
    hold pixels -5 .. 5, row 11 is never written)."""
    big = [[-40.0, -40.0, 40.0, -40.0, 0.0, 40.0]]  # covers the grid, every band
    if name == "spans-every-band":
        return np.array(big * 3), np.array([1.0, -2.0, 0.5]), np.ones(3)
    if name == "off-the-grid":
        tris = np.array([[20.0, 20.0, 21.0, 20.0, 20.0, 21.0], [-9, -9, -7, -9, -9, -7.0]])
        return tris, 1.0, 1.0
    if name == "edges-on-row-boundaries":
        # Horizontal edges on the boundaries between pixel rows, so between the bands.
        rows = np.arange(-5.5, 5.0, 1.0)
        tris = np.array([[-3.0, y, 4.0, y, 0.5, y + k] for y in rows for k in (1.0, 2.0, 3.0)])
        return tris, np.linspace(-1.0, 1.0, len(tris)), triangle_areas(tris)
    if name == "skipped-and-nan-denominators":
        # 0 and -1 skip their triangles; NaN does not, and poisons the pixels it reaches.
        tris = np.array(big * 4) * 0.1
        return tris, 1.0, np.array([0.0, -1.0, np.nan, 2.0])
    raise AssertionError(name)


@pytest.mark.parametrize(
    "case", ["spans-every-band", "off-the-grid", "edges-on-row-boundaries",
             "skipped-and-nan-denominators"],
)  # fmt: skip
@pytest.mark.parametrize("bands", [1, 3, (5, 0, 6, 1), 12], ids=str)
def test_banded_deposit_edge_cases_are_one_call(case, bands):
    tris, num, den = edge_case(case)
    one = tovela.accumulate_triangles(tris, num, den, size=12)
    split = len(tris) // 2
    parts = [tris[:split], tris[split:]]
    image = td.accumulate_triangles(parts, num, den, size=12, chunks=bands).compute()
    assert same_bits(image, one)
    assert not image[11].any() and not image[:, 11].any()


@pytest.mark.parametrize("form", ["cube", "flat", "parts"])
def test_one_partition_deposits_the_single_call_bits(form):
    tris, num, den = triangle_list(2)
    one = tovela.accumulate_triangles(tris, num, den, size=SIZE)
    image = td.accumulate_triangles(partitioned(tris, [], form), num, den, size=SIZE)
    assert same_bits(image.compute(), one)


NUMERATOR_FORMS = {
    "numpy": lambda v, sizes: v,
    "per-part": lambda v, sizes: np.split(v, np.cumsum(sizes)[:-1]),
    "dask-rechunked": lambda v, sizes: da.from_array(v, chunks=7),
    "scalar": lambda v, sizes: 2.5,
}


@pytest.mark.parametrize("tri_form", ["cube", "flat", "parts"])
@pytest.mark.parametrize("weights", NUMERATOR_FORMS, ids=NUMERATOR_FORMS.keys())
def test_weights_follow_their_triangles_into_the_partitions(tri_form, weights):
    tris, num, den = triangle_list(3)
    splits = [17, 17, 60, 101]
    sizes = np.diff([0, *splits, len(tris)])
    form = NUMERATOR_FORMS[weights]
    if weights == "scalar":
        num = den = np.full(len(tris), 2.5)
    # Weights that went to other triangles would change the bits of one call.
    expected = tovela.accumulate_triangles(tris, num, den, size=SIZE)
    parts = partitioned(tris, splits, tri_form)
    image = td.accumulate_triangles(parts, form(num, sizes), form(den, sizes), size=SIZE,
                                    chunks=4)  # fmt: skip
    assert same_bits(image.compute(), expected)


def test_a_bad_triangle_is_reported_when_its_partition_is_computed():
    tris, num, den = triangle_list(4, n=20)
    tris[13, 1, 0] = np.nan
    image = td.accumulate_triangles(partitioned(tris, [10], "cube"), num, den, size=SIZE)
    with pytest.raises(ValueError, match="triangle 3 has a coordinate that is not finite"):
        image.compute()


CLIPS = {
    "circle-inside": (
        lambda t: td.clip_triangles_to_circle(t, (0.5, -0.25), 6.0),
        lambda t: tovela.clip_triangles_to_circle(t, (0.5, -0.25), 6.0),
    ),
    "circle-outside": (
        lambda t: td.clip_triangles_to_circle(t, (0.5, -0.25), 6.0, keep_inside=False, margin=0.1),
        lambda t: tovela.clip_triangles_to_circle(
            t, (0.5, -0.25), 6.0, keep_inside=False, margin=0.1
        ),
    ),  # fmt: skip
    "strut": (
        lambda t: td.clip_triangles_to_strut(t, STRUT),
        lambda t: tovela.clip_triangles_to_strut(t, STRUT),
    ),
}


@pytest.mark.parametrize("form", ["cube", "flat", "parts"])
@pytest.mark.parametrize("clip", CLIPS, ids=CLIPS.keys())
def test_clipped_partitions_concatenate_to_the_single_call(clip, form):
    tris, _, _ = triangle_list(5, n=200)
    chunked, single = CLIPS[clip]
    splits = [0, 33, 33, 120, 199]  # empty partitions, and one of a single triangle
    given = partitioned(tris, splits, form)
    whole = single(tris.reshape(len(tris), 6) if form == "flat" else tris)
    assert whole.dropped > 0 and whole.cut > 0
    result = chunked(given).compute()
    assert same_bits(result.triangles, whole.triangles)
    assert (result.dropped, result.cut) == (whole.dropped, whole.cut)
    assert type(result.dropped) is int and type(result.cut) is int


def test_clip_then_deposit_on_the_cluster():
    # Row counts of the clipped pieces are known only once computed; their weights are
    # computed from them chunk by chunk.
    tris, _, _ = triangle_list(6, n=200)
    whole = tovela.clip_triangles_to_strut(
        tovela.clip_triangles_to_circle(tris, (0, 0), 6.0).triangles, STRUT
    ).triangles
    area = triangle_areas(whole)
    one = tovela.accumulate_triangles(whole, area, area, size=SIZE)

    circle = td.clip_triangles_to_circle(partitioned(tris, [50, 120], "cube"), (0, 0), 6.0)
    kept = td.clip_triangles_to_strut(circle.triangles, STRUT).triangles
    assert math.isnan(kept.shape[0]) and kept.numblocks[0] == 3
    weights = kept.map_blocks(triangle_areas, drop_axis=[1, 2], dtype=np.float64)
    image = td.accumulate_triangles(kept, weights, weights, size=SIZE, chunks=5).compute()
    assert same_bits(image, one)


@pytest.mark.parametrize(
    ("build", "error", "match"),
    [
        (lambda t: td.accumulate_triangles(np.zeros((2, 6)), 1.0, 1.0, size=3), TypeError,
         "dask array chunked by rows"),
        (lambda t: td.accumulate_triangles(t, 1.0, 1.0, size=0), ValueError, "size"),
        (lambda t: td.accumulate_triangles(t, np.ones(5), 1.0, size=3), ValueError,
         r"numerators: expected shape \(6,\)"),
        (lambda t: td.accumulate_triangles(t, 1.0, [np.ones(3)] * 3, size=3), ValueError,
         r"denominators: arrays of lengths \(3, 3, 3\) for partitions of \(3, 3\)"),
        (lambda t: td.accumulate_triangles(t, "x", 1.0, size=3), TypeError, "numerators"),
        (lambda t: td.accumulate_triangles(t, 1.0, 1.0, size=3, chunks=0), ValueError,
         r"chunks: expected an integer in \[1, "),
        (lambda t: td.accumulate_triangles(t, 1.0, 1.0, size=3, chunks=(2, 2)), ValueError,
         r"chunks: bands of \(2, 2\) rows add up to 4, not 3"),
        (lambda t: td.accumulate_triangles(t, 1.0, 1.0, size=3, chunks=(2, -1, 2)),
         ValueError, r"chunks\[1\]"),
        (lambda t: td.accumulate_triangles(t, 1.0, 1.0, size=3, threads=0), ValueError,
         "threads: must be at least 1"),
        (lambda t: td.accumulate_triangles(t, da.from_array(np.array(list("abcdef"))), 1.0,
                                           size=3),
         TypeError, "numerators: expected real numbers"),
        (lambda t: td.accumulate_triangles([np.zeros((1, 6)), np.zeros((1, 3, 2))], 1.0, 1.0,
                                           size=3), ValueError, "one form"),
        (lambda t: td.accumulate_triangles([np.zeros((1, 5))], 1.0, 1.0, size=3), ValueError,
         r"partition 0: expected triangles of shape"),
        (lambda t: td.accumulate_triangles([], 1.0, 1.0, size=3), ValueError, "at least one"),
        (lambda t: td.clip_triangles_to_circle(t, (0, 0), np.inf), ValueError, "radius"),
        (lambda t: td.clip_triangles_to_circle(t, (0, 0), 1.0, keep_inside=1), TypeError,
         "keep_inside"),
        (lambda t: td.clip_triangles_to_strut(t, STRUT, margin=-1.0), ValueError, "margin"),
        (lambda t: td.clip_triangles_to_strut(t, None), TypeError, "strut"),
        (lambda t: td.clip_triangles_to_strut(t[:, :4], STRUT), ValueError, "shape"),
        (lambda t: td.clip_triangles_to_circle(t, (0, 0), 1.0, threads=True), TypeError,
         "threads: expected an int"),
    ],
    ids=["numpy-triangles", "size-zero", "numerators-length", "per-part-count",
         "string-numerator", "zero-band-rows", "bands-miss-rows", "negative-band",
         "zero-threads", "string-dask-numerators", "mixed-forms", "bad-part-shape", "no-parts",
         "infinite-radius", "int-keep-inside", "negative-margin", "not-a-strut",
         "five-values", "bool-threads"],
)  # fmt: skip
def test_bad_triangle_arguments_fail_when_the_graph_is_built(build, error, match):
    with pytest.raises(error, match=match):
        build(da.zeros((6, 6), chunks=3))
