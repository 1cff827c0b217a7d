"""Coverage of mapped pixels by a half-plane, a circle or a strut."""

from __future__ import annotations

from numpy.typing import ArrayLike

from ._arguments import require_pixels
from ._checks import F64, parse_circle
from ._closed_forms import (
    Circle,
    SharedLine,
    StrutEdges,
    cover,
    pixel_lines,
    require_tangent_radius,
)
from .geometry import (
    Line,
    Lines,
    MappedPixels,
    Strut,
    exact_line,
    exact_strut,
    pixel_shape,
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
    if isinstance(line, Line):
        return cover(p, shape, SharedLine(*exact_line("line", line)), out, threads)
    if isinstance(line, Lines):
        lines = pixel_lines(line, shape)
        return cover(p, shape, lines, out, threads, (lines.arrays,))
    raise TypeError(f"line: expected a tovela.Line or tovela.Lines, got {type(line).__name__}")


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
    return cover(p, shape, Circle(cx, cy, r), out, threads)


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
    return cover(p, pixel_shape(p), StrutEdges.of(s), out, threads)
