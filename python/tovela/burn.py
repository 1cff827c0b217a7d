"""Burning many features into a raster: each pixel a feature takes gets its value."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._arguments import require_pixels
from ._burning import burn_plan
from ._checks import output
from ._features import burn_rows, prepare_features
from ._outputs import fresh_array
from ._regions import affine_grid
from .geometry import MappedPixels, pixels_map

__all__ = ["rasterize"]


def rasterize(
    pixels: MappedPixels,
    geometries: object,
    values: object = 1,
    *,
    all_touched: bool = False,
    fill: object = 0,
    out: NDArray[Any] | None = None,
    dtype: object = None,
    merge: object = "replace",
    fill_rule: str = "union",
    threads: int | None = None,
) -> NDArray[Any]:
    """Burn features into a raster: every pixel a feature takes receives its value.

    All features in one native call without the interpreter lock, the rows spread over
    threads in bands (each band written by one thread, feature after feature: the result
    never depends on the thread count).

    Which pixels a feature takes, with its vertices mapped into the grid's pixel space as
    `enclosed_polygon` maps them:

    * ``all_touched=False`` (the pixel-centre rule): the pixels whose centre lies in the
      feature, decided exactly. On the boundary: a centre on a left-hand end of the row's
      run of the feature (column order) is out, on a right-hand end in; a centre on an
      edge along the row is in when the run goes on to its left; a row that meets the
      feature in a single vertex takes nothing there. This is the pixel-for-pixel rule of
      ``rasterio.features.rasterize`` wherever no vertex lies exactly on a row of centres;
      where the boundary runs along a row of centres exactly, that rule's own choices may
      differ in a few pixels (see the guide).
    * ``all_touched=True``: the pixels the feature's interior meets, that is those whose
      exact coverage (`coverage_fractions`) is above 0, and every pixel the centre rule
      takes. Unlike GDAL's line walk, which also takes some pixels that the boundary
      only touches at a corner, a pixel the interior does not meet is never taken.

    Parameters
    ----------
    pixels : MappedPixels
        The grid, under one affine map: `MappedPixels.from_transform`,
        `MappedPixels.from_bounds`, `MappedPixels.from_affine` or
        `MappedPixels.centered_grid`. Row 0 of the result is row 0 of the grid (the top
        one for a north-up geotransform).
    geometries : sequence
        Features as `coverage_fractions` takes them: shapely Polygons and MultiPolygons
        (with holes and several parts), or rings as `enclosed_polygon` takes them. None
        and empty geometries take no pixel.
    values : number or sequence of numbers, default 1
        One value per feature, or one for all.
    all_touched : bool, default False
        The rule above.
    fill : number or None, default 0
        The value of every pixel before any feature is burned. None keeps what `out`
        holds (burning over it); without `out`, None means 0.
    out : ndarray, optional
        The raster to write and return: the grid's shape, C-contiguous, writable, of the
        dtype given (if any).
    dtype : dtype, optional
        Of the result: float64, float32, int8-int64, uint8-uint64 or bool. By default
        `out`'s, else the dtype of `values` when it is a numpy array, else the smallest
        integer type holding every value and `fill` (unsigned when none is negative), or
        float64 when one is not an integer.
    merge : {"replace", "add"}, default "replace"
        "replace": a pixel gets the value of the last feature that takes it. "add": the
        values of every feature that takes it are added to it in feature order (integers
        saturate at the dtype's range, as GDAL's do). rasterio's ``MergeAlg`` members are
        accepted.
    fill_rule : {"union", "evenodd", "nonzero"}
        How each feature's overlapping parts or crossing rings combine, as for
        `enclosed_polygon`: by default a feature takes the union of its parts.
    threads : int, optional
        Threads to spread the rows over; the result never depends on it.

    Returns
    -------
    ndarray
        `out`, or a new array of the grid's shape.

    Raises
    ------
    TypeError
        `geometries` not a sequence, a feature that is not areal (``geometries[k]: ...``),
        values that are not numbers, a dtype that is not listed above or `out` of another
        dtype.
    ValueError
        Pixels without one affine map; an unknown `fill_rule`; `values` not one per
        feature; a value or `fill` that `dtype` cannot hold (a fraction or NaN for
        integers, out of range); an unknown `merge`; `out` of another shape, not
        C-contiguous or read-only; a feature with a vertex that is not finite
        (``geometries[k]: ...``). Nothing is written.

    Examples
    --------
    >>> import shapely
    >>> pixels = MappedPixels.from_transform((0.0, 1.0, 0.0, 4.0, 0.0, -1.0), (4, 5))
    >>> rasterize(pixels, [shapely.box(0, 0, 3, 3), shapely.box(2, 1, 5, 2)], [1, 2])
    array([[0, 0, 0, 0, 0],
           [1, 1, 1, 0, 0],
           [1, 1, 2, 2, 2],
           [1, 1, 1, 0, 0]], dtype=uint8)
    >>> rasterize(pixels, [shapely.box(0.8, 0.8, 1.2, 1.2)], all_touched=True)
    array([[0, 0, 0, 0, 0],
           [0, 0, 0, 0, 0],
           [1, 1, 0, 0, 0],
           [1, 1, 0, 0, 0]], dtype=uint8)
    """
    p = require_pixels(pixels)
    grid = affine_grid(pixels_map(p), "MappedPixels")
    prepared = prepare_features(geometries, threads, fill_rule)
    target = None if out is None else output("out", out, grid.shape, _OUT_TYPES)
    plan = burn_plan(
        prepared.count, values, fill, dtype, None if target is None else target.dtype,
        merge, all_touched,
    )  # fmt: skip
    fill_value = plan.fill
    if target is None:
        result = fresh_array(grid.shape, plan.dtype)
        if fill_value is None:
            fill_value = np.zeros((), dtype=plan.native)
        raw = result.view(plan.native)
    else:
        result = out  # type: ignore[assignment]
        raw = target.view(plan.native)
    burn_rows(prepared, grid, 0, raw, plan.values, fill_value, plan.touched, plan.add, threads)
    return result


# The dtypes `out` may have.
_OUT_TYPES: tuple[type[np.generic], ...] = (
    np.float64, np.float32, np.int8, np.int16, np.int32, np.int64,
    np.uint8, np.uint16, np.uint32, np.uint64, np.bool_,
)  # fmt: skip
