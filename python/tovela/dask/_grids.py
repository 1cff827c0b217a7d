# mypy: disable-error-code="no-untyped-call"
"""Pixels whose fields are dask arrays, and their coverage chunk by chunk."""

from __future__ import annotations

import functools
import math
from collections.abc import Callable
from typing import Any

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike, NDArray

import tovela

from .._checks import F64, address, as_real, parse_circle, require_real_dtype
from .._closed_forms import (
    Circle,
    NativeGrid,
    Prepared,
    SharedLine,
    StrutEdges,
    native_grid,
    require_tangent_radius,
)
from .._deprecations import renamed
from .._outputs import fresh_array
from .._threads import check_threads, resolve
from ..geometry import (
    AffineMap,
    Line,
    MappedPixels,
    Strut,
    affine_map,
    broadcast_shape,
    centered_map,
    exact_line,
    exact_strut,
    pixels_map,
    spectral_norm,
)

__all__ = [
    "DaskMappedPixels",
    "enclosed_circle",
    "enclosed_strut",
    "map_pixels",
    "pixel_frac",
    "require_pixels",
]

# Chunk side of pixel grids built here: the fields of 1024 x 1024 pixels are at most 64 MiB
# per task, small enough for many workers on one machine, large enough that the kernels,
# not the scheduler, take the time.
GRID_CHUNK = 1024


class DaskMappedPixels:
    """`tovela.MappedPixels` whose eight fields are dask arrays of one shape and chunking.

    Chunk by chunk, the fields make a `MappedPixels` that the coverage functions of this
    module hand to the single-process kernels. Build a whole grid lazily with
    `from_affine` or `centered_grid`, or pass the fields yourself. A grid built lazily
    keeps its map, `affine`: the coverage functions of this module then send each task
    the map and its chunk's bounds alone, and the task forms its pixels' fields in the
    kernel's loop, so no field is made at all; a field is made chunk by chunk only where
    it is read (``pixels.x``, `map_pixels`).

    Parameters
    ----------
    u, v, x, y, dxdu, dxdv, dydu, dydv : dask array or array_like
        The fields, as for `tovela.MappedPixels`; they broadcast to one shape. Arrays that
        are not dask arrays are wrapped (and so travel inside the task graph: for large
        data, build dask arrays that load or compute their chunks on the workers).
    chunks : chunk specification, optional
        The chunking of every field. By default the chunks of the first dask array given
        at the full shape, else Dask's automatic chunking.
    check : bool, default True
        Every task checks its chunk as `tovela.MappedPixels` does (finite values,
        non-singular matrices) and raises when the result is computed; each coverage
        call pays about one kernel's time for it. Pass False for data known to be sound.

    Examples
    --------
    >>> import numpy as np
    >>> p = DaskMappedPixels(np.arange(4.0), 0.0, np.arange(4.0), 0.0, 1.0, 0.0, 0.0, 1.0,
    ...                      chunks=2)
    >>> p.shape, p.chunks
    ((4,), ((2, 2),))
    """

    __slots__ = ("_fields", "_check", "_map")
    FIELDS = MappedPixels.FIELDS

    def __init__(
        self,
        u: ArrayLike | da.Array,
        v: ArrayLike | da.Array,
        x: ArrayLike | da.Array,
        y: ArrayLike | da.Array,
        dxdu: ArrayLike | da.Array,
        dxdv: ArrayLike | da.Array,
        dydu: ArrayLike | da.Array,
        dydv: ArrayLike | da.Array,
        *,
        chunks: Any = None,
        check: bool = True,
    ) -> None:
        given = dict(zip(self.FIELDS, (u, v, x, y, dxdu, dxdv, dydu, dydv)))
        arrays: dict[str, da.Array | NDArray[Any]] = {}
        for name, value in given.items():
            if isinstance(value, da.Array):
                require_real_dtype(f"DaskMappedPixels.{name}", value.dtype)
                arrays[name] = value
            else:
                arrays[name] = as_real(f"DaskMappedPixels.{name}", value)
        unknown = next((n for n, a in arrays.items() if any(math.isnan(k) for k in a.shape)), None)
        if unknown is not None:
            raise ValueError(
                f"DaskMappedPixels.{unknown}: the fields need known shapes (compute_chunk_sizes)"
            )
        shape = broadcast_shape("DaskMappedPixels", {n: a.shape for n, a in arrays.items()})
        if chunks is None:
            first = next(
                (a for a in arrays.values() if isinstance(a, da.Array) and a.shape == shape), None
            )
            chunks = first.chunks if first is not None else "auto"
        target = da.core.normalize_chunks(chunks, shape, dtype=np.float64)
        self._fields: dict[str, da.Array] = {
            name: _spread(a, shape, target).astype(np.float64) for name, a in arrays.items()
        }
        self._check = bool(check)
        self._map: AffineMap | None = None

    @classmethod
    def from_affine(
        cls,
        shape: tuple[int, int],
        matrix: ArrayLike,
        offset: ArrayLike = (0.0, 0.0),
        *,
        chunks: Any = GRID_CHUNK,
    ) -> DaskMappedPixels:
        """A whole grid under one affine map, kept as the map alone.

        The same grid as `tovela.MappedPixels.from_affine`, value for value: the pixel in
        row r and column c has ``(u, v) = (c, r)`` and plane centre
        ``matrix @ (c, r) + offset``. The map is checked here, before any task runs: the
        matrix finite and non-singular, every pixel centre finite. The coverage functions
        of this module send each task the map and its chunk's bounds, and the kernel forms
        the chunk's fields from their global rows and columns as it goes; the fields, as
        dask arrays, are built chunk by chunk by the tasks that read them.

        Parameters
        ----------
        shape : (int, int)
            Rows and columns.
        matrix : array_like, shape (2, 2)
            ``[[dxdu, dxdv], [dydu, dydv]]``, shared by every pixel.
        offset : (float, float), default (0, 0)
            Plane centre of the pixel in row 0, column 0.
        chunks : chunk specification, default 1024
            Chunking of the grid (a number is the side of square chunks).

        Examples
        --------
        >>> p = DaskMappedPixels.from_affine((2, 3), [[1.0, 0.0], [0.0, 1.0]], (-1.0, -0.5),
        ...                                  chunks=(1, 2))
        >>> p.x.compute(scheduler="sync")
        array([[-1.,  0.,  1.],
               [-1.,  0.,  1.]])
        """
        # The checks of the single-process grid, with its messages: O(1), whatever the shape.
        return cls._from_map(affine_map(shape, matrix, offset), chunks)

    @classmethod
    def _from_map(cls, the_map: AffineMap, chunks: Any) -> DaskMappedPixels:
        rows, cols = the_map.shape
        (a, b), (c, d) = the_map.matrix
        ox, oy = the_map.offset
        target = da.core.normalize_chunks(chunks, (rows, cols), dtype=np.float64)
        recipe = (a, b, c, d, ox, oy)
        meta = np.empty((0, 0))
        fields = {}
        for name in ("u", "v", "x", "y"):
            fields[name] = da.map_blocks(
                _affine_field, chunks=target, dtype=np.float64, meta=meta, field=name,
                recipe=recipe,
            )  # fmt: skip
        for name, value in zip(("dxdu", "dxdv", "dydu", "dydv"), (a, b, c, d)):
            # Named by the value's bits (-0.0 is not 0.0): equal entries of the matrix are
            # one dask array, and so one array per chunk, as the whole grid shares them.
            fields[name] = da.map_blocks(
                _constant_field, chunks=target, dtype=np.float64, meta=meta, bits=value.hex()
            )
        pixels = cls.__new__(cls)
        pixels._fields = fields
        pixels._check = False
        pixels._map = the_map
        return pixels

    @classmethod
    def centered_grid(cls, size: int, *, chunks: Any = GRID_CHUNK) -> DaskMappedPixels:
        """Unit pixels laid out as the image of `accumulate_triangles` of that `size`.

        As `tovela.MappedPixels.centered_grid`, built chunk by chunk.

        Examples
        --------
        >>> DaskMappedPixels.centered_grid(3).x.compute(scheduler="sync")[0]
        array([-1.,  0.,  1.])
        """
        return cls._from_map(centered_map(size), chunks)

    @classmethod
    def centred_grid(cls, size: int, *, chunks: Any = GRID_CHUNK) -> DaskMappedPixels:
        """Deprecated spelling of `centered_grid`, removed in the next release."""
        renamed("DaskMappedPixels.centred_grid", "DaskMappedPixels.centered_grid")
        return cls.centered_grid(size, chunks=chunks)

    @property
    def shape(self) -> tuple[int, ...]:
        return tuple(self._fields["u"].shape)

    @property
    def ndim(self) -> int:
        return len(self.shape)

    @property
    def size(self) -> int:
        return math.prod(self.shape)

    @property
    def chunks(self) -> tuple[tuple[int, ...], ...]:
        return tuple(self._fields["u"].chunks)

    @property
    def affine(self) -> AffineMap | None:
        """The grid's one affine map when `from_affine` or `centered_grid` built it, else None."""
        return self._map

    @property
    def check(self) -> bool:
        """Whether tasks check their chunk before the kernels see it."""
        return self._check

    @property
    def u(self) -> da.Array:
        return self._fields["u"]

    @property
    def v(self) -> da.Array:
        return self._fields["v"]

    @property
    def x(self) -> da.Array:
        return self._fields["x"]

    @property
    def y(self) -> da.Array:
        return self._fields["y"]

    @property
    def dxdu(self) -> da.Array:
        return self._fields["dxdu"]

    @property
    def dxdv(self) -> da.Array:
        return self._fields["dxdv"]

    @property
    def dydu(self) -> da.Array:
        return self._fields["dydu"]

    @property
    def dydv(self) -> da.Array:
        return self._fields["dydv"]

    def __repr__(self) -> str:
        return f"DaskMappedPixels(shape={self.shape}, chunks={self.chunks})"


def grid_affine(pixels: object) -> AffineMap | None:
    """The one affine map of an eager or lazy grid (None when it has none), for the calls
    that take either; TypeError naming `pixels` for anything else."""
    if isinstance(pixels, DaskMappedPixels):
        return pixels.affine
    if isinstance(pixels, MappedPixels):
        return pixels_map(pixels)
    raise TypeError(
        "pixels: expected a tovela.MappedPixels or tovela.dask.DaskMappedPixels, got "
        f"{type(pixels).__name__}"
    )


def _spread(
    array: da.Array | NDArray[Any],
    shape: tuple[int, ...],
    chunks: tuple[tuple[int, ...], ...],
) -> da.Array:
    """`array` broadcast to `shape` in `chunks`: cut in the target's chunks along the axes
    it has in full, so each task broadcasts its own piece and no chunk larger than the
    given data is stored or sent."""
    lead = len(shape) - array.ndim
    own = tuple(
        chunks[lead + k] if n == shape[lead + k] else (n,) for k, n in enumerate(array.shape)
    )
    if isinstance(array, da.Array):
        piece = array if array.chunks == own else array.rechunk(own)
    else:
        piece = da.from_array(array, chunks=own)
    spread: da.Array = da.broadcast_to(piece, shape, chunks=chunks)
    return spread


def _affine_field(
    block_info: dict[Any, Any] | None = None,
    *,
    field: str,
    recipe: tuple[float, float, float, float, float, float],
) -> F64:
    """One chunk of u, v, x or y of an affine grid, in the arithmetic of
    `MappedPixels.from_affine`, so every element has the bits of the whole grid's."""
    assert block_info is not None
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    shape = (r1 - r0, c1 - c0)
    a, b, c, d, ox, oy = recipe
    # The column and row numbers once each; broadcasting then forms every element by the
    # same operations as the whole grid's full arrays, with fewer chunk-sized temporaries.
    u = np.arange(c0, c1, dtype=np.float64)[None, :]
    v = np.arange(r0, r1, dtype=np.float64)[:, None]
    out = fresh_array(shape)
    if field == "u":
        np.copyto(out, u)
        return out
    if field == "v":
        np.copyto(out, v)
        return out
    m, n, o = (a, b, ox) if field == "x" else (c, d, oy)
    centres = np.add(m * u, n * v, out=out)
    centres += o
    return centres


def _constant_field(block_info: dict[Any, Any] | None = None, *, bits: str) -> F64:
    assert block_info is not None
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    out = fresh_array((r1 - r0, c1 - c0))
    out.fill(float.fromhex(bits))
    return out


def _chunk_pixels(
    blocks: tuple[F64, ...], check: bool, info: dict[Any, Any] | None
) -> MappedPixels:
    try:
        return MappedPixels(*blocks, check=check)
    except ValueError as exc:
        if info is None:
            raise
        start = tuple(lo for lo, _ in info[0]["array-location"])
        raise ValueError(f"{exc} (index within the chunk that starts at {start})") from None


def _apply(
    function: Callable[..., Any],
    args: tuple[Any, ...],
    kwargs: dict[str, Any],
    check: bool,
    *blocks: F64,
    block_info: dict[Any, Any] | None = None,
) -> Any:
    return function(_chunk_pixels(blocks, check, block_info), *args, **kwargs)


def map_pixels(
    function: Callable[..., Any],
    pixels: DaskMappedPixels,
    *args: Any,
    dtype: Any = np.float64,
    **kwargs: Any,
) -> da.Array:
    """``function(chunk, *args, **kwargs)`` on every chunk of `pixels`, as one dask array.

    `chunk` is a `tovela.MappedPixels` of the chunk's shape, holding its fields (on an
    affine grid the task forms them, as `tovela.MappedPixels.from_affine` would); the
    function returns an array of that shape. Several coverage calls in one function share
    the chunk's pixels, as calls of the functions of this module on pixels given by their
    fields do once Dask fuses them. The coverage functions of this module on an affine
    grid need no fields at all.
    The function must be importable by the workers, or picklable by value (a lambda or a
    function of a script is).

    Examples
    --------
    >>> import tovela
    >>> def pupil(pixels, radius, hole):
    ...     disc = tovela.enclosed_circle(pixels, (0.0, 0.0), radius)
    ...     return disc - tovela.enclosed_circle(pixels, (0.0, 0.0), hole)
    >>> p = DaskMappedPixels.centered_grid(7, chunks=4)
    >>> map_pixels(pupil, p, 3.0, 1.5).compute(scheduler="sync")[3]
    array([0.5, 1. , 0. , 0. , 0. , 1. , 0.5])
    """
    p = require_pixels(pixels)
    fields = [getattr(p, name) for name in p.FIELDS]
    task = functools.partial(_apply, function, args, kwargs, p.check)
    result: da.Array = da.map_blocks(
        task, *fields, dtype=dtype, meta=np.empty((0,) * p.ndim, dtype=dtype)
    )
    return result


def require_pixels(pixels: object) -> DaskMappedPixels:
    if not isinstance(pixels, DaskMappedPixels):
        raise TypeError(
            f"pixels: expected a tovela.dask.DaskMappedPixels, got {type(pixels).__name__}"
        )
    return pixels


def pixel_frac(pixels: DaskMappedPixels, line: Line, *, threads: int | None = None) -> da.Array:
    """`tovela.pixel_frac` of one line for every pixel, chunk by chunk.

    Bit for bit the single-process result, for any chunking.

    Parameters
    ----------
    pixels : DaskMappedPixels
        The pixels.
    line : tovela.Line
        The line, shared by every pixel.
    threads : int, optional
        Threads of each task's call (see `tovela.set_threads`); by default the setting in
        the worker process.

    Returns
    -------
    dask array of float64
        The fraction of each pixel on the right of `line`, chunked like `pixels`.
    """
    p = require_pixels(pixels)
    if not isinstance(line, Line):
        raise TypeError(f"line: expected a tovela.Line, got {type(line).__name__}")
    count = check_threads(threads)
    if p.affine is not None:
        return _affine_coverage(p, SharedLine(*exact_line("line", line)), count)
    return map_pixels(_shared_line, p, line=line, threads=count)


def _shared_line(pixels: MappedPixels, *, line: Line, threads: int | None) -> F64:
    return tovela.pixel_frac(pixels, line, threads=threads)


def enclosed_circle(
    pixels: DaskMappedPixels, center: ArrayLike, radius: float, *, threads: int | None = None
) -> da.Array:
    """`tovela.enclosed_circle`, chunk by chunk; bit for bit the single-process result.

    Parameters
    ----------
    pixels : DaskMappedPixels
        The pixels.
    center : (float, float)
        Centre of the circle.
    radius : float
        Radius, finite and not negative; not smaller than any pixel (see
        `tovela.enclosed_circle`; checked with each chunk).
    threads : int, optional
        As for `pixel_frac`.

    Returns
    -------
    dask array of float64
        The fraction of each pixel inside the circle, chunked like `pixels`.
    """
    p = require_pixels(pixels)
    cx, cy, r = parse_circle(center, radius)
    count = check_threads(threads)
    the_map = p.affine
    if the_map is not None:
        (a, b), (c, d) = the_map.matrix
        # The bound of the single-process grid, so its refusals are this grid's too, and
        # before any task runs.
        require_tangent_radius(r, spectral_norm(a, b, c, d) if p.size else 0.0)
        return _affine_coverage(p, Circle(cx, cy, r), count)
    return map_pixels(tovela.enclosed_circle, p, (cx, cy), r, threads=count)


def enclosed_strut(
    pixels: DaskMappedPixels, strut: Strut, *, threads: int | None = None
) -> da.Array:
    """`tovela.enclosed_strut`, chunk by chunk; bit for bit the single-process result.

    Parameters
    ----------
    pixels : DaskMappedPixels
        The pixels.
    strut : tovela.Strut
        The strut.
    threads : int, optional
        As for `pixel_frac`.

    Returns
    -------
    dask array of float64
        The fraction of each pixel inside the strut, chunked like `pixels`.
    """
    p = require_pixels(pixels)
    s = exact_strut("strut", strut)
    count = check_threads(threads)
    if p.affine is not None:
        return _affine_coverage(p, StrutEdges.of(s), count)
    return map_pixels(tovela.enclosed_strut, p, s, threads=count)


def _affine_coverage(pixels: DaskMappedPixels, shape: Prepared, threads: int | None) -> da.Array:
    """The coverage of an affine grid by a prepared shape, one task per chunk: each task
    holds the map, the shape and its chunk's bounds, nothing per pixel."""
    assert pixels.affine is not None
    result: da.Array = da.map_blocks(
        _affine_chunk, chunks=pixels.chunks, dtype=np.float64, meta=np.empty((0, 0)),
        grid=native_grid(pixels.affine), shape=shape, threads=threads,
    )  # fmt: skip
    return result


def _affine_chunk(
    block_info: dict[Any, Any] | None = None,
    *,
    grid: NativeGrid,
    shape: Prepared,
    threads: int | None,
) -> F64:
    """One chunk of the coverage of an affine grid: the window of the whole grid's call that
    the chunk covers, each pixel's fields formed from its global row and column, so the
    chunk holds the bits of those pixels of one single-process call."""
    assert block_info is not None
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    chunk = fresh_array((r1 - r0, c1 - c0))
    count = resolve(threads, chunk.size, r1 - r0)
    shape.on_grid(grid, address(chunk), (r0, r1, c0, c1), count)
    return chunk
