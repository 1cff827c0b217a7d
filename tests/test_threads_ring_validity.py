"""The native validity decision over threads: the verdict of a large feature, and of each
feature of a batch, is the one it gets alone on one thread, whatever the thread count, and
concurrent callers each get their own."""

import threading

import numpy as np
import pytest
import shapely

import tovela
import tovela._regions as tp
from tovela import _ring_validity as rv


def wavy(n, holes, seed, spikes=0.5):
    rng = np.random.default_rng(seed)
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    r = 100 + 4 * np.sin(23 * t) + rng.uniform(0, spikes, n)
    inner = [shapely.Point(x, 0).buffer(5, 16).exterior.coords for x in np.linspace(-60, 60, holes)]
    return shapely.Polygon(np.c_[r * np.cos(t), r * np.sin(t)], inner)


def verdicts(features, threads):
    coords, offsets, exterior = tp._plane_rings(features)
    counts = [len(tp._plane_rings([g])[1]) - 1 for g in features]
    feature_offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    return rv.decide(coords, offsets, exterior, feature_offsets, threads=threads)[0].tolist()


FEATURES = [
    wavy(40_000, 5, 0),  # split over the threads
    wavy(40_000, 2, 1).union(shapely.box(90, -5, 130, 5)),  # its union with a box: valid
    shapely.Polygon(wavy(30_000, 0, 2).exterior.coords[::-7]),
    shapely.Polygon([(0, 0), (2, 2), (2, 0), (0, 2)]),  # crossing
    shapely.MultiPolygon([shapely.box(0, 0, 10, 10), shapely.box(2, 2, 3, 3)]),  # nested
    *[shapely.box(k, 0, k + 0.5, 1) for k in range(50)],  # small ones, spread over threads
]


@pytest.mark.parametrize("threads", [2, 3, 8, 64])
def test_verdicts_do_not_depend_on_threads_or_on_the_batch(threads):
    alone = [verdicts([g], 1)[0] for g in FEATURES]
    assert alone[:5] == [rv.DISJOINT, rv.DISJOINT, rv.DISJOINT, rv.CROSSING, rv.NESTED]
    assert verdicts(FEATURES, threads) == alone
    assert verdicts(FEATURES[:1], threads) == alone[:1]


def test_concurrent_callers_get_the_bits_of_one_thread():
    grid = tovela.MappedPixels.from_affine((300, 300), [[0.75, 0.0], [0.0, 0.75]], (-110, -110))
    polygons = [wavy(20_000, k + 1, k) for k in range(4)]
    expected = [tovela.enclosed_polygon(grid, g, threads=1) for g in polygons]
    got = [None] * 8

    def work(i):
        got[i] = tovela.enclosed_polygon(grid, polygons[i % 4], threads=3)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert all(np.array_equal(g, expected[i % 4]) for i, g in enumerate(got))
