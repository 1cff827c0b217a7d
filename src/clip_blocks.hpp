// Clipping over a range of input triangles, the pieces from which the threaded clipping
// calls are built. Internal to the kernels: not registered with any module.
//
// Besides the plain range clip there is a two-pass form: a counting pass decides every
// triangle, counts what it will write and moves the counters, recording per triangle what
// it writes; a writing pass then writes exactly that, given where the range's output
// starts. Both passes compute a triangle's pieces with the same code, so the pieces have
// the bits of the plain clip.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clip.hpp"

namespace tovela {
namespace detail {

struct Circle {
    double cx, cy, r;
    int keep_inside;
    double margin;
};

// What the counting pass records for each triangle.
enum : std::uint8_t { kWritesNothing = 0, kWritesCopy = 1, kWritesPieces = 2 };

// Triangles [begin, end) of `triangles` clipped to the circle, written from the first
// element of `out_triangles` (room for 4 per triangle of the range); returns the number
// written. Counters as for clip_triangles_to_circle.
std::ptrdiff_t clip_circle_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                                 const Circle &circle, double *out_triangles,
                                 std::int32_t *dropped_count, std::int32_t *clipped_count);

// Counting pass over [begin, end): returns the number clip_circle_range would write, moves
// the counters as it would, and sets writes[t] for every t of the range. With limit > 0 it
// first checks each triangle's coordinates to be finite and of magnitude at most `limit`,
// and returns -1 at the first that is not (the counters and records then partly moved).
std::ptrdiff_t count_circle_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                                  const Circle &circle, double limit, std::uint8_t *writes,
                                  std::int32_t *dropped_count, std::int32_t *clipped_count);

// Writing pass over [begin, end) after count_circle_range: writes from the first element
// of `out_triangles` exactly what clip_circle_range would, and nothing else.
void write_circle_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                        const Circle &circle, const std::uint8_t *writes, double *out_triangles);

// The strut's four boundaries, oriented once per call: lines[b] is the first edge, the
// second edge, the first end line and the second end line; the axis (ux, uy), the
// half-length h and the middle point give the end lines' side values directly; magnitude
// is the largest |coordinate| of the boundary points.
struct StrutBounds {
    Line lines[4];
    double ux, uy, h, mid_x, mid_y;
    double magnitude;
};

StrutBounds strut_bounds(const StrutBox &strut);

// As the three circle functions, for the strut (room for 7 per triangle of the range).
std::ptrdiff_t clip_strut_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                                const StrutBounds &strut, double margin, double *out_triangles,
                                std::int32_t *dropped_count, std::int32_t *clipped_count);

std::ptrdiff_t count_strut_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                                 const StrutBounds &strut, double margin, double limit,
                                 std::uint8_t *writes, std::int32_t *dropped_count,
                                 std::int32_t *clipped_count);

void write_strut_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                       const StrutBounds &strut, const std::uint8_t *writes, double *out_triangles);

}  // namespace detail
}  // namespace tovela
