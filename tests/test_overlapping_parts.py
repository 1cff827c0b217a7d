"""Overlapping parts of a geometry cover their union by default.

The reference is shapely's own union of the parts (each part its exterior less its holes),
covered by enclosed_polygon as a valid polygon, and shapely's areas of it."""

import numpy as np
import pytest
import shapely

import tovela
import tovela._regions as tp
from helpers import exact_winding

IDENTITY = [[1.0, 0.0], [0.0, 1.0]]
MIRRORED = [[0.0, -0.5], [-0.5, 0.0]]


def grid(matrix=IDENTITY, offset=(-5.0, -5.0), shape=(11, 11)):
    return tovela.MappedPixels.from_affine(shape, matrix, offset)


def part(shell, *holes):
    """shapely's region of one polygon however its rings lie: exterior less holes."""
    region = shapely.make_valid(shapely.Polygon(shell))
    for hole in holes:
        region = region.difference(shapely.make_valid(shapely.Polygon(hole)))
    return region


def square(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


A = shapely.box(-3.5, -3.0, 1.25, 2.0)
B = shapely.box(-1.0, -1.5, 3.0, 4.0)
RING = shapely.Polygon(square(-4, -4, 4, 4), [square(-2, -2, 2, 2)])  # a square with a hole
C1 = shapely.Point(-1.0, 0.0).buffer(2.5, 32)
C2 = shapely.Point(1.25, 0.5).buffer(2.5, 32)
BOWTIE = [(-3.0, -3.0), (3.0, 3.0), (3.0, -3.0), (-3.0, 3.0)]
STAR = np.array(
    [(4.0 * np.sin(2 * np.pi * k / 5), 4.0 * np.cos(2 * np.pi * k / 5)) for k in (0, 2, 4, 1, 3)]
)


def star_whole():
    """The pentagram with its centre: every face of its noded ring (it winds around each)."""
    lines = shapely.node(shapely.Polygon(STAR).exterior)
    return shapely.union_all(shapely.get_parts(shapely.polygonize(shapely.get_parts(lines))))


# (geometry, the parts whose union is its region)
CASES = [
    pytest.param(shapely.MultiPolygon([C1, C2]), [C1, C2], id="overlapping-circles"),
    pytest.param(shapely.GeometryCollection([A, B]), [A, B], id="collection"),
    pytest.param([A, B], [A, B], id="sequence"),
    pytest.param([A, shapely.MultiPolygon([B])], [A, B], id="sequence-of-kinds"),
    pytest.param(
        shapely.MultiPolygon([shapely.box(-4, -4, 4, 4), shapely.box(-1, -1, 2, 2)]),
        [shapely.box(-4, -4, 4, 4)],
        id="nested",
    ),
    pytest.param(
        shapely.MultiPolygon([shapely.box(-4, -2, 0.5, 2), shapely.box(0.5, -3, 3, 1)]),
        [shapely.box(-4, -2, 0.5, 2), shapely.box(0.5, -3, 3, 1)],
        id="touching-along-an-edge",
    ),
    pytest.param(
        [RING, shapely.box(-3, -1, 1, 1)],
        [RING, shapely.box(-3, -1, 1, 1)],
        id="a-part-partly-in-the-hole-of-another",
    ),
    pytest.param(
        [RING, shapely.box(-1, -1, 1, 1)],
        [RING, shapely.box(-1, -1, 1, 1)],
        id="a-part-inside-the-hole-of-another",
    ),
    pytest.param(
        [RING, shapely.Polygon(square(-3, -3, 3, 3), [square(-1, -1, 1, 1)])],
        [RING, shapely.Polygon(square(-3, -3, 3, 3), [square(-1, -1, 1, 1)])],
        id="holes-over-holes",
    ),
    pytest.param([A, A, A], [A], id="identical-duplicates"),
    pytest.param(shapely.MultiPolygon([A, A]), [A], id="duplicate-parts"),
    pytest.param([B, shapely.Polygon(BOWTIE)], [B, part(BOWTIE)], id="bowtie-both-lobes"),
    pytest.param(shapely.Polygon(STAR), [star_whole()], id="pentagram-whole"),
    pytest.param(
        # Invalid parts: a hole reaching out of its exterior, and two holes over each other;
        # neither removes anything from the other part.
        [
            shapely.Polygon(square(-4, -4, 0, 0), [square(-1, -1, 2, 2)]),
            shapely.Polygon(square(-2, -3, 3, 4), [square(-1, 0, 1, 2), square(0, 1, 2, 3)]),
            shapely.box(0.5, 0.5, 1.5, 1.5),
        ],
        [
            part(square(-4, -4, 0, 0), square(-1, -1, 2, 2)),
            part(square(-2, -3, 3, 4), square(-1, 0, 1, 2), square(0, 1, 2, 3)),
            shapely.box(0.5, 0.5, 1.5, 1.5),
        ],
        id="invalid-parts",
    ),
]


@pytest.mark.parametrize(("geometry", "parts"), CASES)
@pytest.mark.parametrize(
    ("matrix", "offset", "shape"),
    [
        pytest.param(IDENTITY, (-5.0, -5.0), (11, 11), id="unit"),
        pytest.param(MIRRORED, (5.25, 5.25), (22, 22), id="mirrored-half-pixels"),
    ],
)
@pytest.mark.parametrize("faces_only", [False, True], ids=["", "faces"])
def test_overlapping_parts_cover_their_union(
    geometry, parts, matrix, offset, shape, faces_only, monkeypatch
):
    # Both grids cover [-5.5, 5.5]^2, around every case. Valid parts are united by shapely
    # first; the arrangement's faces, which every other case takes, must agree too.
    if faces_only:
        monkeypatch.setattr(tp, "_united", lambda parts, threads=None: None)
    pixels = grid(matrix, offset, shape)
    union = shapely.union_all(parts)
    assert shapely.is_valid(union)
    want = tovela.enclosed_polygon(pixels, union)  # a valid polygon: no Boolean inside
    got = tovela.enclosed_polygon(pixels, geometry)
    assert np.abs(got - want).max() < 1e-12
    pixel_area = abs(np.linalg.det(np.array(matrix)))
    assert got.sum() * pixel_area == pytest.approx(union.area, rel=1e-12)
    assert np.array_equal(tovela.enclosed_polygon(pixels, geometry, fill_rule="union"), got)


@pytest.mark.parametrize(
    "parts",
    [
        pytest.param([C1, C2], id="circles"),
        pytest.param([A, B, RING], id="squares-and-a-hole"),
        pytest.param([A, shapely.box(-3.5, -3.0, 1.25, 2.0)], id="duplicates"),
    ],
)
def test_valid_parts_get_the_bits_of_their_union(parts):
    pixels = grid(MIRRORED, (5.25, 5.25), (22, 22))
    want = tovela.enclosed_polygon(pixels, shapely.union_all(parts))
    assert np.array_equal(tovela.enclosed_polygon(pixels, parts), want)
    assert np.array_equal(tovela.enclosed_polygon(pixels, shapely.MultiPolygon(parts)), want)


def test_the_issues_circles_cover_their_union_not_their_symmetric_difference():
    pixels = grid(shape=(20, 20), offset=(-9.5, -9.5))
    circles = shapely.MultiPolygon([C1, C2])
    union = tovela.enclosed_polygon(pixels, circles).sum()
    evenodd = tovela.enclosed_polygon(pixels, circles, fill_rule="evenodd").sum()
    assert union == pytest.approx(shapely.union_all([C1, C2]).area, rel=1e-12)
    assert evenodd == pytest.approx(C1.symmetric_difference(C2).area, rel=1e-12)


VALID = [
    pytest.param(A, id="polygon"),
    pytest.param(RING, id="polygon-with-hole"),
    pytest.param(shapely.MultiPolygon([RING, shapely.box(-1, -1, 1, 1)]), id="island-in-hole"),
    pytest.param([shapely.box(-4, -4, -1, 4), shapely.box(0, -2, 4, 3)], id="disjoint-sequence"),
    pytest.param(shapely.GeometryCollection([C1, shapely.box(2, 3, 4, 4)]), id="collection"),
    pytest.param([square(-4, -4, 4, 4), square(-2, -2, 2, 2)], id="nested-rings"),
    pytest.param([square(-4, -4, 1, 1), square(-1, -1, 3, 3)], id="crossing-rings"),
    pytest.param([STAR], id="pentagram-ring"),
]


@pytest.mark.parametrize("geometry", VALID)
def test_valid_input_and_rings_keep_the_even_odd_bits(geometry, monkeypatch):
    # Parts that do not overlap take the fast path under every rule, with one set of bits;
    # rings given as vertex lists have no parts and combine as under the even-odd rule.
    def no_boolean(*args, **kwargs):
        raise AssertionError("valid parts left the fast path")

    if not isinstance(geometry, list) or isinstance(geometry[0], shapely.Geometry):
        for name in ("_united", "_union_faces", "_faces"):
            monkeypatch.setattr(tp, name, no_boolean)
    pixels = grid(MIRRORED, (5.25, 5.25), (22, 22))
    got = tovela.enclosed_polygon(pixels, geometry)
    assert np.array_equal(got, tovela.enclosed_polygon(pixels, geometry, fill_rule="evenodd"))
    assert got.sum() > 1.0


def test_fill_rules_by_name_stay_available():
    pixels = grid()
    squares = shapely.MultiPolygon([A, B])
    overlap = A.intersection(B).area
    areas = {
        rule: tovela.enclosed_polygon(pixels, squares, fill_rule=rule).sum()
        for rule in ("union", "evenodd", "nonzero")
    }
    assert areas["union"] == pytest.approx(A.area + B.area - overlap, rel=1e-12)
    assert areas["evenodd"] == pytest.approx(A.area + B.area - 2 * overlap, rel=1e-12)
    assert areas["nonzero"] == pytest.approx(areas["union"], rel=1e-12)


@pytest.mark.parametrize("call", ["enclosed_polygon", "coverage_fractions", "zonal_stats"])
def test_unknown_fill_rule_names_the_argument(call):
    pixels = grid()
    calls = {
        "enclosed_polygon": lambda: tovela.enclosed_polygon(pixels, A, fill_rule="even-odd"),
        "coverage_fractions": lambda: tovela.coverage_fractions(pixels, [A], fill_rule="or"),
        "zonal_stats": lambda: tovela.zonal_stats(np.ones((11, 11)), pixels, [A], fill_rule=None),
    }
    with pytest.raises(ValueError, match="fill_rule: expected 'union', 'evenodd' or 'nonzero'"):
        calls[call]()


FEATURES = [
    shapely.box(-4, -4, -2, -2),  # valid: the batch's fast path
    shapely.MultiPolygon([C1, C2]),  # overlapping parts
    None,
    shapely.GeometryCollection([A, B]),
    [RING, shapely.box(-3, -1, 1, 1)],
    shapely.MultiPolygon([A, A]),
]


@pytest.mark.parametrize("fill_rule", ["union", "evenodd", "nonzero"])
def test_features_get_the_bits_of_one_call_under_each_rule(fill_rule):
    pixels = grid(MIRRORED, (5.25, 5.25), (22, 22))
    kwargs = {} if fill_rule == "union" else {"fill_rule": fill_rule}
    cover = tovela.coverage_fractions(pixels, FEATURES, **kwargs)
    values = np.arange(484.0).reshape(22, 22)
    stats = tovela.zonal_stats(values, pixels, FEATURES, ["count", "sum"], **kwargs)
    for k, feature in enumerate(FEATURES):
        want = np.zeros((22, 22))
        if feature is not None:
            want = tovela.enclosed_polygon(pixels, feature, **kwargs)
        rows, cols, fractions = cover[k]
        got = np.zeros((22, 22))
        got[rows, cols] = fractions
        assert np.array_equal(got, want), k
        assert stats["count"][k] == pytest.approx(want.sum(), rel=1e-12, abs=1e-300)
        assert stats["sum"][k] == pytest.approx((want * values).sum(), rel=1e-12, abs=1e-300)
    if fill_rule == "union":
        rows, cols, fractions = cover[3]
        got = np.zeros((22, 22))
        got[rows, cols] = fractions
        union = tovela.enclosed_polygon(pixels, shapely.union_all([A, B]))
        assert np.abs(got - union).max() < 1e-12


def test_a_bad_part_among_overlapping_ones_names_its_feature():
    line = shapely.LineString([(0, 0), (1, 1)])
    features = [A, shapely.GeometryCollection([A, B, line])]
    with pytest.raises(TypeError, match=r"geometries\[1\]: expected areal"):
        tovela.coverage_fractions(grid(), features)
    far = shapely.MultiPolygon([A, shapely.Polygon([(0, 0), (np.inf, 0), (0, 1)])])
    with pytest.raises(ValueError, match=r"geometries\[1\]: .*not finite"):
        tovela.zonal_stats(np.ones((11, 11)), grid(), [B, far])


def test_dask_calls_take_the_same_default():
    da = pytest.importorskip("dask.array")
    import dask

    import tovela.dask as td

    circles = shapely.MultiPolygon([C1, C2])
    pixels = td.DaskMappedPixels.from_affine((11, 11), IDENTITY, (-5.0, -5.0))
    for kwargs in ({}, {"fill_rule": "evenodd"}):
        got = td.enclosed_polygon(pixels, circles, chunks=4, **kwargs).compute(scheduler="sync")
        assert np.array_equal(got, tovela.enclosed_polygon(grid(), circles, **kwargs))
        values = da.from_array(np.arange(121.0).reshape(11, 11), chunks=(4, 11))
        (stats,) = dask.compute(
            td.zonal_stats(values, grid(), [circles], ["count"], **kwargs), scheduler="sync"
        )
        one = tovela.zonal_stats(
            np.arange(121.0).reshape(11, 11), grid(), [circles], ["count"], **kwargs
        )
        assert stats["count"][0] == pytest.approx(one["count"][0], rel=1e-12)


def test_self_crossing_rings_of_a_part_against_exact_windings():
    # A random self-crossing exterior less a random self-crossing hole, beside a valid
    # square: a face is covered when the exterior winds around it and the hole does not,
    # or when the square covers it.
    rng = np.random.default_rng(3)
    shell, hole = rng.uniform(-20, 20, (30, 2)), rng.uniform(-12, 12, (12, 2))
    square_part = shapely.box(-25, -25, -5, -5)
    geometry = shapely.MultiPolygon([shapely.Polygon(shell, [hole]), square_part])
    lines = shapely.node(shapely.MultiLineString([np.vstack([r, r[:1]]) for r in (shell, hole)]))
    faces = shapely.get_parts(shapely.polygonize(shapely.get_parts(lines)))
    inside = shapely.get_coordinates(shapely.point_on_surface(faces))
    kept = [
        exact_winding([shell], x, y) != 0 and exact_winding([hole], x, y) == 0 for x, y in inside
    ]
    region = shapely.union_all(list(faces[np.array(kept)]) + [square_part])
    pixels = tovela.MappedPixels.from_affine((1, 1), [[64.0, 0.0], [0.0, 64.0]])
    got = tovela.enclosed_polygon(pixels, geometry)[0, 0]
    assert got == pytest.approx(region.area / 64.0**2, rel=1e-12)


def test_union_arrangement_beyond_the_limit_is_refused_with_nothing_written(monkeypatch):
    monkeypatch.setattr(tp, "ARRANGEMENT_LIMIT", 64)
    ring = np.random.default_rng(2).uniform(-5, 5, (40, 2))
    out = np.full((11, 11), -7.25)
    with pytest.raises(MemoryError, match=r"geometry: the rings \(2 of 46 vertices\)"):
        tovela.enclosed_polygon(grid(), [shapely.Polygon(ring), A], out)
    assert np.all(out == -7.25)
    with pytest.raises(MemoryError, match=r"geometries\[1\]: the rings \(2 of 46 vertices\)"):
        tovela.coverage_fractions(grid(), [A, [shapely.Polygon(ring), B]])
