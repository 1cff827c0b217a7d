// Row-restricted deposition, the pieces from which the threaded deposit is built. Internal
// to the kernels: not registered with any module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {
namespace detail {

// For triangles t in [begin, end), as the deposit clamps them on the centred grid of
// `size` (h = (size - 1) / 2): rows[2t], rows[2t + 1] = the first and last row j it reaches
// (first > last when it deposits nothing: a denominator <= 0, or a box that misses the
// grid), and the estimated cost of each of those rows added into the difference array
// cost_steps[0 .. 2h + 2) (+cost at j + h, -cost at last + h + 1).
void triangle_rows(const double *triangles, const double *denominators, int size,
                   std::ptrdiff_t begin, std::ptrdiff_t end, std::int32_t *rows,
                   std::int64_t *cost_steps);

// Deposits, in triangle order, the triangles t in [0, count) whose rows (from
// triangle_rows) meet [row_lo, row_hi], into those rows only; arrays as for
// accumulate_triangles. Every pixel of those rows gets exactly the terms, in the same
// order, that accumulate_triangles gives it.
void deposit_rows_reached(const double *triangles, const double *numerators,
                          const double *denominators, double *image, int size,
                          const std::int32_t *rows, std::ptrdiff_t count, int row_lo,
                          int row_hi);

}  // namespace detail
}  // namespace tovela
