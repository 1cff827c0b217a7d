"""Even-odd containment masks of polygons on rectilinear grids."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _native
from ._checks import address, apart, output, parse_mask
from ._outputs import fresh_array
from ._threads import resolve

__all__ = ["poly_grid_contains"]


def poly_grid_contains(
    poly_x: ArrayLike,
    poly_y: ArrayLike,
    grid_x: ArrayLike,
    grid_y: ArrayLike,
    out: NDArray[Any] | None = None,
    *,
    threads: int | None = None,
) -> NDArray[np.bool_]:
    """Even-odd containment of the points of a rectilinear grid in a polygon.

    Point (grid_x[c], grid_y[r]) is element [r, c] of the mask. Boundary rule, for a
    polygon whose edges cross each row in pairs: a point exactly on a left-hand boundary
    is outside, one on a right-hand boundary inside; a row through the lowest vertex is
    empty, one through the highest may be marked. Self-intersecting polygons follow the
    even-odd rule.

    Containment is exact for every point, whatever the coordinates in the accepted range:
    a point that the rounded crossing of an edge cannot place (one within its rounding of
    the edge, at any scale) is placed by the exact sign of its side of the edge.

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
        A call stopped by Ctrl-C leaves each row either written or as it was.
    threads : int, optional
        Threads to split the rows over (see `tovela.set_threads`); the mask never depends
        on it.

    Returns
    -------
    ndarray of bool, shape (rows, cols)
        The mask (or `out`, whose dtype may be uint8).

    Raises
    ------
    ValueError
        Arrays that are not 1-D or whose vertex lengths differ; a coordinate that is not
        finite or beyond 1e150 in magnitude; a decreasing `grid_x`; an unsuitable `out`.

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
    px, py, gx, gy = parse_mask(poly_x, poly_y, grid_x, grid_y)
    shape = (gy.size, gx.size)
    if out is None:
        mask: NDArray[Any] = fresh_array(shape, np.bool_)
        view = mask
    else:
        mask = out
        view = output("out", out, shape, (np.bool_, np.uint8))
        apart("out", view, (("poly_x", px), ("poly_y", py), ("grid_x", gx), ("grid_y", gy)))
    _native.poly_grid_contains(
        address(px), address(py), px.size, address(gx), address(gy), address(view),
        gx.size, gy.size, resolve(threads, px.size * gy.size + view.size, gy.size),
    )  # fmt: skip
    return mask
