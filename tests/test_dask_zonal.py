"""tovela.dask.zonal_stats against the one-process tovela.zonal_stats: the bits of every
feature whose rows fit one task (within a band, or joined across bands), a few units in the
last place for taller ones, on the grids and features of the one-process tests, by any row
and column chunking."""

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
shapely = pytest.importorskip("shapely")

import tovela  # noqa: E402
import tovela.dask as td  # noqa: E402
from test_features import BOX, FEATURES, GRIDS, NAN_TRIANGLE, TINY, UNIT  # noqa: E402

NAMES = [
    "count", "sum", "mean", "min", "max", "variance", "stdev", "weighted_sum",
    "weighted_mean", "coverage_area",
]  # fmt: skip
# What a feature combined from bands may differ by: one rounding per band crossed in count
# and sum, a few more through the quotients and the pairwise m2 update.
ULPS = 8


def computed(result, scheduler="sync"):
    return dask.compute(result, scheduler=scheduler)[0]


def ulps_apart(a, b):
    """Per element, how many units in the last place a and b differ by (0 for equal bits,
    NaN with NaN included)."""
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    same = (a.view(np.int64) == b.view(np.int64)) | (np.isnan(a) & np.isnan(b))
    with np.errstate(invalid="ignore"):
        apart = np.abs(a - b) / np.spacing(np.maximum(np.abs(a), np.abs(b)))
    return np.where(same, 0.0, apart)


def one_band_features(pixels, rows):
    """The features whose cells all lie in one band of the row chunks `rows`."""
    cover = tovela.coverage_fractions(pixels, FEATURES)
    cuts = np.cumsum(rows)
    alone = []
    for k in range(len(cover)):
        r = cover[k][0]
        bands = np.searchsorted(cuts, r, side="right")
        alone.append(r.size == 0 or bands.min() == bands.max())
    return np.array(alone)


def raster_case(pixels, left_out, seed=7):
    rng = np.random.default_rng(seed)
    values = rng.normal(3.0, 2.0, pixels.shape)
    weights = rng.uniform(0.0, 2.0, pixels.shape)
    hidden = rng.random(pixels.shape) < 0.2
    nodata = None
    if left_out == "nan":
        values[hidden] = np.nan
    elif left_out == "nodata":
        values, nodata = np.where(hidden, -9999.0, values), -9999.0
    elif left_out == "mask":
        values = np.ma.masked_array(values, hidden)
    return values, weights, nodata


CHUNKS = [(60, 70), (7, 70), (13, 20), (1, 70), ((30, 1, 29), (35, 35))]


@pytest.mark.parametrize("grid", GRIDS)
@pytest.mark.parametrize("chunks", CHUNKS, ids=str)
@pytest.mark.parametrize("left_out", ["none", "nan", "nodata", "mask"])
def test_bands_give_the_one_process_bits(grid, chunks, left_out):
    pixels = GRIDS[grid]
    values, weights, nodata = raster_case(pixels, left_out)
    whole = tovela.zonal_stats(values, pixels, FEATURES, NAMES, weights=weights, nodata=nodata)
    raster = da.from_array(values, chunks=chunks, asarray=False)
    result = td.zonal_stats(
        raster, pixels, FEATURES, NAMES, weights=da.from_array(weights, chunks=23), nodata=nodata
    )
    got = computed(result)
    assert list(got) == NAMES
    for name in NAMES:
        assert np.all(ulps_apart(got[name], whole[name]) == 0), name


@pytest.mark.parametrize("chunks", [(7, 70), (1, 35)], ids=str)
def test_features_taller_than_a_task_combine_band_by_band(chunks, monkeypatch):
    # No rows joined across bands: every feature crossing bands is summed band by band.
    monkeypatch.setattr(td._zonal, "SPAN_CELLS", 0)
    pixels = GRIDS["sheared"]
    values, weights, nodata = raster_case(pixels, "nodata", seed=3)
    whole = tovela.zonal_stats(values, pixels, FEATURES, NAMES, weights=weights, nodata=nodata)
    raster = da.from_array(values, chunks=chunks)
    got = computed(td.zonal_stats(raster, pixels, FEATURES, NAMES, weights=weights,
                                  nodata=nodata), "threads")  # fmt: skip
    alone = one_band_features(pixels, raster.chunks[0])
    assert 0 < alone.sum() < alone.size
    differ = 0
    for name in NAMES:
        apart = ulps_apart(got[name], whole[name])
        assert np.all(apart[alone] == 0), name
        assert np.all(apart <= ULPS), (name, apart.max())
        if name in ("min", "max"):
            assert np.all(apart == 0), name
        differ += int(np.count_nonzero(apart))
    assert differ > 0  # the combined path was taken


@pytest.mark.parametrize("dtype", [np.float32, np.int16, np.uint8, np.bool_, np.float16, ">f8"])
def test_typed_rasters_on_the_threaded_scheduler(dtype):
    pixels = GRIDS["sheared"]
    values = np.random.default_rng(2).uniform(0, 100, pixels.shape).astype(dtype)
    if np.dtype(dtype) == np.bool_:
        values = np.random.default_rng(2).integers(0, 2, pixels.shape).astype(bool)
    names = ["count", "sum", "mean", "min", "max", "variance"]
    whole = tovela.zonal_stats(values, pixels, FEATURES, names, nodata=7)
    result = td.zonal_stats(da.from_array(values, chunks=(9, 30)), pixels, FEATURES, names,
                            nodata=7, threads=3)  # fmt: skip
    got = computed(result, "threads")
    for name in names:
        assert np.all(ulps_apart(got[name], whole[name]) == 0), name


def test_a_tall_feature_across_an_empty_chunk_of_rows(monkeypatch):
    # A chunk of no rows has no block to read: no task may be planned for it.
    monkeypatch.setattr("tovela.dask._zonal.SPAN_CELLS", 0)
    pixels = tovela.MappedPixels.from_affine((40, 3), [[1.0, 0.0], [0.0, 1.0]], (0.0, 0.0))
    values = np.arange(120.0).reshape(40, 3)
    tall = [shapely.box(-0.5, -0.5, 2.5, 39.5)]
    whole = tovela.zonal_stats(values, pixels, tall, ["count", "sum"])
    result = td.zonal_stats(da.from_array(values, chunks=((20, 0, 20), (3,))), pixels, tall,
                            ["count", "sum"])  # fmt: skip
    got = computed(result)
    assert got["count"][0] == whole["count"][0] == 120.0
    assert got["sum"][0] == whole["sum"][0]


def test_feature_rows_hold_every_cell_the_feature_has():
    # Band tasks see only the features meeting them: a feature missing from a band it has
    # cells in would lose them.
    from tovela._features import prepare_features
    from tovela.dask._zonal import _feature_rows

    far = [shapely.box(-1e9, 10, 1e9, 11.2), shapely.box(3, -1e12, 4, 1e12)]
    for pixels in [*GRIDS.values(), TINY]:
        features = FEATURES + far
        prepared = prepare_features(features)
        first, end = _feature_rows(prepared, pixels.affine)
        cover = tovela.coverage_fractions(pixels, features)
        for k in range(len(cover)):
            rows = cover[k][0]
            if rows.size:
                assert first[k] <= rows.min() and rows.max() < end[k], k


def test_the_graph_holds_the_features_once():
    pixels = GRIDS["unit"]
    raster = da.zeros(pixels.shape, chunks=(10, 70))
    result = td.zonal_stats(raster, pixels, FEATURES, ["sum", "mean"])
    graph = dict(result["sum"].__dask_graph__())
    shared = graph.keys() & result["mean"].__dask_graph__().keys()
    held = [k for k in graph if str(k).startswith("PreparedFeatures-")]
    tasks = [k for k in shared if str(k).startswith("_band_stats")]
    # Six bands, and at most one task per band for the features crossing out of it.
    assert len(held) == 1 and held[0] in shared and 6 <= len(tasks) <= 11


def test_empty_features_and_one_feature_outside():
    pixels = GRIDS["mirrored"]
    raster = da.ones(pixels.shape, chunks=7)
    assert computed(td.zonal_stats(raster, pixels, [], "sum"))["sum"].shape == (0,)
    got = computed(td.zonal_stats(raster, pixels, [shapely.box(1e3, 1e3, 1e3 + 1, 1e3 + 1)],
                                  ["count", "mean"]))  # fmt: skip
    assert got["count"].tolist() == [0.0] and np.isnan(got["mean"]).all()


ZEROS = da.zeros(UNIT.shape, chunks=20)


def _stats(*args, **kwargs):
    return lambda: td.zonal_stats(*args, **kwargs)


BAD = [
    ("geometries", _stats(ZEROS, UNIT, BOX), TypeError, "geometries"),
    ("line", _stats(ZEROS, UNIT, [BOX, shapely.LineString([(0, 0), (1, 1)])]), TypeError,
     r"geometries\[1\]"),
    ("nan", _stats(ZEROS, UNIT, [BOX, BOX, NAN_TRIANGLE]), ValueError, r"geometries\[2\]: vertex"),
    ("unmappable", _stats(da.zeros((2, 2)), TINY, [BOX, shapely.box(0, 0, 1e250, 1)]),
     ValueError, r"geometries\[1\].*range of float64"),
    ("not pixels", _stats(ZEROS, None, [BOX]), TypeError, "pixels"),
    ("per pixel", _stats(ZEROS, tovela.MappedPixels(0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0),
                         [BOX]), ValueError, "pixels"),
    ("raster shape", _stats(da.zeros((3, 3)), UNIT, [BOX]), ValueError, "values"),
    ("unknown sizes", _stats(da.zeros(UNIT.shape)[da.zeros(60) == 0], UNIT, [BOX]), ValueError,
     "values.*chunk sizes"),
    ("weights shape", _stats(ZEROS, UNIT, [BOX], ["weighted_sum"], weights=np.zeros((2, 2))),
     ValueError, "weights"),
    ("no weights", _stats(ZEROS, UNIT, [BOX], ["weighted_mean"]), ValueError, "weights"),
    ("unknown stat", _stats(ZEROS, UNIT, [BOX], ["sum", "median"]), ValueError, "stats.*median"),
    ("categorical", _stats(ZEROS.astype(np.int16), UNIT, [BOX], ["sum", "majority"]),
     ValueError, "stats.*majority.*Dask"),
    ("complex raster", _stats(ZEROS.astype(complex), UNIT, [BOX]), TypeError, "values"),
    ("threads", _stats(ZEROS, UNIT, [BOX], threads=0), ValueError, "threads"),
    ("nodata", _stats(ZEROS, UNIT, [BOX], nodata="x"), TypeError, "nodata"),
]  # fmt: skip


@pytest.mark.parametrize(("call", "error", "match"), [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_input_is_refused_by_name_when_the_graph_is_built(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_on_a_cluster_of_two_worker_processes():
    distributed = pytest.importorskip("distributed")
    pixels = GRIDS["sheared"]
    values, weights, nodata = raster_case(pixels, "nan", seed=4)
    whole = tovela.zonal_stats(values, pixels, FEATURES, NAMES, weights=weights)
    cluster = distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, scheduler_port=0,
        dashboard_address=":0",
    )  # fmt: skip
    with cluster, distributed.Client(cluster) as client:
        result = td.zonal_stats(da.from_array(values, chunks=(8, 35)), pixels, FEATURES, NAMES,
                                weights=weights, threads=2)  # fmt: skip
        got = client.compute(result).result()
    for name in NAMES:
        assert np.all(ulps_apart(got[name], whole[name]) == 0), name
