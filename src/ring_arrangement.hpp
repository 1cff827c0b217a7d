// What the arrangement path of self-intersecting rings needs before and after the noding:
// how large the arrangement will be, and the winding number of the rings around a point
// inside each of its faces.
//
//   xy, n_vertices, ring_offsets, n_rings   the rings, as decide_ring_validity reads them
//                                           (ring_validity.hpp): one feature
//
// count_ring_meetings: the points where two edges meet (a crossing, an end point on another
// edge, a shared vertex of edges that do not follow one another, a stretch shared by two
// edges counted once), each pair of edges counted once: the noding adds at most two
// segments per meeting (overlapping stretches a few). Counting stops as soon as the count
// passes `limit`, and the result is then an estimate above `limit`: the count so far times
// the share of the candidate pairs (pairs of a band's edges whose x ranges overlap) looked
// at, the rest only counted; or after `work` pairs of edges have been tested, and the
// result is -1 then. Pairs are taken band after band in one order on the
// calling thread, so the result never depends on timing. A feature whose vertices are not
// all finite gives -1 too.
//
// Both take the predicates exactly for vertices not below 2^-440 of the largest
// coordinate; smaller ones (beside huge ones) may round, which an estimate and points
// inside faces can afford.
//
// ring_windings: for each of the n_points points (px[i], py[i]), the sum of the winding
// numbers of the rings as given around it, into out[i] (int64): a point on an edge counts
// as lying just right of it and just above (the half-open rule of crossing_number). Each
// point reads only the edges of its band, so the cost is the points times the edges that a
// horizontal line through a band crosses, split over up to `threads` threads (points in
// ranges; the values do not depend on the count).
//
// std::invalid_argument before any write when the offsets break their contract;
// std::bad_alloc when the bands cannot be allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {

std::int64_t count_ring_meetings(const double *xy, std::size_t n_vertices,
                                 const std::int64_t *ring_offsets, std::size_t n_rings,
                                 std::int64_t limit, std::int64_t work);

void ring_windings(const double *xy, std::size_t n_vertices, const std::int64_t *ring_offsets,
                   std::size_t n_rings, const double *px, const double *py, std::size_t n_points,
                   std::int64_t *out, int threads);

}  // namespace tovela
