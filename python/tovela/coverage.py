"""Coverage of mapped pixels by a half-plane, a circle or a strut; polygon masks."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _tovela

from ._checks import (
    F64,
    address,
    apart,
    apart_bounds,
    as_f64,
    finite,
    output,
    point,
    require_finite,
)
from .geometry import Line, Lines, MappedPixels, Strut

__all__ = ["enclosed_circle", "enclosed_strut", "pixel_frac", "poly_grid_contains"]


def _pixels(pixels: object) -> MappedPixels:
    if not isinstance(pixels, MappedPixels):
        raise TypeError(f"pixels: expected a tovela.MappedPixels, got {type(pixels).__name__}")
    return pixels


def _out(
    out: F64 | None, pixels: MappedPixels, lines: Lines | None = None
) -> tuple[F64, int]:
    """The output array and its address: `out` once checked, or a new array."""
    if out is None:
        fresh = np.empty(pixels.shape)
        return fresh, address(fresh)
    result: F64 = output("out", out, pixels.shape, (np.float64,))
    start = address(result)
    apart_bounds("out", start, result.nbytes, pixels._bounds)
    if lines is not None:
        apart_bounds("out", start, result.nbytes, lines._bounds)
    return result, start


def pixel_frac(line: Line | Lines, pixels: MappedPixels, out: F64 | None = None) -> F64:
    """Fraction of each mapped pixel on the right of a directed line.

    The right of the direction ``(dir_x, dir_y)`` is where
    ``dir_x * (Y - py) - dir_y * (X - px) < 0``; reversing the line turns a fraction f into
    1 - f. Closed form per pixel, no sampling. Results are not clamped.

    Parameters
    ----------
    line : Line or Lines
        One line for every pixel, or one line per pixel (`Lines` of the pixels' shape).
    pixels : MappedPixels
        The pixels.
    out : ndarray of float64, optional
        Receives the result: the pixels' shape, writable, C-contiguous, not overlapping
        any input array. Returned.

    Returns
    -------
    ndarray of float64
        One fraction per pixel, in [0, 1] up to rounding, shaped like `pixels`.

    Examples
    --------
    >>> pixels = MappedPixels.from_affine((1, 3), [[1.0, 0.0], [0.0, 1.0]], (-1.0, 0.0))
    >>> pixel_frac(Line(0.25, 0.0, 0.0, 1.0), pixels)  # right of x = 0.25, going up
    array([[0.  , 0.25, 1.  ]])
    """
    p = _pixels(pixels)
    a = p._addresses
    if isinstance(line, Line):
        result, o = _out(out, p)
        # Python floats select the shared-line form: four ints would be taken as addresses.
        _tovela.pixel_frac(
            float(line.px), float(line.py), float(line.dir_y), float(line.dir_x),
            a["x"], a["y"], a["u"], a["v"], a["dxdu"], a["dxdv"], a["dydu"], a["dydv"],
            o, p.size,
        )  # fmt: skip
        return result
    if isinstance(line, Lines):
        if line.shape != p.shape:
            raise ValueError(f"line: Lines of shape {line.shape} for pixels of shape {p.shape}")
        result, o = _out(out, p, line)
        b = line._addresses
        _tovela.pixel_frac(
            b["px"], b["py"], b["dir_y"], b["dir_x"],
            a["x"], a["y"], a["u"], a["v"], a["dxdu"], a["dxdv"], a["dydu"], a["dydv"],
            o, p.size,
        )  # fmt: skip
        return result
    raise TypeError(f"line: expected a tovela.Line or tovela.Lines, got {type(line).__name__}")


def enclosed_circle(
    pixels: MappedPixels, center: ArrayLike, radius: float, out: F64 | None = None
) -> F64:
    """Fraction of each mapped pixel inside a circle.

    Pixels well inside give 1, well outside 0; pixels near the circle get the fraction on
    the circle's side of the tangent at the point of the circle nearest their centre. The
    tangent lies outside the circle, so such a fraction is too large by at most
    ``(s * sqrt(2) / 2)**3 / (3 * radius * |det|)`` for a pixel of size bound s (about
    0.118 / radius for unit pixels).

    Precondition: `radius` is not smaller than any pixel's size bound, the largest
    singular value of its matrix (1 for unit pixels). Smaller circles give values without
    geometric meaning; this is not checked.

    Parameters
    ----------
    pixels : MappedPixels
        The pixels.
    center : (float, float)
        Centre of the circle.
    radius : float
        Radius, finite and not negative.
    out : ndarray of float64, optional
        As for `pixel_frac`.

    Returns
    -------
    ndarray of float64
        One fraction per pixel, shaped like `pixels`.

    Examples
    --------
    >>> pixels = MappedPixels.from_affine((1, 4), [[1.0, 0.0], [0.0, 1.0]], (9.0, 0.0))
    >>> enclosed_circle(pixels, (0.0, 0.0), 10.0)
    array([[1. , 0.5, 0. , 0. ]])
    """
    p = _pixels(pixels)
    cx, cy = point("center", center)
    r = finite("radius", radius, minimum=0.0)
    result, o = _out(out, p)
    a = p._addresses
    _tovela.enclosed_circle(
        a["u"], a["v"], a["x"], a["y"], cx, cy, r,
        a["dxdu"], a["dxdv"], a["dydu"], a["dydv"], o, p.size,
    )  # fmt: skip
    return result


def enclosed_strut(pixels: MappedPixels, strut: Strut, out: F64 | None = None) -> F64:
    """Fraction of each mapped pixel inside a strut.

    The band between the strut's edges, limited along its length by the open disc of
    ``strut.diameter`` around the midpoint of its edge points. The disc is tested at pixel
    centres only: a pixel whose centre is in the disc gets its full coverage by the band,
    one whose centre is on or outside its circle gets 0. The ends are therefore round and
    resolved to whole pixels; place them where nothing else is covered when that matters.

    Parameters
    ----------
    pixels : MappedPixels
        The pixels.
    strut : Strut
        The strut; its construction guarantees the orientation this kernel needs.
    out : ndarray of float64, optional
        As for `pixel_frac`.

    Returns
    -------
    ndarray of float64
        One fraction per pixel, shaped like `pixels`.

    Examples
    --------
    >>> pixels = MappedPixels.from_affine((1, 4), [[1.0, 0.0], [0.0, 1.0]], (-2.0, 0.0))
    >>> enclosed_strut(pixels, Strut.between((0, -50), (0, 50), width=2.0))  # -1 < x < 1
    array([[0. , 0.5, 1. , 0.5]])
    """
    p = _pixels(pixels)
    if not isinstance(strut, Strut):
        raise TypeError(f"strut: expected a tovela.Strut, got {type(strut).__name__}")
    s = strut
    result, o = _out(out, p)
    a = p._addresses
    _tovela.enclosed_strut(
        a["u"], a["v"], a["x"], a["y"], float(s.diameter),
        float(s.px1), float(s.py1), float(s.dir_y1), float(s.dir_x1),
        float(s.px2), float(s.py2), float(s.dir_y2), float(s.dir_x2),
        a["dxdu"], a["dxdv"], a["dydu"], a["dydv"], o, p.size,
    )  # fmt: skip
    return result


def poly_grid_contains(
    poly_x: ArrayLike,
    poly_y: ArrayLike,
    grid_x: ArrayLike,
    grid_y: ArrayLike,
    out: NDArray[Any] | None = None,
) -> NDArray[np.bool_]:
    """Even-odd containment of the points of a rectilinear grid in a polygon.

    Point (grid_x[c], grid_y[r]) is element [r, c] of the mask. Boundary rule, for a
    polygon whose edges cross each row in pairs: a point exactly on a left-hand boundary
    is outside, one on a right-hand boundary inside; a row through the lowest vertex is
    empty, one through the highest may be marked. Self-intersecting polygons follow the
    even-odd rule.

    Parameters
    ----------
    poly_x, poly_y : array_like, shape (n,)
        Vertices in boundary order, either orientation, finite; the closing edge is
        implied (repeating the first vertex is accepted too).
    grid_x : array_like, shape (cols,)
        Column x values, finite, non-decreasing.
    grid_y : array_like, shape (rows,)
        Row y values, finite, any order.
    out : ndarray of bool or uint8, shape (rows, cols), optional
        Receives the mask: writable, C-contiguous, not overlapping the inputs. Returned.

    Returns
    -------
    ndarray of bool, shape (rows, cols)
        The mask (or `out`, whose dtype may be uint8).

    Examples
    --------
    >>> g = [-0.5, 0, 0.5, 1, 1.5]
    >>> poly_grid_contains([0, 1, 1, 0], [0, 0, 1, 1], g, g).astype(int)
    array([[0, 0, 0, 0, 0],
           [0, 0, 0, 0, 0],
           [0, 0, 1, 1, 0],
           [0, 0, 1, 1, 0],
           [0, 0, 0, 0, 0]])
    """
    px = as_f64("poly_x", poly_x)
    py = as_f64("poly_y", poly_y)
    gx = as_f64("grid_x", grid_x)
    gy = as_f64("grid_y", grid_y)
    for name, array in (("poly_x", px), ("poly_y", py), ("grid_x", gx), ("grid_y", gy)):
        if array.ndim != 1:
            raise ValueError(f"{name}: expected a 1-D array, got shape {array.shape}")
    if px.shape != py.shape:
        raise ValueError(f"poly_x and poly_y: lengths differ ({px.size} and {py.size})")
    require_finite("poly_x", px, "vertex")
    require_finite("poly_y", py, "vertex")
    require_finite("grid_x", gx)
    require_finite("grid_y", gy)
    if gx.size > 1 and not bool(np.all(gx[1:] >= gx[:-1])):
        k = int(np.flatnonzero(gx[1:] < gx[:-1])[0])
        raise ValueError(f"grid_x: must be non-decreasing, but element {k + 1} < element {k}")
    shape = (gy.size, gx.size)
    if out is None:
        mask: NDArray[Any] = np.empty(shape, dtype=np.bool_)
    else:
        mask = output("out", out, shape, (np.bool_, np.uint8))
        apart("out", mask, (("poly_x", px), ("poly_y", py), ("grid_x", gx), ("grid_y", gy)))
    _tovela.poly_grid_contains(
        address(px), address(py), px.size, address(gx), address(gy), address(mask),
        gx.size, gy.size,
    )  # fmt: skip
    return mask
