// Clipping over a range of input triangles, the pieces from which the threaded clipping
// calls are built. Internal to the kernels: not registered with any module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {
namespace detail {

// Triangles [begin, end) of `triangles` clipped to the circle, written from the first
// element of `out_triangles` (room for 4 per triangle of the range); returns the number
// written. Counters as for clip_triangles_to_circle.
std::ptrdiff_t clip_circle_range(const double *triangles, std::ptrdiff_t begin,
                                 std::ptrdiff_t end, double cx, double cy, double r,
                                 int keep_inside, double margin, double *out_triangles,
                                 std::int32_t *dropped_count, std::int32_t *clipped_count);

// The strut's four boundaries, oriented once per call: lines[b] is (px, py, dir_y, dir_x) of
// the first edge, the second edge, the first end line and the second end line; the axis
// (ux, uy), the half-length h and the middle point give the end lines' side values
// directly; magnitude is the largest |coordinate| of the boundary points.
struct StrutBounds {
    double lines[4][4];
    double ux, uy, h, mid_x, mid_y;
    double magnitude;
};

StrutBounds strut_bounds(double px1, double py1, double dir_y1, double dir_x1, double px2,
                         double py2, double dir_y2, double dir_x2, double mid_x, double mid_y,
                         double length);

// Triangles [begin, end) with the strut removed, written from the first element of
// `out_triangles` (room for 7 per triangle of the range); returns the number written.
std::ptrdiff_t clip_strut_range(const double *triangles, std::ptrdiff_t begin,
                                std::ptrdiff_t end, const StrutBounds &strut, double margin,
                                double *out_triangles, std::int32_t *dropped_count,
                                std::int32_t *clipped_count);

}  // namespace detail
}  // namespace tovela
