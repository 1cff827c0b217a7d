"""Burning over threads: any thread count, and callers burning at the same time from
Python threads, give the bits of one thread; a band's writes stay within the caller's
rows (sentinel rows around a band of the grid stay untouched)."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from tovela import MappedPixels, rasterize

shapely = pytest.importorskip("shapely")

# Rows that no band size divides, and features crossing many bands.
PIXELS = MappedPixels.from_affine((301, 173), [[1.0, 0.0], [0.0, 1.0]])


def _features():
    rng = np.random.default_rng(5)
    points = shapely.multipoints(rng.uniform(-20.0, 320.0, (80, 2)))
    cells = list(shapely.get_parts(shapely.voronoi_polygons(points)))
    return cells + [shapely.Point(86.3, 150.1).buffer(140.7, 64), shapely.box(-5, -5, 400, 3.3)]


FEATURES = _features()
VALUES = np.arange(1, len(FEATURES) + 1, dtype=np.int32)


@pytest.mark.parametrize(("all_touched", "merge"), [(False, "replace"), (True, "add")])
def test_thread_counts_and_concurrent_callers_give_one_threads_bits(all_touched, merge):
    kw = {"all_touched": all_touched, "merge": merge}
    one = rasterize(PIXELS, FEATURES, VALUES, threads=1, **kw)
    for threads in (2, 3, 7, 64):
        assert np.array_equal(rasterize(PIXELS, FEATURES, VALUES, threads=threads, **kw), one)
    with ThreadPoolExecutor(4) as pool:
        results = list(
            pool.map(lambda t: rasterize(PIXELS, FEATURES, VALUES, threads=t, **kw), [4] * 8)
        )
    assert all(np.array_equal(r, one) for r in results)


def test_a_band_of_rows_writes_only_its_rows():
    from tovela._burning import burn_plan
    from tovela._features import burn_rows, prepare_features
    from tovela.geometry import pixels_map

    grid = pixels_map(PIXELS)
    prepared = prepare_features(FEATURES)
    plan = burn_plan(prepared.count, VALUES, -1, None, None, "add", True)
    whole = rasterize(PIXELS, FEATURES, VALUES, all_touched=True, merge="add", fill=-1)
    room = np.full((102, PIXELS.shape[1]), 77, dtype=plan.native)
    burn_rows(prepared, grid, 100, room[1:-1], plan.values, plan.fill, True, True, 5)
    assert (room[0] == 77).all() and (room[-1] == 77).all()
    assert np.array_equal(room[1:-1], whole[100:200])


def test_a_large_band_of_rows_with_a_fill_writes_only_its_rows():
    from tovela._burning import burn_plan
    from tovela._features import burn_rows, prepare_features
    from tovela.geometry import pixels_map

    # 10 MB of rows between sentinels: the band is burned in buffers and streamed.
    pixels = MappedPixels.from_affine((1200, 2503), [[0.12, 0.0], [0.0, 0.25]])
    grid = pixels_map(pixels)
    prepared = prepare_features(FEATURES)
    plan = burn_plan(prepared.count, VALUES, -1, "int32", None, "replace", False)
    whole = rasterize(pixels, FEATURES, VALUES, fill=-1, dtype="int32", threads=1)
    room = np.full((1002, 2503), 77, dtype=np.int32)
    burn_rows(prepared, grid, 100, room[1:-1], plan.values, plan.fill, False, False, 6)
    assert (room[0] == 77).all() and (room[-1] == 77).all()
    assert np.array_equal(room[1:-1], whole[100:1100])
