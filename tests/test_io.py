"""Files and arrays of a grid's image, read back by their own readers: astropy's WCS and
rasterio's transform must place every value on the centre of the pixel it came from."""

import os
import sys
from fractions import Fraction

import numpy as np
import pytest

import tovela
from tovela import MappedPixels
from tovela.io import to_xarray, write_fits, write_geotiff

fits = pytest.importorskip("astropy.io.fits")
wcs = pytest.importorskip("astropy.wcs")
rasterio = pytest.importorskip("rasterio")
xarray = pytest.importorskip("xarray")

# Grids as users make them: symmetric pupils in metres, the mesh pipeline's grid, a
# north-up raster (row 0 at the top), and a rotated, sheared one at awkward offsets.
GRIDS = {
    "pupil 6 x 6 m": lambda: MappedPixels.pupil_grid(6, 39.146),
    "pupil odd": lambda: MappedPixels.pupil_grid(5, 2.0),
    "centred": lambda: MappedPixels.centered_grid(8),
    "north-up 30 m": lambda: MappedPixels.from_affine(
        (4, 3), [[30.0, 0.0], [0.0, -30.0]], (500015.0, 4600005.0)
    ),
    # Pixel indices as coordinates: a transform rasterio warns GDAL may drop.
    "pixel space": lambda: MappedPixels.from_affine((3, 4), [[1.0, 0.0], [0.0, -1.0]], (0.5, -0.5)),
    "rotated, sheared": lambda: MappedPixels.from_affine(
        (5, 7), [[0.0104, -0.007861], [0.007740, 0.0104]], (1234.56789, -9.87654321e-5)
    ),
}


@pytest.fixture(params=list(GRIDS), ids=list(GRIDS))
def grid(request):
    return GRIDS[request.param]()


def numbered(pixels, dtype=np.float64):
    """Each pixel's flat index as its value, so a value read back names its pixel."""
    return np.arange(pixels.size).reshape(pixels.shape).astype(dtype)


def per_pixel(pixels):
    f = {name: getattr(pixels, name) for name in MappedPixels.FIELDS}
    return MappedPixels(**f)


# --- FITS -----------------------------------------------------------------------------


def test_fits_wcs_maps_every_pixel_onto_its_centre_bit_for_bit(grid, tmp_path):
    path = tmp_path / "image.fits"
    image = numbered(grid)
    write_fits(path, image, grid)
    with fits.open(path) as hdus:
        data, header = hdus[0].data, hdus[0].header
        world = wcs.WCS(header)
    assert data.dtype == np.dtype(">f8") and np.array_equal(data, image)
    rows, cols = np.mgrid[0 : grid.shape[0], 0 : grid.shape[1]]
    # FITS pixel (c + 1, r + 1), 1-based, is the centre of row r, column c.
    x, y = world.all_pix2world(cols + 1.0, rows + 1.0, 1)
    assert np.array_equal(x, grid.x) and np.array_equal(y, grid.y)
    (a, b), (c, d) = grid.affine.matrix
    assert (header["CD1_1"], header["CD1_2"], header["CD2_1"], header["CD2_2"]) == (a, b, c, d)
    assert (header["CRPIX1"], header["CRPIX2"]) == (1.0, 1.0)


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint16, np.int32, np.float32, bool])
def test_fits_keeps_the_values_of_each_type(dtype, tmp_path):
    pixels = MappedPixels.pupil_grid(4, 1.0)
    image = (numbered(pixels) % 2 == 0) if dtype is bool else numbered(pixels, dtype)
    write_fits(tmp_path / "a.fits", image, pixels)
    with fits.open(tmp_path / "a.fits") as hdus:
        stored = hdus[0].data
        assert np.array_equal(stored, image)
        assert stored.dtype.kind == ("u" if dtype is bool else np.dtype(dtype).kind)


def test_fits_header_carries_the_callers_cards(tmp_path):
    pixels = MappedPixels.pupil_grid(4, 39.0)
    cards = {"CUNIT1": "m", "CUNIT2": "m", "BUNIT": ("", "covered fraction"), "TELESCOP": "T"}
    write_fits(tmp_path / "a.fits", np.zeros((4, 4)), pixels, header=cards)
    with fits.open(tmp_path / "a.fits") as hdus:
        header = hdus[0].header
        assert header["CUNIT1"] == "m" and header["TELESCOP"] == "T"
        assert header.comments["BUNIT"] == "covered fraction"
        assert [str(u) for u in wcs.WCS(header).wcs.cunit] == ["m", "m"]


# --- GeoTIFF --------------------------------------------------------------------------


def read_geotiff(path):
    with rasterio.open(path) as dataset:
        return dataset.read(1), dataset.transform, dataset


def test_geotiff_transform_maps_every_value_onto_its_pixels_centre(grid, tmp_path):
    path = tmp_path / "image.tif"
    write_geotiff(path, numbered(grid), grid)
    data, transform, _ = read_geotiff(path)
    rows, cols = np.mgrid[0 : data.shape[0], 0 : data.shape[1]]
    xs, ys = rasterio.transform.xy(transform, rows.ravel(), cols.ravel(), offset="center")
    source = data.ravel().astype(np.int64)  # the grid pixel each value came from
    assert sorted(source) == list(range(grid.size))
    # The transform is applied by rasterio in its own order of operations: a few ulps.
    scale = np.abs(grid.affine.offset).max() + np.abs(grid.affine.matrix).sum() * grid.size
    for ours, theirs in ((grid.x, xs), (grid.y, ys)):
        assert np.abs(ours.ravel()[source] - np.asarray(theirs)).max() <= 8 * np.spacing(scale)


def test_geotiff_is_north_up_where_the_grid_is(tmp_path):
    # Rows towards +y (shown with origin="lower") are written top row first.
    pupil = MappedPixels.pupil_grid(4, 120.0)
    image = numbered(pupil)
    write_geotiff(tmp_path / "p.tif", image, pupil)
    data, transform, _ = read_geotiff(tmp_path / "p.tif")
    assert tuple(transform)[:6] == (30.0, 0.0, -60.0, 0.0, -30.0, 60.0)
    assert np.array_equal(data, image[::-1])
    # A grid from a north-up transform keeps its rows, and its transform comes back whole.
    corner = (30.0, 0.0, 499980.0, 0.0, -30.0, 4600020.0)
    raster = MappedPixels.from_affine((3, 5), [[30.0, 0.0], [0.0, -30.0]], (499995.0, 4600005.0))
    write_geotiff(tmp_path / "r.tif", numbered(raster), raster)
    data, transform, _ = read_geotiff(tmp_path / "r.tif")
    assert tuple(transform)[:6] == corner and np.array_equal(data, numbered(raster))


@pytest.mark.parametrize(
    "corner",
    [
        (30.0, 0.0, 499980.0, 0.0, -30.0, 4600020.0),
        (0.25, 0.0, -1.5, 0.0, -0.25, 2.0),
        (0.75, 0.125, 100.0, -0.0625, -0.5, 7.0),  # rotated and sheared, rows going down
        (0.1, 0.0, 3.7, 0.0, -0.1, 11.3),  # half-pixel shifts not exact, the corner still is
    ],
)
def test_geotiff_gives_back_the_transform_a_grid_was_built_from(corner, tmp_path):
    pixels = MappedPixels.from_transform(rasterio.Affine(*corner), (5, 6))
    write_geotiff(tmp_path / "r.tif", numbered(pixels), pixels)
    data, transform, _ = read_geotiff(tmp_path / "r.tif")
    assert tuple(transform)[:6] == corner and np.array_equal(data, numbered(pixels))


def test_geotiff_transform_entries_are_the_exact_ones_rounded_once():
    from tovela.io import geotiff_transform

    m = tovela.MappedPixels.from_affine((7, 3), [[0.1, 0.3], [0.7, 0.2]], (1 / 3, 2 / 3)).affine
    (a, b), (c, d) = m.matrix
    ox, oy = m.offset
    half = Fraction(1, 2)
    for flip, first, sign in ((False, 0, 1), (True, 6, -1)):
        entries = geotiff_transform(m, flip)
        x0 = Fraction(ox) + Fraction(b) * first - half * Fraction(a) - half * sign * Fraction(b)
        y0 = Fraction(oy) + Fraction(d) * first - half * Fraction(c) - half * sign * Fraction(d)
        assert entries == (a, sign * b, float(x0), c, sign * d, float(y0))


def test_geotiff_carries_crs_nodata_and_types(tmp_path):
    pixels = MappedPixels.pupil_grid(4, 120.0)
    values = numbered(pixels, np.int16)
    masked = np.ma.masked_array(values, mask=values % 5 == 0)
    write_geotiff(tmp_path / "m.tif", masked, pixels, crs="EPSG:32633", nodata=-1)
    data, _, dataset = read_geotiff(tmp_path / "m.tif")
    assert dataset.crs.to_epsg() == 32633 and dataset.nodata == -1
    assert data.dtype == np.int16
    assert np.array_equal(data[::-1], np.where(masked.mask, -1, values))
    for dtype in (np.uint8, np.uint32, np.int64, np.float32, bool):
        image = (values % 2 == 0) if dtype is bool else values.astype(dtype)
        write_geotiff(tmp_path / "t.tif", image, pixels, overwrite=True)
        data, _, _ = read_geotiff(tmp_path / "t.tif")
        assert np.array_equal(data[::-1], image)
        assert data.dtype == (np.uint8 if dtype is bool else dtype)


# --- xarray ---------------------------------------------------------------------------


def test_xarray_axis_aligned_grids_get_the_centres_as_1d_coordinates(tmp_path):
    for pixels in (GRIDS["pupil 6 x 6 m"](), GRIDS["north-up 30 m"](), GRIDS["centred"]()):
        image = numbered(pixels)
        array = to_xarray(image, pixels, name="image")
        assert array.dims == ("y", "x") and array.name == "image"
        assert np.array_equal(array.x.values, pixels.x[0])
        assert np.array_equal(array.y.values, pixels.y[:, 0])
        assert np.shares_memory(array.values, image)
        # Selecting by plane coordinates finds the pixel centred there.
        r, c = pixels.shape[0] - 1, 1
        assert array.sel(x=pixels.x[r, c], y=pixels.y[r, c]).item() == image[r, c]


def test_xarray_other_grids_get_2d_coordinates(tmp_path):
    rotated = GRIDS["rotated, sheared"]()
    for pixels in (rotated, per_pixel(rotated), per_pixel(MappedPixels.pupil_grid(3, 1.0))):
        array = to_xarray(numbered(pixels), pixels)
        assert array.dims == ("row", "col")
        assert np.array_equal(array.x.values, pixels.x)
        assert np.array_equal(array.y.values, pixels.y)


def test_xarray_keeps_a_dask_array_lazy():
    da = pytest.importorskip("dask.array")
    pixels = MappedPixels.pupil_grid(8, 1.0)
    lazy = da.zeros((8, 8), chunks=4)
    array = tovela.to_xarray(lazy, pixels)
    assert array.chunks == ((4, 4), (4, 4))


# --- bad input: named, and nothing written --------------------------------------------


def geotiff(path, image, pixels, **kw):
    write_geotiff(path, image, pixels, **kw)


WRITERS = {"fits": write_fits, "geotiff": geotiff}
GOOD = MappedPixels.pupil_grid(4, 1.0)


Z = np.zeros((4, 4))
EMPTY = MappedPixels.from_affine((0, 4), np.eye(2))


@pytest.mark.parametrize(
    ("writer", "image", "pixels", "kw", "error", "match"),
    [
        ("both", np.zeros((4, 5)), GOOD, {}, ValueError,
         r"image: expected the grid's shape \(4, 4\), got \(4, 5\)"),
        ("both", np.zeros(16), GOOD, {}, ValueError, "image: expected the grid's shape"),
        ("both", Z, per_pixel(GOOD), {}, ValueError,
         "pixels: .* needs a grid under one affine map"),
        ("both", Z, "grid", {}, TypeError, "pixels: expected a tovela.MappedPixels, got str"),
        ("both", np.zeros((0, 4)), EMPTY, {}, ValueError,
         r"pixels: the grid of shape \(0, 4\) has no pixel"),
        ("both", Z.astype(complex), GOOD, {}, TypeError,
         "image: .* real numbers, got elements of type complex128"),
        ("both", np.full((4, 4), "a"), GOOD, {}, TypeError, "image: .* real numbers"),
        ("fits", np.ma.zeros((4, 4)), GOOD, {}, ValueError, "image: FITS has no mask"),
        ("fits", Z, GOOD, {"header": {"NAXIS1": 3}}, ValueError,
         "header: 'NAXIS1' is set from the image"),
        ("fits", Z, GOOD, {"header": {"cd1_2": 3.0}}, ValueError, "header: 'cd1_2' is set from"),
        ("fits", Z, GOOD, {"header": {"BUNIT": object()}}, ValueError,
         "header: card 'BUNIT' is not valid FITS"),
        ("fits", Z, GOOD, {"header": [("A", 1)]}, TypeError, "header: expected a mapping"),
        ("geotiff", np.ma.zeros((4, 4)), GOOD, {}, ValueError,
         "image: a masked array needs nodata="),
        ("geotiff", Z.astype(np.longdouble), GOOD, {}, TypeError,
         "image: GeoTIFF does not store elements of type float128"),
        ("geotiff", Z.astype(np.uint8), GOOD, {"nodata": 300}, ValueError,
         r"nodata: 300.0 does not fit uint8 \(0 to 255\)"),
        ("geotiff", Z.astype(np.int16), GOOD, {"nodata": 1.5}, ValueError,
         "nodata: 1.5 is not an integer"),
        ("geotiff", Z.astype(np.int16), GOOD, {"nodata": np.nan}, ValueError,
         "nodata: nan is not an integer"),
        ("geotiff", Z.astype(np.float32), GOOD, {"nodata": 1e300}, ValueError,
         "nodata: 1e[+]?300 is beyond the range of float32"),
        ("geotiff", Z, GOOD, {"nodata": "0"}, TypeError, "nodata: expected a real number"),
        ("geotiff", Z, GOOD, {"crs": "EPSG:0"}, ValueError, "crs: rasterio does not know it"),
    ],
)  # fmt: skip
def test_bad_input_is_named_and_nothing_is_written(
    writer, image, pixels, kw, error, match, tmp_path
):
    for name in ("fits", "geotiff") if writer == "both" else (writer,):
        with pytest.raises(error, match=match):
            WRITERS[name](tmp_path / "out", image, pixels, **kw)
        assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", list(WRITERS))
def test_an_existing_file_is_kept_unless_overwrite(name, tmp_path):
    path = tmp_path / "out"
    path.write_bytes(b"keep me")
    os.chmod(path, 0o640)
    with pytest.raises(FileExistsError, match="path: .* exists; pass overwrite=True"):
        WRITERS[name](path, np.ones((4, 4)), GOOD)
    assert path.read_bytes() == b"keep me"
    WRITERS[name](str(path), np.ones((4, 4)), GOOD, overwrite=True)
    assert path.read_bytes() != b"keep me" and os.stat(path).st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    # overwrite=True also writes a file that is not there yet.
    WRITERS[name](tmp_path / "new", np.ones((4, 4)), GOOD, overwrite=True)
    assert (tmp_path / "new").stat().st_size > 0


@pytest.mark.parametrize("overwrite", [False, True])
def test_a_write_that_fails_leaves_no_file_and_the_old_one_whole(overwrite, tmp_path, monkeypatch):
    def fail(self, stream, *args, **kwargs):
        stream.write(b"half a file")
        raise OSError("disk full")

    monkeypatch.setattr(fits.PrimaryHDU, "writeto", fail)
    path = tmp_path / "out.fits"
    if overwrite:
        path.write_bytes(b"old")
    with pytest.raises(OSError, match="disk full"):
        write_fits(path, np.ones((4, 4)), GOOD, overwrite=overwrite)
    assert [p.name for p in tmp_path.iterdir()] == (["out.fits"] if overwrite else [])
    if overwrite:
        assert path.read_bytes() == b"old"


@pytest.mark.parametrize(
    ("call", "module", "extra"),
    [
        (lambda p: write_fits(p / "a", np.ones((4, 4)), GOOD), "astropy.io.fits", "fits"),
        (lambda p: write_geotiff(p / "a", np.ones((4, 4)), GOOD), "rasterio", "geotiff"),
        (lambda p: to_xarray(np.ones((4, 4)), GOOD), "xarray", "xarray"),
    ],
    ids=["fits", "geotiff", "xarray"],
)
def test_a_missing_package_names_the_extra(call, module, extra, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, module, None)
    install = rf"needs \w+; install it with pip install 'tovela\[{extra}\]'"
    with pytest.raises(ImportError, match=install):
        call(tmp_path)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("image", "pixels", "error", "match"),
    [
        (np.zeros((4, 3)), GOOD, ValueError,
         r"image: expected the grid's shape \(4, 4\), got \(4, 3\)"),
        ([1.0, 2.0], GOOD, ValueError, r"image: expected the grid's shape \(4, 4\), got \(2,\)"),
        (Z, None, TypeError, "pixels: expected a tovela.MappedPixels, got NoneType"),
        (np.zeros(3), MappedPixels(np.zeros(3), 0, 0, 0, 1, 0, 0, 1), ValueError,
         r"pixels: to_xarray takes a 2-D grid, got shape \(3,\)"),
    ],
)  # fmt: skip
def test_xarray_bad_input_is_named(image, pixels, error, match):
    with pytest.raises(error, match=match):
        to_xarray(image, pixels)


def test_the_library_does_not_import_the_demo_or_the_extras():
    code = (
        "import sys, tovela, tovela.io\n"
        "extras = ('tovela.demo', 'astropy', 'rasterio', 'xarray')\n"
        "loaded = [m for m in extras if m in sys.modules]\n"
        "assert not loaded, loaded\n"
    )
    from helpers import run_python

    result = run_python(code)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("made_meanwhile", [False, True])
def test_geotiff_without_hard_links_or_racing_another_writer(made_meanwhile, tmp_path, monkeypatch):
    path = tmp_path / "out.tif"

    def link(source, target):
        if made_meanwhile:  # another writer made the file after the check
            path.write_bytes(b"theirs")
            raise FileExistsError(target)
        raise PermissionError("no hard links here")

    monkeypatch.setattr(os, "link", link)
    if made_meanwhile:
        with pytest.raises(FileExistsError, match="path: .* exists"):
            write_geotiff(path, numbered(GOOD), GOOD)
        assert path.read_bytes() == b"theirs"
    else:
        write_geotiff(path, numbered(GOOD), GOOD)
        assert np.array_equal(read_geotiff(path)[0], numbered(GOOD)[::-1])
        mask = os.umask(0o022)
        os.umask(mask)
        assert os.stat(path).st_mode & 0o777 == 0o666 & ~mask
    assert [p.name for p in tmp_path.iterdir()] == ["out.tif"]
