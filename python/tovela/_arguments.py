"""Arguments that several public functions read the same way: the pixels, and the array a
result is written into."""

from __future__ import annotations

import numpy as np

from ._checks import F64, NativeArrays, address, apart_bounds, output
from ._outputs import fresh_array
from .geometry import MappedPixels


def require_pixels(pixels: object) -> MappedPixels:
    if not isinstance(pixels, MappedPixels):
        raise TypeError(f"pixels: expected a tovela.MappedPixels, got {type(pixels).__name__}")
    return pixels


def result_array(out: F64 | None, shape: tuple[int, ...], *inputs: NativeArrays) -> tuple[F64, int]:
    """The array to return and the address to write: `out` once checked, or a new array."""
    if out is None:
        fresh = fresh_array(shape)
        return fresh, address(fresh)
    view = output("out", out, shape, (np.float64,))
    start = address(view)
    for arrays in inputs:
        apart_bounds("out", start, view.nbytes, arrays.bounds)
    return out, start
