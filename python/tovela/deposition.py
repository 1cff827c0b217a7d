"""Exact-area deposition of triangles onto a centred pixel grid."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike

import _tovela

from . import _native
from ._checks import (
    F64,
    INT32_MAX,
    address,
    apart,
    as_f64,
    as_triangles,
    integer,
    output,
    parse_size,
)
from ._outputs import zeroed_array
from ._threads import resolve
from .geometry import MappedPixels, pixels_map

__all__ = ["accumulate_triangles", "clip_area"]


def clip_area(triangle: ArrayLike, i: int, j: int) -> float:
    """Area of one triangle inside the unit pixel centred on the integer point (i, j).

    The pixel is the square ``[i - 0.5, i + 0.5] x [j - 0.5, j + 0.5]``. The triangle is
    clipped against its sides (no sampling); either orientation is accepted. The result is
    not clamped: a fully covered pixel may give 1 plus a rounding step. Each crossing of a
    side is interpolated from the vertices, so the area is within about 2^-53 M of the
    exact one, M the largest magnitude of a coordinate (at most 1.25 * 2^-53 M measured
    against exact rational areas): coordinates beyond 2**32, where that would pass 1e-6,
    are refused.

    Parameters
    ----------
    triangle : array_like, shape (3, 2) or (6,)
        Vertices ``(x0, y0), (x1, y1), (x2, y2)``; finite, of magnitude at most 2**32.
    i, j : int
        Pixel indices along x and y, signed 32-bit.

    Returns
    -------
    float
        The overlap area, between 0 and 1 up to rounding.

    Raises
    ------
    ValueError
        A triangle not of shape (3, 2) or (6,), or with a coordinate that is not finite or
        beyond 2**32 in magnitude; an index beyond 32 bits.

    Examples
    --------
    >>> clip_area([(0, 0), (1, 0), (0, 1)], 0, 0)
    0.25
    >>> clip_area([0, 0, 1, 0, 0, 1], 1, 0)
    0.125
    """
    tri = as_f64("triangle", triangle)
    if tri.shape not in ((3, 2), (6,)):
        raise ValueError(f"triangle: expected shape (3, 2) or (6,), got {tri.shape}")
    flat, _ = as_triangles("triangle", tri.reshape(1, 6), deposit=True)
    i = integer("i", i, -(2**31), INT32_MAX)
    j = integer("j", j, -(2**31), INT32_MAX)
    return _tovela.clip_area(address(flat), i, j)


def accumulate_triangles(
    triangles: ArrayLike,
    numerators: ArrayLike = 1.0,
    denominators: ArrayLike = 1.0,
    image: F64 | None = None,
    *,
    size: int | None = None,
    pixels: MappedPixels | None = None,
    threads: int | None = None,
) -> F64:
    """Adds weighted triangles to an image by their exact overlap with each pixel.

    Triangle t adds ``numerators[t] / denominators[t] * area(t inside pixel)`` to every
    pixel it overlaps; a denominator of 0 or below skips the triangle. With each
    denominator equal to its triangle's area, a triangle inside the grid deposits its
    numerator in total; with the default weights of 1 each pixel receives its covered
    area. The image is updated in place and never cleared, so successive calls add up.
    Deposits to one pixel arrive in triangle order, so a result is bit-reproducible, and
    splitting the triangles over several calls in order gives the same bits.

    By default the grid is centred: pixel (i, j) is the unit square around the integer
    point (i, j), stored at row ``j + h``, column ``i + h`` with ``h = (size - 1) // 2``;
    row 0 holds the lowest y. For an odd size the pixels tile ``[-h - 0.5, h + 0.5]`` in
    both axes; for an even size the last row and column are never written.

    With `pixels`, a grid under one affine map (`MappedPixels.from_affine`), the triangles
    are given in plane coordinates: their vertices are mapped into the grid's pixel space
    and the weights multiplied by the map's ``|det|``, so a weight is a density per plane
    area and each pixel receives the weighted plane area covered. The image then has the
    grid's shape. The result is the centred-grid call on the mapped vertices, bit for bit;
    on `MappedPixels.centered_grid` the mapping changes no bit.

    Each pixel's area is that of `clip_area`, within about 2^-53 M of the exact one, M the
    triangle's largest coordinate magnitude in pixel units; triangles reaching beyond
    2**32 pixel units (in the grid's pixel space, with `pixels`) are refused, where that
    would pass 1e-6 of a pixel.

    Parameters
    ----------
    triangles : array_like, shape (N, 3, 2) or (N, 6)
        Triangles in pixel units (plane units with `pixels`), finite, within 2**32 in
        magnitude in pixel units; at most 2**31 - 1.
    numerators, denominators : array_like, shape (N,) or scalar, default 1.0
        The weight of each triangle as a quotient. A scalar applies to every triangle.
    image : ndarray of float64, shape (size, size) or the shape of `pixels`, optional
        Writable, C-contiguous, not overlapping the inputs. Updated in place and returned.
        When omitted, a zeroed image of `size` (or of the pixels' shape) is made. A call
        stopped by Ctrl-C leaves each pixel with the deposits of the first triangles, up
        to where its band of rows stopped (see the threads guide).
    size : int, optional
        Side of the image, 1 to 2**31 - 1; required without `image` or `pixels`, and when
        given with `image`, it must match. Not with `pixels`.
    pixels : MappedPixels, optional
        A grid under one affine map to deposit onto instead of the centred grid.
    threads : int, optional
        Threads to split the image's rows over (see `tovela.set_threads`): each band of
        rows receives every triangle that reaches it, in triangle order, so the bits never
        depend on it.

    Returns
    -------
    ndarray of float64
        `image`, or the new image.

    Examples
    --------
    >>> tri = [[(-0.5, -0.5), (0.5, -0.5), (-0.5, 0.5)]]
    >>> accumulate_triangles(tri, 2.0, 1.0, size=3)
    array([[0., 0., 0.],
           [0., 1., 0.],
           [0., 0., 0.]])
    >>> half = MappedPixels.from_affine((2, 2), [[0.5, 0.0], [0.0, 0.5]], (0.25, 0.25))
    >>> accumulate_triangles([[(0, 0), (1, 0), (0, 1)]], pixels=half)  # plane areas
    array([[0.25 , 0.125],
           [0.125, 0.   ]])
    """
    # Plane coordinates with `pixels`, checked in the grid's pixel space once mapped.
    flat, _ = as_triangles("triangles", triangles, threads=threads, deposit=pixels is None)
    count = flat.shape[0]
    num = parse_weights("numerators", numerators, count)
    den = parse_weights("denominators", denominators, count)
    if pixels is not None:
        return _onto_affine_grid(flat, num, den, image, size, pixels, threads)
    if image is None:
        if size is None:
            raise TypeError("accumulate_triangles: pass an image, its size or pixels")
        side = parse_size(size)
        image = zeroed_array((side, side))
        target = address(image)
    else:
        view = _square_image(image, size)
        side = view.shape[0]
        apart("image", view, (("triangles", flat), ("numerators", num), ("denominators", den)))
        target = address(view)
    deposit_rows(flat, num, den, target, side, 0, side, threads)
    return image


def deposit_rows(
    flat: F64,
    num: F64,
    den: F64,
    band: int,
    side: int,
    row_begin: int,
    row_end: int,
    threads: object,
) -> None:
    """Adds the image rows [row_begin, row_end) of the deposit into the buffer at `band`
    ((row_end - row_begin) x side float64): the bits those rows get from the whole image."""
    rows = row_end - row_begin
    count = resolve(threads, 16 * flat.shape[0] + rows * side, rows)
    _native.accumulate_triangles_rows(
        address(flat), address(num), address(den), band, flat.shape[0], side, row_begin,
        row_end, count,
    )  # fmt: skip


def _square_image(image: object, size: object) -> F64:
    """The base view of a square `image` (and `size` matching it, if given)."""
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image: expected a numpy array, got {type(image).__name__}")
    # Shapes read through the base class: a subclass may override them.
    shape = np.ndarray.view(image, np.ndarray).shape
    if len(shape) != 2 or shape[0] != shape[1] or shape[0] < 1:
        raise ValueError(f"image: expected a square 2-D array, got shape {shape}")
    side = shape[0]
    if side > INT32_MAX:
        raise ValueError(f"image: the side may be at most {INT32_MAX}, got {side}")
    if size is not None and parse_size(size) != side:
        raise ValueError(f"size: {size} does not match the image of shape {shape}")
    view: F64 = output("image", image, (side, side), (np.float64,))
    return view


def _onto_affine_grid(
    flat: F64, num: F64, den: F64, image: F64 | None, size: object, pixels: object, threads: object
) -> F64:
    if size is not None:
        raise TypeError("accumulate_triangles: pass size or pixels, not both")
    if not isinstance(pixels, MappedPixels):
        raise TypeError(f"pixels: expected a tovela.MappedPixels, got {type(pixels).__name__}")
    the_map = pixels_map(pixels)
    if the_map is None:
        raise ValueError(
            "pixels: triangles are deposited onto grids under one affine map (from_affine, "
            "centered_grid); these pixels have a matrix each"
        )
    rows, cols = the_map.shape
    # The centred grid of the smallest odd side that holds the grid, its pixel (c - h, r - h)
    # being pixel (r, c) of the grid, so rows and columns beyond it are never reached.
    side = max(rows, cols) | 1
    if side > INT32_MAX:
        raise ValueError(
            f"pixels: the grid's sides may be at most {INT32_MAX - 1}, got {the_map.shape}"
        )
    h = (side - 1) // 2
    if image is None:
        result: F64 = zeroed_array(the_map.shape)
        view = result
    else:
        result = image
        view = output("image", image, the_map.shape, (np.float64,))
        apart("image", view, (("triangles", flat), ("numerators", num), ("denominators", den)))
    (a, b), (c, d) = the_map.matrix
    det = a * d - b * c
    # The inverse map, with the shift to the centred grid folded into its offset: on the
    # centred grid itself (identity, offset -h) every term is exact and no bit changes.
    iu, iv = (d / det, -b / det), (-c / det, a / det)
    ox, oy = the_map.offset
    cu = -(iu[0] * ox + iu[1] * oy) - h
    cv = -(iv[0] * ox + iv[1] * oy) - h
    x, y = flat[:, 0::2], flat[:, 1::2]
    mapped = np.empty_like(flat)
    with np.errstate(over="ignore", invalid="ignore"):  # reported below as a ValueError
        mapped[:, 0::2] = iu[0] * x + iu[1] * y + cu
        mapped[:, 1::2] = iv[0] * x + iv[1] * y + cv
    mapped, _ = as_triangles(
        "triangles", mapped, threads=threads, deposit=True
    )  # finite and in range in pixel space too
    scaled = num * abs(det) if abs(det) != 1.0 else num
    square = np.zeros((side, side)) if (rows, cols) != (side, side) else None
    target = view if square is None else square
    if square is not None:
        square[:rows, :cols] = view
    deposit_rows(mapped, scaled, den, address(target), side, 0, side, threads)
    if square is not None:
        view[...] = square[:rows, :cols]
    return result


def parse_weights(name: str, value: object, count: int) -> F64:
    """Numerators or denominators: one float64 per triangle, a scalar repeated."""
    array = as_f64(name, value)
    if array.ndim == 0:
        return np.full(count, float(array))
    if array.shape != (count,):
        raise weights_shape_error(name, count, array.shape)
    return array


def weights_shape_error(name: str, count: float, shape: tuple[float, ...]) -> ValueError:
    return ValueError(f"{name}: expected shape ({count},), one per triangle, got {shape}")
