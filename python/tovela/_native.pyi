"""tovela's own native entry points: integer addresses, checked by the numpy layer."""

# Threaded deposition and clipping. Each gives exactly the bits, counts and counters of the
# _tovela function of the same name, at any `threads` (<= 1: on the calling thread), with
# the interpreter lock released; outputs and counters must not be shared between calls
# running at the same time.

def accumulate_triangles(
    triangles: int,
    numerators: int,
    denominators: int,
    image: int,
    tri_count: int,
    size: int,
    threads: int,
    /,
) -> None:
    """Adds each triangle's weight x overlap area into the size x size image."""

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
    threads: int,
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
    threads: int,
    /,
) -> int:
    """Writes the triangles less the strut (room: 7 per input) and returns their number;
    the two int32 counters are incremented in place."""
