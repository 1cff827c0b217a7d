"""The numpy-facing layer: arguments reach the kernels in the right order (checked against
independent geometry), results come back in the documented shapes, and every bad call
raises a clear error before anything is written."""

import doctest
import importlib.metadata
import math
from pathlib import Path

import numpy as np
import pytest
import shapely
from hypothesis import assume, given
from hypothesis import strategies as st

import _tovela
import tovela
import tovela.burn
import tovela.clip
import tovela.coverage
import tovela.demo
import tovela.deposition
import tovela.geometry
import tovela.io
import tovela.mesh
import tovela.polygon_mask
from tovela import (
    Line,
    Lines,
    MappedPixels,
    Strut,
    accumulate_triangles,
    clip_area,
    clip_triangles_to_circle,
    clip_triangles_to_strut,
    enclosed_circle,
    enclosed_strut,
    pixel_frac,
    poly_grid_contains,
)

# --- doctests -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "module",
    [
        tovela.geometry,
        tovela.deposition,
        tovela.burn,
        tovela.clip,
        tovela.coverage,
        tovela.polygon_mask,
        tovela.mesh,
        tovela.io,
        tovela.demo,
        tovela._scratch,
    ],
    ids=lambda m: m.__name__,
)
def test_docstring_examples_run(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0
    assert result.failed == 0


def test_readme_examples_run():
    readme = Path(__file__).resolve().parents[1] / "README.md"
    result = doctest.testfile(
        str(readme), module_relative=False, optionflags=doctest.NORMALIZE_WHITESPACE
    )
    assert result.attempted > 0
    assert result.failed == 0


def test_reported_version_is_the_installed_distributions():
    # The build reads the version from the package's source: one number, two places to see it.
    assert importlib.metadata.version("tovela") == tovela.__version__


# --- arguments in the right order: independent geometry as the oracle -----------------

# Nothing near the subnormals: GEOS, the oracle here, loses whole pieces on them and on the
# smallest normal numbers (the clipping tests have an exact reference that covers them).
coord = st.floats(-5.0, 5.0, allow_nan=False).map(lambda v: 0.0 if abs(v) < 1e-300 else v)
entry = st.floats(-2.0, 2.0, allow_nan=False)
angle = st.floats(0.0, 2.0 * math.pi, allow_nan=False, allow_subnormal=False)


@st.composite
def one_pixel(draw):
    """Fields of one mapped pixel with a well-conditioned matrix, all values distinct in
    role, so a swapped argument shows."""
    m = [draw(entry) for _ in range(4)]
    assume(abs(m[0] * m[3] - m[1] * m[2]) > 0.2)
    u, v = draw(st.floats(-100, 100)), draw(st.floats(-100, 100))
    return dict(u=u, v=v, x=draw(coord), y=draw(coord), dxdu=m[0], dxdv=m[1], dydu=m[2], dydv=m[3])


def as_pixels(fields):
    return MappedPixels(*(np.array([fields[k]]) for k in MappedPixels.FIELDS))


def parallelogram(f):
    corners = [(-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)]
    return shapely.Polygon(
        [
            (f["x"] + f["dxdu"] * a + f["dxdv"] * b, f["y"] + f["dydu"] * a + f["dydv"] * b)
            for a, b in corners
        ]
    )


def right_half_plane(px, py, dx, dy, reach=1e3):
    """The side where dx * (Y - py) - dy * (X - px) < 0, as a large polygon."""
    n = math.hypot(dx, dy)
    ux, uy = dx / n * reach, dy / n * reach
    rx, ry = uy, -ux  # right-hand normal
    return shapely.Polygon(
        [
            (px - ux, py - uy),
            (px + ux, py + uy),
            (px + ux + rx, py + uy + ry),
            (px - ux + rx, py - uy + ry),
        ]
    )


@given(one_pixel(), coord, coord, angle)
def test_pixel_frac_is_the_area_right_of_the_line(f, px, py, theta):
    dx, dy = math.cos(theta), math.sin(theta)
    cell = parallelogram(f)
    expected = cell.intersection(right_half_plane(px, py, dx, dy)).area / cell.area
    pixels = as_pixels(f)
    shared = pixel_frac(pixels, Line(px, py, dx, dy))
    each = pixel_frac(pixels, Lines([px], [py], [dx], [dy]))
    assert abs(shared[0] - expected) < 1e-9
    assert shared[0] == each[0]  # both forms run the same kernel on the same values


@given(one_pixel(), coord, coord, angle, st.floats(0.3, 4.0))
def test_enclosed_strut_is_the_area_inside_the_band(f, cx, cy, theta, width):
    # Long enough that every pixel centre lies in the coverage disc: only the band counts.
    strut = Strut.from_centerline((cx, cy), (math.cos(theta), math.sin(theta)), width, 1e3)
    cell = parallelogram(f)
    band = shapely.Polygon(strut.corners())
    expected = cell.intersection(band).area / cell.area
    assert abs(enclosed_strut(as_pixels(f), strut)[0] - expected) < 1e-9


@given(one_pixel(), coord, coord, st.floats(20.0, 60.0))
def test_enclosed_circle_is_the_area_inside_up_to_the_tangent(f, cx, cy, r):
    # Put the pixel near the circle, where the tangent stands in for the arc.
    theta = math.atan2(f["y"] - cy, f["x"] - cx)
    f = dict(f, x=cx + r * math.cos(theta) + f["x"] * 0.1, y=cy + r * math.sin(theta))
    cell = parallelogram(f)
    expected = cell.intersection(shapely.Point(cx, cy).buffer(r, quad_segs=4096)).area / cell.area
    m = np.array([[f["dxdu"], f["dxdv"]], [f["dydu"], f["dydv"]]])
    s = np.linalg.norm(m, 2)
    # The pixel lies within s * sqrt(2)/2 of its centre along the tangent, where the arc
    # departs from the tangent by t**2 / (2r): a gap of at most w**3 / (3r).
    w = s * math.sqrt(0.5)
    polygon_gap = r * (1.0 - math.cos(math.pi / (4 * 4096))) * 2.0 * w  # shapely's circle
    tolerance = (w**3 / (3.0 * r) + polygon_gap) / cell.area * 1.01 + 1e-12
    got = enclosed_circle(as_pixels(f), (cx, cy), r)[0]
    assert abs(got - expected) < tolerance


def raw_arrays(pixels):
    return {k: getattr(pixels, k).ctypes.data for k in MappedPixels.FIELDS}


def test_wrappers_give_the_raw_kernels_bits():
    rng = np.random.default_rng(3)
    n = 200
    m = rng.uniform(-2, 2, (4, n))
    m[0] += 3.0  # keep the matrices regular
    pixels = MappedPixels(*rng.uniform(-50, 50, (4, n)), *m)
    a = raw_arrays(pixels)
    strut = Strut.from_centerline((0.3, -0.2), (1.0, 2.0), 7.0, 60.0)
    line = Line(1.5, -2.0, 0.3, 0.8)

    def raw(fn, *args):
        out = np.full(n, -7.0)
        fn(*args, out.ctypes.data, n)
        return out

    px = (a["dxdu"], a["dxdv"], a["dydu"], a["dydv"])
    expected = {
        "pixel_frac": raw(
            _tovela.pixel_frac,
            line.px,
            line.py,
            line.dir_y,
            line.dir_x,
            a["x"],
            a["y"],
            a["u"],
            a["v"],
            *px,
        ),
        "circle": raw(
            _tovela.enclosed_circle, a["u"], a["v"], a["x"], a["y"], 2.0, -3.0, 30.0, *px
        ),
        "strut": raw(
            _tovela.enclosed_strut,
            a["u"],
            a["v"],
            a["x"],
            a["y"],
            strut.diameter,
            strut.px1,
            strut.py1,
            strut.dir_y1,
            strut.dir_x1,
            strut.px2,
            strut.py2,
            strut.dir_y2,
            strut.dir_x2,
            *px,
        ),
    }
    assert np.array_equal(pixel_frac(pixels, line), expected["pixel_frac"])
    assert np.array_equal(enclosed_circle(pixels, (2.0, -3.0), 30.0), expected["circle"])
    assert np.array_equal(enclosed_strut(pixels, strut), expected["strut"])


@given(
    st.lists(coord, min_size=6, max_size=6),
    coord,
    coord,
    angle,
    st.floats(0.2, 6.0),
    st.floats(0.0, 12.0),
)
def test_strut_clipping_removes_exactly_the_rectangle(tri, cx, cy, theta, width, length):
    triangle = shapely.Polygon(np.reshape(tri, (3, 2)))
    assume(triangle.area > 1e-3)
    strut = Strut.from_centerline((cx, cy), (math.cos(theta), math.sin(theta)), width, length)
    rect = shapely.Polygon(strut.corners())
    res = clip_triangles_to_strut([tri], strut)
    pieces = res.triangles
    got = sum(shapely.Polygon(p.reshape(3, 2)).area for p in pieces)
    assert abs(got - triangle.difference(rect).area) < 1e-9 * max(1.0, triangle.area)
    assert abs(rect.area - width * length) < 1e-9 * max(1.0, width * length)
    assert pieces.shape[1:] == (6,)  # shaped like the input


@pytest.mark.parametrize(
    ("keep_inside", "expected"),
    [
        (True, [[(0, 0), (1, 0), (0, 1)]]),
        (False, [[(1, 0), (2, 0), (0, 2)], [(1, 0), (0, 2), (0, 1)]]),
    ],
    ids=["keep inside", "keep outside"],
)
def test_circle_clipping_modes(keep_inside, expected):
    # Shifted by (3, -4) so that swapped centre coordinates or radius would show.
    shift = np.array([3.0, -4.0])
    tri = np.array([[(0, 0), (2, 0), (0, 2)]], dtype=float) + shift
    res = clip_triangles_to_circle(tri, tuple(shift), 1.0, keep_inside=keep_inside)
    assert np.allclose(res.triangles, np.array(expected, dtype=float) + shift, rtol=0, atol=1e-15)
    assert (res.dropped, res.cut) == (0, 1)


def test_circle_margin_and_counts():
    near = [[(1.05, 0), (0, 0), (0, 0.5)]]
    whole = clip_triangles_to_circle(near, (0, 0), 1.0, margin=0.1)
    assert np.array_equal(whole.triangles, near) and (whole.dropped, whole.cut) == (0, 0)
    cut = clip_triangles_to_circle(near, (0, 0), 1.0)
    assert (len(cut.triangles), cut.dropped, cut.cut) == (2, 0, 1)
    two = [[(2, 0), (3, 0), (2, 1)], [(0, 0), (0.5, 0), (0, 0.5)]]
    res = clip_triangles_to_circle(two, (0, 0), 1.0)
    assert (len(res.triangles), res.dropped, res.cut) == (1, 1, 0)


def test_clip_results_release_their_room():
    mesh = tovela.mesh.annulus_mesh(1.0, 6.0, 0.7)
    strut = Strut.between((0, -7), (0, 7), 1.0)
    for res, room in (
        (clip_triangles_to_strut(mesh, strut), 7),
        (clip_triangles_to_circle(mesh, (0, 0), 4.0), 4),
    ):
        owner = res.triangles if res.triangles.base is None else res.triangles.base
        assert owner.nbytes == res.triangles.nbytes < room * mesh.nbytes
        assert res.triangles.shape[1:] == (3, 2)


def test_accumulate_layout_and_weights():
    # Pixel (1, -1) is element 2 of a 3 x 3 image and (-1, 1) element 6.
    tri = [[(-1.2, -1.3), (1.4, -1.1), (0.1, 1.45)]]
    image = accumulate_triangles(tri, [2.0], [1.0], size=3)
    assert image.ravel()[2] == 0.9587782805429862
    assert image.ravel()[4] == 1.9518251748251747
    assert image.ravel()[6] == 0.0
    again = accumulate_triangles(np.reshape(tri, (1, 6)), 2.0, 1.0, image)
    assert again is image
    assert image.ravel()[4] == 2 * 1.9518251748251747


def test_accumulate_in_chunks_gives_the_same_bits():
    mesh = tovela.mesh.annulus_mesh(3.0, 20.0, 1.3)
    area = tovela.mesh.triangle_areas(mesh)
    whole = accumulate_triangles(mesh, area, area, size=45)
    parts = np.zeros((45, 45))
    for k in range(0, len(mesh), 97):
        accumulate_triangles(mesh[k : k + 97], area[k : k + 97], area[k : k + 97], parts)
    assert np.array_equal(whole, parts)


AFFINE_GRIDS = [
    pytest.param((11, 11), [[1.0, 0.0], [0.0, 1.0]], (-5.0, -5.0), id="centred"),
    pytest.param((6, 9), [[0.5, 0.0], [0.0, 0.75]], (-2.0, -2.25), id="scaled-oblong"),
    pytest.param((10, 7), [[0.8, -0.6], [0.6, 0.8]], (-1.0, -4.0), id="rotated"),
    pytest.param((8, 8), [[-0.7, 0.2], [0.1, 0.9]], (3.0, -3.0), id="mirrored-sheared"),
]


@pytest.mark.parametrize(("shape", "matrix", "offset"), AFFINE_GRIDS)
def test_triangles_onto_an_affine_grid_deposit_plane_areas(shape, matrix, offset):
    rng = np.random.default_rng(11)
    tris = rng.uniform(-4, 4, (40, 3, 2))
    pixels = MappedPixels.from_affine(shape, matrix, offset)
    image = accumulate_triangles(tris, pixels=pixels)
    assert image.shape == shape
    cells = [
        parallelogram({k: getattr(pixels, k)[r, c] for k in MappedPixels.FIELDS})
        for r in range(shape[0])
        for c in range(shape[1])
    ]
    union = [shapely.Polygon(t) for t in tris]
    expected = np.array([sum(cell.intersection(t).area for t in union) for cell in cells])
    assert np.allclose(image.ravel(), expected, rtol=0, atol=1e-12)


def test_triangles_onto_the_centered_grid_change_no_bit():
    rng = np.random.default_rng(12)
    tris = rng.uniform(-7, 7, (200, 6))
    weights = rng.uniform(0.5, 2, 200)
    plain = accumulate_triangles(tris, weights, size=15)
    onto = np.zeros((15, 15))
    accumulate_triangles(tris, weights, 1.0, onto, pixels=MappedPixels.centered_grid(15))
    assert np.array_equal(plain, onto)
    assert np.array_equal(plain, accumulate_triangles(tris, weights, np.ones(200), size=15))


def test_centered_grid_lines_up_with_the_deposition_grid():
    size = 8  # even: h = 3, last row and column unused by deposition
    square = [[(1.5, -1.5), (2.5, -1.5), (2.5, -0.5)], [(1.5, -1.5), (2.5, -0.5), (1.5, -0.5)]]
    image = accumulate_triangles(square, 1.0, 0.5, size=size)
    pixels = MappedPixels.centered_grid(size)
    row, col = np.argwhere(image == image.max())[0]
    assert (pixels.x[row, col], pixels.y[row, col]) == (2.0, -1.0)
    assert image.sum() == 2.0  # a unit square at weight 1 / 0.5


@pytest.mark.parametrize(
    ("triangle", "i", "j", "expected"),
    [
        ([(0, 0), (1, 0), (0, 1)], 0, 0, 0.25),
        ([0, 0, 1, 0, 0, 1], 1, 0, 0.125),
        ([(0, 0), (1, 0), (0, 1)], 0, 1, 0.125),
        ([(-10, -10), (10, -10), (0, 10)], 0, 0, 1.0000000000000004),
    ],
    ids=["corner", "flat-layout", "j is y", "not clamped"],
)
def test_clip_area(triangle, i, j, expected):
    assert clip_area(triangle, i, j) == expected


def test_from_affine_maps_columns_and_rows():
    m = [[0.5, -0.25], [0.75, 2.0]]
    pixels = MappedPixels.from_affine((3, 4), m, (10.0, -1.0))
    v, u = np.mgrid[0:3, 0:4].astype(float)
    assert np.array_equal(pixels.u, u) and np.array_equal(pixels.v, v)
    assert np.array_equal(pixels.x, 0.5 * u + -0.25 * v + 10.0)
    assert np.array_equal(pixels.y, 0.75 * u + 2.0 * v - 1.0)
    for name, value in zip(("dxdu", "dxdv", "dydu", "dydv"), np.ravel(m)):
        assert np.all(getattr(pixels, name) == value)
    # Coverage of such a grid equals coverage of the same pixels given field by field.
    fields = [np.array(getattr(pixels, k)) for k in MappedPixels.FIELDS]
    line = Line(11.0, 1.0, 1.0, 3.0)
    assert np.array_equal(pixel_frac(pixels, line), pixel_frac(MappedPixels(*fields), line))


def test_huge_maps_give_errors_not_overflow_warnings():
    # The suite turns warnings into errors, so a numpy overflow warning would show here.
    with pytest.raises(ValueError, match=r"MappedPixels.x: pixel \(0, 2\) lies at 2e\+150"):
        MappedPixels.from_affine((1, 3), [[1e150, 0.0], [0.0, 1.0]])
    with pytest.raises(ValueError, match=r"matrix: entry 1 is 1e\+308, beyond the accepted"):
        MappedPixels.from_affine((1, 1), [[1.0, 1e308], [0.0, 1.0]])
    pixels = MappedPixels.from_affine((1, 1), [[1e150, 1e150], [0.0, 1.0]])
    assert pixels.dxdu[0, 0] == 1e150


@pytest.mark.parametrize(
    "inputs",
    [
        [np.arange(3.0), np.arange(3.0), np.zeros((2, 3)), 0.0, 1.0, 0.0, 0.0, 1.0],
        [[0, 1, 2], [0, 1, 2], [[0, 1, 2], [3, 4, 5]], 0, 1, 0, 0, 1],
    ],
    ids=["float64 arrays and scalars", "int lists"],
)
def test_mapped_pixels_broadcast_and_convert(inputs):
    pixels = MappedPixels(*inputs)
    assert pixels.shape == (2, 3)
    for name in MappedPixels.FIELDS:
        a = getattr(pixels, name)
        assert a.dtype == np.float64 and a.flags.c_contiguous and not a.flags.writeable


def test_mapped_pixels_keep_float64_arrays_without_copy_or_side_effect():
    x = np.linspace(-1, 1, 6)
    pixels = MappedPixels(x, x, x, x, 1.0, 0.0, 0.0, 1.0)
    assert np.shares_memory(pixels.x, x)
    assert x.flags.writeable  # the caller's array keeps its flags
    with pytest.raises(ValueError, match="read-only"):
        pixels.x[0] = 5.0


def test_outputs_are_returned_and_reused():
    pixels = MappedPixels.centered_grid(5)
    out = np.full((5, 5), -7.0)
    for call in (
        lambda o: pixel_frac(pixels, Line(0.3, 0, 1, 2), out=o),
        lambda o: enclosed_circle(pixels, (0.5, 0.0), 2.2, out=o),
        lambda o: enclosed_strut(pixels, Strut.between((-3, 0), (3, 1), 1.5), out=o),
    ):
        fresh = call(None)
        assert call(out) is out
        assert np.array_equal(out, fresh)
    mask = np.full((5, 5), 9, dtype=np.uint8)
    g = np.arange(5.0) - 2
    assert poly_grid_contains([-1, 1, 0], [-1, -1, 1.5], g, g, out=mask) is mask
    assert np.array_equal(mask, poly_grid_contains([-1, 1, 0], [-1, -1, 1.5], g, g))


@given(
    st.lists(
        st.tuples(angle, st.floats(0.5, 3.0)), min_size=3, max_size=12, unique_by=lambda t: t[0]
    ),
    st.lists(st.floats(-3.5, 3.5), min_size=1, max_size=12),
    st.lists(st.floats(-3.5, 3.5), min_size=1, max_size=9),
)
def test_mask_matches_point_in_polygon(polar, gx, gy):
    polar.sort()
    px = [r * math.cos(t) for t, r in polar]
    py = [r * math.sin(t) for t, r in polar]
    polygon = shapely.Polygon(zip(px, py))
    assume(polygon.is_valid)
    gx = sorted(gx)
    xx, yy = np.meshgrid(gx, gy)
    # Points on the boundary follow the scanline rule, not shapely's: keep clear of it.
    with np.errstate(all="ignore"):  # GEOS reports a zero-length edge as a division
        clearance = shapely.distance(polygon.exterior, shapely.points(xx, yy)).min()
    assume(clearance > 1e-9)
    mask = poly_grid_contains(px, py, gx, gy)
    assert mask.dtype == np.bool_ and mask.shape == (len(gy), len(gx))
    assert np.array_equal(mask, shapely.contains_xy(polygon, xx, yy))


# --- value types -----------------------------------------------------------------------


@given(st.tuples(coord, coord), angle, st.floats(1e-3, 1e3), st.floats(0.0, 1e3))
def test_strut_constructors_satisfy_their_own_checks(center, theta, width, length):
    # Any centre line gives a strut with unit, equal directions and its second edge on the
    # right of the first at the stated width.
    d = (math.cos(theta) * 3.0, math.sin(theta) * 3.0)
    s = Strut.from_centerline(center, d, width, length)
    side = s.dir_x1 * (s.py2 - s.py1) - s.dir_y1 * (s.px2 - s.px1)
    assert math.isclose(side, -width, rel_tol=1e-9, abs_tol=1e-12)
    assert ((s.mid_x, s.mid_y), s.length, s.diameter) == (center, length, length)
    assert math.isclose((s.px1 + s.px2) / 2, center[0], abs_tol=1e-9)


def test_strut_between_spans_its_end_points():
    s = Strut.between((1.0, 2.0), (4.0, 6.0), 0.5)
    c = s.corners()
    assert s.length == 5.0 and (s.mid_x, s.mid_y) == (2.5, 4.0)
    axis_ends = (c[0] + c[3]) / 2, (c[1] + c[2]) / 2
    assert np.allclose(axis_ends, [(1.0, 2.0), (4.0, 6.0)], rtol=0, atol=1e-14)


# --- every bad call raises before anything is written ---------------------------------


class World:
    """Arrays a caller owns: every one of them must be unchanged after a rejected call."""

    def __init__(self):
        g = np.arange(6.0).reshape(2, 3)
        self.fields = dict(
            u=g.copy(),
            v=g + 1,
            x=g - 2.5,
            y=g * 0.5,
            dxdu=np.ones((2, 3)),
            dxdv=np.zeros((2, 3)),
            dydu=np.zeros((2, 3)),
            dydv=np.ones((2, 3)),
        )
        self.pixels = MappedPixels(**self.fields)
        self.out = np.full((2, 3), 7.0)
        self.out_f32 = np.full((2, 3), 7.0, dtype=np.float32)
        self.out_big_endian = np.full((2, 3), 7.0, dtype=">f8")
        self.out_wide = np.full((2, 6), 7.0)
        self.out_read_only = np.full((2, 3), 7.0)
        self.out_read_only.flags.writeable = False
        self.singular = np.ones((2, 3))
        self.tris = np.array([[(-1, -1), (2, -1), (0, 2)], [(0, 0), (1, 0), (0, 1)]], float)
        self.tris_nan = self.tris.copy()
        self.tris_nan[1, 2, 0] = np.nan
        self.num = np.ones(2)
        self.den = np.ones(2)
        self.image = np.full((5, 5), 3.0)
        self.image_f32 = np.full((5, 5), 3.0, dtype=np.float32)
        self.image_read_only = np.full((5, 5), 3.0)
        self.image_read_only.flags.writeable = False
        self.shared = np.full(27, 3.0)  # an image and the numerators in one buffer
        self.mask = np.full((3, 4), 9, dtype=np.uint8)
        self.mask_buffer = np.zeros(16, dtype=np.uint8)  # a mask and grid_y in one buffer
        self.gx = np.array([-1.0, 0.0, 1.0, 2.0])
        self.gy = np.array([-0.5, 0.5, 1.5])
        self.polx = np.array([-1.0, 1.5, 0.0])
        self.poly = np.array([-1.0, -1.0, 1.8])

    def arrays(self):
        found = dict(self.fields)
        found.update({k: v for k, v in vars(self).items() if isinstance(v, np.ndarray)})
        return found


STRUT = Strut.between((0, -2), (0, 2), 1.0)
LINE = Line(0.0, 0.0, 0.0, 1.0)
UNIT = dict(
    px1=-1.0,
    py1=0.0,
    dir_x1=0.0,
    dir_y1=1.0,
    px2=1.0,
    py2=0.0,
    dir_x2=0.0,
    dir_y2=1.0,
    diameter=10.0,
    mid_x=0.0,
    mid_y=0.0,
    length=4.0,
)
BAD = [
    # coverage outputs
    ("out dtype", lambda w: pixel_frac(w.pixels, LINE, w.out_f32), TypeError, "dtype float64"),
    (
        "out byte order",
        lambda w: enclosed_circle(w.pixels, (0, 0), 3, w.out_big_endian),
        TypeError,
        "native byte order",
    ),
    (
        "out shape",
        lambda w: enclosed_strut(w.pixels, STRUT, w.out_wide),
        ValueError,
        r"shape \(2, 3\)",
    ),
    (
        "out strided",
        lambda w: pixel_frac(w.pixels, LINE, w.out_wide[:, ::2]),
        ValueError,
        "C-contiguous",
    ),
    (
        "out read-only",
        lambda w: pixel_frac(w.pixels, LINE, w.out_read_only),
        ValueError,
        "writable",
    ),
    (
        "out not an array",
        lambda w: pixel_frac(w.pixels, LINE, [[0.0] * 3] * 2),
        TypeError,
        "numpy array",
    ),
    (
        "out is an input",
        lambda w: enclosed_circle(w.pixels, (0, 0), 3, w.fields["x"]),
        ValueError,
        "overlaps x",
    ),
    (
        "out overlaps lines",
        lambda w: pixel_frac(w.pixels, Lines(w.out, 0.0, 0.0, 1.0), w.out),
        ValueError,
        "overlaps px",
    ),
    # coverage arguments
    (
        "pixels not MappedPixels",
        lambda w: enclosed_circle(w.fields, (0, 0), 3),
        TypeError,
        "MappedPixels",
    ),
    ("line type", lambda w: pixel_frac(w.pixels, (0, 0, 0, 1)), TypeError, "Line or tovela.Lines"),
    (
        "lines shape",
        lambda w: pixel_frac(w.pixels, Lines([0.0], 0.0, 0.0, 1.0)),
        ValueError,
        "Lines of shape",
    ),
    (
        "centre not finite",
        lambda w: enclosed_circle(w.pixels, (np.nan, 0), 3, w.out),
        ValueError,
        "center: coordinate 0 is not finite",
    ),
    (
        "centre shape",
        lambda w: enclosed_circle(w.pixels, (0, 0, 0), 3, w.out),
        ValueError,
        r"shape \(2,\)",
    ),
    (
        "radius negative",
        lambda w: enclosed_circle(w.pixels, (0, 0), -1.0, w.out),
        ValueError,
        "radius.*>= 0",
    ),
    (
        "radius text",
        lambda w: enclosed_circle(w.pixels, (0, 0), "3", w.out),
        TypeError,
        "radius: expected a real number",
    ),
    ("strut type", lambda w: enclosed_strut(w.pixels, UNIT, w.out), TypeError, "tovela.Strut"),
    # mapped pixels
    (
        "pixel not finite",
        lambda w: MappedPixels(**dict(w.fields, x=w.fields["x"] * np.inf)),
        ValueError,
        r"MappedPixels.x: pixel \(0, 0\) is not finite",
    ),
    (
        "singular matrix",
        lambda w: MappedPixels(**dict(w.fields, dxdv=w.singular, dydu=w.singular)),
        ValueError,
        r"pixel \(0, 0\) has a singular matrix",
    ),
    (
        "shapes disagree",
        lambda w: MappedPixels(**dict(w.fields, u=np.zeros(4))),
        ValueError,
        r"broadcast.*u \(4,\)",
    ),
    (
        "complex values",
        lambda w: MappedPixels(**dict(w.fields, v=w.fields["v"] + 1j)),
        TypeError,
        "complex128",
    ),
    (
        "ragged list",
        lambda w: MappedPixels(**dict(w.fields, y=[[1, 2], [3]])),
        ValueError,
        "MappedPixels.y: expected an array",
    ),
    ("object", lambda w: MappedPixels(**dict(w.fields, y=object())), TypeError, "type object"),
    (
        "affine singular",
        lambda w: MappedPixels.from_affine((2, 2), [[1, 2], [2, 4]]),
        ValueError,
        "non-singular",
    ),
    (
        "affine matrix shape",
        lambda w: MappedPixels.from_affine((2, 2), [1, 0, 0, 1]),
        ValueError,
        r"\(2, 2\)",
    ),
    (
        "lines zero direction",
        lambda w: Lines([0.0, 1.0], 0.0, [1.0, 0.0], 0.0),
        ValueError,
        "line 1 is zero",
    ),
    ("line zero direction", lambda w: Line(0.0, 0.0, 0.0, 0.0), ValueError, "direction"),
    ("line not finite", lambda w: Line(0.0, np.inf, 0.0, 1.0), ValueError, "py: expected a finite"),
    # struts
    (
        "strut not unit",
        lambda w: Strut(**dict(UNIT, dir_y1=2.0, dir_y2=2.0)),
        ValueError,
        "unit length",
    ),
    (
        "strut directions differ",
        lambda w: Strut(**dict(UNIT, dir_x2=0.6, dir_y2=0.8)),
        ValueError,
        "same direction",
    ),
    (
        "strut edges swapped",
        lambda w: Strut(**dict(UNIT, px1=1.0, px2=-1.0)),
        ValueError,
        "right of the first",
    ),
    ("strut of no width", lambda w: Strut(**dict(UNIT, px1=1.0)), ValueError, "right of the first"),
    (
        "strut length negative",
        lambda w: Strut(**dict(UNIT, length=-1.0)),
        ValueError,
        "length must not be negative",
    ),
    (
        "strut field nan",
        lambda w: Strut(**dict(UNIT, mid_x=np.nan)),
        ValueError,
        "mid_x: expected a finite",
    ),
    (
        "strut width zero",
        lambda w: Strut.from_centerline((0, 0), (1, 0), 0.0, 1.0),
        ValueError,
        "width",
    ),
    (
        "strut direction zero",
        lambda w: Strut.from_centerline((0, 0), (0, 0), 1.0, 1.0),
        ValueError,
        "zero vector",
    ),
    # triangles
    (
        "triangles shape",
        lambda w: accumulate_triangles(w.tris.reshape(2, 3, 2)[:, :2], w.num, w.den, w.image),
        ValueError,
        r"\(N, 3, 2\) or \(N, 6\)",
    ),
    (
        "triangle not finite",
        lambda w: accumulate_triangles(w.tris_nan, w.num, w.den, w.image),
        ValueError,
        "triangle 1 has a coordinate",
    ),
    ("triangles text", lambda w: clip_triangles_to_circle("abc", (0, 0), 1.0), TypeError, "str"),
    ("clip_area shape", lambda w: clip_area(w.tris, 0, 0), ValueError, r"\(3, 2\) or \(6,\)"),
    (
        "clip_area index range",
        lambda w: clip_area(w.tris[0], 2**31, 0),
        ValueError,
        r"i: expected an integer in",
    ),
    (
        "clip_area float index",
        lambda w: clip_area(w.tris[0], 0, 1.0),
        TypeError,
        "j: expected an integer",
    ),
    # accumulation
    (
        "image dtype",
        lambda w: accumulate_triangles(w.tris, w.num, w.den, w.image_f32),
        TypeError,
        "dtype float64",
    ),
    (
        "image read-only",
        lambda w: accumulate_triangles(w.tris, w.num, w.den, w.image_read_only),
        ValueError,
        "writable",
    ),
    (
        "image not square",
        lambda w: accumulate_triangles(w.tris, w.num, w.den, w.image[:, :4]),
        ValueError,
        "square",
    ),
    (
        "image overlaps numerators",
        lambda w: accumulate_triangles(w.tris, w.shared[24:26], w.den, w.shared[:25].reshape(5, 5)),
        ValueError,
        "overlaps numerators",
    ),
    (
        "size disagrees",
        lambda w: accumulate_triangles(w.tris, w.num, w.den, w.image, size=7),
        ValueError,
        "does not match",
    ),
    (
        "no image or size",
        lambda w: accumulate_triangles(w.tris, w.num, w.den),
        TypeError,
        "image, its size or pixels",
    ),
    (
        "pixels with matrices",
        lambda w: accumulate_triangles(w.tris, pixels=w.pixels),
        ValueError,
        "one affine map",
    ),
    (
        "pixels and size",
        lambda w: accumulate_triangles(w.tris, size=3, pixels=MappedPixels.centered_grid(3)),
        TypeError,
        "size or pixels",
    ),
    (
        "image not the grid's",
        lambda w: accumulate_triangles(w.tris, image=w.image, pixels=MappedPixels.centered_grid(3)),
        ValueError,
        r"shape \(3, 3\)",
    ),
    ("size zero", lambda w: accumulate_triangles(w.tris, w.num, w.den, size=0), ValueError, "size"),
    (
        "size beyond int32",
        lambda w: accumulate_triangles(w.tris, w.num, w.den, size=2**31),
        ValueError,
        "size",
    ),
    (
        "numerators length",
        lambda w: accumulate_triangles(w.tris, np.ones(3), w.den, w.image),
        ValueError,
        r"numerators: expected shape \(2,\)",
    ),
    # clipping
    (
        "margin negative",
        lambda w: clip_triangles_to_circle(w.tris, (0, 0), 1.0, margin=-0.1),
        ValueError,
        "margin",
    ),
    (
        "keep_inside not bool",
        lambda w: clip_triangles_to_circle(w.tris, (0, 0), 1.0, keep_inside=1),
        TypeError,
        "keep_inside",
    ),
    (
        "radius not finite",
        lambda w: clip_triangles_to_circle(w.tris, (0, 0), np.inf),
        ValueError,
        "radius",
    ),
    (
        "strut not a Strut",
        lambda w: clip_triangles_to_strut(w.tris, UNIT),
        TypeError,
        "tovela.Strut",
    ),
    (
        "too many for the strut room",
        lambda w: clip_triangles_to_strut(
            np.broadcast_to(w.tris[0], ((2**31 - 1) // 7 + 1, 3, 2)), STRUT
        ),
        ValueError,
        "at most 306783378 triangles",
    ),
    (
        "too many for the circle room",
        lambda w: clip_triangles_to_circle(
            np.broadcast_to(w.tris[0], ((2**31 - 1) // 4 + 1, 3, 2)), (0, 0), 1.0
        ),
        ValueError,
        "at most 536870911 triangles",
    ),
    # masks
    (
        "grid_x descending",
        lambda w: poly_grid_contains(w.polx, w.poly, w.gx[::-1], w.gy, w.mask),
        ValueError,
        "non-decreasing, but element 1",
    ),
    (
        "polygon lengths",
        lambda w: poly_grid_contains(w.polx, w.poly[:2], w.gx, w.gy, w.mask),
        ValueError,
        "lengths differ",
    ),
    (
        "polygon 2-D",
        lambda w: poly_grid_contains(w.tris, w.poly, w.gx, w.gy, w.mask),
        ValueError,
        "1-D",
    ),
    (
        "vertex not finite",
        lambda w: poly_grid_contains(w.polx * np.nan, w.poly, w.gx, w.gy, w.mask),
        ValueError,
        "vertex 0",
    ),
    (
        "grid not finite",
        lambda w: poly_grid_contains(w.polx, w.poly, w.gx, w.gy / 0.0, w.mask),
        ValueError,
        "grid_y",
    ),
    (
        "mask dtype",
        lambda w: poly_grid_contains(w.polx, w.poly, w.gx, w.gy, w.image[:3, :4]),
        TypeError,
        "bool or uint8",
    ),
    (
        "mask shape",
        lambda w: poly_grid_contains(w.polx, w.poly, w.gx, w.gy, w.mask.T),
        ValueError,
        r"shape \(3, 4\)",
    ),
    (
        "mask overlaps grid",
        lambda w: poly_grid_contains(
            w.polx,
            w.poly,
            np.arange(16.0),
            w.mask_buffer[:8].view(np.float64),
            w.mask_buffer.reshape(1, 16),
        ),
        ValueError,
        "overlaps grid_y",
    ),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the inf and nan the rows make
@pytest.mark.parametrize(
    ("call", "error", "match"), [row[1:] for row in BAD], ids=[row[0] for row in BAD]
)
def test_bad_calls_raise_and_write_nothing(call, error, match):
    world = World()
    before = {k: v.copy() for k, v in world.arrays().items()}
    with pytest.raises(error, match=match):
        call(world)
    for name, array in world.arrays().items():
        assert np.array_equal(array, before[name], equal_nan=True), name
