"""Images of a grid as users hold them: FITS files with a WCS, GeoTIFF files with a
transform, and xarray arrays with coordinates.

Each writer places the image by its grid's one affine map (`MappedPixels.affine`), checks
every argument before it opens a file, and writes nothing when a check fails. The packages
they need are optional extras, imported on first use: astropy (``pip install
'tovela[fits]'``), rasterio (``'tovela[geotiff]'``) and xarray (``'tovela[xarray]'``).
"""

from __future__ import annotations

import importlib
import os
import shutil
import tempfile
import warnings
from collections.abc import Mapping
from fractions import Fraction
from types import ModuleType
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._checks import F64, real
from .geometry import AffineMap, MappedPixels, pixel_fields, pixels_map

# to_xarray is public as tovela.to_xarray.
__all__ = ["write_fits", "write_geotiff"]

# Cards that say how the data is laid out and where it lies: write_fits writes them from
# the image and the grid, and a caller's header may not say otherwise.
_FITS_RESERVED = frozenset(
    ["SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "EXTEND", "BZERO", "BSCALE", "END"]
    + ["WCSAXES", "CRPIX1", "CRPIX2", "CRVAL1", "CRVAL2", "CDELT1", "CDELT2", "CROTA1", "CROTA2"]
    + [f"{kind}{i}_{j}" for kind in ("CD", "PC") for i in (1, 2) for j in (1, 2)]
)

# Element types FITS stores (unsigned and 8-bit signed ones through an offset, BZERO).
_FITS_KINDS = "iuf"


def write_fits(
    path: str | os.PathLike[str],
    image: object,
    pixels: MappedPixels,
    *,
    overwrite: bool = False,
    header: Mapping[str, object] | None = None,
) -> None:
    """Writes `image` as the primary array of a FITS file whose WCS places it on `pixels`.

    The image is stored as it is: its rows are FITS's second axis, its columns the first,
    so row 0 is the bottom row in viewers that follow the FITS convention (as
    ``origin="lower"`` does). FITS numbers pixels from 1 and puts their centres at whole
    numbers, so the header takes pixel (1, 1), the centre of row 0 and column 0, as its
    reference: ``CRPIX1 = CRPIX2 = 1``, ``CRVAL`` the grid's offset and the ``CD`` matrix
    the grid's matrix, each written with every digit it needs (17 significant). A WCS
    reader then maps FITS pixel ``(c + 1, r + 1)`` to the centre of row r, column c by
    the same products and sums as the grid itself.

    Parameters
    ----------
    path : str or os.PathLike
        Where to write.
    image : array_like
        Real numbers of the grid's shape (booleans are stored as 0 and 1 in bytes).
    pixels : MappedPixels
        A grid under one affine map: `from_affine`, `centered_grid`, `pupil_grid`.
    overwrite : bool, default False
        Replace a file that exists at `path`; without it that is an error.
    header : mapping, optional
        Further cards: key to value, or to ``(value, comment)``, such as ``CTYPE1``,
        ``CUNIT1`` or ``BUNIT``. Keys that describe the layout or the map (``NAXIS``,
        ``BITPIX``, ``CRPIX1``, ``CD1_1``, ``PC1_1``, ``CDELT1``...) are refused: the image
        and the grid fix them.

    Raises
    ------
    FileExistsError
        `path` exists and `overwrite` is False.
    TypeError
        `pixels` is not a `MappedPixels`, `image` is not real numbers, or `header` is not
        a mapping.
    ValueError
        `pixels` holds per-pixel fields (no single WCS describes them) or no pixel,
        `image` is not of the grid's shape, or `header` sets a reserved or invalid card.
    ImportError
        astropy is not installed (``pip install 'tovela[fits]'``).

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from astropy.io import fits
    >>> from astropy.wcs import WCS
    >>> from tovela import MappedPixels, enclosed_circle
    >>> pixels = MappedPixels.pupil_grid(4, 2.0)
    >>> image = enclosed_circle(pixels, (0.0, 0.0), 1.0)
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = pathlib.Path(folder) / "pupil.fits"
    ...     write_fits(path, image, pixels, header={"CUNIT1": "m", "CUNIT2": "m"})
    ...     with fits.open(path) as hdus:
    ...         wcs = WCS(hdus[0].header)
    >>> wcs.pixel_to_world_values(0, 0)  # 0-based pixel indices: row 0, column 0
    (array(-0.75), array(-0.75))
    """
    fits = _optional("astropy.io.fits", "fits", "write_fits")
    the_map = _affine_map("write_fits", pixels)
    data = _file_image(image, the_map, _FITS_KINDS, "FITS")
    if data.dtype == np.bool_:
        data = data.astype(np.uint8)
    cards = _fits_cards(fits, the_map, header)
    hdu = fits.PrimaryHDU(data)
    for card in cards:
        hdu.header.append(card)
    try:
        hdu.verify("exception")
    except Exception as error:  # astropy's VerifyError, or a card it cannot format
        raise ValueError(f"header: the cards do not make a valid FITS header: {error}") from None
    _write_stream(path, overwrite, lambda stream: hdu.writeto(stream))


def _fits_cards(fits: ModuleType, the_map: AffineMap, header: object) -> list[Any]:
    (dxdu, dxdv), (dydu, dydv) = the_map.matrix
    ox, oy = the_map.offset
    placed = [
        ("WCSAXES", "2", "a plane"),
        ("CRPIX1", "1.0", "the centre of column 0 (FITS counts from 1)"),
        ("CRPIX2", "1.0", "the centre of row 0"),
        ("CRVAL1", _fits_real(ox), "x of the centre of row 0, column 0"),
        ("CRVAL2", _fits_real(oy), "y of the centre of row 0, column 0"),
        ("CD1_1", _fits_real(dxdu), "dx per column"),
        ("CD1_2", _fits_real(dxdv), "dx per row"),
        ("CD2_1", _fits_real(dydu), "dy per column"),
        ("CD2_2", _fits_real(dydv), "dy per row"),
    ]
    # From their text, so the values keep all 17 digits (cards given as numbers are cut to
    # the 20 columns of the fixed format).
    cards = [fits.Card.fromstring(f"{key:<8}= {text:>20} / {note}") for key, text, note in placed]
    if header is None:
        return cards
    if not isinstance(header, Mapping):
        raise TypeError(f"header: expected a mapping of keys to cards, got {type(header).__name__}")
    for key, value in header.items():
        if not isinstance(key, str):
            raise TypeError(f"header: keys must be strings, got {key!r}")
        if key.strip().upper() in _FITS_RESERVED:
            raise ValueError(
                f"header: {key!r} is set from the image and the grid; leave it out (the WCS "
                "is the grid's affine map)"
            )
        card = (key, *value) if isinstance(value, tuple) else (key, value)
        try:
            cards.append(fits.Card(*card))
        except (ValueError, TypeError) as error:
            raise ValueError(f"header: card {key!r} is not valid FITS: {error}") from None
    return cards


def _fits_real(value: float) -> str:
    """`value` with every digit a float64 needs, in FITS's notation (a point, an E)."""
    text = repr(value).upper()
    mantissa, _, exponent = text.partition("E")
    if "." not in mantissa:
        mantissa += ".0"
    return mantissa + ("E" + exponent if exponent else "")


def write_geotiff(
    path: str | os.PathLike[str],
    image: object,
    pixels: MappedPixels,
    *,
    crs: object = None,
    overwrite: bool = False,
    nodata: float | None = None,
) -> None:
    """Writes `image` as a one-band GeoTIFF whose transform places it on `pixels`.

    A GeoTIFF's transform maps (column, row) of the file to the plane, counted from the
    top-left corner of its first pixel, so the centre of file row R, column C lies at
    ``transform * (C + 0.5, R + 0.5)``. Where the grid's rows run towards +y (``dydv >
    0``: `pupil_grid`, `centered_grid`, images shown with ``origin="lower"``), the rows
    are written last first, so that a north-up grid makes a north-up file (a positive
    x step, a negative y step, no rotation terms). Otherwise, as for a grid built from a
    north-up transform (`MappedPixels.from_transform`), rows are written as they are.
    Columns are never reordered: a mirrored, rotated or sheared grid gets the transform
    that says so, which GIS software honours (some image viewers do not). Each entry of
    the transform is the exact one rounded once, so the transform a grid was built from
    comes back exactly where its half-pixel shifts are exact in binary (30 m pixels at
    whole-metre corners), and in practice elsewhere too.

    Parameters
    ----------
    path : str or os.PathLike
        Where to write.
    image : array_like
        Real numbers of the grid's shape, of a type GeoTIFF stores (8- to 64-bit integers,
        float32, float64; booleans are stored as bytes of 0 and 1). A masked array needs
        `nodata`, which its masked cells are written as.
    pixels : MappedPixels
        A grid under one affine map.
    crs : object, optional
        The coordinate reference system, as rasterio takes it (``"EPSG:32633"``, a WKT
        string, a ``rasterio.crs.CRS``); None writes none.
    overwrite : bool, default False
        Replace a file that exists at `path`; without it that is an error.
    nodata : float, optional
        The value that marks cells without data, representable in the image's type.

    Raises
    ------
    FileExistsError
        `path` exists and `overwrite` is False.
    TypeError
        `pixels` is not a `MappedPixels`, `image` is not of a type GeoTIFF stores, or
        `nodata` is not a number.
    ValueError
        `pixels` holds per-pixel fields (no single transform describes them) or no pixel,
        `image` is not of the grid's shape (or masked without `nodata`), `nodata` does not
        fit the image's type, or rasterio does not know `crs`.
    ImportError
        rasterio is not installed (``pip install 'tovela[geotiff]'``).

    Examples
    --------
    >>> import pathlib, tempfile
    >>> import rasterio
    >>> from tovela import MappedPixels
    >>> pixels = MappedPixels.pupil_grid(4, 120.0)  # 30 m pixels around (0, 0)
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = pathlib.Path(folder) / "grid.tif"
    ...     write_geotiff(path, np.arange(16.0).reshape(4, 4), pixels, crs="EPSG:32633")
    ...     with rasterio.open(path) as dataset:
    ...         transform, top = dataset.transform, dataset.read(1)[0]
    >>> tuple(transform)[:6]
    (30.0, 0.0, -60.0, 0.0, -30.0, 60.0)
    >>> top  # the grid's last row, y = 45: the file is north-up
    array([12., 13., 14., 15.])
    """
    rasterio = _optional("rasterio", "geotiff", "write_geotiff")
    the_map = _affine_map("write_geotiff", pixels)
    given = image
    data = _file_image(given, the_map, "iuf", "GeoTIFF", masked_ok=True)
    if data.dtype == np.bool_:
        data = data.astype(np.uint8)
    if not rasterio.dtypes.check_dtype(data.dtype):
        raise TypeError(f"image: GeoTIFF does not store elements of type {data.dtype}")
    blank = None if nodata is None else _nodata(nodata, data.dtype)
    if np.ma.isMaskedArray(given):
        if blank is None:
            raise ValueError(
                "image: a masked array needs nodata=, the value its masked cells are written as"
            )
        data = np.ma.getdata(np.ma.asarray(given).astype(data.dtype).filled(blank))
    reference = None
    if crs is not None:
        try:
            reference = rasterio.crs.CRS.from_user_input(crs)
        except (rasterio.errors.CRSError, TypeError) as error:
            raise ValueError(f"crs: rasterio does not know it: {error}") from None
    flip = the_map.matrix[1][1] > 0.0
    transform = rasterio.Affine(*geotiff_transform(the_map, flip))
    rows, cols = the_map.shape
    rows_written = data[::-1] if flip else data
    profile = {
        "driver": "GTiff",
        "height": rows,
        "width": cols,
        "count": 1,
        "dtype": data.dtype.name,
        "crs": reference,
        "transform": transform,
        "nodata": blank,
    }

    def emit(scratch: str) -> None:
        # rasterio warns that GDAL may drop a transform of unit pixels with a corner at
        # (0, 0); the GTiff driver keeps it (the tests read it back).
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
            dataset = rasterio.open(scratch, "w", **profile)
        with dataset:
            dataset.write(rows_written, 1)

    _write_named(path, overwrite, emit)


def geotiff_transform(the_map: AffineMap, flip: bool) -> tuple[float, ...]:
    """(a, b, c, d, e, f) with ``x = a C + b R + c`` and ``y = d C + e R + f`` at corner
    (column C, row R) of the file, whose row R is the grid's row R, or its row
    ``rows - 1 - R`` if `flip`; every entry the exact one rounded once."""
    (dxdu, dxdv), (dydu, dydv) = the_map.matrix
    ox, oy = the_map.offset
    rows = the_map.shape[0]
    # Grid row r = R, or (rows - 1) - R: centre = M (C, r) + offset at corner (C + 1/2, R + 1/2).
    sign = -1 if flip else 1
    first = Fraction(rows - 1) if flip else Fraction(0)
    half = Fraction(1, 2)

    def corner(per_col: float, per_row: float, offset: float) -> float:
        exact = Fraction(offset) + Fraction(per_row) * first
        return float(exact - half * Fraction(per_col) - half * sign * Fraction(per_row))

    # + 0.0: the rows' terms of a flipped axis-aligned grid are 0, not -0.
    return (
        dxdu + 0.0, sign * dxdv + 0.0, corner(dxdu, dxdv, ox),
        dydu + 0.0, sign * dydv + 0.0, corner(dydu, dydv, oy),
    )  # fmt: skip


def _nodata(value: object, dtype: np.dtype[Any]) -> float:
    number = real("nodata", value)
    if dtype.kind == "f":
        if np.isfinite(number) and abs(number) > float(np.finfo(dtype).max):
            raise ValueError(f"nodata: {number!r} is beyond the range of {dtype}")
        return number
    info = np.iinfo(dtype)
    if not (number == int(number) if np.isfinite(number) else False):
        raise ValueError(f"nodata: {number!r} is not an integer, as {dtype} cells are")
    if not info.min <= int(number) <= info.max:
        raise ValueError(f"nodata: {number!r} does not fit {dtype} ({info.min} to {info.max})")
    return number


def to_xarray(image: object, pixels: MappedPixels, *, name: str | None = None) -> Any:
    """`image` as an ``xarray.DataArray`` with the plane coordinates of its pixel centres.

    For a grid whose matrix is diagonal (axis-aligned pixels, as `pupil_grid`,
    `centered_grid` and north-up rasters make), the dimensions are ``("y", "x")`` with
    1-D coordinates: ``x`` the centres of the columns, ``y`` those of the rows, the bits
    of ``pixels.x[0]`` and ``pixels.y[:, 0]``. For any other grid (rotated, sheared, or
    mapped pixel by pixel) the dimensions are ``("row", "col")`` and ``x`` and ``y`` are
    2-D coordinates of that shape, the grid's own centres. The image is wrapped, not
    copied: an array that is not a numpy array but acts like one (a dask array) stays
    what it is.

    Parameters
    ----------
    image : array_like
        Values of the grid's shape.
    pixels : MappedPixels
        A 2-D grid: affine or per-pixel.
    name : str, optional
        The array's name.

    Returns
    -------
    xarray.DataArray

    Raises
    ------
    TypeError
        `pixels` is not a `MappedPixels`.
    ValueError
        `pixels` is not 2-D, or `image` is not of its shape.
    ImportError
        xarray is not installed (``pip install 'tovela[xarray]'``).

    Examples
    --------
    >>> from tovela import MappedPixels, enclosed_circle
    >>> pixels = MappedPixels.pupil_grid(4, 2.0)
    >>> image = to_xarray(enclosed_circle(pixels, (0.0, 0.0), 1.0), pixels)
    >>> image.dims, image.x.values
    (('y', 'x'), array([-0.75, -0.25,  0.25,  0.75]))
    >>> turned = MappedPixels.from_affine((2, 3), [[0.0, -1.0], [1.0, 0.0]])
    >>> to_xarray(np.zeros((2, 3)), turned).x.values  # 2-D: x depends on the row
    array([[ 0.,  0.,  0.],
           [-1., -1., -1.]])
    """
    xarray = _optional("xarray", "xarray", "to_xarray")
    grid = _grid("to_xarray", pixels)
    shape = grid.shape
    if len(shape) != 2:
        raise ValueError(f"pixels: to_xarray takes a 2-D grid, got shape {shape}")
    data = image if hasattr(image, "__array_function__") else np.asarray(image)
    given = getattr(data, "shape", None)
    if given != shape:
        raise ValueError(f"image: expected the grid's shape {shape}, got {given}")
    the_map = pixels_map(grid)
    if the_map is not None and the_map.matrix[0][1] == 0.0 and the_map.matrix[1][0] == 0.0:
        x, y = _axis_centres(the_map)
        return xarray.DataArray(data, dims=("y", "x"), coords={"x": x, "y": y}, name=name)
    if the_map is not None:
        x2, y2 = _plane_centres(the_map)
    else:
        fields = pixel_fields(grid)
        x2, y2 = fields["x"].copy(), fields["y"].copy()
    coords = {"x": (("row", "col"), x2), "y": (("row", "col"), y2)}
    return xarray.DataArray(data, dims=("row", "col"), coords=coords, name=name)


def _axis_centres(the_map: AffineMap) -> tuple[F64, F64]:
    """x of the centres of row 0 and y of those of column 0, formed as the grid forms them."""
    (dxdu, dxdv), (dydu, dydv) = the_map.matrix
    ox, oy = the_map.offset
    rows, cols = the_map.shape
    u = np.arange(cols, dtype=np.float64)
    v = np.arange(rows, dtype=np.float64)
    return dxdu * u + dxdv * 0.0 + ox, dydu * 0.0 + dydv * v + oy


def _plane_centres(the_map: AffineMap) -> tuple[F64, F64]:
    (dxdu, dxdv), (dydu, dydv) = the_map.matrix
    ox, oy = the_map.offset
    rows, cols = the_map.shape
    u = np.arange(cols, dtype=np.float64)[None, :]
    v = np.arange(rows, dtype=np.float64)[:, None]
    return dxdu * u + dxdv * v + ox, dydu * u + dydv * v + oy


def _optional(module: str, extra: str, caller: str) -> ModuleType:
    try:
        return importlib.import_module(module)
    except ImportError as error:
        package = module.split(".")[0]
        raise ImportError(
            f"tovela.{caller} needs {package}; install it with pip install 'tovela[{extra}]'"
        ) from error


def _grid(caller: str, pixels: object) -> MappedPixels:
    if not isinstance(pixels, MappedPixels):
        raise TypeError(f"pixels: expected a tovela.MappedPixels, got {type(pixels).__name__}")
    return pixels


def _affine_map(caller: str, pixels: object) -> AffineMap:
    the_map = pixels_map(_grid(caller, pixels))
    if the_map is None:
        raise ValueError(
            f"pixels: {caller} needs a grid under one affine map (from_affine, centered_grid, "
            "pupil_grid); pixels mapped one by one have no single map to write"
        )
    if 0 in the_map.shape:
        raise ValueError(f"pixels: the grid of shape {the_map.shape} has no pixel to write")
    return the_map


def _file_image(
    image: object, the_map: AffineMap, kinds: str, form: str, *, masked_ok: bool = False
) -> NDArray[Any]:
    if np.ma.isMaskedArray(image) and not masked_ok:
        raise ValueError(
            f"image: {form} has no mask; fill the masked cells first (image.filled(value))"
        )
    data = np.asarray(image)
    if data.dtype != np.bool_ and data.dtype.kind not in kinds:
        raise TypeError(f"image: {form} stores real numbers, got elements of type {data.dtype}")
    if data.shape != the_map.shape:
        raise ValueError(f"image: expected the grid's shape {the_map.shape}, got {data.shape}")
    return data


def _write_stream(path: str | os.PathLike[str], overwrite: bool, emit: Any) -> None:
    """Runs `emit` on a stream that becomes the file at `path`.

    Without `overwrite` the file is created by the opening itself, which fails if it
    exists (so a file made meanwhile is not replaced), and removed if writing fails. With
    it, the bytes go to a new file beside `path` that then takes its place, so a failed
    write leaves the old file as it was.
    """
    target = os.fspath(path)
    if not overwrite or not os.path.lexists(target):
        try:
            # Opened as "wb" for writers that know only the usual modes.
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
            stream = os.fdopen(os.open(target, flags, 0o666), "wb")
        except FileExistsError:
            if not overwrite:
                raise FileExistsError(
                    f"path: {target!r} exists; pass overwrite=True to replace it"
                ) from None
        else:
            try:
                with stream:
                    emit(stream)
            except BaseException:
                os.unlink(target)
                raise
            return
    _write_named(target, True, lambda scratch: _emit_to(scratch, emit))


def _emit_to(scratch: str, emit: Any) -> None:
    with open(scratch, "wb") as stream:
        emit(stream)


def _write_named(path: str | os.PathLike[str], overwrite: bool, emit: Any) -> None:
    """Runs `emit` on the name of a new file beside `path`, which then becomes `path`: by
    a hard link that fails if `path` exists meanwhile, or with `overwrite` by taking the
    place of the old file, which a failed write leaves as it was."""
    target = os.fspath(path)
    if not overwrite and os.path.lexists(target):
        raise FileExistsError(f"path: {target!r} exists; pass overwrite=True to replace it")
    # Through links to the file they name, which keeps its permissions.
    real = os.path.realpath(target)
    folder, base = os.path.split(real)
    handle, scratch = tempfile.mkstemp(prefix=f".{base}.", dir=folder)
    os.close(handle)
    try:
        emit(scratch)
        if overwrite:
            try:
                os.chmod(scratch, os.stat(real).st_mode & 0o7777)
            except FileNotFoundError:  # nothing to replace: the mode of a new file
                os.chmod(scratch, 0o666 & ~_umask())
            os.replace(scratch, real)
        else:
            os.chmod(scratch, 0o666 & ~_umask())
            try:
                os.link(scratch, target)
            except FileExistsError:
                raise FileExistsError(
                    f"path: {target!r} exists; pass overwrite=True to replace it"
                ) from None
            except OSError:  # a file system without hard links: copied, created afresh
                with open(scratch, "rb") as source:
                    _write_stream(target, False, lambda out: shutil.copyfileobj(source, out))
    finally:
        if os.path.lexists(scratch):
            os.unlink(scratch)


def _umask() -> int:
    """The process's file mode mask, read without setting it (setting it, even back, races
    with other threads creating files); 0o022 where the system does not say."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022
