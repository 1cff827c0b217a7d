"""Native kernels of tovela, over raw buffers.

Every array crosses as the integer address of its first element (a C-contiguous, aligned
buffer that the caller owns and keeps alive for the call); lengths follow from the counts.
Nothing is checked: a wrong address or count corrupts memory. Use the ``tovela`` package,
which validates its arguments and passes these. All arguments are positional.
"""

from typing import overload

def poly_grid_contains(
    poly_x: int,
    poly_y: int,
    n_vertices: int,
    grid_x: int,
    grid_y: int,
    mask: int,
    n_cols: int,
    n_rows: int,
    /,
) -> None:
    """Writes the n_rows x n_cols uint8 mask (0 or 1) of grid points inside the polygon."""

@overload
def pixel_frac(
    px: int,
    py: int,
    dir_y: int,
    dir_x: int,
    x: int,
    y: int,
    u: int,
    v: int,
    dxdu: int,
    dxdv: int,
    dydu: int,
    dydv: int,
    out: int,
    n: int,
    /,
) -> None:
    """One line per pixel: all fourteen arguments are addresses (then the count)."""

@overload
def pixel_frac(
    px: float,
    py: float,
    dir_y: float,
    dir_x: float,
    x: int,
    y: int,
    u: int,
    v: int,
    dxdu: int,
    dxdv: int,
    dydu: int,
    dydv: int,
    out: int,
    n: int,
    /,
) -> None:
    """One line for all pixels: chosen when any of the first four arguments is a float."""

def enclosed_circle(
    u: int,
    v: int,
    x: int,
    y: int,
    cx: float,
    cy: float,
    r: float,
    dxdu: int,
    dxdv: int,
    dydu: int,
    dydv: int,
    out: int,
    n: int,
    /,
) -> None:
    """Writes n fractions of the mapped pixels inside the circle."""

def enclosed_strut(
    u: int,
    v: int,
    x: int,
    y: int,
    diameter: float,
    px1: float,
    py1: float,
    dir_y1: float,
    dir_x1: float,
    px2: float,
    py2: float,
    dir_y2: float,
    dir_x2: float,
    dxdu: int,
    dxdv: int,
    dydu: int,
    dydv: int,
    out: int,
    n: int,
    /,
) -> None:
    """Writes n fractions of the mapped pixels inside the strut (second edge on the right
    of the first, both of one unit direction)."""

def clip_triangles_to_circle(
    triangles: int,
    tri_count: int,
    cx: float,
    cy: float,
    r: float,
    keep_inside: int,
    margin: float,
    out_triangles: int,
    dropped_count: int,
    clipped_count: int,
    /,
) -> int:
    """Writes the clipped triangles (room: 4 per input) and returns their number; the two
    int32 counters are incremented in place."""

def clip_triangles_to_strut(
    triangles: int,
    tri_count: int,
    px1: float,
    py1: float,
    dir_y1: float,
    dir_x1: float,
    px2: float,
    py2: float,
    dir_y2: float,
    dir_x2: float,
    mid_x: float,
    mid_y: float,
    length: float,
    margin: float,
    out_triangles: int,
    dropped_count: int,
    clipped_count: int,
    /,
) -> int:
    """Writes the triangles less the strut (room: 7 per input) and returns their number;
    the two int32 counters are incremented in place."""

def accumulate_triangles(
    triangles: int,
    numerators: int,
    denominators: int,
    image: int,
    tri_count: int,
    size: int,
    /,
) -> None:
    """Adds each weighted triangle's exact pixel overlaps into the size x size image."""

def clip_area(triangle: int, i: int, j: int, /) -> float:
    """Area of the triangle at the address inside the unit pixel centred on (i, j)."""
