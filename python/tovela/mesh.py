"""Triangle meshes of annuli and their areas.

The mesh pipeline describes a shape as triangles, cuts them with the clipping functions and
deposits the pieces; these helpers make the triangles and the weights. `annulus_mesh` tiles
an annulus with near-equilateral triangles, `polar_mesh` with two triangles per polar cell;
`triangle_areas` gives the areas that make a deposit a covered area, `longest_edge` the
longest edge of a list.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence

import numpy as np
from numpy.typing import NDArray

from ._checks import F64
from ._deprecations import renamed

__all__ = [
    "annulus_mesh",
    "longest_edge",
    "polar_mesh",
    "triangle_areas",
]

# Merged steps (output triangles) built per batch of rings: bounds the index temporaries to
# a few tens of megabytes and paces the progress reports.
_BATCH_TRIANGLES = 1 << 21


def annulus_mesh(
    inner: float,
    outer: float,
    edge: float,
    *,
    progress: Callable[[float], None] | None = None,
) -> F64:
    """Near-equilateral triangles of side about `edge` tiling the polygonal annulus.

    Rings of vertices at radii from `inner` to `outer`, about one vertex per `edge` of each
    circumference (at least 6), every other ring turned by half a step. Between two rings
    the walk goes by angle, always advancing the ring whose next vertex comes first (the
    inner one on a tie), one triangle per step. The outer ring's vertices lie on the circle
    of radius `outer`, so that boundary is an inscribed polygon.

    Parameters
    ----------
    inner, outer : float
        Radii of the innermost and outermost rings, ``0 < inner < outer``.
    edge : float
        The side the triangles approach, and the spacing of the rings' vertices.
    progress : callable, optional
        Called with the fraction of rings done, after each batch of about two million
        triangles.

    Returns
    -------
    ndarray of float64, shape (N, 3, 2)
        Ring by ring from the inside out, each strip in order of angle; counterclockwise.

    Examples
    --------
    >>> tris = annulus_mesh(1.0, 2.0, 0.5)
    >>> tris.shape
    (115, 3, 2)
    >>> bool(abs(triangle_areas(tris).sum() - 3 * math.pi) < 0.1)
    True
    """
    rings = max(1, math.ceil((outer - inner) / (edge * math.sqrt(3.0) / 2.0)))
    radii = np.linspace(inner, outer, rings + 1)
    counts = np.array([max(6, math.ceil(2.0 * math.pi * r / edge)) for r in radii], np.int64)
    doubled_phases = np.arange(rings + 1, dtype=np.int64) % 2  # twice the phase: 0 or 1
    # Complex numbers hold a vertex in one element, so gathers move 16 bytes at a time.
    phases = (0.5 * doubled_phases).astype(np.float64)
    vertices = _ring_vertices(radii, counts, phases).view(np.complex128)[:, 0]
    first_vertex = np.concatenate([[0], np.cumsum(counts)])
    steps = counts[:-1] + counts[1:]  # triangles of the strip outside each ring
    out = np.empty((int(steps.sum()), 3, 2))
    flat = out.view(np.complex128)[..., 0]  # (N, 3)
    written = 0
    k = 0
    while k < rings:
        stop = k + 1
        size = int(steps[k])
        while stop < rings and size + steps[stop] <= _BATCH_TRIANGLES:
            size += int(steps[stop])
            stop += 1
        corners = _strip_corners(k, stop, counts, doubled_phases, first_vertex)
        np.take(vertices, corners, out=flat[written : written + size])
        written += size
        k = stop
        if progress is not None:
            progress(k / rings)
    return out


def _ring_vertices(radii: F64, counts: NDArray[np.int64], phases: F64) -> F64:
    """Every ring's vertices, ring after ring, as one (sum(counts), 2) array."""
    ring = np.repeat(np.arange(len(counts)), counts)
    within = np.arange(int(counts.sum())) - np.repeat(np.cumsum(counts) - counts, counts)
    # The operations of one ring at a time, in the same order, so the same bits.
    angle = 2.0 * math.pi * (within + phases[ring]) / counts[ring]
    radius = radii[ring]
    return np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=-1)


def _strip_corners(
    lo: int,
    hi: int,
    counts: NDArray[np.int64],
    doubled_phases: NDArray[np.int64],
    first_vertex: NDArray[np.int64],
) -> NDArray[np.int64]:
    """Vertex indices (into `_ring_vertices`) of the triangles of strips lo .. hi - 1.

    Strip k walks ring a = k (n_a vertices, phase p_a) and ring b = k + 1 together: step j
    of ring a lies at angle (j + p_a) / n_a turns, j = 1 .. n_a, and the steps of both rings
    are merged in order of angle, ring a first on a tie. A step of ring a adds the triangle
    (a[j - 1], a[j], b[i]), a step of ring b the triangle (a[j], b[i - 1], b[i]), where j and
    i count the steps of each ring so far (indices modulo the ring's count).

    The merge position of a step is its index in its own ring plus the count of the other
    ring's steps before it, found in exact integer arithmetic: with phases 0 or 1/2,
    (j + p_a) / n_a < (i + p_b) / n_b exactly when (2 j + 2 p_a) n_b < (2 i + 2 p_b) n_a.
    Steps that differ are at least 1 / (2 n_a n_b) turns apart, far above the rounding of
    the angles, so this is the order that sorting the rounded angles gives.
    """
    strips = np.arange(lo, hi)
    na, nb = counts[strips], counts[strips + 1]
    pa, pb = doubled_phases[strips], doubled_phases[strips + 1]
    base_a, base_b = first_vertex[strips], first_vertex[strips + 1]
    start = np.cumsum(na + nb) - (na + nb)  # of each strip's steps in the batch
    corners = np.empty((int((na + nb).sum()), 3), dtype=np.int64)

    # Steps of ring a: j = 1 .. n_a. Steps of b strictly before it (a goes first on a tie):
    # i >= 1 with (2 i + 2 p_b) n_a < (2 j + 2 p_a) n_b, so i <= (T - 1) // (2 n_a).
    na_r, nb_r = np.repeat(na, na), np.repeat(nb, na)
    j = np.arange(1, len(na_r) + 1) - np.repeat(np.cumsum(na) - na, na)
    t = (2 * j + np.repeat(pa, na)) * nb_r - np.repeat(pb, na) * na_r
    i = np.clip((t - 1) // (2 * na_r), 0, nb_r)
    at = np.repeat(start, na) + (j - 1) + i
    a_base, b_base = np.repeat(base_a, na), np.repeat(base_b, na)
    corners[at, 0] = a_base + j - 1
    corners[at, 1] = a_base + np.where(j == na_r, 0, j)
    corners[at, 2] = b_base + np.where(i == nb_r, 0, i)

    # Steps of ring b: i = 1 .. n_b. Steps of a up to and including it:
    # j >= 1 with (2 j + 2 p_a) n_b <= (2 i + 2 p_b) n_a, so j <= T // (2 n_b).
    na_r, nb_r = np.repeat(na, nb), np.repeat(nb, nb)
    i = np.arange(1, len(nb_r) + 1) - np.repeat(np.cumsum(nb) - nb, nb)
    t = (2 * i + np.repeat(pb, nb)) * na_r - np.repeat(pa, nb) * nb_r
    j = np.clip(t // (2 * nb_r), 0, na_r)
    at = np.repeat(start, nb) + (i - 1) + j
    a_base, b_base = np.repeat(base_a, nb), np.repeat(base_b, nb)
    corners[at, 0] = a_base + np.where(j == na_r, 0, j)
    corners[at, 1] = b_base + i - 1
    corners[at, 2] = b_base + np.where(i == nb_r, 0, i)
    return corners


def polar_mesh(inner: float, outer: float, *, rings: int, sectors: int | Sequence[int]) -> F64:
    """Two triangles per cell of a polar grid over the annulus `inner` <= rho <= `outer`.

    Parameters
    ----------
    inner, outer : float
        Radii of the inner and outer rims.
    rings : int
        Rings of cells, of equal depth.
    sectors : int or sequence of int
        Cells per ring: one count for every ring, or one per ring from the inside out. Each
        ring closes on the bits of its first vertex. Rings of different counts share no
        vertices: between them lie the slivers between two inscribed polygons.

    Returns
    -------
    ndarray of float64, shape (N, 3, 2)
        Ring by ring from the inside out; in each ring first the triangles (a, b, c) of
        every cell, then its triangles (a, c, d), where a, b are the cell's inner corners
        and d, c its outer ones in order of angle.

    Examples
    --------
    >>> tris = polar_mesh(1.0, 2.0, rings=2, sectors=[8, 12])
    >>> tris.shape
    (40, 3, 2)
    >>> inscribed = 0.5 * (8 * math.sin(math.pi / 4) * (1.5**2 - 1.0)
    ...                    + 12 * math.sin(math.pi / 6) * (2.0**2 - 1.5**2))
    >>> round(float(triangle_areas(tris).sum()), 12) == round(inscribed, 12)
    True
    """
    rho = np.linspace(inner, outer, rings + 1)
    per_ring = [int(sectors)] * rings if isinstance(sectors, int) else [int(s) for s in sectors]
    if len(per_ring) != rings:
        raise ValueError(f"polar_mesh: expected {rings} sector counts, got {len(per_ring)}")
    parts = []
    for r_in, r_out, n in zip(rho[:-1], rho[1:], per_ring):
        phi = np.linspace(0.0, 2.0 * np.pi, n + 1)
        phi[-1] = 0.0  # close the ring on the same bits
        c, s = np.cos(phi), np.sin(phi)
        a = np.stack([r_in * c[:-1], r_in * s[:-1]], -1)
        b = np.stack([r_in * c[1:], r_in * s[1:]], -1)
        p = np.stack([r_out * c[1:], r_out * s[1:]], -1)
        d = np.stack([r_out * c[:-1], r_out * s[:-1]], -1)
        parts += [np.stack([a, b, p], 1), np.stack([a, p, d], 1)]
    return np.ascontiguousarray(np.concatenate(parts))


def triangle_areas(triangles: F64) -> F64:
    """Unsigned areas of triangles, shape (N, 3, 2) or (N, 6) (x0, y0, x1, y1, x2, y2).

    Half the absolute cross product of two edges from the first vertex, each product
    rounded on its own.

    Examples
    --------
    >>> triangle_areas(np.array([[0.0, 0.0, 2.0, 0.0, 0.0, 1.0], [0.0, 0.0, 0.0, 1.0, 2.0, 0.0]]))
    array([1., 1.])
    """
    t = np.asarray(triangles, dtype=np.float64).reshape(-1, 3, 2)
    p, q, r = t[:, 0], t[:, 1], t[:, 2]
    cross = (q[:, 0] - p[:, 0]) * (r[:, 1] - p[:, 1]) - (q[:, 1] - p[:, 1]) * (r[:, 0] - p[:, 0])
    return np.abs(cross) * 0.5


def longest_edge(triangles: F64) -> float:
    """The length of the longest edge of finite triangles of shape (N, 3, 2) or (N, 6).

    Each length is ``sqrt(dx * dx + dy * dy)``, as ``numpy.linalg.norm`` gives it; the
    triangles are taken a batch at a time, so no temporary grows with N.

    Examples
    --------
    >>> longest_edge(np.array([[(0.0, 0.0), (3.0, 0.0), (0.0, 4.0)]]))
    5.0
    """
    t = np.asarray(triangles, dtype=np.float64).reshape(-1, 3, 2)
    longest = 0.0
    for lo in range(0, len(t), _BATCH_TRIANGLES):
        batch = t[lo : lo + _BATCH_TRIANGLES]
        for k in range(3):
            d = batch[:, k] - batch[:, k - 1]
            # sqrt rounds correctly and never decreases, so the root of the largest sum is
            # the largest root.
            squares = d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]
            longest = max(longest, float(np.sqrt(squares.max())))
    return longest


def __getattr__(name: str) -> object:
    # The demo's bound on its two pipelines' agreement lives in the demo now; the old
    # names are kept for one release.
    if name in ("AgreementBound", "agreement_bound"):
        from . import demo

        renamed(f"tovela.mesh.{name}", f"tovela.demo.{name}")
        return getattr(demo, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
