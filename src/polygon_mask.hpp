// Polygon containment masks on rectilinear grids, by a scanline fill.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {

// Even-odd containment of the grid points (grid_x[c], grid_y[r]) in the polygon of
// n_vertices points (poly_x[k], poly_y[k]), closed implicitly.
//   grid_x  n_cols float64 in ascending order; grid_y  n_rows float64 in any order
//   mask    n_rows x n_cols bytes, row-major, every byte written 0 or 1
// A point on a left-hand boundary is outside, on a right-hand boundary inside; a row
// through the lowest vertex is empty. Allocates the crossings of a row (std::bad_alloc on
// exhaustion: rows before the current one are complete).
void poly_grid_contains(const double *poly_x, const double *poly_y, std::size_t n_vertices,
                        const double *grid_x, const double *grid_y, std::uint8_t *mask,
                        std::size_t n_cols, std::size_t n_rows);

// The containment of each grid point decided exactly: the same mask as poly_grid_contains
// wherever its rounded crossings decide a point's side, and the exact side where a point
// lies within their rounding of an edge (which the rounded crossing can put on the wrong
// side, at any scale: the crossing of (0, 0) -> (3, 1) at y = 1/3 rounds to 1, a hair to
// the right of its exact place). Same boundary rule. Exact where exactly_decidable holds;
// elsewhere (outside the contract) the bytes of poly_grid_contains. `decidable` says that
// the caller has found it to hold. Allocates its storage before any byte is written
// (std::bad_alloc, nothing written).
void exact_poly_grid_contains(const double *poly_x, const double *poly_y, std::size_t n_vertices,
                              const double *grid_x, const double *grid_y, std::uint8_t *mask,
                              std::size_t n_cols, std::size_t n_rows, bool decidable = false);

// Whether exact_poly_grid_contains decides every point exactly: every vertex and column x of
// magnitude at most 2^500 (line_crossing.hpp; NaN fails), grid_x ascending, and every row y
// of magnitude at most 2^500 or not finite (such a row is empty).
bool exactly_decidable(const double *poly_x, const double *poly_y, std::size_t n_vertices,
                       const double *grid_x, std::size_t n_cols, const double *grid_y,
                       std::size_t n_rows);

// exact_poly_grid_contains split over `threads` threads in bands of whole rows, cut where
// the rows' estimated work splits evenly (threads <= 1: the calling thread alone; a band
// whose thread cannot be started runs on the calling thread); exactly_decidable is taken
// once for the whole grid, so that every band takes the same path. Each band allocates its
// own storage. On std::bad_alloc in any band the exception reaches the caller once every
// band has stopped; which rows are complete is then unspecified.
void poly_grid_contains_threaded(const double *poly_x, const double *poly_y, std::size_t n_vertices,
                                 const double *grid_x, const double *grid_y, std::uint8_t *mask,
                                 std::size_t n_cols, std::size_t n_rows, int threads);

}  // namespace tovela
