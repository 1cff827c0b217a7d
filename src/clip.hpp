// Triangle lists clipped by a circle or a strut, the cut pieces fanned into triangles.
//
//   triangles      tri_count Triangle records (six float64 each), read
//   out_triangles  room for 4 x tri_count records (circle) or 7 x tri_count (strut); the
//                  result is written from its first element on and the count returned.
//                  Nothing past the returned count is written. Must not overlap `triangles`.
//   dropped_count, clipped_count
//                  one int32 each, only ever incremented (read, add 1, write back)
// Output triangles follow the order of the input triangles they come from and keep their
// orientation. tri_count <= 0 returns 0 and touches nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry.hpp"

namespace tovela {

// Keeps the part inside (keep_inside != 0) or outside (keep_inside == 0) of the circle of
// radius r around (cx, cy). Triangles are decided whole from their vertex distances with the
// tolerance `margin`; only the others are cut, with chords standing in for arcs.
int clip_triangles_to_circle(const double *triangles, int tri_count, double cx, double cy, double r,
                             int keep_inside, double margin, double *out_triangles,
                             std::int32_t *dropped_count, std::int32_t *clipped_count);

// The strut that clipping removes: the band between the edges `first` and `second`, of one
// direction, closed by two end lines `length` apart across its axis around (mid_x, mid_y).
// Edge directions are oriented by the clip, so either sense may be given.
struct StrutBox {
    Line first, second;
    double mid_x, mid_y, length;
};

// Removes the part inside the strut.
int clip_triangles_to_strut(const double *triangles, int tri_count, const StrutBox &strut,
                            double margin, double *out_triangles, std::int32_t *dropped_count,
                            std::int32_t *clipped_count);

// The two calls above on `threads` threads, for a caller that allocates the output once its
// size is known: every triangle is first decided and counted; allocate(context, count) is
// then called once, on the calling thread, before anything is written, and returns room
// for `count` triangles, which then receive exactly the output and counters of one call;
// the count is returned. With limit > 0 every coordinate is also checked to be finite and
// of magnitude at most `limit`; when one is not, nothing is allocated, the counters are
// untouched and -1 is returned. Should allocate throw, the exception passes on once every
// thread is done, with nothing written. Allocates one byte per input triangle besides
// (std::bad_alloc before anything else). tri_count <= 0 allocates room for 0 and returns 0.
// Calls on separate outputs and counters may run at the same time.
using ClipAllocate = double *(*)(void *context, std::int64_t count);

std::int64_t clip_triangles_to_circle_allocating(const double *triangles, int tri_count, double cx,
                                                 double cy, double r, int keep_inside,
                                                 double margin, double limit, ClipAllocate allocate,
                                                 void *context, std::int32_t *dropped_count,
                                                 std::int32_t *clipped_count, int threads);

std::int64_t clip_triangles_to_strut_allocating(const double *triangles, int tri_count,
                                                const StrutBox &strut, double margin, double limit,
                                                ClipAllocate allocate, void *context,
                                                std::int32_t *dropped_count,
                                                std::int32_t *clipped_count, int threads);

}  // namespace tovela
