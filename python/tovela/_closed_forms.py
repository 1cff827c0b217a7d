"""Closed-form coverage of mapped pixels by a line, a circle or a strut, prepared once.

Each shape is parsed and checked into a small prepared value that knows its two kernels:
one over a window of an affine grid (the pixels formed in the kernel's loop from the grid's
map) and one over per-pixel fields. The public functions of `tovela.coverage` and the Dask
chunks of `tovela.dask` both run these values, so a shape reaches the kernels one way.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Protocol

from . import _native
from ._arguments import result_array
from ._checks import F64, NativeArrays
from ._threads import resolve
from .geometry import (
    AffineMap,
    Lines,
    MappedPixels,
    Strut,
    held_fields,
    line_arrays,
    native_fields,
    native_lines,
    pixels_map,
)

NativeGrid = tuple[int, int, float, float, float, float, float, float]
Window = tuple[int, int, int, int]
Addresses = dict[str, int]
# A strut's disc diameter, then each edge's point and direction (y before x).
StrutArguments = tuple[float, float, float, float, float, float, float, float, float]


def native_grid(the_map: AffineMap) -> NativeGrid:
    """The arguments that describe an affine grid to the native entry points."""
    (rows, cols), ((a, b), (c, d)), (ox, oy) = the_map
    return rows, cols, a, b, c, d, ox, oy


def whole_window(grid: NativeGrid) -> Window:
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


class Prepared(Protocol):
    """A shape checked and ready for the kernels."""

    def on_grid(self, grid: NativeGrid, out: int, window: Window, threads: int) -> None:
        """Covers the `window` of the affine `grid` into the buffer at `out` (the window's
        rows by its columns of float64): the bits of those pixels of the whole grid."""

    def on_fields(self, fields: Addresses, out: int, n: int, threads: int) -> None:
        """Covers the `n` pixels whose fields are at `fields` into the buffer at `out`."""


@dataclass(frozen=True)
class SharedLine:
    """One directed line for every pixel."""

    px: float
    py: float
    dir_x: float
    dir_y: float

    def on_grid(self, grid: NativeGrid, out: int, window: Window, threads: int) -> None:
        _native.affine_pixel_frac(
            *grid, self.px, self.py, self.dir_y, self.dir_x, out, *window, threads
        )

    def on_fields(self, fields: Addresses, out: int, n: int, threads: int) -> None:
        a = fields
        _native.pixel_frac(
            self.px, self.py, self.dir_y, self.dir_x,
            a["x"], a["y"], a["u"], a["v"], a["dxdu"], a["dxdv"], a["dydu"], a["dydv"],
            out, n, threads,
        )  # fmt: skip


@dataclass(frozen=True)
class PixelLines:
    """One line per pixel, read from the arrays of a `Lines` (which it keeps alive)."""

    lines: Lines
    arrays: NativeArrays

    def on_grid(self, grid: NativeGrid, out: int, window: Window, threads: int) -> None:
        b = self.arrays.addresses
        _native.affine_pixel_frac_lines(
            *grid, b["px"], b["py"], b["dir_y"], b["dir_x"], out, *window, threads
        )

    def on_fields(self, fields: Addresses, out: int, n: int, threads: int) -> None:
        a, b = fields, self.arrays.addresses
        _native.pixel_frac_lines(
            b["px"], b["py"], b["dir_y"], b["dir_x"],
            a["x"], a["y"], a["u"], a["v"], a["dxdu"], a["dxdv"], a["dydu"], a["dydv"],
            out, n, threads,
        )  # fmt: skip


def pixel_lines(lines: Lines, shape: tuple[int, ...]) -> PixelLines:
    """`lines` prepared for pixels of `shape`, which its arrays must have."""
    arrays = native_lines(lines)
    line_shape = line_arrays(lines)["px"].shape
    if line_shape != shape:
        raise ValueError(f"line: Lines of shape {line_shape} for pixels of shape {shape}")
    return PixelLines(lines, arrays)


@dataclass(frozen=True)
class Circle:
    """A circle, covered by the tangent at the point nearest each pixel's centre."""

    cx: float
    cy: float
    r: float

    def on_grid(self, grid: NativeGrid, out: int, window: Window, threads: int) -> None:
        _native.affine_enclosed_circle(*grid, self.cx, self.cy, self.r, out, *window, threads)

    def on_fields(self, fields: Addresses, out: int, n: int, threads: int) -> None:
        a = fields
        _native.enclosed_circle(
            a["u"], a["v"], a["x"], a["y"], self.cx, self.cy, self.r,
            a["dxdu"], a["dxdv"], a["dydu"], a["dydv"], out, n, threads,
        )  # fmt: skip


@dataclass(frozen=True)
class StrutEdges:
    """A strut as the kernels take it: its disc's diameter, then each edge's point and
    direction (y before x)."""

    edges: StrutArguments

    @classmethod
    def of(cls, s: Strut) -> StrutEdges:
        return cls((s.diameter, s.px1, s.py1, s.dir_y1, s.dir_x1, s.px2, s.py2, s.dir_y2, s.dir_x2))

    def on_grid(self, grid: NativeGrid, out: int, window: Window, threads: int) -> None:
        _native.affine_enclosed_strut(*grid, *self.edges, out, *window, threads)

    def on_fields(self, fields: Addresses, out: int, n: int, threads: int) -> None:
        a = fields
        _native.enclosed_strut(
            a["u"], a["v"], a["x"], a["y"], *self.edges,
            a["dxdu"], a["dxdv"], a["dydu"], a["dydv"], out, n, threads,
        )  # fmt: skip


def cover(
    pixels: MappedPixels,
    shape: tuple[int, ...],
    prepared: Prepared,
    out: F64 | None,
    threads: object,
    inputs: tuple[NativeArrays, ...] = (),
) -> F64:
    """The coverage of every pixel by `prepared`, into `out` or a new array. `inputs` are
    the shape's own arrays, which `out` must not overlap."""
    n = math.prod(shape)
    the_map = pixels_map(pixels)
    if the_map is not None:
        result, o = result_array(out, shape, *inputs, *held_fields(pixels))
        grid = native_grid(the_map)
        prepared.on_grid(grid, o, whole_window(grid), resolve(threads, n, grid[0]))
        return result
    fields = native_fields(pixels)
    result, o = result_array(out, shape, fields, *inputs)
    prepared.on_fields(fields.addresses, o, n, resolve(threads, n))
    return result
