"""Meshes of annuli and triangle areas: tilings without gaps or overlaps, and the annulus
mesh's bits against a plain transcription of its ring-by-ring walk."""

import math

import numpy as np
import pytest
import shapely

from tovela.mesh import _BATCH_TRIANGLES, annulus_mesh, longest_edge, polar_mesh, triangle_areas


def test_annulus_mesh_tiles_the_polygonal_annulus():
    inner, outer, edge = 2.0, 5.0, 0.7
    tris = annulus_mesh(inner, outer, edge)
    areas = triangle_areas(tris)
    assert areas.min() > 0.1 * edge**2
    union = shapely.union_all([shapely.Polygon(t) for t in tris])
    assert abs(union.area - areas.sum()) < 1e-9  # no overlaps
    assert len(shapely.get_parts(union)) == 1 and len(union.interiors) == 1  # no gaps
    # The outer boundary is the inscribed polygon of the outer ring.
    n = math.ceil(2 * math.pi * outer / edge)
    inscribed = n / 2 * outer**2 * math.sin(2 * math.pi / n)
    assert abs(shapely.Polygon(union.exterior).area - inscribed) < 1e-9


# ---- plain transcription: one strip at a time, merged by sorting the rounded angles ----


def _ring(radius, count, phase):
    angle = 2.0 * math.pi * (np.arange(count) + phase) / count
    return np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=-1)


def _strip(ra, na, pa, rb, nb, pb):
    a, b = _ring(ra, na, pa), _ring(rb, nb, pb)
    steps = np.concatenate([(np.arange(1, na + 1) + pa) / na, (np.arange(1, nb + 1) + pb) / nb])
    on_a = np.concatenate([np.ones(na, dtype=bool), np.zeros(nb, dtype=bool)])
    on_a = on_a[np.argsort(steps, kind="stable")]
    ia = np.cumsum(on_a)  # vertices of ring a passed, this step included
    ib = np.cumsum(~on_a)
    first = np.where(on_a[:, None], a[(ia - 1) % na], a[ia % na])
    second = np.where(on_a[:, None], a[ia % na], b[(ib - 1) % nb])
    third = b[ib % nb]
    return np.stack([first, second, third], axis=1)


def plain_annulus_mesh(inner, outer, edge):
    rings = max(1, math.ceil((outer - inner) / (edge * math.sqrt(3.0) / 2.0)))
    radii = np.linspace(inner, outer, rings + 1)
    counts = [max(6, math.ceil(2.0 * math.pi * r / edge)) for r in radii]
    phases = [0.5 * (k % 2) for k in range(rings + 1)]
    return np.concatenate(
        [
            _strip(radii[k], counts[k], phases[k], radii[k + 1], counts[k + 1], phases[k + 1])
            for k in range(rings)
        ]
    )


@pytest.mark.parametrize(
    ("inner", "outer", "edge"),
    [
        pytest.param(1.0, 2.0, 0.5, id="few-rings"),
        pytest.param(0.1, 0.2, 1.0, id="one-ring-of-six"),
        pytest.param(1e-3, 7.0, 0.333, id="tiny-hole"),
        pytest.param(0.5, 0.51, 0.01, id="one-thin-ring"),
        pytest.param(76.032, 460.8, 1.0, id="demo-1024"),
        pytest.param(25.0, 60.0, 0.25, id="fine"),
    ],
)
def test_annulus_mesh_gives_the_bits_of_the_plain_walk(inner, outer, edge):
    # The merge of the two rings' steps is found in integers; ties (equal angles on both
    # rings, where ring a goes first) and strips spread over several batches must come out
    # as the sort of the rounded angles puts them.
    fast, plain = annulus_mesh(inner, outer, edge), plain_annulus_mesh(inner, outer, edge)
    assert fast.shape == plain.shape and fast.flags.c_contiguous
    assert np.array_equal(fast.view(np.uint64), plain.view(np.uint64))


def test_annulus_mesh_reports_progress_up_to_the_whole():
    seen = []
    annulus_mesh(76.032, 460.8, 0.5, progress=seen.append)
    assert len(seen) > 1 and seen == sorted(seen) and seen[-1] == 1.0


def test_polar_mesh_tiles_the_annulus_and_closes_its_rings_on_the_same_bits():
    inner, outer = 2.0, 5.0
    tris = polar_mesh(inner, outer, rings=3, sectors=23)
    assert tris.shape == (2 * 3 * 23, 3, 2)
    union = shapely.union_all([shapely.Polygon(t) for t in tris])
    assert abs(union.area - triangle_areas(tris).sum()) < 1e-9  # no overlaps
    assert len(shapely.get_parts(union)) == 1 and len(union.interiors) == 1  # no gaps
    # The last cell of a ring ends on the bits of its first corner.
    assert np.array_equal(tris[22, 1], tris[0, 0])
    assert np.array_equal(tris, polar_mesh(inner, outer, rings=3, sectors=[23] * 3))


def test_polar_mesh_rings_of_their_own_sector_counts():
    # Each ring is the difference of two inscribed polygons of its own count.
    sectors = [12, 17, 23]
    tris = polar_mesh(2.0, 5.0, rings=3, sectors=sectors)
    assert tris.shape == (2 * sum(sectors), 3, 2)
    areas = triangle_areas(tris)
    for k, (n, lo) in enumerate(zip(sectors, np.cumsum([0] + sectors[:-1]))):
        ring = np.concatenate([areas[2 * lo : 2 * lo + n], areas[2 * lo + n : 2 * lo + 2 * n]])
        r_in, r_out = 2.0 + k, 3.0 + k
        expected = 0.5 * n * math.sin(2 * math.pi / n) * (r_out**2 - r_in**2)
        assert ring.sum() == pytest.approx(expected, rel=1e-13)
    with pytest.raises(ValueError, match="expected 2 sector counts, got 1"):
        polar_mesh(2.0, 5.0, rings=2, sectors=[9])


def test_triangle_areas_take_both_layouts_and_either_orientation():
    tris = annulus_mesh(1.0, 3.0, 0.6)
    areas = triangle_areas(tris)
    assert np.array_equal(areas, triangle_areas(tris.reshape(-1, 6)))
    assert np.array_equal(areas, triangle_areas(tris[:, [0, 2, 1]]))  # clockwise: the same
    assert np.all(areas > 0)


def test_longest_edge_is_the_largest_norm_over_every_batch():
    rng = np.random.default_rng(7)
    tris = rng.uniform(-1.0, 1.0, (_BATCH_TRIANGLES + 5, 3, 2))
    tris[-1] = [(-3.0, 0.5), (3.5, 0.25), (0.0, 0.0)]  # the longest, in the last batch
    norms = np.linalg.norm(tris - np.roll(tris, 1, axis=1), axis=2)
    assert longest_edge(tris).hex() == float(norms.max()).hex()
    assert longest_edge(tris.reshape(-1, 6)[:3]).hex() == float(norms[:3].max()).hex()
