# mypy: disable-error-code="no-untyped-call"
"""The kernels on Dask: one task per chunk or partition, as many cores as there are workers.

Every tovela function holds the interpreter lock and starts no threads, so one process
computes on one core. This module builds Dask task graphs that call the same functions on
pieces of the input; run them on worker processes (``dask.distributed.LocalCluster`` on one
machine, a scheduler address for many) to use more cores. Nothing here schedules work: it
only describes it.

What the pieces give back:

* Coverage (`pixel_frac`, `enclosed_circle`, `enclosed_strut`) and masks
  (`poly_grid_contains`) are per element, so every chunk is computed exactly as the same
  elements of one call: the results are bit for bit those of the single-process function,
  whatever the chunking.
* Clipping (`clip_triangles_to_circle`, `clip_triangles_to_strut`) treats triangles one at
  a time: the pieces of the partitions, concatenated in partition order, are bit for bit
  those of one call, and the counts are the sums of the partitions' counts.
* Deposition (`accumulate_triangles`) deposits each partition onto a zeroed image of its
  own and adds the images. One call adds every pixel's terms ``w * a`` in triangle order
  with one rounding each; here the partial sums are added instead, so a pixel may differ
  from one call's by rounding. With ``m`` terms on a pixel and ``P`` partitions the two
  differ by at most ``gamma(2*m + P - 1) * sum(|w * a|)``, with
  ``gamma(k) = k*u / (1 - k*u)`` and ``u = 2**-53`` (see `accumulate_triangles`). With one
  partition the image is bit for bit that of one call.

Arguments that can be checked without the data (centres, radii, struts, lines, grid
sizes, the shape of an affine map) are checked when the graph is built, with the messages
of the single-process functions. Checks of the data themselves (finite coordinates,
non-singular matrices) run in the tasks and raise when the result is computed.

Examples
--------
>>> import tovela
>>> import tovela.dask as td
>>> pixels = td.DaskMappedPixels.centred_grid(5, chunks=2)
>>> pixels.chunks
((2, 2, 1), (2, 2, 1))
>>> coverage = td.enclosed_circle(pixels, (0.0, 0.0), 2.0)
>>> whole = tovela.enclosed_circle(tovela.MappedPixels.centred_grid(5), (0.0, 0.0), 2.0)
>>> bool((coverage.compute(scheduler="sync") == whole).all())
True
"""

from __future__ import annotations

import functools
import math
import operator
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

try:
    import dask
    import dask.array as da
    from dask.delayed import Delayed, delayed
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        "tovela.dask needs Dask: install it with  pip install 'tovela[dask]'"
    ) from exc

import tovela

from .clip import ClipResult
from .geometry import Line, MappedPixels, Strut, affine_map

__all__ = [
    "DaskClipResult",
    "DaskMappedPixels",
    "accumulate_triangles",
    "clip_triangles_to_circle",
    "clip_triangles_to_strut",
    "enclosed_circle",
    "enclosed_strut",
    "map_pixels",
    "pixel_frac",
    "poly_grid_contains",
]

F64 = NDArray[np.float64]

# Chunk side of pixel grids built here: the fields of 1024 x 1024 pixels are at most 64 MiB
# per task, small enough for many workers on one machine, large enough that the kernels,
# not the scheduler, take the time.
GRID_CHUNK = 1024

# Bytes per block of a mask when the caller gives no chunks: rows in blocks, columns whole,
# since every column block would visit every edge of the polygon again.
_MASK_BLOCK_BYTES = 1 << 25

_INT32_MAX = 2**31 - 1

# Images per sum in the tree that adds the partitions' images: each sum holds its inputs
# and its result, so this bounds a task's memory at five images.
_SPLIT_EVERY = 4

_IDENTITY = ((1.0, 0.0), (0.0, 1.0))


def _empty_pixels() -> MappedPixels:
    """No pixels at all: a single-process call on them checks every argument but the
    pixels and computes nothing."""
    return MappedPixels.from_affine((0, 0), _IDENTITY)


# --------------------------------------------------------------------------- pixels


class DaskMappedPixels:
    """`tovela.MappedPixels` whose eight fields are dask arrays of one shape and chunking.

    Chunk by chunk, the fields make a `MappedPixels` that the coverage functions of this
    module hand to the single-process kernels. Build a whole grid lazily with
    `from_affine` or `centred_grid` (each task makes only its own chunk, so no field is
    ever held whole), or pass the fields yourself.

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

    __slots__ = ("_fields", "_check")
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
            array = value if isinstance(value, da.Array) else np.asarray(value)
            if array.dtype.kind not in "biuf":
                raise TypeError(
                    f"DaskMappedPixels.{name}: expected real numbers, got dtype {array.dtype}"
                )
            arrays[name] = array
        unknown = next((n for n, a in arrays.items() if any(math.isnan(k) for k in a.shape)), None)
        if unknown is not None:
            raise ValueError(
                f"DaskMappedPixels.{unknown}: the fields need known shapes (compute_chunk_sizes)"
            )
        try:
            shape = np.broadcast_shapes(*(a.shape for a in arrays.values()))
        except ValueError:
            shapes = ", ".join(f"{name} {a.shape}" for name, a in arrays.items())
            raise ValueError(
                "DaskMappedPixels: the arrays must have one shape or broadcast to one; "
                f"got {shapes}"
            ) from None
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

    @classmethod
    def _from_fields(cls, fields: dict[str, da.Array], check: bool) -> DaskMappedPixels:
        pixels = cls.__new__(cls)
        pixels._fields = fields
        pixels._check = check
        return pixels

    @classmethod
    def from_affine(
        cls,
        shape: tuple[int, int],
        matrix: ArrayLike,
        offset: ArrayLike = (0.0, 0.0),
        *,
        chunks: Any = GRID_CHUNK,
    ) -> DaskMappedPixels:
        """A whole grid under one affine map, each chunk built by the task that uses it.

        The same grid as `tovela.MappedPixels.from_affine`, value for value: the pixel in
        row r and column c has ``(u, v) = (c, r)`` and plane centre
        ``matrix @ (c, r) + offset``. The map is checked here, before any task runs: the
        matrix finite and non-singular, every pixel centre finite.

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
        the_map = affine_map(shape, matrix, offset)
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
        return cls._from_fields(fields, check=False)

    @classmethod
    def centred_grid(cls, size: int, *, chunks: Any = GRID_CHUNK) -> DaskMappedPixels:
        """Unit pixels laid out as the image of `accumulate_triangles` of that `size`.

        As `tovela.MappedPixels.centred_grid`, built chunk by chunk.

        Examples
        --------
        >>> DaskMappedPixels.centred_grid(3).x.compute(scheduler="sync")[0]
        array([-1.,  0.,  1.])
        """
        side = _size(size)
        h = float((side - 1) // 2)
        return cls.from_affine((side, side), _IDENTITY, (-h, -h), chunks=chunks)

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
    if field == "u":
        return np.broadcast_to(u, shape).copy()
    if field == "v":
        return np.broadcast_to(v, shape).copy()
    m, n, o = (a, b, ox) if field == "x" else (c, d, oy)
    centres = np.add(m * u, n * v)
    centres += o
    return centres


def _constant_field(block_info: dict[Any, Any] | None = None, *, bits: str) -> F64:
    assert block_info is not None
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    return np.full((r1 - r0, c1 - c0), float.fromhex(bits))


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

    `chunk` is a `tovela.MappedPixels` of the chunk's shape; the function returns an array
    of that shape. Several coverage calls in one function share the chunk's pixels, as
    calls of the functions of this module on the same pixels do once Dask fuses them.
    The function must be importable by the workers, or picklable by value (a lambda or a
    function of a script is).

    Examples
    --------
    >>> import tovela
    >>> def pupil(pixels, radius, hole):
    ...     disc = tovela.enclosed_circle(pixels, (0.0, 0.0), radius)
    ...     return disc - tovela.enclosed_circle(pixels, (0.0, 0.0), hole)
    >>> p = DaskMappedPixels.centred_grid(7, chunks=4)
    >>> map_pixels(pupil, p, 3.0, 1.5).compute(scheduler="sync")[3]
    array([0.5, 1. , 0. , 0. , 0. , 1. , 0.5])
    """
    p = _require_pixels(pixels)
    fields = [getattr(p, name) for name in p.FIELDS]
    task = functools.partial(_apply, function, args, kwargs, p.check)
    result: da.Array = da.map_blocks(
        task, *fields, dtype=dtype, meta=np.empty((0,) * p.ndim, dtype=dtype)
    )
    return result


def _require_pixels(pixels: object) -> DaskMappedPixels:
    if not isinstance(pixels, DaskMappedPixels):
        raise TypeError(
            f"pixels: expected a tovela.dask.DaskMappedPixels, got {type(pixels).__name__}"
        )
    return pixels


def pixel_frac(pixels: DaskMappedPixels, line: Line) -> da.Array:
    """`tovela.pixel_frac` of one line for every pixel, chunk by chunk.

    Bit for bit the single-process result, for any chunking.

    Parameters
    ----------
    pixels : DaskMappedPixels
        The pixels.
    line : tovela.Line
        The line, shared by every pixel.

    Returns
    -------
    dask array of float64
        The fraction of each pixel on the right of `line`, chunked like `pixels`.
    """
    p = _require_pixels(pixels)
    if not isinstance(line, Line):
        raise TypeError(f"line: expected a tovela.Line, got {type(line).__name__}")
    return map_pixels(_shared_line, p, line=line)


def _shared_line(pixels: MappedPixels, *, line: Line) -> F64:
    return tovela.pixel_frac(pixels, line)


def enclosed_circle(pixels: DaskMappedPixels, center: ArrayLike, radius: float) -> da.Array:
    """`tovela.enclosed_circle`, chunk by chunk; bit for bit the single-process result.

    Parameters
    ----------
    pixels : DaskMappedPixels
        The pixels.
    center : (float, float)
        Centre of the circle.
    radius : float
        Radius, finite and not negative; not smaller than any pixel (see
        `tovela.enclosed_circle`).

    Returns
    -------
    dask array of float64
        The fraction of each pixel inside the circle, chunked like `pixels`.
    """
    p = _require_pixels(pixels)
    tovela.enclosed_circle(_empty_pixels(), center, radius)
    return map_pixels(tovela.enclosed_circle, p, center, radius)


def enclosed_strut(pixels: DaskMappedPixels, strut: Strut) -> da.Array:
    """`tovela.enclosed_strut`, chunk by chunk; bit for bit the single-process result.

    Parameters
    ----------
    pixels : DaskMappedPixels
        The pixels.
    strut : tovela.Strut
        The strut.

    Returns
    -------
    dask array of float64
        The fraction of each pixel inside the strut, chunked like `pixels`.
    """
    p = _require_pixels(pixels)
    tovela.enclosed_strut(_empty_pixels(), strut)
    return map_pixels(tovela.enclosed_strut, p, strut)


# ---------------------------------------------------------------------------- masks


def _mask_block(grid_y: F64, grid_x: F64, poly_x: F64, poly_y: F64) -> NDArray[np.bool_]:
    return tovela.poly_grid_contains(poly_x, poly_y, grid_x, grid_y)


def poly_grid_contains(
    poly_x: ArrayLike,
    poly_y: ArrayLike,
    grid_x: ArrayLike,
    grid_y: ArrayLike,
    *,
    chunks: Any = None,
) -> da.Array:
    """`tovela.poly_grid_contains` over blocks of rows and columns of the grid.

    A point's state depends only on the crossings of its row and its own x, so a block's
    mask is the same slice of the whole mask, bit for bit. The arguments are checked here
    as the single-process function checks them (over the whole grid: blocks of a grid_x
    that is not sorted may each be sorted).

    Parameters
    ----------
    poly_x, poly_y : array_like, shape (n,)
        The polygon, as for `tovela.poly_grid_contains`.
    grid_x : array_like, shape (cols,)
        Column x values, finite, non-decreasing.
    grid_y : array_like, shape (rows,)
        Row y values, finite, any order.
    chunks : chunk specification, optional
        Blocks of (rows, cols). By default blocks of whole rows of about 32 MiB: a block of
        columns visits every edge of the polygon again for each of its rows.

    Returns
    -------
    dask array of bool, shape (rows, cols)

    Examples
    --------
    >>> g = [-0.5, 0, 0.5, 1, 1.5]
    >>> m = poly_grid_contains([0, 1, 1, 0], [0, 0, 1, 1], g, g, chunks=2)
    >>> m.compute(scheduler="sync").astype(int)[2:4]
    array([[0, 0, 1, 1, 0],
           [0, 0, 1, 1, 0]])
    """
    # Empty row or column ranges: the single-process checks of the whole arguments run,
    # and the kernel computes nothing.
    tovela.poly_grid_contains(poly_x, poly_y, grid_x, np.empty(0))
    tovela.poly_grid_contains(poly_x, poly_y, np.empty(0), grid_y)
    px, py, gx, gy = (
        np.ascontiguousarray(a, dtype=np.float64) for a in (poly_x, poly_y, grid_x, grid_y)
    )
    shape = (gy.size, gx.size)
    if chunks is None:
        chunks = (max(1, _MASK_BLOCK_BYTES // max(1, gx.size)), -1)
    rows, cols = da.core.normalize_chunks(chunks, shape, dtype=np.bool_)
    mask: da.Array = da.blockwise(
        _mask_block, "ij",
        da.from_array(gy, chunks=(rows,)), "i",
        da.from_array(gx, chunks=(cols,)), "j",
        da.from_array(px, chunks=-1), "k",
        da.from_array(py, chunks=-1), "k",
        concatenate=True, dtype=np.bool_, meta=np.empty((0, 0), dtype=np.bool_),
    )  # fmt: skip
    return mask


# ------------------------------------------------------------------- triangle lists


def _triangle_form(name: str, shape: tuple[float, ...]) -> None:
    if not ((len(shape) == 3 and shape[1:] == (3, 2)) or (len(shape) == 2 and shape[1] == 6)):
        raise ValueError(
            f"{name}: expected triangles of shape (N, 3, 2) or (N, 6), got shape {shape}"
        )


def _triangles(given: object) -> da.Array:
    """The triangle list as a dask array of shape (N, 6) or (N, 3, 2) whose row chunks are
    the partitions and whose other axes are one chunk each."""
    triangles = given
    if isinstance(given, (list, tuple)):
        if not given:
            raise ValueError("triangles: expected at least one partition, got an empty list")
        parts = [np.asarray(part) for part in given]
        for k, part in enumerate(parts):
            _triangle_form(f"triangles: partition {k}", part.shape)
            if part.shape[1:] != parts[0].shape[1:]:
                raise ValueError(
                    f"triangles: partition {k} has shape {part.shape} and partition 0 "
                    f"{parts[0].shape}; give every partition in one form"
                )
        # One array cut at the partitions' bounds keeps empty partitions as chunks (a
        # concatenation of dask arrays would drop them), so per-partition weights line up.
        sizes = tuple(len(part) for part in parts)
        triangles = da.from_array(np.concatenate(parts), chunks=(sizes,) + parts[0].shape[1:])
    if not isinstance(triangles, da.Array):
        raise TypeError(
            "triangles: expected a dask array chunked by rows, or a list of partitions; "
            f"got {type(triangles).__name__} (dask.array.from_array(triangles, "
            "chunks=(rows, -1)) makes partitions of an array)"
        )
    _triangle_form("triangles", triangles.shape)
    if triangles.dtype.kind not in "biuf":
        raise TypeError(f"triangles: expected real numbers, got dtype {triangles.dtype}")
    if any(len(c) > 1 for c in triangles.chunks[1:]):
        whole: da.Array = triangles.rechunk({axis: -1 for axis in range(1, triangles.ndim)})
        return whole
    return triangles


def _partitions(array: da.Array) -> list[Delayed]:
    return list(array.to_delayed().ravel())


def _same(a: tuple[float, ...], b: tuple[float, ...]) -> bool:
    """Equal sizes, where a size not yet known (NaN) equals only another unknown one."""
    return len(a) == len(b) and all(
        x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b)
    )


def _per_triangle(name: str, given: object, tris: da.Array) -> list[Any]:
    """The numerator (or denominator) argument of each partition: the scalar itself, or the
    partition's slice of the values."""
    count = len(tris.chunks[0])
    value: da.Array
    if isinstance(given, da.Array):
        value = given
    elif isinstance(given, (list, tuple)) and given and all(np.ndim(v) == 1 for v in given):
        sizes = tuple(len(v) for v in given)
        if not _same(sizes, tris.chunks[0]):
            raise ValueError(
                f"{name}: arrays of lengths {sizes} for partitions of {tris.chunks[0]} triangles"
            )
        value = da.from_array(np.concatenate([np.asarray(v) for v in given]), chunks=(sizes,))
    else:
        array = np.asarray(given)
        if array.ndim == 0:
            if array.dtype.kind not in "biuf":
                raise TypeError(f"{name}: expected real numbers, got {type(given).__name__}")
            return [given] * count
        value = da.from_array(array, chunks=-1)
    rows = tris.shape[0]
    if value.ndim != 1 or not _same(value.shape, (rows,)):
        raise ValueError(f"{name}: expected shape ({rows},), one per triangle, got {value.shape}")
    if not _same(value.chunks[0], tris.chunks[0]):
        if math.isnan(rows):
            raise ValueError(
                f"{name}: chunks {value.chunks[0]} do not match the triangles' "
                f"{tris.chunks[0]}, whose sizes are not known yet"
            )
        value = value.rechunk((tris.chunks[0],))
    return _partitions(value)


def _deposit(tris: F64, num: Any, den: Any, size: int) -> F64:
    return tovela.accumulate_triangles(tris, num, den, size=size)


def _add(*images: F64) -> F64:
    """The images' sum, added left to right into a new array (the inputs may be shared)."""
    total = np.add(images[0], images[1])
    for image in images[2:]:
        np.add(total, image, out=total)
    return total


def _size(size: object) -> int:
    """A grid side, checked as the single-process functions check it."""
    if isinstance(size, bool):
        raise TypeError("size: expected an integer, got bool")
    try:
        number = operator.index(size)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"size: expected an integer, got {type(size).__name__}") from None
    if not 1 <= number <= _INT32_MAX:
        raise ValueError(f"size: expected an integer in [1, {_INT32_MAX}], got {number}")
    return number


def accumulate_triangles(
    triangles: da.Array | Sequence[ArrayLike],
    numerators: Any,
    denominators: Any,
    *,
    size: int,
    split_every: int | None = None,
) -> da.Array:
    """`tovela.accumulate_triangles` with the triangles split into partitions.

    Each partition is deposited onto a zeroed image of the whole grid by one task; the
    images are added in a tree of sums. The image is the same as one call's up to the
    order of additions. A pixel's value is a sum of terms ``x_t = w_t * a_t`` (weight times
    overlap area, each the same double in every partition). One call forms it with one
    rounding per term, so it lies within ``gamma(m) * T`` of the exact sum, with ``m``
    the number of terms on the pixel, ``T = sum(|x_t|)`` and
    ``gamma(k) = k*u / (1 - k*u)``, ``u = 2**-53``. Each partition's image does the same
    for its terms, and the tree adds at most ``P - 1`` rounded sums along any path for
    ``P`` partitions, so

        ``|dask - one call| <= gamma(2*m + P - 1) * T``  for every pixel.

    With one partition there is nothing to add and the image is bit for bit one call's.

    Parameters
    ----------
    triangles : dask array or sequence of array_like
        A dask array of shape (N, 3, 2) or (N, 6), whose row chunks are the partitions; or
        a list of partitions, each an array of shape (M, 3, 2) or (M, 6) (one form for
        all), which then travel inside the task graph.
    numerators, denominators : scalar, array_like or dask array
        As for `tovela.accumulate_triangles`: a scalar for every triangle, or one value per
        triangle (shape (N,), or a list of one array per partition), rechunked to the
        partitions.
    size : int
        Side of the image.
    split_every : int, default 4
        How many images each sum of the tree adds, at least 2; a sum's task holds them
        and its result.

    Returns
    -------
    dask array of float64, shape (size, size)
        One chunk: computing it gathers the image where it is computed.

    Examples
    --------
    >>> import dask.array as da
    >>> tri = da.from_array(np.array([[-0.5, -0.5, 0.5, -0.5, -0.5, 0.5]] * 4), chunks=2)
    >>> accumulate_triangles(tri, 2.0, 1.0, size=3).compute(scheduler="sync")
    array([[0., 0., 0.],
           [0., 4., 0.],
           [0., 0., 0.]])
    """
    side = _size(size)
    tris = _triangles(triangles)
    nums = _per_triangle("numerators", numerators, tris)
    dens = _per_triangle("denominators", denominators, tris)
    if split_every is not None and (isinstance(split_every, bool) or split_every < 2):
        raise ValueError(f"split_every: expected an integer of at least 2, got {split_every!r}")
    fan_in = _SPLIT_EVERY if split_every is None else operator.index(split_every)
    level = [
        delayed(_deposit, pure=True)(t, n, d, side)
        for t, n, d in zip(_partitions(tris), nums, dens)
    ]
    # A fixed tree in partition order: the bits do not depend on which task ends first.
    while len(level) > 1:
        level = [
            delayed(_add, pure=True)(*level[k : k + fan_in]) if k + 1 < len(level) else level[k]
            for k in range(0, len(level), fan_in)
        ]
    image: da.Array = da.from_delayed(
        level[0], (side, side), dtype=np.float64, meta=np.empty((0, 0))
    )
    return image


class DaskClipResult(NamedTuple):
    """What the clipping functions of this module return, lazily.

    Attributes
    ----------
    triangles : dask array of float64
        The kept triangles of every partition in partition order, shaped like the input
        ((M, 3, 2) or (M, 6)); the row counts are known only once computed.
    dropped, cut : dask.delayed.Delayed
        The partitions' counts, summed (Python ints once computed).
    """

    triangles: da.Array
    dropped: Delayed
    cut: Delayed

    def compute(self, **kwargs: Any) -> ClipResult:
        """All three at once, each partition clipped once: a `tovela.ClipResult`.

        Keyword arguments go to `dask.compute` (``scheduler=...`` and the like).
        """
        triangles, dropped, cut = dask.base.compute(
            self.triangles, self.dropped, self.cut, **kwargs
        )
        return ClipResult(triangles, int(dropped), int(cut))


def _clip(
    function: Callable[..., ClipResult],
    tris: da.Array,
    args: tuple[Any, ...],
    kwargs: dict[str, Any],
) -> DaskClipResult:
    parts = [delayed(function, nout=3, pure=True)(t, *args, **kwargs) for t in _partitions(tris)]
    trailing = tuple(tris.shape[1:])
    meta = np.empty((0,) + trailing)
    pieces = [
        da.from_delayed(kept, (math.nan,) + trailing, dtype=np.float64, meta=meta)
        for kept, _, _ in parts
    ]
    total = delayed(sum, pure=True)
    return DaskClipResult(
        da.concatenate(pieces, axis=0),
        total([dropped for _, dropped, _ in parts]),
        total([cut for _, _, cut in parts]),
    )


def clip_triangles_to_circle(
    triangles: da.Array | Sequence[ArrayLike],
    center: ArrayLike,
    radius: float,
    *,
    keep_inside: bool = True,
    margin: float = 0.0,
) -> DaskClipResult:
    """`tovela.clip_triangles_to_circle` partition by partition.

    Triangles are clipped one at a time, so the partitions' pieces in partition order are
    bit for bit one call's, and the counts add up. A partition may hold at most
    (2**31 - 1) // 4 triangles; the whole list may be longer.

    Parameters
    ----------
    triangles : dask array or sequence of array_like
        As for `accumulate_triangles`.
    center, radius, keep_inside, margin
        As for `tovela.clip_triangles_to_circle`; checked here.

    Returns
    -------
    DaskClipResult

    Examples
    --------
    >>> parts = [np.array([[(0, 0), (2, 0), (0, 2)]]), np.array([[(5, 5), (6, 5), (5, 6)]])]
    >>> res = clip_triangles_to_circle(parts, (0, 0), 1.0).compute(scheduler="sync")
    >>> res.triangles.shape, res.dropped, res.cut
    ((1, 3, 2), 1, 1)
    """
    tris = _triangles(triangles)
    empty = np.empty((0,) + tuple(tris.shape[1:]))
    tovela.clip_triangles_to_circle(empty, center, radius, keep_inside=keep_inside, margin=margin)
    kwargs = {"keep_inside": keep_inside, "margin": margin}
    return _clip(tovela.clip_triangles_to_circle, tris, (center, radius), kwargs)


def clip_triangles_to_strut(
    triangles: da.Array | Sequence[ArrayLike], strut: Strut, *, margin: float = 0.0
) -> DaskClipResult:
    """`tovela.clip_triangles_to_strut` partition by partition.

    As `clip_triangles_to_circle`: bit for bit one call's pieces in partition order, the
    counts summed; at most (2**31 - 1) // 7 triangles per partition.

    Parameters
    ----------
    triangles : dask array or sequence of array_like
        As for `accumulate_triangles`.
    strut, margin
        As for `tovela.clip_triangles_to_strut`; checked here.

    Returns
    -------
    DaskClipResult
    """
    tris = _triangles(triangles)
    tovela.clip_triangles_to_strut(np.empty((0,) + tuple(tris.shape[1:])), strut, margin=margin)
    return _clip(tovela.clip_triangles_to_strut, tris, (strut,), {"margin": margin})
