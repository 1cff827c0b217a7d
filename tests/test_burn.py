"""Burning features: rasterize against rasterio's pixel-centre rule, shapely's point and
area predicates, and the exact coverage; values, merges, dtypes and bad input.

References: ``rasterio.features.rasterize`` (a test-only dependency) on features whose
vertices are generic (no centre exactly on a boundary); shapely's exact point predicates
on lattice features whose boundaries run through centres; shapely's intersection areas
of each pixel's square for ``all_touched``."""

import numpy as np
import pytest

from tovela import MappedPixels, coverage_fractions, rasterize

shapely = pytest.importorskip("shapely")

PIXEL, LEFT, TOP = 30.0, 500000.0, 4300000.0
SHAPE = (96, 128)
TRANSFORM = (LEFT, PIXEL, 0.0, TOP, 0.0, -PIXEL)
BOUNDS = (LEFT, TOP - SHAPE[0] * PIXEL, LEFT + SHAPE[1] * PIXEL, TOP)
GEO = MappedPixels.from_transform(TRANSFORM, SHAPE)


def _generic_features():
    """Voronoi cells spilling past the raster, a polygon with holes, a multipolygon with
    a holed part, features outside and over all of it."""
    rng = np.random.default_rng(7)
    left, bottom, right, top = BOUNDS
    points = rng.uniform([left - 300, bottom - 300], [right + 300, top + 300], (60, 2))
    cells = list(shapely.get_parts(shapely.voronoi_polygons(shapely.multipoints(points))))
    cx, cy = (left + right) / 2 + 3.3, (bottom + top) / 2 - 7.7
    disc = shapely.Point(cx, cy).buffer(1200.0, 40)
    holed = disc.difference(shapely.Point(cx + 300.1, cy).buffer(250.0, 24)).difference(
        shapely.Point(cx - 400.3, cy + 100.9).buffer(200.0, 24)
    )
    multi = shapely.MultiPolygon(
        [
            shapely.Polygon(
                shapely.box(left + 101.1, bottom + 97.3, left + 901.7, bottom + 703.9).exterior,
                [shapely.box(left + 301.3, bottom + 301.1, left + 500.9, bottom + 499.7).exterior],
            ),
            shapely.box(right - 600.3, top - 800.1, right - 11.9, top - 13.3),
        ]
    )
    return cells + [holed, multi, shapely.box(0, 0, 1, 1), shapely.box(*BOUNDS).buffer(1e4)]


GENERIC = _generic_features()


def _rasterio(features, values, **kw):
    features_ = pytest.importorskip("rasterio.features")
    affine = pytest.importorskip("affine")
    transform = affine.Affine(PIXEL, 0.0, LEFT, 0.0, -PIXEL, TOP)
    return features_.rasterize(
        list(zip(features, values)), out_shape=SHAPE, transform=transform, **kw
    )


@pytest.mark.parametrize(
    ("dtype", "merge", "values"),
    [
        ("int32", "replace", np.arange(len(GENERIC))),
        ("uint8", "replace", np.ones(len(GENERIC), dtype=np.uint8)),
        ("float64", "add", np.linspace(0.1, 7.3, len(GENERIC))),
        ("uint8", "add", np.full(len(GENERIC), 100)),  # saturates where features overlap
    ],
)
def test_centres_match_rasterio_pixel_for_pixel(dtype, merge, values):
    rasterio = pytest.importorskip("rasterio")
    alg = rasterio.enums.MergeAlg.add if merge == "add" else rasterio.enums.MergeAlg.replace
    theirs = _rasterio(GENERIC, values.tolist(), fill=3, dtype=dtype, merge_alg=alg)
    for threads in (1, 3, 8):
        ours = rasterize(GEO, GENERIC, values, fill=3, dtype=dtype, merge=merge, threads=threads)
        assert ours.dtype == np.dtype(dtype)
        assert np.array_equal(ours, theirs)


# Rasters of 8 MiB and more with a fill are burned band by band in each thread's buffer
# and streamed to the raster: uint8 rows of an odd width leave bands that start and end
# off every 16-byte boundary.
@pytest.mark.parametrize(
    ("shape", "dtype", "merge", "all_touched"),
    [
        ((3001, 2999), "uint8", "replace", False),
        ((1537, 1539), "int32", "replace", False),
        ((1537, 1539), "int32", "add", True),
        ((1031, 1033), "float64", "add", False),
    ],
)
def test_large_rasters_match_rasterio_and_a_burn_over_the_fill(shape, dtype, merge, all_touched):
    rasterio = pytest.importorskip("rasterio")
    features_ = pytest.importorskip("rasterio.features")
    affine = pytest.importorskip("affine")
    step = PIXEL * SHAPE[1] / shape[1], PIXEL * SHAPE[0] / shape[0]
    transform = (LEFT, step[0], 0.0, TOP, 0.0, -step[1])
    pixels = MappedPixels.from_transform(transform, shape)
    values = (np.arange(len(GENERIC)) % 200 + 1).astype(dtype)
    kw = {"dtype": dtype, "merge": merge, "all_touched": all_touched}
    staged = rasterize(pixels, GENERIC, values, fill=7, threads=1, **kw)
    over = np.full(shape, 7, dtype=dtype)
    rasterize(pixels, GENERIC, values, fill=None, out=over, threads=5, **kw)
    assert np.array_equal(staged, over)
    out = np.zeros(shape, dtype=dtype)
    assert rasterize(pixels, GENERIC, values, fill=7, out=out, threads=7, **kw) is out
    assert np.array_equal(out, staged)
    if not all_touched:
        alg = rasterio.enums.MergeAlg.add if merge == "add" else rasterio.enums.MergeAlg.replace
        theirs = features_.rasterize(
            list(zip(GENERIC, values.tolist())), out_shape=shape, fill=7, dtype=dtype,
            transform=affine.Affine(step[0], 0.0, LEFT, 0.0, -step[1], TOP), merge_alg=alg,
        )  # fmt: skip
        assert np.array_equal(staged, theirs)


def _lattice_features():
    """Features on the half-pixel lattice of a unit grid: boundaries through centres,
    vertices on centres, edges along rows of centres, holes and touching parts."""
    rng = np.random.default_rng(11)
    out = []
    for _ in range(40):
        boxes = [
            shapely.box(*(x0 := rng.integers(0, 24, 2) / 2), *(x0 + rng.integers(1, 12, 2) / 2))
            for _ in range(rng.integers(1, 4))
        ]
        g = shapely.union_all(boxes)
        if rng.random() < 0.6:
            g = g.union(shapely.convex_hull(shapely.multipoints(rng.integers(0, 24, (5, 2)) / 2)))
        if rng.random() < 0.5:
            x0 = rng.integers(0, 24, 2) / 2
            g = g.difference(shapely.box(*x0, *(x0 + rng.integers(1, 6, 2) / 2)))
        out.append(g)
    return out


LATTICE = _lattice_features()
UNIT = MappedPixels.from_affine((12, 12), [[1.0, 0.0], [0.0, 1.0]])


@pytest.mark.parametrize("k", range(len(LATTICE)))
def test_centres_on_boundaries_follow_the_stated_rule(k):
    # In: the centre and the stretch of its row just left of it lie in the closed
    # feature. Exact with shapely's predicates: every other boundary point of these
    # features is at least 1/48 of a pixel from a centre.
    g = LATTICE[k]
    u, v = np.meshgrid(np.arange(12.0), np.arange(12.0))
    want = shapely.intersects_xy(g, u, v) & shapely.intersects_xy(g, u - 1e-6, v)
    assert np.array_equal(rasterize(UNIT, [g], dtype=bool), want)


@pytest.mark.parametrize("k", range(0, len(LATTICE), 3))
def test_all_touched_is_the_interior_meeting_the_pixel(k):
    g = LATTICE[k]
    u, v = np.meshgrid(np.arange(12.0), np.arange(12.0))
    squares = shapely.box(u - 0.5, v - 0.5, u + 0.5, v + 0.5)
    want = shapely.area(shapely.intersection(squares, g)) > 0
    touched = rasterize(UNIT, [g], all_touched=True, dtype=bool)
    assert np.array_equal(touched, want)
    assert not (rasterize(UNIT, [g], dtype=bool) & ~touched).any()


@pytest.mark.parametrize("grid", ["geo", "sheared"])
def test_all_touched_is_coverage_above_zero(grid):
    pixels = (
        GEO
        if grid == "geo"
        else MappedPixels.from_affine((50, 60), [[0.7, 0.2], [-0.1, 0.9]], (3.3, -7.1))
    )
    features = GENERIC if grid == "geo" else [shapely.Point(20, 15).buffer(9.3, 16)]
    cover = coverage_fractions(pixels, features)
    ours = rasterize(pixels, features, np.arange(len(features)), all_touched=True, dtype=np.int64,
                     fill=-1)  # fmt: skip
    want = np.full(cover.shape, -1)
    centres = rasterize(pixels, features, np.arange(len(features)), dtype=np.int64, fill=-1)
    for k in range(len(features)):
        rows, cols, _ = cover[k]
        want[rows, cols] = k
        want[centres == k] = k  # a later feature's centre rule keeps its pixel
    assert np.array_equal(ours, np.maximum(want, centres))


def test_sheared_grid_centres_match_shapely():
    pixels = MappedPixels.from_affine((50, 60), [[0.7, 0.2], [-0.1, 0.9]], (3.3, -7.1))
    g = (
        shapely.Point(20.13, 15.07)
        .buffer(9.31, 16)
        .difference(shapely.box(17.13, 12.21, 22.37, 16.93))
    )
    r, c = np.mgrid[0:50, 0:60].astype(float)
    x, y = 0.7 * c + 0.2 * r + 3.3, -0.1 * c + 0.9 * r - 7.1
    assert np.array_equal(rasterize(pixels, [g], dtype=bool), shapely.intersects_xy(g, x, y))


@pytest.mark.parametrize("all_touched", [False, True])
def test_overlapping_parts_burn_their_union_unless_a_rule_is_named(all_touched):
    # Two overlapping discs as one (invalid) MultiPolygon: by default the feature is their
    # union, as enclosed_polygon's; under "evenodd" the overlap is left out.
    a = shapely.Point(LEFT + 1500.0, TOP - 1400.0).buffer(700.0, 32)
    b = shapely.Point(LEFT + 2300.0, TOP - 1500.0).buffer(650.0, 32)
    parts = shapely.MultiPolygon([a, b])
    union = rasterize(GEO, [shapely.union_all([a, b])], dtype=bool, all_touched=all_touched)
    got = rasterize(GEO, [parts], dtype=bool, all_touched=all_touched)
    assert np.array_equal(got, union)
    evenodd = rasterize(GEO, [parts], dtype=bool, all_touched=all_touched, fill_rule="evenodd")
    lens = rasterize(GEO, [a.intersection(b)], dtype=bool)
    if all_touched:
        # The lens's boundary pixels are still met by the rest of the discs.
        assert (evenodd <= union).all() and evenodd.sum() < union.sum()
    else:
        assert np.array_equal(evenodd, union & ~lens)
    with pytest.raises(ValueError, match="fill_rule"):
        rasterize(GEO, [parts], fill_rule="odd")


@pytest.mark.parametrize("dy", [1e-307, 5e-324])
def test_nearly_level_edges_whose_slope_overflows_are_decided_exactly(dy):
    # The bottom edge rises by less than the smallest slope float64 can divide into: its
    # crossing of row y = 0 (x = 50.25) has to be found without the slope.
    pixels = MappedPixels.from_transform((-0.5, 1.0, 0.0, -0.5, 0.0, 1.0), (6, 120))
    g = shapely.Polygon([(0.25, -dy), (100.25, dy), (100.25, 5.5), (0.25, 5.5)])
    r, c = np.mgrid[0:6, 0:120].astype(float)
    assert np.array_equal(rasterize(pixels, [g], dtype=bool), shapely.intersects_xy(g, c, r))


def test_bools_added_stay_bools():
    boxes = [shapely.box(LEFT, TOP - 900.0, LEFT + 900.0, TOP)] * 3
    got = rasterize(GEO, boxes, dtype=bool, merge="add")
    assert set(np.unique(got.view(np.uint8))) == {0, 1}
    assert np.array_equal(got, rasterize(GEO, boxes[:1], dtype=bool))


@pytest.mark.parametrize("values", [[2.0**64], [-1.0, 2.0**63]])
def test_float_values_past_every_integer_type_default_to_float64(values):
    g = shapely.box(LEFT, TOP - 900.0, LEFT + 900.0, TOP)
    got = rasterize(GEO, [g] * len(values), values)
    assert got.dtype == np.float64 and got.max() == max(values)


def test_defaults_out_and_fill():
    box = [shapely.box(LEFT, TOP - 300, LEFT + 300, TOP)]
    assert rasterize(GEO, box).dtype == np.uint8
    assert rasterize(GEO, box, -1).dtype == np.int8
    assert rasterize(GEO, box, 70000).dtype == np.uint32
    assert rasterize(GEO, box, 0.5).dtype == np.float64
    assert rasterize(GEO, box, np.array([2], dtype=np.int16)).dtype == np.int16
    out = np.full(SHAPE, 7, dtype=np.int16)
    assert rasterize(GEO, box, 2, out=out, fill=None, merge="add") is out
    assert (out[:10, :10] == 9).all() and (out[10:] == 7).all()
    rasterize(GEO, box, 5, out=out)
    assert (out[:10, :10] == 5).all() and (out[10:] == 0).all()
    assert rasterize(GEO, [], fill=4).tolist() == np.full(SHAPE, 4).tolist()
    assert not rasterize(GEO, [None, shapely.Polygon(), shapely.box(0, 0, 1, 1)]).any()


GOOD = [shapely.box(LEFT, TOP - 300, LEFT + 300, TOP), shapely.box(LEFT, TOP - 90, LEFT + 90, TOP)]


@pytest.mark.parametrize(
    ("kw", "error", "match"),
    [
        ({"values": [1, 2, 3]}, ValueError, r"values: expected one value per feature \(2\)"),
        ({"values": [1.5, 2], "dtype": "int32"}, ValueError, "values: 1.5 cannot be held"),
        ({"values": [300, 1], "dtype": "uint8"}, ValueError, "values: 300 cannot be held"),
        ({"values": [-1, 1], "dtype": "uint16"}, ValueError, "values: -1 cannot be held"),
        ({"values": [np.nan, 1], "dtype": "int64"}, ValueError, "values: nan cannot be held"),
        ({"values": [1e39, 1], "dtype": "float32"}, ValueError, "values: 1e[+]?39 overflows"),
        ({"values": [2, 1], "dtype": bool}, ValueError, "values: a bool raster holds 0 and 1"),
        ({"fill": 256, "dtype": "uint8"}, ValueError, "fill: 256 cannot be held"),
        ({"fill": [0, 1]}, ValueError, "fill: expected one number"),
        ({"values": ["a", "b"]}, TypeError, "values: expected real numbers"),
        ({"dtype": "complex128"}, TypeError, "dtype: expected a real number type"),
        ({"dtype": "float16"}, TypeError, "dtype: expected a real number type"),
        ({"merge": "max"}, ValueError, "merge: expected one of"),
        ({"all_touched": "yes"}, TypeError, "all_touched: expected a bool"),
        ({"out": np.zeros((3, 3), np.uint8)}, ValueError, "out: expected shape"),
        ({"out": np.zeros(SHAPE, np.complex64)}, TypeError, "out: expected dtype"),
        ({"out": np.zeros(SHAPE, np.uint8), "dtype": "int32"}, ValueError, "dtype: int32 differs"),
        ({"out": np.zeros((SHAPE[0], 2 * SHAPE[1]), np.uint8)[:, ::2]}, ValueError, "C-contiguous"),
    ],
)
def test_bad_arguments_write_nothing(kw, error, match):
    out = kw.get("out")
    before = None if out is None else out.copy()
    with pytest.raises(error, match=match):
        rasterize(GEO, GOOD, **kw)
    if out is not None:
        assert np.array_equal(out, before)


@pytest.mark.parametrize(
    ("features", "error", "match"),
    [
        ([GOOD[0], shapely.LineString([(0, 0), (1, 1)])], TypeError, r"geometries\[1\]"),
        ([GOOD[0], [[(0, 0), (np.inf, 1), (1, 0)]]], ValueError, r"geometries\[1\]"),
        (GOOD[0], TypeError, "geometries: expected a sequence"),
    ],
)
def test_bad_features_are_named_and_write_nothing(features, error, match):
    out = np.full(SHAPE, 9, dtype=np.uint8)
    with pytest.raises(error, match=match):
        rasterize(GEO, features, out=out)
    assert (out == 9).all()


def test_read_only_out_and_per_pixel_grids_are_refused():
    out = np.zeros(SHAPE, np.uint8)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="out: must be writable"):
        rasterize(GEO, GOOD, out=out)
    per_pixel = MappedPixels(0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0)
    with pytest.raises(ValueError, match="pixels: per-pixel matrices"):
        rasterize(per_pixel, GOOD)


def test_memory_follows_the_raster_and_the_vertices_not_the_features():
    from helpers import run_under_address_limit

    found = run_under_address_limit(
        """
        import json, numpy as np, shapely, tovela
        pixels = tovela.MappedPixels.from_affine((2000, 2000), [[1.0, 0.0], [0.0, 1.0]])
        corner = np.random.default_rng(0).uniform(0, 1990, (10**6, 2))
        boxes = shapely.box(corner[:, 0], corner[:, 1], corner[:, 0] + 1.3, corner[:, 1] + 1.3)
        t = np.linspace(0, 2 * np.pi, 10**6, endpoint=False)
        wavy = shapely.Polygon(np.c_[1000 + 900 * np.cos(t), 1000 + 800 * np.sin(t)])
        # The rings and their pixel-space copy (5 vertices a feature), the raster (4 MB of
        # uint8) and each thread's crossings: far less than a window per feature.
        with address_space_limit(800 << 20):
            burned = tovela.rasterize(pixels, boxes, threads=4)
            touched = tovela.rasterize(pixels, [wavy], all_touched=True, threads=4)
            try:
                tovela.rasterize(tovela.MappedPixels.from_affine(
                    (1 << 20, 1 << 20), [[1.0, 0.0], [0.0, 1.0]]), [wavy])
                huge = "no error"
            except MemoryError:
                huge = "MemoryError"
        print(json.dumps({"burned": int(burned.sum()), "touched": int(touched.sum()),
                          "huge": huge}))
        """
    )
    assert found["burned"] > 10**6 and found["touched"] > 2.2e6 and found["huge"] == "MemoryError"
