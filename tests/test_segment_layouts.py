"""Segmented primaries as features: the numbering and centers of `hexagonal_segments`
against a hand-built table, segments left out by number and by radius, and the segments'
coverages adding up to their union's."""

import math

import numpy as np
import pytest
import shapely

import tovela
from tovela import shapes
from tovela.demo import Aperture

S3 = math.sqrt(3.0)

# Two rings, built by hand from the lattice steps e1 (30 degrees) and e2 (90 degrees):
# (number, ring, direction in degrees, distance in pitches).
TWO_RINGS = [
    (0, 0, 0.0, 0.0),
    (1, 1, 30.0, 1.0), (2, 1, 90.0, 1.0), (3, 1, 150.0, 1.0),
    (4, 1, 210.0, 1.0), (5, 1, 270.0, 1.0), (6, 1, 330.0, 1.0),
    (7, 2, 0.0, S3), (8, 2, 30.0, 2.0), (9, 2, 60.0, S3), (10, 2, 90.0, 2.0),
    (11, 2, 120.0, S3), (12, 2, 150.0, 2.0), (13, 2, 180.0, S3), (14, 2, 210.0, 2.0),
    (15, 2, 240.0, S3), (16, 2, 270.0, 2.0), (17, 2, 300.0, S3), (18, 2, 330.0, 2.0),
]  # fmt: skip


def _expected_centers(numbers, pitch, center, angle):
    rows = {n: (t, d) for n, _, t, d in TWO_RINGS}
    out = []
    for n in numbers:
        t, d = rows[n]
        a = math.radians(t + angle)
        out.append((center[0] + pitch * d * math.cos(a), center[1] + pitch * d * math.sin(a)))
    return np.array(out)


@pytest.mark.parametrize(
    ("center", "angle", "missing_center", "missing", "kept"),
    [
        pytest.param((0.0, 0.0), 0.0, False, None, list(range(19)), id="all"),
        pytest.param((0.0, 0.0), 0.0, True, None, list(range(1, 19)), id="no-center"),
        pytest.param(
            (3.0, -2.0),
            17.0,
            True,
            [18, 7, 7, 2],
            [1, 3, 4, 5, 6] + list(range(8, 18)),
            id="missing-turned-moved",
        ),
        pytest.param((0.0, 0.0), 30.0, False, np.array([0, 1]), list(range(2, 19)), id="array"),
    ],
)
def test_segments_are_numbered_ring_by_ring_counter_clockwise(
    center, angle, missing_center, missing, kept
):
    f, gap = 1.0, 0.05
    segs = shapes.hexagonal_segments(
        2, f, gap, center=center, angle=angle, missing_center=missing_center,
        missing=missing, return_centers=True,
    )  # fmt: skip
    assert segs.indices.tolist() == kept
    assert segs.rings.tolist() == [TWO_RINGS[n][1] for n in kept]
    expected = _expected_centers(kept, f + gap, center, angle)
    np.testing.assert_allclose(segs.centers, expected, rtol=0, atol=1e-13)
    # Each polygon is the hexagon around its center, and the plain call gives the same parts.
    for polygon, c in zip(segs, segs.centers):
        assert shapely.equals_exact(polygon, shapes.hexagon(tuple(c), f, angle), 1e-13)
    plain = shapes.hexagonal_segments(
        2, f, gap, center=center, angle=angle, missing_center=missing_center, missing=missing
    )
    assert all(shapely.equals_exact(a, b, 0.0) for a, b in zip(plain.geoms, segs, strict=True))
    assert shapely.equals_exact(segs.geometry(), plain, 0.0)
    assert not segs.centers.flags.writeable and not segs.indices.flags.writeable


def test_segments_left_out_keep_the_others_bit_for_bit():
    full = shapes.hexagonal_segments(4, 2.0, 0.1, missing_center=False, angle=12.0)
    gone = [0, 5, 19, 60]
    part = shapes.hexagonal_segments(
        4, 2.0, 0.1, missing_center=False, angle=12.0, missing=gone, return_centers=True
    )
    assert part.indices.tolist() == [n for n in range(61) if n not in gone]
    for n, polygon in zip(part.indices, part):
        assert np.array_equal(
            shapely.get_coordinates(polygon), shapely.get_coordinates(full.geoms[n])
        )


def test_trimmed_layout_keeps_the_segments_between_the_radii():
    # An ELT-like mirror: 17 rings trimmed to the round 798 between 2.5 and 14.95 pitches.
    f, gap = 0.98, 0.02
    segs = shapes.hexagonal_segments(
        17, f, gap, inner_radius=2.5, outer_radius=14.95, return_centers=True
    )
    assert len(segs) == 798
    # Independently: every lattice place i e1 + j e2 of the 17 rings, by its distance.
    places = [
        (i, j)
        for i in range(-17, 18)
        for j in range(-17, 18)
        if max(abs(i), abs(j), abs(i + j)) <= 17
        and 2.5 <= math.sqrt(i * i + i * j + j * j) <= 14.95
    ]
    expected = np.array(sorted((round(S3 / 2 * i, 9), round(i / 2 + j, 9)) for i, j in places))
    got = np.array(sorted(tuple(np.round(c, 9)) for c in segs.centers))
    assert np.array_equal(got, expected)
    union = segs.geometry()
    assert union.is_valid
    assert union.area == pytest.approx(798 * S3 / 2 * f * f, rel=1e-13)
    assert math.fsum(p.area for p in segs) == pytest.approx(union.area, rel=1e-13)


def test_segment_coverages_add_up_to_the_mirrors():
    pixels = tovela.MappedPixels.centered_grid(41)
    segs = shapes.hexagonal_segments(2, 7.0, 0.4, angle=5.0, missing=[9], return_centers=True)
    whole = tovela.enclosed_polygon(pixels, segs.geometry())
    parts = sum(tovela.enclosed_polygon(pixels, p) for p in segs)
    np.testing.assert_allclose(parts, whole, rtol=0, atol=1e-12)
    assert whole.sum() == pytest.approx(len(segs) * S3 / 2 * 49.0, rel=1e-12)


def test_aperture_segments_pass_missing_and_centers_through():
    a = Aperture.for_grid(100)
    segs = a.segments(2, missing=[3], return_centers=True)
    plain = a.segments(2, missing=[3])
    assert segs.indices.tolist() == [1, 2] + list(range(4, 19))
    assert shapely.equals_exact(segs.geometry(), plain, 0.0)
    # Turned by 30 degrees: ring 1 starts at 60.
    assert math.degrees(math.atan2(segs.centers[0, 1], segs.centers[0, 0])) == pytest.approx(60)


BAD = [
    ("number-past-the-layout", dict(missing=[1, 19]), ValueError, r"^missing\[1\]: 19 .* 0 to 18"),
    ("negative-number", dict(missing=[-1]), ValueError, r"^missing\[0\]: -1"),
    ("float-numbers", dict(missing=[1.0]), TypeError, "^missing: .*integer"),
    ("bool-numbers", dict(missing=[True]), TypeError, "^missing: .*integer"),
    ("numbers-not-a-sequence", dict(missing=3), TypeError, "^missing: "),
    ("numbers-2d", dict(missing=[[1, 2]]), ValueError, "^missing: .*1-D"),
    ("inner-past-outer", dict(inner_radius=3.0, outer_radius=2.0), ValueError, "^inner_radius"),
    ("outer-negative", dict(outer_radius=-1.0), ValueError, "^outer_radius"),
    ("inner-nan", dict(inner_radius=math.nan), ValueError, "^inner_radius"),
    ("return-centers-not-bool", dict(return_centers=1), TypeError, "^return_centers"),
]


@pytest.mark.parametrize(
    ("kwargs", "error", "match"), [r[1:] for r in BAD], ids=[r[0] for r in BAD]
)
def test_bad_segment_arguments_name_the_argument(kwargs, error, match):
    with pytest.raises(error, match=match):
        shapes.hexagonal_segments(2, 1.0, 0.1, **kwargs)


# What `Segments.difference` takes away: spider vanes splitting segments in two, a disc
# that swallows one segment and bites its neighbours, a small disc inside one segment
# (a piece with a hole), and a mask away from every segment.
CUTTERS = [
    pytest.param(lambda: shapes.spiders(6, 0.3, 9.0, angle=30.0), id="spiders"),
    pytest.param(lambda: shapes.circle((2.0 * 0.5 * S3 * 1.06, 1.06), 1.1), id="swallowing-disc"),
    pytest.param(lambda: shapes.circle((0.0, 3.0 * 1.06), 0.2), id="hole"),
    pytest.param(lambda: shapely.box(40.0, 40.0, 41.0, 41.0), id="away"),
]


@pytest.mark.parametrize("make_cutter", CUTTERS)
def test_difference_cuts_each_segment_as_shapely_cuts_the_layout(make_cutter):
    other = make_cutter()
    segs = shapes.hexagonal_segments(3, 1.0, 0.06, angle=7.0, return_centers=True)
    cut = segs.difference(other)
    # Each segment against shapely's difference of it alone; the ones left empty go, with
    # their centers, numbers and rings.
    expected = [shapely.difference(p, other) for p in segs]
    kept = [k for k, e in enumerate(expected) if not e.is_empty]
    assert cut.indices.tolist() == segs.indices[kept].tolist()
    assert np.array_equal(cut.centers, segs.centers[kept])
    assert np.array_equal(cut.rings, segs.rings[kept])
    for k, piece in zip(kept, cut):
        if not segs[k].intersects(other):
            assert piece is segs[k]  # untouched, bit for bit
        assert piece.is_valid
        assert piece.symmetric_difference(expected[k]).area <= 1e-13 * segs[k].area
        for polygon in shapely.get_parts(piece):
            assert polygon.exterior.is_ccw
            assert not any(ring.is_ccw for ring in polygon.interiors)
    # The whole, against shapely's difference of the whole layout.
    whole = segs.geometry() - other
    union = cut.geometry()
    assert union.is_valid
    assert union.symmetric_difference(whole).area <= 1e-13 * whole.area
    pixels = tovela.MappedPixels.centered_grid(17)
    image = tovela.enclosed_polygon(pixels, union)
    np.testing.assert_allclose(image, tovela.enclosed_polygon(pixels, whole), rtol=0, atol=1e-13)
    # One feature per cut segment adds up to the bits of the union.
    assert np.array_equal(tovela.coverage_fractions(pixels, list(cut)).image(), image)


def test_difference_of_the_spiders_swallowed_and_split_counts():
    segs = shapes.hexagonal_segments(2, 1.0, 0.05, missing_center=False, return_centers=True)
    # A vane along the y axis through the center segment and segments 2, 5, 10 and 16
    # (at 90 and 270 degrees), splitting each in two; a disc over segment 7 leaves it out.
    vane = shapes.spiders([90.0], 0.2, 10.0, center=(0.0, -5.0))
    disc = shapes.circle(tuple(segs.centers[7]), 0.7)
    cut = segs.difference(vane | disc)
    assert 7 not in cut.indices.tolist() and len(cut) == 18
    split = [int(n) for n, p in zip(cut.indices, cut) if p.geom_type == "MultiPolygon"]
    assert split == [0, 2, 5, 10, 16]
    assert not cut.centers.flags.writeable and not cut.indices.flags.writeable


def test_difference_refuses_what_is_not_a_geometry():
    segs = shapes.hexagonal_segments(1, 1.0, 0.1, return_centers=True)
    with pytest.raises(TypeError, match="^other: expected a shapely geometry"):
        segs.difference([(0, 0), (1, 0), (0, 1)])
    empty = segs.difference(shapely.Polygon())
    assert list(empty) == list(segs) and empty.indices.tolist() == segs.indices.tolist()
