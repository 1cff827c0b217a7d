"""Triangle lists clipped by a circle or a strut."""

from __future__ import annotations

from collections.abc import Callable
from typing import NamedTuple

import numpy as np
from numpy.typing import ArrayLike

from . import _native
from ._checks import (
    COORDINATE_LIMIT,
    F64,
    INT32_MAX,
    address,
    as_triangles,
    refuse_triangles,
)
from ._clip_reach import (
    circle_clear_bound,
    parse_circle_clip,
    parse_strut_clip,
    refuse_far_circle_cuts,
    refuse_far_strut_cuts,
    strut_clear_bound,
)
from ._threads import resolve
from .geometry import Strut

__all__ = ["ClipResult", "clip_triangles_to_circle", "clip_triangles_to_strut"]

# Output room the kernels need per input triangle, and so the most input triangles whose
# output count still fits the int they return.
CIRCLE_ROOM = 4
STRUT_ROOM = 7


class ClipResult(NamedTuple):
    """What a clipping call returns.

    Attributes
    ----------
    triangles : ndarray of float64
        The kept triangles, shaped like the input: (M, 3, 2) or (M, 6).
    dropped : int
        Input triangles removed entirely.
    cut : int
        Input triangles that were cut. Pieces with an area below 1e-30 are skipped; a
        triangle cut by a circle counts here even if all its pieces were skipped, one cut
        by a strut counts as dropped then.
    """

    triangles: F64
    dropped: int
    cut: int


def clip_triangles_to_circle(
    triangles: ArrayLike,
    center: ArrayLike,
    radius: float,
    *,
    keep_inside: bool = True,
    margin: float = 0.0,
    threads: int | None = None,
) -> ClipResult:
    """Keeps the part of each triangle inside (or outside) a circle.

    Triangles are decided whole from the distances of their vertices to the centre. When
    keeping the inside, a triangle with every vertex within ``radius + margin`` is copied
    and one with every vertex beyond ``radius - margin`` dropped (the other way round when
    keeping the outside); the rest are cut, with chords between the crossings standing in
    for the arcs, and the pieces fanned into triangles in the input's orientation.

    Precondition: the decision reads the vertices only. In keep-inside mode a triangle
    whose three vertices lie outside the circle is dropped even where the circle cuts
    into it (or lies wholly within it); in keep-outside mode such a triangle is kept
    whole. Use triangles small next to the circle when that matters.

    A cut triangle's crossings are rounded by up to about 2 * 2**-53 * D**2 of area, D the
    largest distance of its vertices from the centre (measured against high-precision
    references), so a triangle the circle cuts with a vertex beyond 2**15 radii of the
    centre is refused: within that the rounding stays below 1e-6 of the radius squared.
    Triangles decided whole are exact and accepted at any distance.

    Parameters
    ----------
    triangles : array_like, shape (N, 3, 2) or (N, 6)
        Finite coordinates; at most (2**31 - 1) // 4 triangles. Those the circle cuts
        within 2**15 radii of the centre.
    center : (float, float)
        Centre of the circle.
    radius : float
        Radius, finite and not negative.
    keep_inside : bool, default True
        Keep the inside; False keeps the outside.
    margin : float, default 0.0
        Tolerance of the whole-triangle decision (not of the cut), finite, not negative.
    threads : int, optional
        Threads to split the triangles over (see `tovela.set_threads`); the pieces come in
        input order and the counts add up, so the result never depends on it.

    Returns
    -------
    ClipResult
        The clipped triangles (a new array, shaped like the input) and the counts.

    Raises
    ------
    ValueError
        Triangles not of shape (N, 3, 2) or (N, 6), a coordinate that is not finite or
        beyond the coordinate range, or a triangle the circle cuts with a vertex beyond
        2**15 radii of the centre (the first is named; nothing is returned).

    Examples
    --------
    >>> res = clip_triangles_to_circle([[(0, 0), (2, 0), (0, 2)]], (0, 0), 1.0)
    >>> res.triangles
    array([[[0., 0.],
            [1., 0.],
            [0., 1.]]])
    >>> res.dropped, res.cut
    (0, 1)
    """
    flat, shape = as_triangles(
        "triangles", triangles, INT32_MAX // CIRCLE_ROOM, threads, check_range=False
    )
    cx, cy, r, inside, m = parse_circle_clip(center, radius, keep_inside, margin)
    counters = np.zeros(2, dtype=np.int32)
    base = address(counters)

    def clip(limit: float) -> F64 | None:
        counters[:] = 0
        return _native.clip_triangles_to_circle_new(
            address(flat), flat.shape[0], cx, cy, r, int(inside), m, limit,
            base, base + 4, resolve(threads, 8 * flat.shape[0]),
        )  # fmt: skip

    out = _within_reach(clip, circle_clear_bound(cx, cy, r))
    if out is not None:
        return _result(flat, out, counters, shape)
    result = _result(flat, clip(COORDINATE_LIMIT), counters, shape)
    # After the call, so that a coordinate out of range is named as such first; the output
    # is fresh and the counters ours, so a refusal leaves nothing behind.
    refuse_far_circle_cuts("triangles", flat, cx, cy, r, m, threads)
    return result


def clip_triangles_to_strut(
    triangles: ArrayLike, strut: Strut, *, margin: float = 0.0, threads: int | None = None
) -> ClipResult:
    """Removes the part of each triangle inside a strut.

    The strut is the rectangle between its two edges and its two end lines (`length`
    apart around its mid point); its coverage disc plays no part here. Triangles beyond
    one of the four boundary lines are copied, those inside all four are dropped, the rest
    are cut exactly and the pieces fanned into triangles.

    A cut triangle's crossings are rounded by up to about 2 * 2**-53 * D**2 of area, D the
    largest distance of its vertices from the strut's mid point (measured against exact
    rational areas), so a triangle the strut cuts with a vertex beyond 2**15 strut widths
    of its mid point is refused: within that the rounding stays below 1e-6 of the width
    squared. Triangles decided whole are exact and accepted at any distance.

    Parameters
    ----------
    triangles : array_like, shape (N, 3, 2) or (N, 6)
        Finite coordinates; at most (2**31 - 1) // 7 triangles. Those the strut cuts
        within 2**15 widths of its mid point.
    strut : Strut
        The strut to remove.
    margin : float, default 0.0
        Tolerance of the whole-triangle decision, a distance; finite, not negative.
    threads : int, optional
        As for `clip_triangles_to_circle`.

    Returns
    -------
    ClipResult
        The remaining triangles (a new array, shaped like the input) and the counts.

    Raises
    ------
    ValueError
        Triangles not of shape (N, 3, 2) or (N, 6), a coordinate that is not finite or
        beyond the coordinate range, or a triangle the strut cuts with a vertex beyond
        2**15 widths of its mid point (the first is named; nothing is returned).

    Examples
    --------
    >>> strut = Strut.between((0, -2), (0, 2), width=2.0)
    >>> res = clip_triangles_to_strut([[(-3, 0), (3, 0), (0, 1)]], strut)
    >>> res.triangles.shape, res.dropped, res.cut
    ((2, 3, 2), 0, 1)
    >>> res.triangles[0]
    array([[-3.        ,  0.        ],
           [-1.        ,  0.        ],
           [-1.        ,  0.66666667]])
    """
    flat, shape = as_triangles(
        "triangles", triangles, INT32_MAX // STRUT_ROOM, threads, check_range=False
    )
    s, m = parse_strut_clip(strut, margin)
    counters = np.zeros(2, dtype=np.int32)
    base = address(counters)

    def clip(limit: float) -> F64 | None:
        counters[:] = 0
        return _native.clip_triangles_to_strut_new(
            address(flat), flat.shape[0],
            s.px1, s.py1, s.dir_y1, s.dir_x1,
            s.px2, s.py2, s.dir_y2, s.dir_x2,
            s.mid_x, s.mid_y, s.length, m, limit,
            base, base + 4, resolve(threads, 8 * flat.shape[0]),
        )  # fmt: skip

    out = _within_reach(clip, strut_clear_bound(s))
    if out is not None:
        return _result(flat, out, counters, shape)
    result = _result(flat, clip(COORDINATE_LIMIT), counters, shape)
    refuse_far_strut_cuts("triangles", flat, s, m, threads)
    return result


def _within_reach(clip: Callable[[float], F64 | None], bound: float) -> F64 | None:
    """The clip of a list whose vertices all lie within the kernels' reach of the shape,
    or None. The kernel's range check, which reads every coordinate anyway, takes the
    tighter bound: an ordinary list is clipped in one pass, with no look of its own. A list
    that fails it (far vertices, or coordinates out of range) is clipped again with the
    coordinate limit and then looked at closely."""
    if bound <= 0:
        return None
    return clip(min(bound, COORDINATE_LIMIT))


def _result(flat: F64, out: F64 | None, counters: np.ndarray, shape: tuple[int, ...]) -> ClipResult:
    # The kernel checks the coordinates' range while it counts (it reads every triangle
    # anyway) and allocates the output at its size once it is known: None says a
    # coordinate failed the check, before anything was allocated.
    if out is None:
        refuse_triangles("triangles", flat)
    result = out.reshape((out.shape[0], 3, 2)) if len(shape) == 3 else out
    return ClipResult(result, int(counters[0]), int(counters[1]))
