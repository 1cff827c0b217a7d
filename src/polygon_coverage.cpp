#include "polygon_coverage.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "line_crossing.hpp"
#include "polygon_coverage_rows.hpp"

// Working frame: the kernel adds 0.5 to every coordinate, so that cell (r, c) becomes
// [c, c + 1] x [r, r + 1] and the grid [0, cols] x [0, rows].
//
// An edge going down (decreasing y) adds its height to the cells on its right: the unit
// square walked counter-clockwise goes down at x = 0 and up at x = 1, so it adds +1 from
// column 0 on and -1 from column 1 on.
//
// Exact sums: every term added to a cell is a multiple of kQuantum of magnitude at most 1
// (heights are differences of quantized row fractions, and the part of a height carried to
// the next cell is quantized too). Sums of such terms are exact while they stay below
// 2^(53 - 50) = 8 in magnitude, which they do for rings winding at most a few times: then
// a row's running sum returns to exactly 0 past a polygon and is exactly 1 inside it, the
// order of the terms does not matter, and the only errors are the quantization (half a
// quantum, 2^-51, per quantized value) and the crossing points'.
//
// Crossing points are measured from the lower end of their segment: its cell and its
// offset in that cell (exact), plus a step along the segment. Their errors are a few ulps of
// the segment's length, not of the distance from the grid's origin.

namespace tovela {
namespace {

constexpr double kQuantum = 0x1p-50;
constexpr double kScale = 0x1p50;

struct Band {
    double *out;  // row row_begin, column col_begin of the grid: the band's own buffer
    std::size_t rows, cols;
    std::size_t row_begin, row_end;  // rows written, row_end <= rows
    std::size_t col_begin, col_end;  // columns stored, col_end <= cols: a row is their width
};

inline double clamp(double value, double lo, double hi) {
    // NaN goes to lo: a degenerate parameter must not escape as NaN.
    return value > lo ? (value < hi ? value : hi) : lo;
}

inline double quantized(double value) { return std::rint(value * kScale) * kQuantum; }

// The b coordinate where the segment (a0, b0) -> (a1, b1) meets a = level, for level
// between a0 and a1 (a0 != a1), clamped to the segment's b range.
//
// Formed as (b0 a1 - b1 a0 + level (b1 - b0)) / (a1 - a0), with the cross product taken
// exactly up to one rounding (the error-free product of a fused multiply-add): a line
// between far-away vertices that passes through the grid is then placed to the rounding of
// its offset from the origin, not to the ulps of its vertices. Coordinates past 2^500 are
// first scaled by a power of two (exact), so no product overflows; the level (0 or the
// grid's size) never decides that scale.
double meet(double a0, double b0, double a1, double b1, double level) {
    const int shift = scale_for_products(a0, b0, a1, b1, level);
    const double w = b1 * a0;
    const double cross = std::fma(b0, a1, -w) + std::fma(-b1, a0, w);  // b0 a1 - b1 a0
    const double b = std::fma(level, b1 - b0, cross) / (a1 - a0);
    return std::ldexp(clamp(b, std::min(b0, b1), std::max(b0, b1)), shift);
}

// Adds a piece of cell (r, c): within-cell x offsets fa at its start and fb at its end
// (both in [0, 1]), row fractions ya to yb, sign +1 or -1. The part of the cell on the
// piece's right goes to the cell, the rest of its height to the next cell, where the row's
// prefix sum carries it onwards. Column cols is the first past the grid: what lands there
// is dropped.
inline void deposit(const Band &band, std::size_t r, std::size_t c, double fa, double fb, double ya,
                    double yb, double sign) {
    // Columns before col_begin receive nothing from a caller that keeps the contract of
    // polygon_coverage_window; the test only keeps the write inside the buffer.
    if (c >= band.col_end || c < band.col_begin) return;
    const std::size_t width = band.col_end - band.col_begin;
    double *cell = band.out + (r - band.row_begin) * width + (c - band.col_begin);
    const double d = sign * (quantized(yb) - quantized(ya));
    const double onwards = quantized(d * ((fa + fb) * 0.5));
    cell[0] += d - onwards;
    if (c + 1 < band.col_end) cell[1] += onwards;
}

// Row range [first, last] of a span y0 < y1 inside [0, rows], and the written part of it.
struct Rows {
    std::size_t first, last, begin, end;  // rows [begin, end) are written
};

inline Rows rows_of(const Band &band, double y0, double y1) {
    Rows rows;
    rows.first = static_cast<std::size_t>(std::floor(y0));
    rows.last = static_cast<std::size_t>(std::ceil(y1)) - 1;
    rows.begin = std::max(rows.first, band.row_begin);
    rows.end = std::min(rows.last + 1, band.row_end);
    return rows;
}

// Row fraction of the span's ends in row r: exact, since y - r is (Sterbenz's lemma for
// r >= 1, trivially for r = 0), so a vertex gets the same value in both of its edges.
inline double lower_fraction(const Rows &rows, std::size_t r, double y0) {
    return r == rows.first ? y0 - static_cast<double>(r) : 0.0;
}
inline double upper_fraction(const Rows &rows, std::size_t r, double y1) {
    return r == rows.last ? y1 - static_cast<double>(r) : 1.0;
}

// A vertical piece left of the grid, y0 < y1 within [0, rows]: all of its height goes into
// column 0, row by row.
void walk_left(const Band &band, double y0, double y1, double sign) {
    const Rows rows = rows_of(band, y0, y1);
    for (std::size_t r = rows.begin; r < rows.end; ++r)
        deposit(band, r, 0, 0.0, 0.0, lower_fraction(rows, r, y0), upper_fraction(rows, r, y1),
                sign);
}

// A segment inside the grid, y0 < y1, in the frame of its lower end: local x is measured
// from column c0 = floor(x0), local y from row r0.
struct Segment {
    double x0, y0, dx, dy;  // lower end and extent
    double c0, fx0;         // x0 = c0 + fx0, exactly
    double r0, fy0;         // y0 = r0 + fy0, exactly
    double lo, hi;          // local x range
    double sign;

    // Local x where the segment meets the row boundary y = k.
    double x_at_row(std::size_t k) const {
        const double t = (static_cast<double>(k) - y0) / dy;
        return clamp(fx0 + t * dx, lo, hi);
    }
    // Fraction of row r where the segment meets the local column boundary x = j.
    double y_at_column(double j, std::size_t r) const {
        const double t = (j - fx0) / dx;
        return (fy0 + t * dy) - (static_cast<double>(r) - r0);
    }
    std::size_t column(double j) const { return static_cast<std::size_t>(c0 + j); }
};

// The segment's part inside row r, from local x xa at row fraction ya to xb at yb, cell by
// cell. Column crossings come from the whole segment, never stepped from the previous one,
// so every crossing gets the same bits whichever rows a call computes.
void walk_row(const Band &band, std::size_t r, const Segment &s, double xa, double ya, double xb,
              double yb) {
    double px = xa, py = ya;
    if (xa <= xb) {
        double j = std::floor(xa);
        while (j + 1.0 < xb) {
            const double yj = clamp(s.y_at_column(j + 1.0, r), py, yb);
            deposit(band, r, s.column(j), px - j, 1.0, py, yj, s.sign);
            px = j + 1.0;
            py = yj;
            j += 1.0;
        }
        deposit(band, r, s.column(j), px - j, xb - j, py, yb, s.sign);
    } else {
        double j = std::ceil(xa) - 1.0;
        while (j > xb) {
            const double yj = clamp(s.y_at_column(j, r), py, yb);
            deposit(band, r, s.column(j), px - j, 0.0, py, yj, s.sign);
            px = j;
            py = yj;
            j -= 1.0;
        }
        deposit(band, r, s.column(j), px - j, xb - j, py, yb, s.sign);
    }
}

// A segment inside the grid, y0 < y1 within [0, rows], x within [0, cols], row by row.
// Row boundary crossings come from the ends directly, never stepped, so they do not depend
// on the rows a call computes.
void walk_inside(const Band &band, double x0, double y0, double x1, double y1, double sign) {
    if (!(y0 < y1)) return;
    const Rows rows = rows_of(band, y0, y1);
    if (rows.begin >= rows.end) return;
    Segment s;
    s.x0 = x0;
    s.y0 = y0;
    s.dx = x1 - x0;
    s.dy = y1 - y0;
    s.c0 = std::floor(x0);
    s.fx0 = x0 - s.c0;
    s.r0 = static_cast<double>(rows.first);
    s.fy0 = y0 - s.r0;
    // Rounding is monotone, so the far end stays within [-c0, cols - c0] and every column
    // reached within [0, cols].
    const double x_end = x1 - s.c0;
    s.lo = std::min(s.fx0, x_end);
    s.hi = std::max(s.fx0, x_end);
    s.sign = sign;
    for (std::size_t r = rows.begin; r < rows.end; ++r) {
        const double xa = r == rows.first ? s.fx0 : s.x_at_row(r);
        const double xb = r == rows.last ? x_end : s.x_at_row(r + 1);
        walk_row(band, r, s, xa, lower_fraction(rows, r, y0), xb, upper_fraction(rows, r, y1));
    }
}

// One edge in the working frame: ordered upward, clipped to the grid's rows, split at the
// grid's left and right sides.
void edge(const Band &band, double x0, double y0, double x1, double y1) {
    if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return;
    if (y0 == y1) return;  // a horizontal edge carries no height
    // Ordered by y so that an edge and its reverse make the same computations: their terms
    // cancel exactly when they come in turn.
    double sign = -1.0;
    if (y0 > y1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
        sign = 1.0;
    }
    const double row_lo = static_cast<double>(band.row_begin);
    const double row_hi = static_cast<double>(band.row_end);
    if (!(y1 > row_lo && y0 < row_hi)) return;  // writes no row of the band

    const double rows = static_cast<double>(band.rows), cols = static_cast<double>(band.cols);
    // Both clips are taken from the original ends, before either replaces one.
    const double bottom_x = y0 < 0.0 ? meet(y0, x0, y1, x1, 0.0) : x0;
    const double top_x = y1 > rows ? meet(y0, x0, y1, x1, rows) : x1;
    x0 = bottom_x;
    x1 = top_x;
    y0 = std::max(y0, 0.0);
    y1 = std::min(y1, rows);
    if (!(y0 < y1)) return;

    if (x0 <= 0.0 && x1 <= 0.0) return walk_left(band, y0, y1, sign);
    if (x0 >= cols && x1 >= cols) return;  // right of the grid: nothing inside is covered
    // The edge meets x = 0 at y_left and x = cols at y_right where it crosses them.
    const bool crosses_left = (x0 < 0.0) != (x1 < 0.0);
    const bool crosses_right = (x0 > cols) != (x1 > cols);
    const double y_left = crosses_left ? meet(x0, y0, x1, y1, 0.0) : 0.0;
    const double y_right = crosses_right ? meet(x0, y0, x1, y1, cols) : 0.0;
    if (x0 < x1) {
        // Left of the grid, then inside, then right of it.
        double ya = y0, xa = x0, yb = y1, xb = x1;
        if (crosses_left) {
            walk_left(band, y0, y_left, sign);
            ya = y_left;
            xa = 0.0;
        }
        if (crosses_right) {
            yb = y_right;
            xb = cols;
        }
        walk_inside(band, xa, ya, xb, yb, sign);
    } else {
        // Right of the grid, then inside, then left of it.
        double ya = y0, xa = x0, yb = y1, xb = x1;
        if (crosses_right) {
            ya = y_right;
            xa = cols;
        }
        if (crosses_left) {
            yb = y_left;
            xb = 0.0;
        }
        walk_inside(band, xa, ya, xb, yb, sign);
        if (crosses_left) walk_left(band, y_left, y1, sign);
    }
}

// Far edges. The working frame's shift rounds a coordinate whose ulp is 1 or more (from
// 2^52 on), and a few just below a power of two; moving a far vertex by its rounding moves
// the edge where it crosses the grid by as much, a whole pixel and more. So an edge with
// such a coordinate far outside the grid is first clipped to the grid where its ends are
// exact: its part beyond the rows dropped, its parts left of the grid brought onto the
// left side (all their height goes into column 0 whatever their x), its parts right of it
// dropped, the crossings placed to the grid's own precision (line_crossing.hpp). What is
// left has only coordinates of the grid's size, and is shifted and walked as any other
// edge. Every other edge is shifted as it comes: its coordinates shift exactly, or they are
// within the grid's reach and round by no more than the grid's own coordinates do.

// |value| > reach >= 1: value + 0.5 is within a factor 2 of value, so their difference is
// exact and tells whether the shift rounded.
inline bool shift_rounds_far(double value, double reach) {
    return std::fabs(value) > reach && (value + 0.5) - value != 0.5;
}

inline void shifted_edge(const Band &band, double x0, double y0, double x1, double y1) {
    edge(band, x0 + 0.5, y0 + 0.5, x1 + 0.5, y1 + 0.5);
}

// The pixel-space edge (x0, y0) -> (x1, y1) clipped to the grid's rows and split at its
// sides, the pieces shifted and walked in the edge's direction. Every crossing is taken
// from the original ends, which are exact.
void far_edge(const Band &band, double x0, double y0, double x1, double y1) {
    if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return;
    if (y0 == y1) return;  // a horizontal edge carries no height
    const double bottom = -0.5, top = static_cast<double>(band.rows) - 0.5;
    const double left = -0.5, right = static_cast<double>(band.cols) - 0.5;
    if (!(std::max(y0, y1) > bottom && std::min(y0, y1) < top)) return;  // no row reached
    const auto within_rows = [&](double &x, double &y) {
        const double level = clamp(y, bottom, top);
        if (level == y) return;
        x = exact_crossing(y0, x0, y1, x1, level);
        y = level;
    };
    // The part within the rows, a -> b, and the points where it crosses the sides, in the
    // order it meets them; each crossing's height kept between its neighbours', so that no
    // piece turns back.
    double px[4] = {x0}, py[4] = {y0};
    within_rows(px[0], py[0]);
    double bx = x1, by = y1;
    within_rows(bx, by);
    const double ax = px[0];
    int points = 1;
    for (const double side : {ax < bx ? left : right, ax < bx ? right : left}) {
        if (!((ax < side && side < bx) || (bx < side && side < ax))) continue;
        const double from = py[points - 1];
        px[points] = side;
        py[points] =
            clamp(exact_crossing(x0, y0, x1, y1, side), std::min(from, by), std::max(from, by));
        ++points;
    }
    px[points] = bx;
    py[points] = by;
    for (int k = 0; k < points; ++k) {
        const double xa = px[k], xb = px[k + 1];
        if (xa <= left && xb <= left) {
            shifted_edge(band, left, py[k], left, py[k + 1]);
        } else if (!(xa >= right && xb >= right)) {
            shifted_edge(band, xa, py[k], xb, py[k + 1]);
        }
    }
}

// One edge of pixel-space ends into the working frame.
inline void pixel_edge(const Band &band, double x0, double y0, double x1, double y1) {
    const double reach = static_cast<double>(std::max(band.rows, band.cols)) + 1.0;
    if (shift_rounds_far(x0, reach) || shift_rounds_far(y0, reach) || shift_rounds_far(x1, reach) ||
        shift_rounds_far(y1, reach))
        return far_edge(band, x0, y0, x1, y1);
    shifted_edge(band, x0, y0, x1, y1);
}

// The running sum of a row is the winding integral; only what is stored is clamped. Reads
// the terms from `acc` and stores into `out`, the same rows or (kClear) rows of their own,
// and then leaves `acc` zero for the next terms. Four rows go side by side: each sum is a
// chain of dependent additions, and four independent chains keep the adder busy. Every row
// still sums in column order.
template <bool kClear>
void running_sums(double *acc, std::size_t count, std::size_t cols, double *out) {
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        double *a0 = acc + r * cols, *a1 = a0 + cols, *a2 = a1 + cols, *a3 = a2 + cols;
        double *o0 = out + r * cols, *o1 = o0 + cols, *o2 = o1 + cols, *o3 = o2 + cols;
        double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, sum3 = 0.0;
        for (std::size_t c = 0; c < cols; ++c) {
            sum0 += a0[c];
            sum1 += a1[c];
            sum2 += a2[c];
            sum3 += a3[c];
            if (kClear) a0[c] = a1[c] = a2[c] = a3[c] = 0.0;
            o0[c] = clamp(sum0, 0.0, 1.0);
            o1[c] = clamp(sum1, 0.0, 1.0);
            o2[c] = clamp(sum2, 0.0, 1.0);
            o3[c] = clamp(sum3, 0.0, 1.0);
        }
    }
    for (; r < count; ++r) {
        double *a = acc + r * cols, *o = out + r * cols;
        double sum = 0.0;
        for (std::size_t c = 0; c < cols; ++c) {
            sum += a[c];
            if (kClear) a[c] = 0.0;
            o[c] = clamp(sum, 0.0, 1.0);
        }
    }
}

}  // namespace

namespace detail {

void deposit_runs(const double *x, const double *y, const EdgeRun *runs, std::size_t count,
                  std::size_t rows, std::size_t cols, std::size_t row_begin, std::size_t row_end,
                  double *acc) {
    const Band band{acc, rows, cols, row_begin, row_end, 0, cols};
    for (std::size_t i = 0; i < count; ++i) {
        const EdgeRun run = runs[i];
        double px = x[run.before], py = y[run.before];
        for (std::size_t k = run.begin; k < run.end; ++k) {
            const double qx = x[k], qy = y[k];
            pixel_edge(band, px, py, qx, qy);
            px = qx;
            py = qy;
        }
    }
}

void sum_rows_into(double *acc, std::size_t count, std::size_t cols, double *out) {
    running_sums<true>(acc, count, cols, out);
}

}  // namespace detail

void polygon_coverage_band(const double *x, const double *y, const std::int64_t *ring_offsets,
                           std::size_t n_rings, std::size_t rows, std::size_t cols,
                           std::size_t row_begin, std::size_t row_end, double *band_out) {
    polygon_coverage_window(x, y, ring_offsets, n_rings, rows, cols, row_begin, row_end, 0, cols,
                            band_out);
}

void polygon_coverage_window(const double *x, const double *y, const std::int64_t *ring_offsets,
                             std::size_t n_rings, std::size_t rows, std::size_t cols,
                             std::size_t row_begin, std::size_t row_end, std::size_t col_begin,
                             std::size_t col_end, double *window) {
    row_end = std::min(row_end, rows);
    col_end = std::min(col_end, cols);
    if (row_begin >= row_end || col_begin >= col_end) return;
    const Band band{window, rows, cols, row_begin, row_end, col_begin, col_end};
    const std::size_t count = row_end - row_begin, width = col_end - col_begin;
    std::fill(window, window + count * width, 0.0);

    for (std::size_t i = 0; i < n_rings; ++i) {
        const std::int64_t start = ring_offsets[i], stop = ring_offsets[i + 1];
        if (stop - start < 3) continue;  // encloses no area
        const auto first = static_cast<std::size_t>(start);
        const auto last = static_cast<std::size_t>(stop - 1);
        double px = x[last], py = y[last];
        for (std::size_t k = first; k <= last; ++k) {
            const double qx = x[k], qy = y[k];
            pixel_edge(band, px, py, qx, qy);
            px = qx;
            py = qy;
        }
    }

    running_sums<false>(window, count, width, window);
}

}  // namespace tovela
