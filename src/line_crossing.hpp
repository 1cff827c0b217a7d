// Where a segment meets a line of constant coordinate, placed as if computed exactly and
// then rounded, however far apart its ends are; and on which side of a point it meets it,
// decided exactly.
//
// The segment (a0, b0) -> (a1, b1), a0 != a1, meets a = level, for level between a0 and
// a1, at
//     b = (b0 a1 - b1 a0 + level (b1 - b0)) / (a1 - a0).
// The numerator is summed from its four products without rounding (each product split
// into its rounded value and its exact error, the eight terms added as an expansion of
// non-overlapping doubles), then rounded once; the quotient rounds once more. So b is
// within a few ulps of itself, not of the ends: a segment between vertices at 1e150 that
// passes through a grid is placed there to the grid's own precision. A rounded cross
// product (the fused multiply-add's error-free product still rounds the difference of two
// products of the ends' size) would place it to u^2 |a0 b1| / |a1 - a0|, a whole pixel
// and more from about 2^106 / (a1 - a0) on.
//
// Any finite values: past 2^500 every value is scaled by one power of two first (exact),
// so no product overflows; what then falls below the smallest normal double is at most
// 2^-1074 of the scaled numerator, far below the rounding of b for any level of magnitude
// 0.5 or more (the grids' boundaries). The result is clamped to [min(b0, b1), max(b0, b1)].
// No allocation; pure function of its arguments.
#pragma once

#include <algorithm>
#include <cmath>

namespace tovela {

// Scales a segment's coordinates and a level by one power of two 2^-shift (exact), so that
// none exceeds 2^500 in magnitude and no product of two of them overflows, and returns
// shift: 0, scaling nothing, when none exceeds 2^500 already. The crossing's coordinate
// taken from the scaled values is the true one times 2^-shift.
inline int scale_for_products(double &a0, double &b0, double &a1, double &b1, double &level) {
    const double largest =
        std::max({std::fabs(a0), std::fabs(a1), std::fabs(b0), std::fabs(b1), std::fabs(level)});
    if (!(largest > 0x1p500)) return 0;
    const int shift = std::ilogb(largest) - 500;
    a0 = std::ldexp(a0, -shift);
    b0 = std::ldexp(b0, -shift);
    a1 = std::ldexp(a1, -shift);
    b1 = std::ldexp(b1, -shift);
    level = std::ldexp(level, -shift);
    return shift;
}

double exact_crossing(double a0, double b0, double a1, double b1, double level);

// Whether the segment (xa, ya) -> (xb, yb), ya != yb, meets the row y (between ya and yb)
// strictly left of x = g: the sign of the orientation of the point (g, y) against the
// segment taken upward, from the differences split exactly into two doubles each and their
// products summed as an expansion, tiny products taken again at a scale where none loses
// a bit, so no rounding decides it. Exact for every coordinate of magnitude at most 2^500
// (no product then overflows), however small. No allocation; pure function of its
// arguments.
bool crosses_left_of(double xa, double ya, double xb, double yb, double y, double g);

}  // namespace tovela
