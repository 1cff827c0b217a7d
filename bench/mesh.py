"""The polar mesh of W3 and W4: the annulus 150 <= rho <= 500 in rings of near-square cells
about 1.2 wide (each ring with its own number of sectors), two triangles a cell: 993 792
triangles of similar size."""

from __future__ import annotations

import numpy as np

R_IN, R_OUT, CELL = 150.0, 500.0, 1.2


def polar_mesh(r_in=R_IN, r_out=R_OUT, cell=CELL):
    """Triangles (N, 6) of the annulus, rings of cells about `cell` wide and deep."""
    rings = int(round((r_out - r_in) / cell))
    rho = np.linspace(r_in, r_out, rings + 1)
    parts = []
    for inner, outer in zip(rho[:-1], rho[1:]):
        sectors = int(round(np.pi * (inner + outer) / cell))
        phi = np.linspace(0.0, 2 * np.pi, sectors + 1)
        c, s = np.cos(phi), np.sin(phi)
        a = np.stack([inner * c[:-1], inner * s[:-1]], -1)
        b = np.stack([inner * c[1:], inner * s[1:]], -1)
        p = np.stack([outer * c[1:], outer * s[1:]], -1)
        d = np.stack([outer * c[:-1], outer * s[:-1]], -1)
        parts += [np.concatenate([a, b, p], -1), np.concatenate([a, p, d], -1)]
    return np.ascontiguousarray(np.concatenate(parts), dtype=np.float64)


def areas(tris):
    cross = ((tris[:, 2] - tris[:, 0]) * (tris[:, 5] - tris[:, 1])
             - (tris[:, 3] - tris[:, 1]) * (tris[:, 4] - tris[:, 0]))
    return np.abs(cross) * 0.5


def workload_mesh(quick):
    """The mesh and grid size of a run: quick runs shrink the annulus (not the cells) by 8."""
    if quick:
        return polar_mesh(R_IN / 8, R_OUT / 8), 129
    return polar_mesh(), 1025
