"""Meshes of annuli and triangle areas: tilings without gaps or overlaps, and the annulus
mesh's walk against the walk by exact angles that its docstring states."""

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


# ---- the walk by exact angles ---------------------------------------------------------


def _ring(radius, count, phase):
    angle = 2.0 * math.pi * (np.arange(count) + phase) / count
    return np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=-1)


def _exact_strip(ra, na, twice_pa, rb, nb, twice_pb):
    """The strip between two rings, one triangle per step: the steps are the rings' next
    vertices in order of their exact angles (in integers, over the common denominator
    2 na nb), the inner ring first on a tie."""
    a, b = _ring(ra, na, twice_pa / 2), _ring(rb, nb, twice_pb / 2)
    key_a = (2 * np.arange(1, na + 1) + twice_pa) * nb  # angle 2 pi key / (2 na nb)
    key_b = (2 * np.arange(1, nb + 1) + twice_pb) * na
    keys = np.concatenate([key_a, key_b])
    on_b = np.concatenate([np.zeros(na, dtype=np.int64), np.ones(nb, dtype=np.int64)])
    on_a = on_b[np.lexsort((on_b, keys))] == 0
    passed_a = np.cumsum(on_a) - on_a  # vertices of each ring passed before the step
    passed_b = np.cumsum(~on_a) - ~on_a
    tris = np.empty((na + nb, 3, 2))
    tris[:, 0] = a[passed_a % na]
    tris[:, 1] = np.where(on_a[:, None], a[(passed_a + 1) % na], b[passed_b % nb])
    tris[:, 2] = b[np.where(on_a, passed_b, passed_b + 1) % nb]
    return tris


def exact_annulus_mesh(inner, outer, edge):
    """Rings as annulus_mesh's docstring gives them (spacing, counts, every other ring
    turned by half a step), and the strips between them walked by exact angles."""
    rings = max(1, math.ceil((outer - inner) / (edge * math.sqrt(3.0) / 2.0)))
    radii = np.linspace(inner, outer, rings + 1)
    counts = [max(6, math.ceil(2.0 * math.pi * r / edge)) for r in radii]
    return np.concatenate(
        [
            _exact_strip(radii[k], counts[k], k % 2, radii[k + 1], counts[k + 1], (k + 1) % 2)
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
def test_annulus_mesh_walks_by_exact_angles(inner, outer, edge):
    # Ties (equal angles on both rings, where the inner goes first) and strips spread over
    # several batches must come out as the exact angles order them; no triangle flat, and
    # together the area of the polygonal annulus.
    mesh, walked = annulus_mesh(inner, outer, edge), exact_annulus_mesh(inner, outer, edge)
    assert mesh.shape == walked.shape and mesh.flags.c_contiguous
    assert np.array_equal(mesh.view(np.uint64), walked.view(np.uint64))
    areas = triangle_areas(mesh)
    assert areas.min() > 0.0
    n_in, n_out = (max(6, math.ceil(2.0 * math.pi * r / edge)) for r in (inner, outer))
    annulus = (
        n_out * outer**2 * math.sin(2 * math.pi / n_out)
        - n_in * inner**2 * math.sin(2 * math.pi / n_in)
    ) / 2
    assert areas.sum() == pytest.approx(annulus, rel=1e-12)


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
