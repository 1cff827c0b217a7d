"""Many features in one call: coverage_fractions, zonal_stats, and geotransformed grids.

The references are independent of the batch path: `enclosed_polygon` on each feature alone
(the bits are the contract), plain numpy reductions over those images, rasterio's own
transform conventions and exactextract's statistics where they are installed."""

import functools
import math

import numpy as np
import pytest

from helpers import FAR_RINGS
from tovela import FeatureCoverage, MappedPixels, coverage_fractions, enclosed_polygon, zonal_stats

shapely = pytest.importorskip("shapely")

GRIDS = {
    "unit": MappedPixels.from_affine((60, 70), [[1.0, 0.0], [0.0, 1.0]], (0.0, 0.0)),
    "sheared": MappedPixels.from_affine((60, 70), [[0.7, 0.2], [-0.1, 0.9]], (3.3, -7.1)),
    "mirrored": MappedPixels.from_affine((60, 70), [[0.9, 0.0], [0.0, -1.1]], (-2.0, 60.0)),
}


def _features(seed=3):
    """Voronoi cells spilling past the grid, and every special kind of feature."""
    rng = np.random.default_rng(seed)
    points = shapely.multipoints(rng.uniform(-15.0, 75.0, (40, 2)))
    cells = list(shapely.get_parts(shapely.voronoi_polygons(points)))
    ring = shapely.box(10, 10, 40, 35).difference(shapely.box(20, 18, 30, 28))
    return cells + [
        ring,  # a hole
        shapely.Polygon([(0, 0), (30, 30), (30, 0), (0, 30)]),  # invalid: a bow tie
        shapely.MultiPolygon([shapely.box(1, 1, 4, 4), shapely.box(50, 20, 52.5, 44)]),
        shapely.box(2, 2, 20, 20).union(shapely.box(40, 40, 41, 41)),
        None,
        shapely.Polygon(),
        shapely.box(1000, 1000, 1010, 1010),  # outside the grid
        shapely.box(-1e4, -1e4, 1e4, 1e4),  # the whole grid and far beyond
        [[(5, 5), (15, 5), (15, 15)], [(8, 6), (14, 6), (14, 12)]],  # rings, even-odd
        shapely.GeometryCollection([shapely.box(3, 30, 9, 38)]),
    ]


FEATURES = _features()
BOX = shapely.box(1, 1, 5, 5)


def _alone(pixels, feature):
    return enclosed_polygon(pixels, [] if feature is None else feature)


def _dense(cover, k):
    rows, cols, fractions = cover[k]
    image = np.zeros(cover.shape)
    image[rows, cols] = fractions
    return image


@pytest.mark.parametrize("grid", GRIDS)
@pytest.mark.parametrize("threads", [1, 4])
def test_each_feature_has_the_bits_of_enclosed_polygon_alone(grid, threads):
    pixels = GRIDS[grid]
    cover = coverage_fractions(pixels, FEATURES, threads=threads)
    assert len(cover) == len(FEATURES) and cover.offsets.dtype == np.int64
    for k, feature in enumerate(FEATURES):
        rows, cols, fractions = cover[k]
        assert (fractions > 0).all()
        # Listed once each, row by row.
        flat = rows.astype(np.int64) * pixels.shape[1] + cols
        assert (np.diff(flat) > 0).all()
        assert np.array_equal(_dense(cover, k), _alone(pixels, feature)), k


@pytest.mark.parametrize("case", FAR_RINGS.values(), ids=FAR_RINGS.keys())
def test_far_vertices_cover_a_window_with_the_bits_of_the_whole_grid(case):
    # Edges from far away are clipped to the grid before the working frame's shift; a
    # feature's window must take the same step, or its cells differ from the whole grid's.
    rings, rows, cols = case
    pixels = MappedPixels.from_affine((rows, cols), [[1.0, 0.0], [0.0, 1.0]], (0.0, 0.0))
    cover = coverage_fractions(pixels, [rings, shapely.box(0.2, 0.2, 0.7, 0.9)])
    assert np.array_equal(_dense(cover, 0), enclosed_polygon(pixels, rings))


def test_a_feature_larger_than_a_window_is_covered_by_bands_with_the_same_bits():
    pixels = MappedPixels.from_affine((1100, 1000), [[0.7, 0.2], [-0.1, 0.9]], (3.3, -7.1))
    disc = shapely.Point(400, 500).buffer(450, 64).difference(shapely.Point(380, 480).buffer(90))
    features = [disc, shapely.box(1, 1, 5, 5), disc]
    expected = enclosed_polygon(pixels, disc)
    values = np.random.default_rng(0).normal(size=pixels.shape)
    stats = []
    for threads in (1, 3, 8):
        cover = coverage_fractions(pixels, features, threads=threads)
        assert np.array_equal(_dense(cover, 0), expected)
        assert np.array_equal(_dense(cover, 2), expected)
        stats.append(zonal_stats(values, pixels, features, ["sum", "variance"], threads=threads))
    for other in stats[1:]:
        for name in ("sum", "variance"):
            assert np.array_equal(other[name], stats[0][name])


def test_a_feature_of_a_million_vertices_among_small_ones():
    pixels = GRIDS["sheared"]
    t = np.linspace(0.0, 2 * np.pi, 10**6, endpoint=False)
    radius = 25.0 * (1.0 + 0.05 * np.sin(41 * t))
    wavy = shapely.Polygon(np.column_stack([30 + radius * np.cos(t), 25 + radius * np.sin(t)]))
    features = [BOX, wavy, BOX]
    cover = coverage_fractions(pixels, features, threads=4)
    assert np.array_equal(_dense(cover, 1), enclosed_polygon(pixels, wavy))
    assert np.array_equal(_dense(cover, 2), enclosed_polygon(pixels, BOX))


def test_concurrent_callers_get_the_bits_of_one_call():
    from concurrent.futures import ThreadPoolExecutor

    pixels = GRIDS["mirrored"]
    values = np.random.default_rng(3).normal(size=pixels.shape)
    expected = coverage_fractions(pixels, FEATURES, threads=1)
    stats = zonal_stats(values, pixels, FEATURES, ["sum", "max"], threads=1)

    def call(i):
        cover = coverage_fractions(pixels, FEATURES, threads=1 + i % 3)
        return cover, zonal_stats(values, pixels, FEATURES, ["sum", "max"], threads=1 + i % 4)

    with ThreadPoolExecutor(6) as pool:
        for cover, found in pool.map(call, range(12)):
            assert np.array_equal(cover.offsets, expected.offsets)
            assert np.array_equal(cover.fractions, expected.fractions)
            for name in stats:
                assert np.array_equal(found[name], stats[name], equal_nan=True)


def test_feature_coverage_views():
    pixels = GRIDS["sheared"]
    features = FEATURES[:12] + [FEATURES[0]]  # the last repeats the first: a tie everywhere
    cover = coverage_fractions(pixels, features)
    images = np.stack([_alone(pixels, f) for f in features])
    pistons = np.linspace(-1.0, 2.0, len(features))
    np.testing.assert_allclose(cover.image(), images.sum(axis=0), rtol=0, atol=1e-15)
    np.testing.assert_allclose(
        cover.image(pistons), np.tensordot(pistons, images, 1), rtol=0, atol=1e-14
    )
    best = np.where(images.max(axis=0) > 0, np.argmax(images, axis=0), -1)  # first of ties
    assert np.array_equal(cover.index_map(), best)
    assert not (cover.index_map() == len(features) - 1).any()
    rows, cols, fractions = cover[-1]
    assert np.array_equal(fractions, cover[0][2])
    with pytest.raises(IndexError):
        cover[len(features)]
    scipy = pytest.importorskip("scipy")
    assert scipy is not None
    sparse = cover.to_scipy()
    assert sparse.shape == (len(features), pixels.size)
    assert np.array_equal(sparse.toarray(), images.reshape(len(features), -1))


@pytest.mark.parametrize("wide", [False, True], ids=["int32-cells", "int64-cells"])
def test_images_are_the_bits_of_numpy_sums_at_every_thread_count(wide):
    pixels = GRIDS["sheared"]
    features = FEATURES[:12] + [FEATURES[0], FEATURES[3]]  # repeats: ties and overlaps
    cover = coverage_fractions(pixels, features)
    if wide:
        rows, cols = cover.rows.astype(np.int64), cover.cols.astype(np.int64)
        cover = FeatureCoverage(cover.offsets, rows, cols, cover.fractions, cover.shape)
    flat = cover.rows.astype(np.int64) * pixels.shape[1] + cover.cols
    owners = np.repeat(np.arange(len(features)), np.diff(cover.offsets))
    values = np.random.default_rng(5).normal(size=len(features))
    # The sums of numpy's bincount over the cells in feature order, and the largest fraction
    # of each cell with ties to the lower feature by a sort.
    summed = np.bincount(flat, cover.fractions * values[owners], minlength=pixels.size)
    order = np.lexsort((owners, -cover.fractions, flat))
    first = order[np.r_[True, flat[order][1:] != flat[order][:-1]]]
    best = np.full(pixels.size, -1)
    best[flat[first]] = owners[first]
    for threads in (1, 3, 8):
        assert np.array_equal(cover.image(values, threads=threads), summed.reshape(pixels.shape))
        assert np.array_equal(cover.index_map(threads=threads), best.reshape(pixels.shape))
        image, index = cover.image_and_index_map(values, threads=threads)
        assert np.array_equal(image, summed.reshape(pixels.shape))
        assert np.array_equal(index, best.reshape(pixels.shape))
        assert image.dtype == np.float64 and index.dtype == np.int64


def _circles(shape, seed=11):
    rows, cols = shape
    rng = np.random.default_rng(seed)
    centres = rng.uniform((0, 0), (cols, rows), (60, 2))
    radii = rng.uniform(1, 40, 60)
    return [shapely.Point(x, y).buffer(r) for (x, y), r in zip(centres, radii)]


def _grid(shape):
    return MappedPixels.from_affine(shape, [[1.0, 0.0], [0.0, 1.0]])


# Grids past the size from which the maps come from mappings of their own (zero pages added
# into without a fill), and with bands of rows that cut features: the bits of numpy's sums.
@pytest.mark.parametrize("shape", [(1500, 3000), (7, 100_000)], ids=["large", "wide-rows"])
def test_large_maps_are_the_bits_of_numpy_sums(shape):
    rows, cols = shape
    features = _circles(shape)
    cover = coverage_fractions(_grid(shape), features)
    assert _first_bad_cell(cover.offsets, cover.rows, cover.cols, shape) is None
    flat = cover.rows.astype(np.int64) * cols + cover.cols
    owners = np.repeat(np.arange(len(features)), np.diff(cover.offsets))
    values = np.random.default_rng(12).normal(size=len(features))
    summed = np.bincount(flat, cover.fractions * values[owners], minlength=rows * cols)
    order = np.lexsort((owners, -cover.fractions, flat))
    first = order[np.r_[True, flat[order][1:] != flat[order][:-1]]]
    best = np.full(rows * cols, -1)
    best[flat[first]] = owners[first]
    for threads in (1, 5):
        image, index = cover.image_and_index_map(values, threads=threads)
        assert np.array_equal(image.ravel(), summed) and np.array_equal(index.ravel(), best)
        assert np.array_equal(cover.image(values, threads=threads).ravel(), summed)


def _tall_features(shape):
    """A few boxes down one long column: each reaches many bands of rows."""
    rows, cols = shape
    return [
        shapely.box(0.3, 0.2, cols - 0.4, rows - 0.7),
        shapely.box(0.0, 10.5, cols * 0.6, rows * 0.5),
        shapely.box(cols * 0.4, rows * 0.3, cols, rows * 0.9 + 0.25),
        shapely.box(0.1, rows - 1.8, 1.6, rows),
    ]


def _wide_features(shape):
    """A few boxes along one long row: a band of rows per grid row."""
    rows, cols = shape
    return [shapely.box(0.2, 0.3, cols - 0.6, rows - 0.1)] + [
        shapely.box(x, 0.5, x + w, rows - 0.25)
        for x, w in ((0.0, 40_000.7), (29_999.5, 40_000.0), (69_990.2, 9.8))
    ]


def _tiny_features(shape):
    """Many tiny squares, some on the same cells (ties), a few of them cut by bands."""
    rows, cols = shape
    rng = np.random.default_rng(23)
    corners = rng.uniform((0, 0), (cols - 1, rows - 1), (20_000, 2))
    sides = rng.uniform(0.2, 1.0, 20_000)
    squares = [shapely.box(x, y, x + d, y + d) for (x, y), d in zip(corners, sides)]
    return squares + squares[:500]


def _far_apart_features(shape):
    """Features of two tiny parts, in the first row and the last: each reaches every band
    while holding a few cells."""
    rows, cols = shape
    xs = np.random.default_rng(29).uniform(0, cols - 1, 400)
    return [
        shapely.MultiPolygon(
            [shapely.box(x, 0.1, x + 0.6, 0.8), shapely.box(x, rows - 0.9, x + 0.5, rows)]
        )
        for x in xs
    ]


# Grids whose bands of rows are cut through by every feature, or hold one grid row each, or
# hold thousands of features: each band's own features, in feature order, give the bits of
# numpy's sums (and of the largest fraction, ties to the lower feature).
@pytest.mark.parametrize(
    ("shape", "make"),
    [
        ((70_000, 3), _tall_features),
        ((3, 70_000), _wide_features),
        ((900, 1100), _tiny_features),
        ((2000, 1000), _far_apart_features),
    ],
    ids=["tall", "wide", "tiny", "far-apart"],
)
def test_maps_of_features_in_many_bands_are_the_bits_of_numpy(shape, make):
    rows, cols = shape
    features = make(shape)
    cover = coverage_fractions(_grid(shape), features)
    flat = cover.rows.astype(np.int64) * cols + cover.cols
    owners = np.repeat(np.arange(len(features)), np.diff(cover.offsets))
    values = np.random.default_rng(31).normal(size=len(features))
    summed = np.bincount(flat, cover.fractions * values[owners], minlength=rows * cols)
    best = np.full(rows * cols, -1)
    most = np.zeros(rows * cols)
    for k in range(len(features)):  # in feature order: a later feature wins only by more
        s = slice(cover.offsets[k], cover.offsets[k + 1])
        cells, f = flat[s], cover.fractions[s]
        wins = (best[cells] < 0) | (f > most[cells])
        best[cells[wins]], most[cells[wins]] = k, f[wins]
    for threads in (1, 7):
        image, index = cover.image_and_index_map(values, threads=threads)
        assert np.array_equal(image.ravel(), summed) and np.array_equal(index.ravel(), best)
        assert np.array_equal(cover.image(values, threads=threads).ravel(), summed)
        assert np.array_equal(cover.index_map(threads=threads).ravel(), best)


@functools.cache
def _large_cover(shape):
    return coverage_fractions(_grid(shape), _circles(shape))


def _first_bad_cell(offsets, rows, cols, shape):
    """The first cell out of the grid or not after the one before it in its feature, by
    numpy: the reference for the error the maps raise."""
    r, c = rows.astype(np.int64), cols.astype(np.int64)
    outside = (r < 0) | (r >= shape[0]) | (c < 0) | (c >= shape[1])
    after = (r[1:] > r[:-1]) | ((r[1:] == r[:-1]) & (c[1:] > c[:-1]))
    starts = np.zeros(r.size, bool)
    starts[offsets[:-1][offsets[:-1] < r.size]] = True
    unordered = np.r_[False, ~after] & ~starts
    found = np.flatnonzero(outside | unordered)
    return int(found[0]) if found.size else None


def _break(cover, how, at, later):
    """Copies of the rows and columns with one kind of fault near `at` (a share of the
    cells), and with `later` a second fault in the last feature (the first must be named)."""
    rows, cols = cover.rows.copy(), cover.cols.copy()
    offsets = cover.offsets
    i = max(1, int(at * rows.size))
    k = int(np.searchsorted(offsets, i, side="right")) - 1
    s, e = int(offsets[k]), int(offsets[k + 1])
    if how == "repeat":
        i = max(i, s + 1)
        rows[i], cols[i] = rows[i - 1], cols[i - 1]
    elif how == "swap-far-rows":  # each band's part of the feature may look in order
        j = int(np.searchsorted(rows[s:e], rows[s] + 40)) + s
        rows[[s, j]], cols[[s, j]] = rows[[j, s]], cols[[j, s]]
    elif how == "first-row-late":  # the rows after it reach no band the first reaches
        rows[s] += 60
    elif how == "last-row-early":
        rows[e - 1] -= 60
    elif how == "first-row-negative":
        rows[s] = -1
    elif how == "last-row-past":
        rows[e - 1] = cover.shape[0]
    elif how == "column-past":
        cols[i] = cover.shape[1]
    if later:  # found by the bands' reading too, which then looks for the first
        rows[-1], cols[-1] = rows[-2], cols[-2]
    return rows, cols


BREAKS = ["repeat", "swap-far-rows", "first-row-late", "last-row-early", "first-row-negative",
          "last-row-past", "column-past"]  # fmt: skip


# The first bad cell is the one named, whichever thread's band or slice meets it, alone or
# with bad cells after it.
@pytest.mark.parametrize("how", BREAKS)
@pytest.mark.parametrize("at", [0.0, 0.3, 0.999], ids=["first", "third", "last"])
@pytest.mark.parametrize("later", [False, True], ids=["alone", "and-later"])
@pytest.mark.parametrize("threads", [1, 6])
def test_images_name_the_first_bad_cell_whichever_thread_meets_it(how, at, later, threads):
    shape = (1500, 3000)
    cover = _large_cover(shape)
    rows, cols = _break(cover, how, at, later)
    bad = _first_bad_cell(cover.offsets, rows, cols, shape)
    assert bad is not None
    broken = FeatureCoverage(cover.offsets, rows, cols, cover.fractions, shape)
    for call in (broken.image_and_index_map, broken.index_map, broken.image):
        with pytest.raises(ValueError, match=f"^rows, cols: cell {bad} "):
            call(threads=threads)


def _bad_cells(cover, change):
    rows, cols, offsets = cover.rows.copy(), cover.cols.copy(), cover.offsets.copy()
    change(rows, cols, offsets)
    return FeatureCoverage(offsets, rows, cols, cover.fractions, cover.shape)


BAD_CELLS = [
    ("row-past-the-grid", lambda r, c, o: r.__setitem__(5, 10**6), ValueError, "cell 5 "),
    ("negative-column", lambda r, c, o: c.__setitem__(0, -1), ValueError, "cell 0 "),
    ("out-of-order", lambda r, c, o: r.__setitem__(slice(3, 5), r[3:5][::-1] + [0, 1]),
     ValueError, "not after the cell before it"),
    ("offsets-past-the-cells", lambda r, c, o: o.__setitem__(-1, o[-1] + 1), ValueError,
     "^offsets"),
    ("offsets-decreasing", lambda r, c, o: o.__setitem__(1, o[2] + 1), ValueError, "^offsets"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("change", "error", "match"), [b[1:] for b in BAD_CELLS], ids=[b[0] for b in BAD_CELLS]
)
def test_images_refuse_cells_that_no_coverage_lists(change, error, match):
    pixels = GRIDS["unit"]
    cover = coverage_fractions(pixels, FEATURES[:4])
    bad = _bad_cells(cover, change)
    with pytest.raises(error, match=match):
        bad.image()
    with pytest.raises(error, match=match):
        bad.index_map()
    with pytest.raises(error, match=match):
        bad.image_and_index_map()


@pytest.mark.parametrize("values", [[1.0, 2.0], np.ones((4, 1)), []], ids=["two", "2d", "none"])
def test_image_values_one_or_one_per_feature(values):
    cover = coverage_fractions(GRIDS["unit"], FEATURES[:4])
    with pytest.raises(ValueError, match=r"^values: expected one value, or one per feature \(4\)"):
        cover.image(values)
    with pytest.raises(ValueError, match=r"^values: expected one value, or one per feature \(4\)"):
        cover.image_and_index_map(values)


def test_an_empty_sequence_gives_empty_results():
    pixels = GRIDS["unit"]
    cover = coverage_fractions(pixels, [])
    assert len(cover) == 0 and cover.offsets.tolist() == [0] and cover.fractions.size == 0
    assert np.array_equal(cover.index_map(), np.full(pixels.shape, -1))
    image, index = cover.image_and_index_map()
    assert np.array_equal(image, np.zeros(pixels.shape))
    assert np.array_equal(index, cover.index_map())
    result = zonal_stats(np.zeros(pixels.shape), pixels, [], ["sum", "majority"][:1])
    assert result["sum"].shape == (0,)


# ---- statistics against numpy over enclosed_polygon's fractions ------------------------


def _reference(values, fractions, weights=None):
    """Every statistic by plain numpy from one feature's image and the raster."""
    v = np.asarray(values, dtype=np.float64)
    f = np.where(np.isnan(v), 0.0, fractions)
    take = f > 0
    f, v = f[take], v[take]
    out = {"count": f.sum(), "sum": (f * v).sum()}
    out["mean"] = out["sum"] / out["count"] if f.size else math.nan
    out["min"] = v.min() if f.size else math.nan
    out["max"] = v.max() if f.size else math.nan
    out["variance"] = (f * (v - out["mean"]) ** 2).sum() / out["count"] if f.size else math.nan
    out["stdev"] = math.sqrt(out["variance"])
    if weights is not None:
        w = weights[take]
        out["weighted_sum"] = (f * w * v).sum()
        out["weighted_mean"] = out["weighted_sum"] / (f * w).sum() if f.size else math.nan
    return out


NUMERIC = ["count", "sum", "mean", "min", "max", "variance", "stdev"]


@pytest.mark.parametrize("grid", GRIDS)
@pytest.mark.parametrize("left_out", ["none", "nan", "nodata", "mask"])
def test_statistics_match_numpy_over_each_features_fractions(grid, left_out):
    pixels = GRIDS[grid]
    rng = np.random.default_rng(7)
    values = rng.normal(3.0, 2.0, pixels.shape)
    weights = rng.uniform(0.0, 2.0, pixels.shape)
    hidden = rng.random(pixels.shape) < 0.2
    given, nodata = values, None
    seen = values.copy()
    if left_out != "none":
        seen[hidden] = np.nan
    if left_out == "nan":
        given = seen
    elif left_out == "nodata":
        given, nodata = np.where(hidden, -9999.0, values), -9999.0
    elif left_out == "mask":
        given = np.ma.masked_array(values, hidden)
    names = [*NUMERIC, "weighted_sum", "weighted_mean", "coverage_area"]
    result = zonal_stats(given, pixels, FEATURES, names, weights=weights, nodata=nodata)
    assert list(result) == names
    area = abs(np.linalg.det(np.array(pixels.affine.matrix)))
    for k, feature in enumerate(FEATURES):
        expect = _reference(seen, _alone(pixels, feature), weights)
        for name in names[:-1]:
            np.testing.assert_allclose(
                result[name][k], expect[name], rtol=1e-12, atol=1e-12, err_msg=f"{name} {k}"
            )
        np.testing.assert_allclose(result["coverage_area"][k], expect["count"] * area, rtol=1e-12)


def _lane_order_sums(values, fractions, first_column):
    """count and sum as the documented order forms them, in Python floats (IEEE doubles):
    per row four lanes of columns (column - first_column mod 4, the feature's window
    starting at first_column), each added in column order, the lanes added as
    ((0 + 1) + (2 + 3)); the rows then in row order by Neumaier's compensated sum."""
    totals = []
    for part in (fractions, fractions * values):
        total = carry = 0.0
        for r in range(part.shape[0]):
            lanes = [0.0, 0.0, 0.0, 0.0]
            for c in np.flatnonzero(fractions[r] > 0.0):
                lanes[(c - first_column) % 4] += float(part[r, c])
            x = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3])
            t = total + x
            carry += (total - t) + x if abs(total) >= abs(x) else (x - t) + total
            total = t
        totals.append(total + carry)
    return totals


# Covered spans that start and end anywhere within groups of four columns, down to one
# column and one cell, and windows wider than what they cover.
LANE_FEATURES = [
    shapely.box(10.5, 3.5, 11.5, 9.5),
    shapely.box(10.2, 3.1, 12.7, 20.6),
    shapely.box(7.9, 2.3, 16.1, 4.4),
    shapely.Polygon([(3.3, 1.2), (40.8, 6.1), (12.6, 29.7)]),
    shapely.Polygon([(20.0, 2.0), (23.0, 40.0), (26.9, 2.0)]),
    shapely.Point(35.2, 30.6).buffer(17.3),
    shapely.MultiPolygon([shapely.box(2.6, 40.2, 5.1, 44.9), shapely.box(50.4, 40.6, 68.8, 57.3)]),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("kind", ["float64", "float32", "int32"])
def test_count_and_sum_bits_follow_the_documented_order(kind, threads):
    # Values spanning sixteen orders of magnitude with both signs: any other grouping of
    # the terms (lanes taken from another column, a lane or cell dropped or added twice at
    # the ends of a row) rounds differently.
    pixels = GRIDS["unit"]
    rng = np.random.default_rng(11)
    values = rng.choice([-1.0, 1.0], pixels.shape) * 10.0 ** rng.uniform(-8, 8, pixels.shape)
    if kind == "int32":
        values = rng.integers(-(2**31), 2**31, pixels.shape)
    values = values.astype(kind)
    result = zonal_stats(values, pixels, LANE_FEATURES, ["count", "sum"], threads=threads)
    for k, feature in enumerate(LANE_FEATURES):
        first_column = math.floor(shapely.bounds(feature)[0] + 0.5)
        count, total = _lane_order_sums(
            values.astype(np.float64), _alone(pixels, feature), first_column
        )
        assert result["count"][k].hex() == count.hex(), k
        assert result["sum"][k].hex() == total.hex(), k


def test_statistics_bits_do_not_depend_on_threads_or_on_other_features():
    pixels = GRIDS["sheared"]
    values = np.random.default_rng(1).normal(size=pixels.shape).astype(np.float32)
    one = zonal_stats(values, pixels, FEATURES, NUMERIC, threads=1)
    many = zonal_stats(values, pixels, FEATURES, NUMERIC, threads=6)
    alone = zonal_stats(values, pixels, FEATURES[5:6], NUMERIC)
    for name in NUMERIC:
        assert np.array_equal(one[name], many[name], equal_nan=True)
        assert np.array_equal(one[name][5:6], alone[name], equal_nan=True)


@pytest.mark.parametrize("threads", [1, 5])
def test_min_and_max_of_signed_zeros_are_the_first_in_row_order(threads):
    # +0.0 and -0.0 compare equal, so min and max keep the first taking part, row by row
    # and column by column, as Python's min and max keep the first of equal items: a
    # reduction by lanes of columns must not let a later zero win. The disc's window is
    # large enough to go by blocks of rows.
    pixels = MappedPixels.from_affine((1100, 1000), [[1.0, 0.0], [0.0, 1.0]])
    rng = np.random.default_rng(1)
    zeros = rng.choice([0.0, -0.0, 1.0], size=pixels.shape, p=[0.45, 0.45, 0.1])
    disc = shapely.Point(500, 550).buffer(520, 32)
    # Rows that start at each column of a group of four.
    boxes = [shapely.box(100 + 101 * j + 0.6 * j, 100, 140 + 101 * j, 103) for j in range(8)]
    features = [shapely.box(3.2, 2.6, 40.7, 9.1), disc, *boxes]
    for name, pick, values in (("min", min, zeros), ("max", max, -zeros)):
        result = zonal_stats(values, pixels, features, [name], threads=threads)[name]
        for k, feature in enumerate(features):
            taken = values[_alone(pixels, feature) > 0].tolist()  # row-major order
            assert result[k].hex() == pick(taken).hex(), (name, k)


@pytest.mark.parametrize("dtype", [np.int16, np.uint8, np.int64])
def test_categorical_statistics_of_an_integer_raster(dtype):
    pixels = GRIDS["unit"]
    values = np.random.default_rng(2).integers(0, 5, pixels.shape).astype(dtype)
    result = zonal_stats(values, pixels, FEATURES, ["majority", "minority", "variety", "sum"])
    for k, feature in enumerate(FEATURES):
        f = _alone(pixels, feature)
        sums = {int(v): f[(values == v) & (f > 0)].sum() for v in np.unique(values[f > 0])}
        if not sums:
            assert result["variety"][k] == 0 and math.isnan(result["majority"][k])
            continue
        assert result["variety"][k] == len(sums)
        largest, smallest = max(sums.values()), min(sums.values())
        # Ties go to the smaller value; sums compared to a few ulps of the order of addition.
        assert result["majority"][k] == min(v for v, s in sums.items() if s >= largest - 1e-12)
        assert result["minority"][k] == min(v for v, s in sums.items() if s <= smallest + 1e-12)
        np.testing.assert_allclose(result["sum"][k], (f * values).sum(), rtol=1e-12)


@pytest.mark.parametrize(
    "features", [[], [shapely.box(100, 100, 101, 101)], [BOX]], ids=["none", "outside", "nodata"]
)
def test_categorical_statistics_where_no_cell_takes_part(features):
    pixels = GRIDS["unit"]
    values = np.full(pixels.shape, 3, dtype=np.int16)
    result = zonal_stats(values, pixels, features, ["majority", "variety"], nodata=3)
    assert result["variety"].tolist() == [0] * len(features)
    assert np.isnan(result["majority"]).all() and result["majority"].size == len(features)


def test_categorical_statistics_of_uint64_values_past_int64():
    # Values past 2**63 are grouped as themselves, and nodata is left out as the sums
    # leave it out.
    pixels = GRIDS["unit"]
    values = np.full(pixels.shape, 2**64 - 1, dtype=np.uint64)
    values[::2] = 2**63 + 2**11
    result = zonal_stats(values, pixels, [BOX], ["majority", "variety", "count"], nodata=2**64 - 1)
    assert result["variety"][0] == 1 and result["majority"][0] == float(2**63 + 2**11)
    dropped = zonal_stats(values, pixels, [BOX], ["majority", "count"], nodata=2**63 + 2**11)
    assert dropped["majority"][0] == float(2**64 - 1)


# ---- geotransformed grids ---------------------------------------------------------------

TRANSFORMS = [
    (30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0),  # north-up UTM
    (0.25, 0.0, -180.0, 0.0, -0.25, 90.0),  # geographic
    (2.0, 0.5, 10.0, -0.3, -1.5, 50.0),  # rotated and sheared
    (1.0, 0.0, 0.0, 0.0, 1.0, 0.0),  # south-up
]


@pytest.mark.parametrize("terms", TRANSFORMS)
def test_from_transform_follows_rasterio_conventions(terms):
    affine = pytest.importorskip("affine")
    rio = pytest.importorskip("rasterio.transform")
    t = affine.Affine(*terms)
    shape = (23, 31)
    pixels = MappedPixels.from_transform(t, shape)
    assert MappedPixels.from_transform(t.to_gdal(), shape).affine == pixels.affine
    rows, cols = np.meshgrid(np.arange(shape[0]), np.arange(shape[1]), indexing="ij")
    xs, ys = rio.xy(t, rows.ravel(), cols.ravel(), offset="center")
    scale = max(abs(c) for c in terms) * 1e-15
    np.testing.assert_allclose(pixels.x.ravel(), xs, rtol=0, atol=scale)
    np.testing.assert_allclose(pixels.y.ravel(), ys, rtol=0, atol=scale)
    # A point a quarter pixel in from a corner is in the pixel rasterio's rowcol finds, and
    # enclosed_polygon puts a small square around it in that pixel only.
    x, y = t @ (7.25, 11.25)
    r, c = rio.rowcol(t, x, y)
    assert (r, c) == (11, 7)
    square = shapely.Polygon([t @ (7.1, 11.1), t @ (7.4, 11.1), t @ (7.4, 11.4), t @ (7.1, 11.4)])
    image = enclosed_polygon(pixels, square)
    assert np.argwhere(image > 0).tolist() == [[11, 7]]
    np.testing.assert_allclose(image[11, 7], 0.09, rtol=1e-9)


def test_from_bounds_is_rasterios_from_bounds():
    rio = pytest.importorskip("rasterio.transform")
    bounds, shape = (500000.0, 4190000.0, 512000.0, 4200000.0), (250, 400)
    expect = MappedPixels.from_transform(rio.from_bounds(*bounds, shape[1], shape[0]), shape)
    assert MappedPixels.from_bounds(bounds, shape).affine == expect.affine


def test_statistics_agree_with_exactextract():
    exactextract = pytest.importorskip("exactextract")
    from exactextract.raster import NumPyRasterSource

    left, top, size = 500000.0, 4200000.0, 30.0
    shape = (80, 90)
    right, bottom = left + shape[1] * size, top - shape[0] * size
    pixels = MappedPixels.from_bounds((left, bottom, right, top), shape)
    rng = np.random.default_rng(5)
    values = rng.normal(size=shape)
    points = shapely.multipoints(rng.uniform([left, bottom], [right, top], (40, 2)))
    cells = shapely.intersection(
        shapely.get_parts(shapely.voronoi_polygons(points)), shapely.box(left, bottom, right, top)
    )
    features = [
        {"type": "Feature", "properties": {}, "geometry": shapely.geometry.mapping(g)}
        for g in cells
    ]
    names = ["count", "sum", "mean", "min", "max", "variance"]
    raster = NumPyRasterSource(values, left, bottom, right, top)
    theirs = exactextract.exact_extract(raster, features, names)
    ours = zonal_stats(values, pixels, cells, names)
    for k, feature in enumerate(theirs):
        for name in names:
            # exactextract keeps its fractions in single precision.
            np.testing.assert_allclose(
                ours[name][k], feature["properties"][name], rtol=1e-6, atol=1e-6
            )
    # Cell by cell: its cell ids count rows from the top, as ours do.
    cover = coverage_fractions(pixels, cells)
    theirs = exactextract.exact_extract(raster, features[:5], ["cell_id", "coverage"])
    for k, feature in enumerate(theirs):
        image = np.zeros(values.size)
        image[np.asarray(feature["properties"]["cell_id"], dtype=np.int64)] = feature["properties"][
            "coverage"
        ]
        np.testing.assert_allclose(_dense(cover, k).ravel(), image, rtol=0, atol=1e-7)


# ---- bad input: a clear error naming the argument (and the feature), nothing returned ----

PER_PIXEL = MappedPixels(0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0)
SHAPE = GRIDS["unit"].shape
ZEROS = np.zeros(SHAPE)
NAN_TRIANGLE = shapely.set_coordinates(
    shapely.Polygon([(0, 0), (1, 1), (2, 0)]), np.array([(0, 0), (1, np.nan), (2, 0), (0, 0)])
)

UNIT = GRIDS["unit"]
TINY = MappedPixels.from_affine((2, 2), [[1e-100, 0], [0, 1e-200]])
LINE = shapely.LineString([(0, 0), (1, 1)])
INF_RING = [np.array([(0, 0), (1, np.inf), (2, 0)])]


def _cover(*args):
    return lambda: coverage_fractions(*args)


def _stats(*args, **kwargs):
    return lambda: zonal_stats(*args, **kwargs)


BAD = [
    ("geometries", _cover(UNIT, BOX), TypeError, "geometries"),
    ("line", _cover(UNIT, [BOX, LINE]), TypeError, r"geometries\[1\]"),
    ("nan", _cover(UNIT, [BOX, BOX, NAN_TRIANGLE]), ValueError, r"geometries\[2\]: vertex"),
    ("inf ring", _cover(UNIT, [INF_RING]), ValueError, r"geometries\[0\]"),
    ("unmappable", _cover(TINY, [BOX, shapely.box(0, 0, 1e250, 1)]), ValueError,
     r"geometries\[1\].*range of float64"),
    ("per pixel", _cover(PER_PIXEL, [BOX]), ValueError, "pixels"),
    ("not pixels", _cover(None, [BOX]), TypeError, "pixels"),
    ("raster shape", _stats(np.zeros((3, 3)), UNIT, [BOX]), ValueError, "values"),
    ("weights shape", _stats(ZEROS, UNIT, [BOX], ["weighted_sum"], weights=np.zeros((2, 2))),
     ValueError, "weights"),
    ("no weights", _stats(ZEROS, UNIT, [BOX], ["weighted_mean"]), ValueError, "weights"),
    ("unknown stat", _stats(ZEROS, UNIT, [BOX], ["sum", "median"]), ValueError, "stats.*median"),
    ("float majority", _stats(ZEROS, UNIT, [BOX], ["majority"]), TypeError, "majority"),
    ("complex raster", _stats(ZEROS.astype(complex), UNIT, [BOX]), TypeError, "values"),
    ("transform", lambda: MappedPixels.from_transform((1.0, 2.0), (2, 2)), ValueError,
     "transform"),
    ("transform nan", lambda: MappedPixels.from_transform((0, 1, 0, 0, 0, math.nan), (2, 2)),
     ValueError, "transform"),
    ("bounds", lambda: MappedPixels.from_bounds((0.0, 0.0, -1.0, 1.0), (2, 2)), ValueError,
     "bounds"),
]  # fmt: skip


@pytest.mark.parametrize(("call", "error", "match"), [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_input_is_refused_by_name(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_a_million_tiny_features_keep_memory_to_their_cells():
    from helpers import run_under_address_limit

    found = run_under_address_limit(
        """
        import json, numpy as np, shapely, tovela
        pixels = tovela.MappedPixels.from_affine((2000, 2000), [[1.0, 0.0], [0.0, 1.0]])
        corner = np.random.default_rng(0).uniform(0, 1990, (10**6, 2))
        boxes = shapely.box(corner[:, 0], corner[:, 1], corner[:, 0] + 0.3, corner[:, 1] + 0.3)
        # The rings (5 vertices a feature), their pixel-space copy and at most 4 cells a
        # feature: far less than one grid (32 MB) per thread, let alone per feature.
        with address_space_limit(700 << 20):
            cover = tovela.coverage_fractions(pixels, boxes, threads=4)
        print(json.dumps({"features": len(cover), "cells": int(cover.fractions.size)}))
        """
    )
    assert found["features"] == 10**6 and 10**6 <= found["cells"] <= 4 * 10**6


def test_row_bands_combine_into_the_whole_grids_statistics():
    from tovela._features import RasterBand, combine_stats, feature_stats, prepare_features
    from tovela.zonal import finish_stats

    pixels = GRIDS["sheared"]
    values = np.random.default_rng(9).normal(5.0, 3.0, pixels.shape)
    prepared = prepare_features(FEATURES)
    cuts = [0, 7, 23, 24, 60]
    parts = [
        feature_stats(
            prepared, pixels.affine, RasterBand(values[a:b], None, None, None, a, b), True, 2
        )
        for a, b in zip(cuts[:-1], cuts[1:])
    ]
    names = ["count", "sum", "mean", "min", "max", "variance"]
    banded = finish_stats(combine_stats(parts), names, pixels.affine)
    whole = zonal_stats(values, pixels, FEATURES, names)
    for name in names:
        np.testing.assert_allclose(banded[name], whole[name], rtol=1e-12, atol=1e-12)
    assert np.array_equal(banded["min"], whole["min"], equal_nan=True)


def test_a_forked_child_covers_many_features_with_the_bits_of_one_thread():
    # The parent has used its pooled workers and the validity test's threads when it
    # forks: neither exists in the child, whose calls must still finish.
    from helpers import run_python

    result = run_python("""
        import os
        import numpy as np
        import shapely
        import tovela

        pixels = tovela.MappedPixels.from_affine((600, 600), [[1.0, 0.0], [0.0, 1.0]])
        points = np.random.default_rng(0).uniform(0, 600, (3000, 2))
        cells = shapely.get_parts(shapely.voronoi_polygons(shapely.multipoints(points)))
        values = np.random.default_rng(1).normal(size=pixels.shape)
        def call(threads):
            cover = tovela.coverage_fractions(pixels, cells, threads=threads)
            stats = tovela.zonal_stats(values, pixels, cells, ["sum"], threads=threads)
            return np.concatenate([cover.fractions, stats["sum"]])
        one = call(1)
        assert np.array_equal(call(4), one)
        pid = os.fork()
        if pid == 0:
            os._exit(0 if all(np.array_equal(call(t), one) for t in (4, 3)) else 1)
        assert np.array_equal(call(4), one)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0"]


# ---- the fast path decided per feature as for one polygon ------------------------------


def _decision_features():
    """Features whose rings the batch must route as `enclosed_polygon` routes each alone,
    interleaved so that a fast feature's rings follow every kind of slow one."""
    shell = [(0, 0), (40, 0), (40, 40), (0, 40)]
    t = np.linspace(0.0, 2 * np.pi, 10**5, endpoint=False)
    radius = 22.0 * (1.0 + 0.04 * np.sin(37 * t))
    wavy = np.column_stack([35 + radius * np.cos(t), 30 + radius * np.sin(t)])
    return {
        "box": BOX,
        # Rings that meet at a point: the native test leaves them to shapely, which calls
        # them valid, so they take the fast path.
        "hole touching its shell": shapely.Polygon(shell, [[(0, 20), (10, 14), (10, 26)]]),
        "parts touching at a corner": shapely.MultiPolygon(
            [shapely.box(2, 2, 16, 16), shapely.box(16, 16, 30, 30)]
        ),
        # Rings that meet along an edge: undecided natively, invalid for shapely.
        "parts sharing an edge": shapely.MultiPolygon(
            [shapely.box(2, 2, 16, 16), shapely.box(16, 2, 30, 16)]
        ),
        "box again": BOX,
        "bow tie": shapely.Polygon([(0, 0), (30, 30), (30, 0), (0, 30)]),
        # Disjoint rings that wind 0 or 1 everywhere, though shapely calls the feature
        # invalid (a hole outside its own shell): the fast path all the same.
        "hole inside another part's shell": shapely.MultiPolygon(
            [
                shapely.Polygon(shell),
                shapely.Polygon(
                    [(45, 0), (60, 0), (60, 15), (45, 15)], [[(10, 10), (20, 10), (20, 20)]]
                ),
            ]
        ),
        "part inside a hole": shapely.MultiPolygon(
            [
                shapely.Polygon(shell, [[(10, 10), (30, 10), (30, 30), (10, 30)]]),
                shapely.box(15, 15, 25, 25),
            ]
        ),
        "part inside another part": shapely.MultiPolygon(
            [shapely.box(2, 2, 30, 30), shapely.box(10, 10, 20, 20)]
        ),
        "overlapping parts": shapely.MultiPolygon(
            [shapely.box(2, 2, 20, 20), shapely.box(10, 10, 30, 30)]
        ),
        "wavy, 10^5 vertices, a hole": shapely.Polygon(wavy, [[(30, 25), (40, 25), (35, 35)]]),
        "last box": shapely.box(50, 40, 58.5, 47),
    }


DECISION_FEATURES = _decision_features()


def test_the_table_reaches_every_verdict_of_the_native_test():
    from tovela import _ring_validity
    from tovela._regions import plane_rings

    seen = set()
    for feature in DECISION_FEATURES.values():
        coords, offsets, exterior = plane_rings(list(shapely.get_parts([feature])))
        seen.add(int(_ring_validity.decide(coords, offsets, exterior)[0][0]))
    wanted = {_ring_validity.DISJOINT, _ring_validity.CROSSING, _ring_validity.NESTED}
    assert wanted | {_ring_validity.TOUCHING} <= seen


@pytest.mark.parametrize("threads", [1, 4])
def test_each_feature_is_routed_as_enclosed_polygon_routes_it_alone(threads):
    pixels = GRIDS["sheared"]
    features = list(DECISION_FEATURES.values())
    cover = coverage_fractions(pixels, features, threads=threads)
    for k, (name, feature) in enumerate(DECISION_FEATURES.items()):
        assert np.array_equal(_dense(cover, k), enclosed_polygon(pixels, feature)), name


def test_rasters_at_any_offset_of_a_buffer_are_read_aligned():
    # Bands that travelled to a worker process come back as views of a received buffer at
    # any offset; the native pass reads float64 at their natural alignment.
    pixels = GRIDS["unit"]
    rng = np.random.default_rng(5)
    values, weights = rng.uniform(0, 9, (2, *pixels.shape))

    def shifted(a):
        buffer = bytearray(a.nbytes + 3)
        view = np.frombuffer(buffer, np.float64, a.size, offset=3).reshape(a.shape)
        view[...] = a
        assert not view.flags.aligned
        return view

    names = ["sum", "weighted_sum", "max"]
    want = zonal_stats(values, pixels, FEATURES, names, weights=weights)
    got = zonal_stats(shifted(values), pixels, FEATURES, names, weights=shifted(weights))
    for name in names:
        assert np.array_equal(got[name], want[name], equal_nan=True), name


def test_features_received_at_any_offset_of_a_buffer_are_read_aligned():
    # Prepared features sent to a worker process arrive as views of the message's buffers
    # at any offset: the copy received reads its rings from aligned arrays, with the bits
    # of the features it was made from.
    import pickle

    from tovela._features import feature_cells, prepare_features
    from tovela._regions import affine_grid
    from tovela.geometry import pixels_map

    grid = affine_grid(pixels_map(GRIDS["unit"]), "MappedPixels")
    prepared = prepare_features(FEATURES)
    buffers: list[pickle.PickleBuffer] = []
    message = pickle.dumps(prepared, protocol=5, buffer_callback=buffers.append)

    def shifted(buffer):
        block = bytearray(buffer.raw().nbytes + 3)
        block[3:] = buffer.raw()
        return memoryview(block)[3:]

    received = pickle.loads(message, buffers=[shifted(b) for b in buffers])
    arrays = [received.xy, received.ring_offsets, received.feature_rings]
    assert all(a.flags.aligned for a in arrays)
    for got, want in zip(feature_cells(received, grid, 1), feature_cells(prepared, grid, 1)):
        assert np.array_equal(got, want)
