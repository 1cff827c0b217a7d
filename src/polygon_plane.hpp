// Coverage of an affine grid's rows by plane rings: the rings mapped into the grid's pixel
// space and oriented there (polygon_rings.hpp), then covered (polygon_coverage.hpp), in one
// call.
//
//   xy, ring_offsets, exterior, n_vertices, n_rings, map   as rings_to_pixels reads them
//   rows, cols, row_begin, row_end, band                   as polygon_coverage_band
//                                                          writes them
//
// The mapped vertices live in scratch memory that the calling thread keeps between calls
// (scratch.hpp), so a call allocates nothing of the size of its rings once one like it has
// run. The bits of `band` are those of rings_to_pixels into arrays of their own followed by
// polygon_coverage_band_threaded on them, at any `threads`.
//
// When a vertex maps outside the range of float64, nothing is written to `band`: the result
// names it as rings_to_pixels does, and `value` receives its offending coordinate. Otherwise
// the result is {n_vertices, 0}. std::invalid_argument (the offsets or the row range) and
// std::bad_alloc before any write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "polygon_rings.hpp"

namespace tovela {

UnmappedVertex cover_plane_rings(const double *xy, std::size_t n_vertices,
                                 const std::int64_t *ring_offsets, const std::uint8_t *exterior,
                                 std::size_t n_rings, const AffineMap &map, std::size_t rows,
                                 std::size_t cols, std::size_t row_begin, std::size_t row_end,
                                 double *band, int threads, double *value);

}  // namespace tovela
