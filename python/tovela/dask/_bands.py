# mypy: disable-error-code="no-untyped-call"
"""Bands of whole rows: the pieces of results whose kernels walk every edge or triangle
into the rows they are given."""

from __future__ import annotations

from collections.abc import Sequence

import dask.array as da
import numpy as np
from dask.delayed import Delayed

from .._checks import integer

# Rows per band by default: 256 rows keep a band of a 16384-pixel side at 32 MiB of
# float64 and give a 4096-pixel grid sixteen tasks; wider grids get fewer rows, at most
# this many elements per band.
BAND_ROWS = 256
BAND_ELEMENTS = 1 << 22


def default_rows(cols: int) -> int:
    """Rows per band for a grid of `cols` columns."""
    return max(1, min(BAND_ROWS, BAND_ELEMENTS // max(1, cols)))


def row_bands(chunks: object, rows: int, cols: int) -> tuple[int, ...]:
    """The bands' row counts: `chunks` rows each (an int; the last band may have fewer),
    the counts given (a sequence adding up to `rows`), or by default `default_rows`."""
    if chunks is None:
        chunks = default_rows(cols)
    if isinstance(chunks, Sequence) and not isinstance(chunks, (str, bytes)):
        sizes = tuple(integer(f"chunks[{k}]", c, 0, rows) for k, c in enumerate(chunks))
        if sum(sizes) != rows:
            raise ValueError(f"chunks: bands of {sizes} rows add up to {sum(sizes)}, not {rows}")
        return sizes
    step = integer("chunks", chunks, 1, 2**62)
    return tuple(min(step, rows - start) for start in range(0, rows, step)) or (0,)


def band_bounds(sizes: tuple[int, ...]) -> list[tuple[int, int]]:
    """(first row, end row) of each band."""
    bounds, start = [], 0
    for size in sizes:
        bounds.append((start, start + size))
        start += size
    return bounds


def stacked(tasks: list[Delayed], bounds: list[tuple[int, int]], cols: int) -> da.Array:
    """One float64 dask array of the bands that `tasks` compute, band k holding the rows
    bounds[k] of all `cols` columns."""
    meta = np.empty((0, 0))
    bands = [
        da.from_delayed(task, (end - begin, cols), dtype=np.float64, meta=meta)
        for task, (begin, end) in zip(tasks, bounds)
    ]
    image: da.Array = da.concatenate(bands, axis=0)
    return image
