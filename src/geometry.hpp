// The value types the kernels take: a directed line, a strut, an affine map and the
// per-pixel fields of mapped pixels. Plain aggregates: the binding files build them once
// from the numbers and addresses that cross the module boundary, and the kernels read them.
#pragma once

#include <cstddef>

namespace tovela {

// A directed line: the point (px, py) and the direction (dir_x, dir_y), in the order of the
// Python layer's Line(px, py, dir_x, dir_y). Its right-hand side is where
// dir_x * (Y - py) - dir_y * (X - px) < 0.
struct Line {
    double px, py, dir_x, dir_y;
};

// The band between two edges of one unit direction, the second on the right of the first,
// taken within the open disc of `diameter` around the midpoint of the edge points.
struct Strut {
    Line first, second;
    double diameter;
};

// An affine map from pixel space (u, v) to the plane: (x, y) = (dxdu u + dxdv v + ox,
// dydu u + dydv v + oy). Kernels that work on pixels already placed in the plane read only
// its matrix [dxdu dxdv; dydu dydv].
struct AffineMap {
    double dxdu, dxdv, dydu, dydv;
    double ox, oy;
};

// The eight per-pixel arrays of mapped pixels (coverage.hpp), element i of each belonging to
// pixel i: its centre in the plane, its centre in pixel space and its matrix.
struct PixelFields {
    const double *x, *y, *u, *v;
    const double *dxdu, *dxdv, *dydu, *dydv;

    // The fields of pixels first, first + 1, ...
    PixelFields from(std::size_t first) const {
        return {x + first,    y + first,    u + first,    v + first,
                dxdu + first, dxdv + first, dydu + first, dydv + first};
    }
};

// The centres alone, of pixels that share one matrix.
struct PixelCentres {
    const double *x, *y, *u, *v;
};

// One directed line per pixel, as parallel arrays in Line's order.
struct LineFields {
    const double *px, *py, *dir_x, *dir_y;

    LineFields from(std::size_t first) const {
        return {px + first, py + first, dir_x + first, dir_y + first};
    }
};

}  // namespace tovela
