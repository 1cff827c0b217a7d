"""tovela's own native entry points: integer addresses, checked by the numpy layer."""

def polygon_coverage(
    x: int,
    y: int,
    ring_offsets: int,
    n_rings: int,
    rows: int,
    cols: int,
    row_begin: int,
    row_end: int,
    out: int,
    /,
) -> None:
    """Winding-number coverage of rows [row_begin, row_end) of a rows x cols grid.

    `x`, `y`: addresses of the float64 vertex coordinates in pixel space (cell (r, c) is
    [c - 0.5, c + 0.5] x [r - 0.5, r + 0.5]); `ring_offsets`: address of n_rings + 1 int64
    ring starts, each ring closed implicitly; `out`: address of rows x cols float64, of which
    only rows [row_begin, row_end) are written, with the bits a call over all rows gives.
    Each cell gets the integral of the winding number over it (positive around rings of
    positive signed area), clamped to [0, 1]; the error bound is stated in
    src/polygon_coverage.hpp. Releases the interpreter lock.
    """
