#include "rasterize.hpp"

#include "dispatch.hpp"
#include "interrupt.hpp"
#include "rasterize_rows.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

namespace tovela {
namespace {

// Each pass adds at most one point to a convex polygon, so a triangle needs at most 7 points
// after four passes. Rounding can make the clipped polygon very slightly non-convex; the
// capacity keeps any such input from writing past the buffer.
constexpr int kClipCapacity = 8;

// The passes are inlined into every caller, so that a caller built for a CPU with fused
// multiply-add instructions computes them in hardware.
#define TOVELA_INLINE inline __attribute__((always_inline))

// Which side of a pass's bound a clip keeps: the coordinate at least the bound, or at most.
enum class Keep { kAbove, kBelow };

// One Sutherland-Hodgman pass against x = bound (axis 0) or y = bound (any other axis),
// keeping c >= bound (Keep::kAbove) or c <= bound (Keep::kBelow). Both tests are inclusive
// and false for NaN. Returns the number of points written, at most `capacity`.
TOVELA_INLINE int sh_clip_edge_cpp(const double *in_pts, int n_in, double *out_pts, int axis,
                                   double bound, Keep side, int capacity) {
    const int c = axis == 0 ? 0 : 1;
    auto inside = [&](const double *p) {
        return side == Keep::kAbove ? p[c] >= bound : p[c] <= bound;
    };
    int n_out = 0;
    auto emit = [&](double x, double y) {
        if (n_out < capacity) {
            out_pts[2 * n_out] = x;
            out_pts[2 * n_out + 1] = y;
            ++n_out;
        }
    };
    const double *prev = in_pts + 2 * (n_in - 1);  // the closing edge comes first
    bool prev_in = inside(prev);
    for (int k = 0; k < n_in; ++k) {
        const double *cur = in_pts + 2 * k;
        const bool cur_in = inside(cur);
        if (prev_in != cur_in) {
            // Both coordinates are interpolated, the clipped one too, each with one rounding.
            const double t = (bound - prev[c]) / (cur[c] - prev[c]);
            emit(std::fma(t, cur[0] - prev[0], prev[0]), std::fma(t, cur[1] - prev[1], prev[1]));
        }
        if (cur_in) emit(cur[0], cur[1]);
        prev = cur;
        prev_in = cur_in;
    }
    return n_out;
}

// An integral double as a 32-bit index, saturating at the limits; NaN goes to INT_MIN.
// Converting an out-of-range double to int directly would be undefined.
int saturate_to_index(double integral) {
    if (integral >= 2147483647.0) return INT_MAX;
    if (integral >= -2147483648.0) return static_cast<int>(integral);
    return INT_MIN;
}

int floor_to_index(double v) { return saturate_to_index(std::floor(v)); }
int ceil_to_index(double v) { return saturate_to_index(std::ceil(v)); }

// One pass from *src into dst. A pass that keeps every point writes them unchanged and in
// order, so then nothing is copied and *src stays; otherwise *src becomes dst.
TOVELA_INLINE int clip_pass(const double **src, int n, double *dst, int axis, double bound,
                            Keep side) {
    const int c = axis == 0 ? 0 : 1;
    bool all_inside = true;
    for (int k = 0; k < n; ++k) {
        const double v = (*src)[2 * k + c];
        all_inside = all_inside && (side == Keep::kAbove ? v >= bound : v <= bound);
    }
    if (all_inside) return n;
    n = sh_clip_edge_cpp(*src, n, dst, axis, bound, side, kClipCapacity);
    *src = dst;
    return n;
}

// Passes 1 and 2: the triangle clipped to the column of pixels i, left in *poly: the
// triangle itself, `a` or `b`. Returns its point count, 0 once a pass leaves two points or
// fewer.
TOVELA_INLINE int clip_to_column(const double *tri_pts, int i, double *a, double *b,
                                 const double **poly) {
    const double *p = tri_pts;
    // i +- 0.5 is exact for every 32-bit index.
    int n = clip_pass(&p, 3, b, 0, i - 0.5, Keep::kAbove);
    if (n <= 2) return 0;
    n = clip_pass(&p, n, p == b ? a : b, 0, i + 0.5, Keep::kBelow);
    if (n <= 2) return 0;
    *poly = p;
    return n;
}

// Passes 3 and 4 on the column polygon `a` (left intact; `b` and `c` are scratch, apart from
// it) and the area.
TOVELA_INLINE double clip_to_row_area(const double *a, int n, int j, double *b, double *c) {
    const double *p = a;
    n = clip_pass(&p, n, b, 1, j - 0.5, Keep::kAbove);
    if (n <= 2) return 0.0;
    n = clip_pass(&p, n, p == b ? c : b, 1, j + 0.5, Keep::kBelow);
    if (n <= 2) return 0.0;
    // Shoelace, closing edge first; each term fused so that repeated points leave the
    // rounding residue of x_k * y_p rather than an exact 0.
    double sum = 0.0;
    int q = n - 1;
    for (int k = 0; k < n; ++k) {
        sum += std::fma(p[2 * q], p[2 * k + 1], -(p[2 * k] * p[2 * q + 1]));
        q = k;
    }
    return std::fabs(sum) * 0.5;
}

double clip_area_cpp(const double *tri_pts, int i, int j) {
    double a[2 * kClipCapacity], b[2 * kClipCapacity];
    double c[2 * kClipCapacity], d[2 * kClipCapacity];
    const double *column = nullptr;
    const int n = clip_to_column(tri_pts, i, a, b, &column);
    return n <= 2 ? 0.0 : clip_to_row_area(column, n, j, c, d);
}

// The least and the greatest of one coordinate over a polygon's points, and whether any is
// NaN. A pass keeps every point exactly when none is NaN and the least (Keep::kAbove) or
// the greatest (Keep::kBelow) is on the kept side of the bound, so with the extent known
// the pass need not test the points one by one.
struct Extent {
    double lo, hi;
    bool nan;
};

TOVELA_INLINE Extent extent_of(const double *pts, int n, int c) {
    Extent e{pts[c], pts[c], false};
    for (int k = 0; k < n; ++k) {
        const double v = pts[2 * k + c];
        e.lo = v < e.lo ? v : e.lo;
        e.hi = v > e.hi ? v : e.hi;
        e.nan = e.nan || std::isnan(v);
    }
    return e;
}

TOVELA_INLINE bool keeps_all(const Extent &e, double bound, Keep side) {
    return !e.nan && (side == Keep::kAbove ? e.lo >= bound : e.hi <= bound);
}

// clip_pass on a polygon whose extent in the pass's coordinate is known.
TOVELA_INLINE int clip_pass_within(const double **src, int n, double *dst, int axis, double bound,
                                   Keep side, const Extent &e) {
    if (keeps_all(e, bound, side)) return n;
    n = sh_clip_edge_cpp(*src, n, dst, axis, bound, side, kClipCapacity);
    *src = dst;
    return n;
}

// Rows j whose pixel boxes a polygon of y extent `e` can reach, as [*first, *last]: a row
// whose box lies strictly above or below every point makes pass 3 or 4 keep nothing, so
// skipping it changes no bit. A box that only touches the polygon is kept, since it can
// receive a rounding residue. With a NaN coordinate the range is left unbounded.
TOVELA_INLINE void rows_reached(const Extent &e, int *first, int *last) {
    // y -+ 0.5 is exact below 2^52, and beyond that no grid row is near.
    *first = e.nan ? INT_MIN : ceil_to_index(e.lo - 0.5);
    *last = e.nan ? INT_MAX : floor_to_index(e.hi + 0.5);
}

}  // namespace

double clip_area(const double *triangle, int i, int j) {
    double local[6];
    std::copy(triangle, triangle + 6, local);
    return clip_area_cpp(local, i, j);
}

// Cloned for processors with hardware fused multiply-adds (TOVELA_CLONES, dispatch.hpp);
// the baseline build computes the same bits through the library's fma.

namespace {

// The clamped pixel box of one triangle: false when its denominator skips it or the box
// misses the grid. Shared by the deposit and by the threaded call's row pass, so that a
// band never passes over a triangle that the deposit would use.
TOVELA_INLINE bool pixel_box(const double *tri, double d, int h, int *ilo, int *ihi, int *jlo,
                             int *jhi) {
    if (d <= 0) return false;  // a NaN denominator is not skipped and poisons its pixels
    const double xmin = std::min(tri[0], std::min(tri[2], tri[4]));
    const double xmax = std::max(tri[0], std::max(tri[2], tri[4]));
    const double ymin = std::min(tri[1], std::min(tri[3], tri[5]));
    const double ymax = std::max(tri[1], std::max(tri[3], tri[5]));
    *ilo = std::max(floor_to_index(xmin + 0.5), -h);
    *ihi = std::min(floor_to_index(xmax + 0.5), h);
    *jlo = std::max(floor_to_index(ymin + 0.5), -h);
    *jhi = std::min(floor_to_index(ymax + 0.5), h);
    return *jhi >= *jlo && *ihi >= *ilo;
}

// Passes against x or y = bound that keep both sides at once: `below` and `above` receive
// what Keep::kBelow and Keep::kAbove passes of the same polygon would write, in the same
// order and with the same capacity. An edge that both sides cut gives both the same
// crossing, the same expression of the same two points, so it is computed once.
TOVELA_INLINE void split_pass(const double *in_pts, int n_in, int axis, double bound, double *below,
                              int *n_below, double *above, int *n_above) {
    const int c = axis == 0 ? 0 : 1;
    int nb = 0, na = 0;
    auto emit = [](double *out, int *count, double x, double y) {
        if (*count < kClipCapacity) {
            out[2 * *count] = x;
            out[2 * *count + 1] = y;
            ++*count;
        }
    };
    const double *prev = in_pts + 2 * (n_in - 1);  // the closing edge comes first
    bool prev_above = prev[c] >= bound, prev_below = prev[c] <= bound;
    for (int k = 0; k < n_in; ++k) {
        const double *cur = in_pts + 2 * k;
        const bool cur_above = cur[c] >= bound, cur_below = cur[c] <= bound;
        const bool cut_above = prev_above != cur_above, cut_below = prev_below != cur_below;
        if (cut_above || cut_below) {
            const double t = (bound - prev[c]) / (cur[c] - prev[c]);
            const double x = std::fma(t, cur[0] - prev[0], prev[0]);
            const double y = std::fma(t, cur[1] - prev[1], prev[1]);
            if (cut_above) emit(above, &na, x, y);
            if (cut_below) emit(below, &nb, x, y);
        }
        if (cur_above) emit(above, &na, cur[0], cur[1]);
        if (cur_below) emit(below, &nb, cur[0], cur[1]);
        prev = cur;
        prev_above = cur_above;
        prev_below = cur_below;
    }
    *n_below = nb;
    *n_above = na;
}

// Shoelace sum of the first n points at p, as the clip forms it: closing edge first, each
// term fused, added in order to a sum that starts at 0.
template <int kMaxPoints>
TOVELA_INLINE double shoelace_sum(const double *p, int n) {
    double sum = 0.0;
    int q = n - 1;
    for (int k = 0; k < n && k < kMaxPoints; ++k) {
        sum += std::fma(p[2 * q], p[2 * k + 1], -(p[2 * k] * p[2 * q + 1]));
        q = k;
    }
    return sum;
}

// The clip's area of a polygon of n >= 3 points. The counts the deposit meets most get loops
// of a fixed length, which the compiler unrolls; the terms and their order are the same.
TOVELA_INLINE double polygon_area(const double *p, int n) {
    double sum;
    switch (n) {
        case 3:
            sum = shoelace_sum<3>(p, 3);
            break;
        case 4:
            sum = shoelace_sum<4>(p, 4);
            break;
        case 5:
            sum = shoelace_sum<5>(p, 5);
            break;
        default:
            sum = shoelace_sum<kClipCapacity>(p, n);
    }
    return std::fabs(sum) * 0.5;
}

// Deposits one column polygon (`column`, n points: the triangle clipped to the column of
// pixels i) into the rows [lo, hi] of column i, each pixel with the area that passes 3 and
// 4 of the clip and its shoelace give it.
//
// Where pass 3 leaves the column polygon whole (its first row, as a rule), pass 4 of this
// row and pass 3 of the next cut that same polygon at the same bound y = j + 0.5, one
// keeping below and the other above: one split_pass gives both, and the next row starts
// from the half above instead of clipping the column polygon again. Every pixel gets the
// points, and so the area, of its own four passes.
TOVELA_INLINE void deposit_column(const double *column, int n, int i, int lo, int hi, double w,
                                  double *image, int h, std::ptrdiff_t stride,
                                  std::ptrdiff_t first_row, const Extent &ys) {
    double upper[2 * kClipCapacity], piece[2 * kClipCapacity];
    int upper_n = -1;  // points of `upper`, the column polygon above j - 0.5, once known
    for (int j = lo; j <= hi; ++j) {
        const double *p = column;
        int m;
        if (upper_n >= 0) {
            p = upper;
            m = upper_n;
            upper_n = -1;
        } else {
            m = clip_pass_within(&p, n, upper, 1, j - 0.5, Keep::kAbove, ys);
        }
        if (m <= 2) continue;
        if (p == column && j < hi) {
            split_pass(column, n, 1, j + 0.5, piece, &m, upper, &upper_n);
            p = piece;
        } else if (p == column) {
            m = clip_pass_within(&p, m, piece, 1, j + 0.5, Keep::kBelow, ys);
        } else {
            m = clip_pass(&p, m, piece, 1, j + 0.5, Keep::kBelow);
        }
        if (m <= 2) continue;
        const double area = polygon_area(p, m);
        if (area > 0) {
            double &px = image[(static_cast<std::ptrdiff_t>(j) + h - first_row) * stride + (i + h)];
            px = std::fma(w, area, px);
        }
    }
}

// Deposits triangle t into the rows j of [row_lo, row_hi] only. A pixel's area does not
// depend on which rows are deposited, so any split of the rows gives every pixel the bits
// of the whole-grid deposit. `image` holds the image rows from `first_row` (= j + h) on,
// and every row written lies in it.
TOVELA_INLINE void deposit_rows(const double *triangles, const double *numerators,
                                const double *denominators, double *image, int t, int h,
                                std::ptrdiff_t stride, int row_lo, int row_hi,
                                std::ptrdiff_t first_row) {
    const double d = denominators[t];
    double tri[6];
    std::copy(triangles + 6 * static_cast<std::ptrdiff_t>(t),
              triangles + 6 * static_cast<std::ptrdiff_t>(t) + 6, tri);
    int ilo, ihi, jlo, jhi;
    if (!pixel_box(tri, d, h, &ilo, &ihi, &jlo, &jhi)) return;
    jlo = std::max(jlo, row_lo);
    jhi = std::min(jhi, row_hi);
    if (jhi < jlo) return;
    const double w = numerators[t] / d;
    // Each element receives one deposit per triangle, so the order of the pixels does not
    // change any bit: walk by columns and clip against the column's two sides once. As with
    // the rows of a column, where pass 1 leaves the triangle whole (the first column, as a
    // rule), one split at x = i + 0.5 gives this column's pass 2 and the next one's pass 1.
    const Extent xs = extent_of(tri, 3, 0);
    double right[2 * kClipCapacity], column_pts[2 * kClipCapacity];
    int right_n = -1;  // points of `right`, the triangle right of i - 0.5, once known
    for (int i = ilo; i <= ihi; ++i) {
        const double *p = tri;
        int n;
        if (right_n >= 0) {
            p = right;
            n = right_n;
            right_n = -1;
        } else {
            n = clip_pass_within(&p, 3, right, 0, i - 0.5, Keep::kAbove, xs);
        }
        if (n <= 2) continue;
        if (p == tri && i < ihi) {
            split_pass(tri, 3, 0, i + 0.5, column_pts, &n, right, &right_n);
            p = column_pts;
        } else if (p == tri) {
            n = clip_pass_within(&p, n, column_pts, 0, i + 0.5, Keep::kBelow, xs);
        } else {
            n = clip_pass(&p, n, column_pts, 0, i + 0.5, Keep::kBelow);
        }
        if (n <= 2) continue;
        const Extent ys = extent_of(p, n, 1);
        int lo, hi;
        rows_reached(ys, &lo, &hi);
        deposit_column(p, n, i, std::max(lo, jlo), std::min(hi, jhi), w, image, h, stride,
                       first_row, ys);
    }
}

}  // namespace

TOVELA_CLONES
void accumulate_triangles(const double *triangles, const double *numerators,
                          const double *denominators, double *image, int tri_count, int size) {
    if (tri_count <= 0 || size <= 0) return;
    const int h = (size - 1) / 2;
    const std::ptrdiff_t stride = size;  // 64-bit element indices: size may exceed 46340
    for (int t = 0; t < tri_count; ++t)
        deposit_rows(triangles, numerators, denominators, image, t, h, stride, -h, h, 0);
}

namespace detail {

TOVELA_CLONES
void triangle_rows(const double *triangles, const double *denominators, int size,
                   std::ptrdiff_t begin, std::ptrdiff_t end, std::int32_t *group_rows,
                   std::int64_t *cost_steps) {
    if (size <= 0) return;
    const int h = (size - 1) / 2;
    for (std::ptrdiff_t g0 = begin; g0 < end; g0 += kRowGroup) {
        const std::ptrdiff_t g1 = std::min(end, g0 + kRowGroup);
        int first = INT_MAX, last = INT_MIN;  // no row until a triangle deposits
        for (std::ptrdiff_t t = g0; t < g1; ++t) {
            double tri[6];
            std::copy(triangles + 6 * t, triangles + 6 * t + 6, tri);
            int ilo, ihi, jlo, jhi;
            if (!pixel_box(tri, denominators[t], h, &ilo, &ihi, &jlo, &jhi)) continue;
            first = std::min(first, jlo);
            last = std::max(last, jhi);
            // Every row of the box measures each column once, and clips the column first.
            const std::int64_t cost = static_cast<std::int64_t>(ihi - ilo + 1) * 2;
            cost_steps[jlo + h] += cost;
            cost_steps[jhi + h + 1] -= cost;
        }
        group_rows[2 * (g0 / kRowGroup)] = first;
        group_rows[2 * (g0 / kRowGroup) + 1] = last;
    }
}

TOVELA_CLONES
void deposit_rows_reached(const double *triangles, const double *numerators,
                          const double *denominators, double *band, int size,
                          const std::int32_t *group_rows, std::ptrdiff_t count, int row_lo,
                          int row_hi, std::ptrdiff_t first_row) {
    if (size <= 0) return;
    const int h = (size - 1) / 2;
    const std::ptrdiff_t stride = size;
    Boundaries boundaries;
    for (std::ptrdiff_t g0 = 0; g0 < count; g0 += kRowGroup) {
        const std::ptrdiff_t g = g0 / kRowGroup;
        if (group_rows[2 * g] > row_hi || group_rows[2 * g + 1] < row_lo) continue;
        const std::ptrdiff_t g1 = std::min(count, g0 + kRowGroup);
        // A triangle of the group outside the rows is passed over by the deposit itself.
        for (std::ptrdiff_t t = g0; t < g1; ++t) {
            boundaries.reach();
            deposit_rows(triangles, numerators, denominators, band, static_cast<int>(t), h, stride,
                         row_lo, row_hi, first_row);
        }
    }
}

TOVELA_CLONES
void deposit_rows_all(const double *triangles, const double *numerators, const double *denominators,
                      double *band, int size, std::ptrdiff_t count, int row_lo, int row_hi,
                      std::ptrdiff_t first_row) {
    if (size <= 0) return;
    const int h = (size - 1) / 2;
    const std::ptrdiff_t stride = size;
    Boundaries boundaries;
    for (std::ptrdiff_t t = 0; t < count; ++t) {
        boundaries.reach();
        deposit_rows(triangles, numerators, denominators, band, static_cast<int>(t), h, stride,
                     row_lo, row_hi, first_row);
    }
}

}  // namespace detail

}  // namespace tovela
