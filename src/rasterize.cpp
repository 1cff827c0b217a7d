#include "rasterize.hpp"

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

// One Sutherland-Hodgman pass against x = bound (axis 0) or y = bound (any other axis),
// keeping c >= bound for side 1 and c <= bound for any other side. Both tests are inclusive
// and false for NaN. Returns the number of points written, at most `capacity`.
int sh_clip_edge_cpp(const double *in_pts, int n_in, double *out_pts, int axis, double bound,
                     int side, int capacity) {
    const int c = axis == 0 ? 0 : 1;
    auto inside = [&](const double *p) { return side == 1 ? p[c] >= bound : p[c] <= bound; };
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

double clip_area_cpp(const double *tri_pts, int i, int j) {
    double a[2 * kClipCapacity];
    double b[2 * kClipCapacity];
    std::copy(tri_pts, tri_pts + 6, a);
    // i +- 0.5 and j +- 0.5 are exact for every 32-bit index.
    int n = sh_clip_edge_cpp(a, 3, b, 0, i - 0.5, 1, kClipCapacity);
    if (n <= 2) return 0.0;
    n = sh_clip_edge_cpp(b, n, a, 0, i + 0.5, -1, kClipCapacity);
    if (n <= 2) return 0.0;
    n = sh_clip_edge_cpp(a, n, b, 1, j - 0.5, 1, kClipCapacity);
    if (n <= 2) return 0.0;
    n = sh_clip_edge_cpp(b, n, a, 1, j + 0.5, -1, kClipCapacity);
    if (n <= 2) return 0.0;
    // Shoelace, closing edge first; each term fused so that repeated points leave the
    // rounding residue of x_k * y_p rather than an exact 0.
    double sum = 0.0;
    int p = n - 1;
    for (int k = 0; k < n; ++k) {
        sum += std::fma(a[2 * p], a[2 * k + 1], -(a[2 * k] * a[2 * p + 1]));
        p = k;
    }
    return std::fabs(sum) * 0.5;
}

// floor(v) as a 32-bit index, saturating at the limits; NaN goes to INT_MIN, which the
// clamp to the grid then turns into an empty range or the grid's lower edge.
int floor_to_index(double v) {
    const double f = std::floor(v);
    if (f >= 2147483647.0) return INT_MAX;
    if (f >= -2147483648.0) return static_cast<int>(f);
    return INT_MIN;
}

}  // namespace

double clip_area(const double *triangle, int i, int j) {
    double local[6];
    std::copy(triangle, triangle + 6, local);
    return clip_area_cpp(local, i, j);
}

void accumulate_triangles(const double *triangles, const double *numerators,
                          const double *denominators, double *image, int tri_count, int size) {
    if (tri_count <= 0 || size <= 0) return;
    const int h = (size - 1) / 2;
    const std::ptrdiff_t stride = size;  // 64-bit element indices: size may exceed 46340
    for (int t = 0; t < tri_count; ++t) {
        const double d = denominators[t];
        if (d <= 0) continue;  // a NaN denominator is not skipped and poisons its pixels
        const double w = numerators[t] / d;
        double tri[6];
        std::copy(triangles + 6 * static_cast<std::ptrdiff_t>(t),
                  triangles + 6 * static_cast<std::ptrdiff_t>(t) + 6, tri);
        const double xmin = std::min(tri[0], std::min(tri[2], tri[4]));
        const double xmax = std::max(tri[0], std::max(tri[2], tri[4]));
        const double ymin = std::min(tri[1], std::min(tri[3], tri[5]));
        const double ymax = std::max(tri[1], std::max(tri[3], tri[5]));
        const int ilo = std::max(floor_to_index(xmin + 0.5), -h);
        const int ihi = std::min(floor_to_index(xmax + 0.5), h);
        const int jlo = std::max(floor_to_index(ymin + 0.5), -h);
        const int jhi = std::min(floor_to_index(ymax + 0.5), h);
        for (int j = jlo; j <= jhi; ++j) {
            double *row = image + (j + h) * stride + h;
            for (int i = ilo; i <= ihi; ++i) {
                const double area = clip_area_cpp(tri, i, j);
                if (area > 0) row[i] = std::fma(w, area, row[i]);
            }
        }
    }
}

}  // namespace tovela
