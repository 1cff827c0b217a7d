"""The polar mesh of W3 and W4: the annulus 150 <= rho <= 500 in rings of near-square cells
about 1.2 wide (each ring with its own number of sectors), two triangles a cell: 993 792
triangles of similar size."""

from __future__ import annotations

import numpy as np

from tovela.mesh import polar_mesh

R_IN, R_OUT, CELL = 150.0, 500.0, 1.2


def cell_mesh(r_in=R_IN, r_out=R_OUT, cell=CELL):
    """Triangles (N, 6) of the annulus, rings of cells about `cell` wide and deep."""
    rings = int(round((r_out - r_in) / cell))
    rho = np.linspace(r_in, r_out, rings + 1)
    sectors = [int(round(np.pi * (a + b) / cell)) for a, b in zip(rho[:-1], rho[1:])]
    return polar_mesh(r_in, r_out, rings=rings, sectors=sectors).reshape(-1, 6)


def workload_mesh(quick):
    """The mesh and grid size of a run: quick runs shrink the annulus (not the cells) by 8."""
    if quick:
        return cell_mesh(R_IN / 8, R_OUT / 8), 129
    return cell_mesh(), 1025
