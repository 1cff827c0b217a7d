"""Coverage of mapped pixels by a half-plane, a circle or a strut."""

from __future__ import annotations

import math

from numpy.typing import ArrayLike

from . import _native
from ._arguments import require_pixels, result_array
from ._checks import (
    F64,
    parse_circle,
)
from ._threads import resolve
from .geometry import (
    AffineMap,
    Line,
    Lines,
    MappedPixels,
    Strut,
    exact_line,
    exact_strut,
    held_fields,
    line_arrays,
    native_fields,
    native_lines,
    pixel_shape,
    pixels_map,
    size_bound,
)

__all__ = ["enclosed_circle", "enclosed_strut", "pixel_frac"]


def pixel_frac(
    pixels: MappedPixels, line: Line | Lines, out: F64 | None = None, *, threads: int | None = None
) -> F64:
    """Fraction of each mapped pixel on the right of a directed line.

    The right of the direction ``(dir_x, dir_y)`` is where
    ``dir_x * (Y - py) - dir_y * (X - px) < 0``; reversing the line turns a fraction f into
    1 - f. Closed form per pixel, no sampling. Results are not clamped.

    Parameters
    ----------
    pixels : MappedPixels
        The pixels.
    line : Line or Lines
        One line for every pixel, or one line per pixel (`Lines` of the pixels' shape).
    out : ndarray of float64, optional
        Receives the result: the pixels' shape, writable, C-contiguous, not overlapping
        any input array. Returned. A call stopped by Ctrl-C leaves some of its rows (of
        its elements, for pixels with fields of their own) written and the rest as they
        were; see the threads guide.
    threads : int, optional
        Threads to split the pixels over (see `tovela.set_threads`); the bits never
        depend on it.

    Returns
    -------
    ndarray of float64
        One fraction per pixel, in [0, 1] up to rounding, shaped like `pixels`.

    Examples
    --------
    >>> pixels = MappedPixels.from_affine((1, 3), [[1.0, 0.0], [0.0, 1.0]], (-1.0, 0.0))
    >>> pixel_frac(pixels, Line(0.25, 0.0, 0.0, 1.0))  # right of x = 0.25, going up
    array([[0.  , 0.25, 1.  ]])
    """
    p = require_pixels(pixels)
    shape = pixel_shape(p)
    n = math.prod(shape)
    the_map = pixels_map(p)
    if isinstance(line, Line):
        px, py, dir_x, dir_y = exact_line("line", line)
        if the_map is not None:
            result, o = result_array(out, shape, *held_fields(p))
            grid = native_grid(the_map)
            _native.affine_pixel_frac(
                *grid, px, py, dir_y, dir_x, o, *whole_window(grid), resolve(threads, n, grid[0])
            )
            return result
        fields = native_fields(p)
        result, o = result_array(out, shape, fields)
        a = fields.addresses
        _native.pixel_frac(
            px, py, dir_y, dir_x,
            a["x"], a["y"], a["u"], a["v"], a["dxdu"], a["dxdv"], a["dydu"], a["dydv"],
            o, n, resolve(threads, n),
        )  # fmt: skip
        return result
    if isinstance(line, Lines):
        lines = native_lines(line)
        line_shape = line_arrays(line)["px"].shape
        if line_shape != shape:
            raise ValueError(f"line: Lines of shape {line_shape} for pixels of shape {shape}")
        b = lines.addresses
        if the_map is not None:
            result, o = result_array(out, shape, lines, *held_fields(p))
            grid = native_grid(the_map)
            _native.affine_pixel_frac_lines(
                *grid, b["px"], b["py"], b["dir_y"], b["dir_x"], o, *whole_window(grid),
                resolve(threads, n, grid[0]),
            )  # fmt: skip
            return result
        fields = native_fields(p)
        result, o = result_array(out, shape, fields, lines)
        a = fields.addresses
        _native.pixel_frac_lines(
            b["px"], b["py"], b["dir_y"], b["dir_x"],
            a["x"], a["y"], a["u"], a["v"], a["dxdu"], a["dxdv"], a["dydu"], a["dydv"],
            o, n, resolve(threads, n),
        )  # fmt: skip
        return result
    raise TypeError(f"line: expected a tovela.Line or tovela.Lines, got {type(line).__name__}")


NativeGrid = tuple[int, int, float, float, float, float, float, float]


def native_grid(the_map: AffineMap) -> NativeGrid:
    """The arguments that describe an affine grid to the native entry points."""
    (rows, cols), ((a, b), (c, d)), (ox, oy) = the_map
    return rows, cols, a, b, c, d, ox, oy


def whole_window(grid: NativeGrid) -> tuple[int, int, int, int]:
    """The window of every pixel of the grid: rows [0, rows), columns [0, cols)."""
    return 0, grid[0], 0, grid[1]


def require_tangent_radius(r: float, bound: float) -> None:
    """Refuses a circle smaller than the pixels, where the tangent says nothing."""
    if r < bound:
        raise ValueError(
            f"radius: {r!r} is smaller than the pixels' size bound {bound!r}, where the "
            "tangent has no meaning; for circles this small use "
            "enclosed_polygon(pixels, tovela.shapes.circle(center, radius))"
        )


def enclosed_circle(
    pixels: MappedPixels,
    center: ArrayLike,
    radius: float,
    out: F64 | None = None,
    *,
    threads: int | None = None,
) -> F64:
    """Fraction of each mapped pixel inside a circle.

    Pixels well inside give 1, well outside 0; pixels near the circle get the fraction on
    the circle's side of the tangent at the point of the circle nearest their centre. The
    tangent lies outside the circle, so such a fraction is too large by at most
    ``(s * sqrt(2) / 2)**3 / (3 * radius * |det|)`` for a pixel of size bound s (about
    0.118 / radius for unit pixels).

    Over a whole circle the tangents add about a quarter of a pixel's area to the total,
    whatever the radius: about 1.2e-3 per boundary pixel at radius 69 and 9e-3 at radius
    10, unit pixels. For exact coverage use ``enclosed_polygon(pixels,
    tovela.shapes.circle(center, radius))``.

    `radius` must not be smaller than the pixels' size bound, the largest singular value of
    a pixel's matrix (1 for unit pixels): the tangent says nothing about a pixel larger
    than the circle, so such a call raises ValueError (use the exact path above).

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
    threads : int, optional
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
    p = require_pixels(pixels)
    cx, cy, r = parse_circle(center, radius)
    shape = pixel_shape(p)
    require_tangent_radius(r, size_bound(p))
    n = math.prod(shape)
    the_map = pixels_map(p)
    if the_map is not None:
        result, o = result_array(out, shape, *held_fields(p))
        grid = native_grid(the_map)
        _native.affine_enclosed_circle(
            *grid, cx, cy, r, o, *whole_window(grid), resolve(threads, n, grid[0])
        )
        return result
    fields = native_fields(p)
    result, o = result_array(out, shape, fields)
    a = fields.addresses
    _native.enclosed_circle(
        a["u"], a["v"], a["x"], a["y"], cx, cy, r,
        a["dxdu"], a["dxdv"], a["dydu"], a["dydv"], o, n, resolve(threads, n),
    )  # fmt: skip
    return result


def enclosed_strut(
    pixels: MappedPixels, strut: Strut, out: F64 | None = None, *, threads: int | None = None
) -> F64:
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
    threads : int, optional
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
    p = require_pixels(pixels)
    s = exact_strut("strut", strut)
    shape = pixel_shape(p)
    n = math.prod(shape)
    edges = (s.diameter, s.px1, s.py1, s.dir_y1, s.dir_x1, s.px2, s.py2, s.dir_y2, s.dir_x2)
    the_map = pixels_map(p)
    if the_map is not None:
        result, o = result_array(out, shape, *held_fields(p))
        grid = native_grid(the_map)
        _native.affine_enclosed_strut(
            *grid, *edges, o, *whole_window(grid), resolve(threads, n, grid[0])
        )
        return result
    fields = native_fields(p)
    result, o = result_array(out, shape, fields)
    a = fields.addresses
    _native.enclosed_strut(
        a["u"], a["v"], a["x"], a["y"], *edges,
        a["dxdu"], a["dxdv"], a["dydu"], a["dydv"], o, n, resolve(threads, n),
    )  # fmt: skip
    return result
