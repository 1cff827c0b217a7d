"""Exact-area deposition of triangles onto a centred pixel grid."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike

import _tovela

from ._checks import F64, INT32_MAX, address, apart, as_f64, as_triangles, integer, output

__all__ = ["accumulate_triangles", "clip_area"]


def clip_area(triangle: ArrayLike, i: int, j: int) -> float:
    """Area of one triangle inside the unit pixel centred on the integer point (i, j).

    The pixel is the square ``[i - 0.5, i + 0.5] x [j - 0.5, j + 0.5]``. The triangle is
    clipped exactly (no sampling); either orientation is accepted. The result is not
    clamped: a fully covered pixel may give 1 plus a rounding step.

    Parameters
    ----------
    triangle : array_like, shape (3, 2) or (6,)
        Vertices ``(x0, y0), (x1, y1), (x2, y2)``; finite.
    i, j : int
        Pixel indices along x and y, signed 32-bit.

    Returns
    -------
    float
        The overlap area, between 0 and 1 up to rounding.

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
    flat, _ = as_triangles("triangle", tri.reshape(1, 6))
    i = integer("i", i, -(2**31), INT32_MAX)
    j = integer("j", j, -(2**31), INT32_MAX)
    return _tovela.clip_area(address(flat), i, j)


def accumulate_triangles(
    triangles: ArrayLike,
    numerators: ArrayLike,
    denominators: ArrayLike,
    image: F64 | None = None,
    *,
    size: int | None = None,
) -> F64:
    """Adds weighted triangles to a square image by their exact overlap with each pixel.

    Triangle t adds ``numerators[t] / denominators[t] * area(t inside pixel)`` to every
    pixel it overlaps; a denominator of 0 or below skips the triangle. With each
    denominator equal to its triangle's area, a triangle inside the grid deposits its
    numerator in total. The image is updated in place and never cleared, so successive
    calls add up. Deposits to one pixel arrive in triangle order, so a result is
    bit-reproducible, and splitting the triangles over several calls in order gives the
    same bits.

    The grid is centred: pixel (i, j) is the unit square around the integer point (i, j),
    stored at row ``j + h``, column ``i + h`` with ``h = (size - 1) // 2``; row 0 holds the
    lowest y. For an odd size the pixels tile ``[-h - 0.5, h + 0.5]`` in both axes; for an
    even size the last row and column are never written.

    Parameters
    ----------
    triangles : array_like, shape (N, 3, 2) or (N, 6)
        Triangles in pixel units, finite; at most 2**31 - 1 of them.
    numerators, denominators : array_like, shape (N,) or scalar
        The weight of each triangle as a quotient. A scalar applies to every triangle.
    image : ndarray of float64, shape (size, size), optional
        Writable, C-contiguous, not overlapping the inputs. Updated in place and returned.
        When omitted, a zeroed image of `size` is made.
    size : int, optional
        Side of the image, 1 to 2**31 - 1; required without `image`, and when given with
        it, it must match.

    Returns
    -------
    ndarray of float64, shape (size, size)
        `image`, or the new image.

    Examples
    --------
    >>> tri = [[(-0.5, -0.5), (0.5, -0.5), (-0.5, 0.5)]]
    >>> accumulate_triangles(tri, 2.0, 1.0, size=3)
    array([[0., 0., 0.],
           [0., 1., 0.],
           [0., 0., 0.]])
    """
    flat, _ = as_triangles("triangles", triangles)
    count = flat.shape[0]
    num = _per_triangle("numerators", numerators, count)
    den = _per_triangle("denominators", denominators, count)
    if image is None:
        if size is None:
            raise TypeError("accumulate_triangles: pass an image or its size")
        side = integer("size", size, 1, INT32_MAX)
        image = np.zeros((side, side))
        target = address(image)
    else:
        if not isinstance(image, np.ndarray):
            raise TypeError(f"image: expected a numpy array, got {type(image).__name__}")
        # Shapes read through the base class: a subclass may override them.
        shape = np.ndarray.view(image, np.ndarray).shape
        if len(shape) != 2 or shape[0] != shape[1] or shape[0] < 1:
            raise ValueError(f"image: expected a square 2-D array, got shape {shape}")
        side = shape[0]
        if side > INT32_MAX:
            raise ValueError(f"image: the side may be at most {INT32_MAX}, got {side}")
        if size is not None and integer("size", size, 1, INT32_MAX) != side:
            raise ValueError(f"size: {size} does not match the image of shape {shape}")
        view = output("image", image, (side, side), (np.float64,))
        apart("image", view, (("triangles", flat), ("numerators", num), ("denominators", den)))
        target = address(view)
    _tovela.accumulate_triangles(address(flat), address(num), address(den), target, count, side)
    return image


def _per_triangle(name: str, value: ArrayLike, count: int) -> F64:
    array = as_f64(name, value)
    if array.ndim == 0:
        return np.full(count, float(array))
    if array.shape != (count,):
        raise ValueError(f"{name}: expected shape ({count},), one per triangle, got {array.shape}")
    return array
