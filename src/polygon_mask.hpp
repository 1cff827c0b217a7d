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
// the right of its exact place). Exact for coordinates of magnitude at most 2^500
// (line_crossing.hpp), same boundary rule. Allocates its storage before any
// byte is written (std::bad_alloc, nothing written); a NaN or a descending grid_x, outside
// the contract, gets poly_grid_contains's bytes.
void exact_poly_grid_contains(const double *poly_x, const double *poly_y, std::size_t n_vertices,
                              const double *grid_x, const double *grid_y, std::uint8_t *mask,
                              std::size_t n_cols, std::size_t n_rows);

// exact_poly_grid_contains split over `threads` threads in bands of whole rows, cut where the rows'
// estimated work splits evenly (threads <= 1: the calling thread alone; a band whose thread
// cannot be started runs on the calling thread). Each band allocates its own crossings. On
// std::bad_alloc in any band the exception reaches the caller once every band has stopped;
// which rows are complete is then unspecified.
void parallel_poly_grid_contains(const double *poly_x, const double *poly_y, std::size_t n_vertices,
                                 const double *grid_x, const double *grid_y, std::uint8_t *mask,
                                 std::size_t n_cols, std::size_t n_rows, int threads);

}  // namespace tovela
