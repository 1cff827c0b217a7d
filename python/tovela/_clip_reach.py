"""The clipping calls' arguments, and the reach of the clipping kernels: how far from the
shape a cut triangle may reach.

The kernels place each crossing from quantities of the order of the squared distance of
the triangle's vertices from the shape, so a cut triangle reaching D from the shape has its
areas rounded by up to about 2**-53 * D**2 (measured against high-precision and exact
rational references: at most about 2.1 * 2**-53 * D**2 on random and adversarial
triangles, and the answer is gone by D = 2**26 times the shape's size). Triangles the
kernels copy or drop whole are exact at any distance, so only the cut ones are held to
`REACH`: their vertices within 2**15 radii of the circle's centre, or 2**15 widths of the
strut's mid point, which keeps the rounding below 1e-6 of the radius (width) squared.
"""

from __future__ import annotations

import math
from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

from ._checks import F64, coordinate, parse_circle, within_limit
from .geometry import Strut, exact_strut

__all__ = [
    "REACH",
    "circle_clear_bound",
    "refuse_far_circle_cuts",
    "refuse_far_strut_cuts",
    "strut_clear_bound",
]

REACH = 2.0**15

# Triangles looked at together: the quick test's differences and the exact decision's
# values of one block stay small (a few MiB), whatever the length of the list.
BLOCK = 1 << 15


def circle_clear_bound(cx: float, cy: float, r: float) -> float:
    """A magnitude that bounds every coordinate of a list only if all its vertices lie
    within `REACH` radii of the centre (0 or below when no such bound exists): the clipping
    kernel's own range check can take it instead of the coordinate limit, and a list that
    passes needs no other look."""
    return _clear_bound(cx, cy, REACH * r)


def strut_clear_bound(s: Strut) -> float:
    """As `circle_clear_bound`, for `REACH` widths of the strut's mid point."""
    return _clear_bound(s.mid_x, s.mid_y, REACH * _width(s))


def _clear_bound(cx: float, cy: float, reach: float) -> float:
    # Each coordinate within box of the centre's puts the vertex within box * sqrt(2) of it,
    # a hundredth inside `reach`: room for the rounding of the bound.
    return reach * 0.7 - max(abs(cx), abs(cy))


def _width(s: Strut) -> float:
    return abs(s.dir_x1 * (s.py2 - s.py1) - s.dir_y1 * (s.px2 - s.px1))


def refuse_far_circle_cuts(
    name: str, flat: F64, cx: float, cy: float, r: float, margin: float, threads: object
) -> None:
    """Raises ValueError for the first triangle that the circle kernel cuts with a vertex
    beyond `REACH` radii of the centre; the decision is the kernel's, bit for bit."""

    def cut(block: F64, d: F64) -> NDArray[np.bool_]:
        within = (d <= r + margin).all(axis=1)
        beyond = (d >= r - margin).all(axis=1)
        return ~within & ~beyond

    found = _first_far_cut(flat, cx, cy, REACH * r, threads, cut)
    if found is not None:
        _refuse(name, found[0], "the circle", found[1] / r, "radii", "its centre", "radius")


def refuse_far_strut_cuts(name: str, flat: F64, s: Strut, margin: float, threads: object) -> None:
    """Raises ValueError for the first triangle that the strut kernel cuts with a vertex
    beyond `REACH` widths of the strut's mid point; the decision is the kernel's, bit for
    bit (the same boundaries, oriented the same way, and the same side values)."""
    width = _width(s)
    edges = _oriented_edges(s)
    sx, sy = s.dir_x1 + s.dir_x2, s.dir_y1 + s.dir_y2
    norm = math.sqrt(sx * sx + sy * sy)
    ux, uy, h = sx / norm, sy / norm, s.length * 0.5

    def cut(block: F64, d: F64) -> NDArray[np.bool_]:
        x, y = block[:, 0::2], block[:, 1::2]
        along = ux * (x - s.mid_x) + uy * (y - s.mid_y)
        values = [dx * (y - py) - dy * (x - px) for px, py, dy, dx in edges]
        values += [h + along, h - along]
        copied = np.zeros(block.shape[0], dtype=bool)
        inside = np.ones(block.shape[0], dtype=bool)
        for v in values:
            copied |= (v <= -margin).all(axis=1)
            inside &= (v >= margin).all(axis=1)
        return ~copied & ~inside

    found = _first_far_cut(flat, s.mid_x, s.mid_y, REACH * width, threads, cut)
    if found is not None:
        k, distance = found
        _refuse(name, k, "the strut", distance / width, "strut widths", "its mid point", "width")


def _first_far_cut(
    flat: F64,
    cx: float,
    cy: float,
    reach: float,
    threads: object,
    cut: Callable[[F64, F64], NDArray[np.bool_]],
) -> tuple[int, float] | None:
    """The first triangle that `cut` marks (given a block of triangles and its vertices'
    distances from (cx, cy)) with a vertex beyond `reach`, and that vertex's distance."""
    for start in _far_blocks(flat, cx, cy, reach, threads):
        block = flat[start : start + BLOCK]
        ex = block[:, 0::2] - cx
        ey = block[:, 1::2] - cy
        d = np.sqrt(ex * ex + ey * ey)
        far = cut(block, d) & (d.max(axis=1) > reach)
        if far.any():
            index = int(np.flatnonzero(far)[0])
            return start + index, float(d[index].max())
    return None


def _refuse(
    name: str, k: int, shape: str, ratio: float, units: str, origin: str, size: str
) -> None:
    raise ValueError(
        f"{name}: triangle {k} is cut by {shape} and has a vertex {ratio:.10g} {units} from "
        f"{origin}, beyond the {REACH:.0f} (2**15) {units.split()[-1]} within which its cut "
        f"areas are rounded by less than 1e-6 of the {size} squared; split it into smaller "
        "triangles first"
    )


def _far_blocks(flat: F64, cx: float, cy: float, reach: float, threads: object) -> list[int]:
    """The first rows of the blocks of `flat` with a vertex that may lie beyond `reach` of
    (cx, cy). The quick test bounds every coordinate's difference from the centre by a box
    inside the disc, with room for rounding: one cheap pass (natively for large arrays)
    clears the ordinary list, and only blocks it cannot clear get the exact decision."""
    box = reach * 0.7
    bound = _clear_bound(cx, cy, reach)
    if bound > 0 and within_limit(flat, threads, bound):
        return []
    offsets = np.array([cx, cy] * 3)
    scratch = np.empty((min(BLOCK, flat.shape[0]), 6))
    starts = []
    for start in range(0, flat.shape[0], BLOCK):
        block = flat[start : start + BLOCK]
        moved = np.subtract(block, offsets, out=scratch[: block.shape[0]])
        if not within_limit(moved, threads, box):
            starts.append(start)
    return starts


def _oriented_edges(s: Strut) -> list[tuple[float, float, float, float]]:
    # The kernel's orientation: the midpoint of the edge points on the left of both edges;
    # an edge through it faces against the other (a strut of zero width).
    mx, my = (s.px1 + s.px2) * 0.5, (s.py1 + s.py2) * 0.5
    e1 = [s.px1, s.py1, s.dir_y1, s.dir_x1]
    e2 = [s.px2, s.py2, s.dir_y2, s.dir_x2]
    w1 = e1[3] * (my - e1[1]) - e1[2] * (mx - e1[0])
    w2 = e2[3] * (my - e2[1]) - e2[2] * (mx - e2[0])
    if w1 < 0:
        e1[2], e1[3] = -e1[2], -e1[3]
    if w2 < 0:
        e2[2], e2[3] = -e2[2], -e2[3]

    def facing_against(e: list[float], other: list[float]) -> None:
        if e[3] * other[3] + e[2] * other[2] > 0:
            e[2], e[3] = -e[2], -e[3]

    if w2 == 0:
        facing_against(e2, e1)
    elif w1 == 0:
        facing_against(e1, e2)
    return [(e[0], e[1], e[2], e[3]) for e in (e1, e2)]


def parse_circle_clip(
    center: object, radius: object, keep_inside: object, margin: object
) -> tuple[float, float, float, bool, float]:
    """(cx, cy, r, keep_inside, margin) of `clip_triangles_to_circle`, checked."""
    cx, cy, r = parse_circle(center, radius)
    m = coordinate("margin", margin, minimum=0.0)
    if not isinstance(keep_inside, (bool, np.bool_)):
        raise TypeError(f"keep_inside: expected a bool, got {type(keep_inside).__name__}")
    return cx, cy, r, bool(keep_inside), m


def parse_strut_clip(strut: object, margin: object) -> tuple[Strut, float]:
    """(strut, margin) of `clip_triangles_to_strut`, checked."""
    return exact_strut("strut", strut), coordinate("margin", margin, minimum=0.0)
