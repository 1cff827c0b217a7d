"""tovela.dask.rasterize against the one-process tovela.rasterize: the same bits for any
bands of rows, on a north-up geotransform and a sheared grid; errors raised when the graph
is built; a real cluster of worker processes computes the same."""

import doctest

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
shapely = pytest.importorskip("shapely")

import tovela  # noqa: E402
import tovela.dask as td  # noqa: E402
from test_burn import GENERIC, GEO, LATTICE, UNIT  # noqa: E402

SHEARED = tovela.MappedPixels.from_affine((37, 41), [[0.7, 0.2], [-0.1, 0.9]], (3.3, -7.1))
BLOBS = [shapely.Point(15, 12).buffer(9.3, 16), shapely.box(2.2, 3.1, 30.7, 9.9)]
CASES = {"geo": (GEO, GENERIC), "lattice": (UNIT, LATTICE), "sheared": (SHEARED, BLOBS)}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("chunks", [1, 7, None, "uneven"])
@pytest.mark.parametrize(("all_touched", "merge"), [(False, "replace"), (True, "add")])
def test_bands_give_the_one_process_bits(case, chunks, all_touched, merge):
    pixels, features = CASES[case]
    rows = pixels.shape[0]
    if chunks == "uneven":
        chunks = [rows // 3, 0, rows - rows // 3]
    values = np.arange(1, len(features) + 1, dtype=np.int32)
    kw = {"all_touched": all_touched, "merge": merge, "fill": -2}
    whole = tovela.rasterize(pixels, features, values, **kw)
    lazy = td.rasterize(pixels, features, values, chunks=chunks, threads=2, **kw)
    assert lazy.dtype == whole.dtype and lazy.shape == whole.shape
    assert np.array_equal(dask.compute(lazy, scheduler="sync")[0], whole)


def test_errors_are_raised_when_the_graph_is_built():
    with pytest.raises(ValueError, match=r"values: expected one value per feature \(2\)"):
        td.rasterize(UNIT, BLOBS, [1, 2, 3])
    with pytest.raises(TypeError, match=r"geometries\[1\]"):
        td.rasterize(UNIT, [BLOBS[0], shapely.Point(0, 0)])
    with pytest.raises(TypeError, match="pixels: expected a tovela.MappedPixels"):
        td.rasterize(object(), BLOBS)


def test_worker_processes_compute_the_same():
    cluster = distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, scheduler_port=0,
        dashboard_address=":0",
    )  # fmt: skip
    with cluster, distributed.Client(cluster) as client:
        lazy = td.rasterize(GEO, GENERIC, np.arange(len(GENERIC)), chunks=10)
        burned = client.compute(lazy).result()
    assert np.array_equal(burned, tovela.rasterize(GEO, GENERIC, np.arange(len(GENERIC))))


def test_docstring_examples_run():
    result = doctest.testmod(td._burn, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
