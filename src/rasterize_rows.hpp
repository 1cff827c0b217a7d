// Row-restricted deposition, the pieces from which the threaded deposit is built. Internal
// to the kernels: not registered with any module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {
namespace detail {

// Triangles are also taken in groups of kRowGroup, group g holding triangles
// [g * kRowGroup, (g + 1) * kRowGroup): neighbours in a list are mostly neighbours in the
// plane, so a group's rows are few and a band passes over most groups whole. Small groups
// pay where a list runs along the columns: in the rings of a polar mesh of a million
// triangles on 1025 x 1025, groups of 64 spanned 50 rows on average, and 32 bands of rows
// tried 2.54 triangles for each one they needed (1.04: those crossing a band's edge); groups
// of 16 span 14 rows and try 1.40, for a group table of half a byte per triangle.
constexpr std::ptrdiff_t kRowGroup = 16;

// For the groups that start in [begin, end), begin a multiple of kRowGroup, and end the
// end of the list or a multiple of it: group_rows[2g], group_rows[2g + 1] = the first and
// last row j that any triangle of group g reaches as the deposit clamps it on the centred
// grid of `size` (h = (size - 1) / 2), or INT_MAX, INT_MIN when none deposits (a
// denominator <= 0, or a box that misses the grid); and the estimated cost of every row
// each triangle reaches added into the difference array cost_steps[0 .. 2h + 2) (+cost at
// its first row + h, -cost at its last + h + 1).
void triangle_rows(const double *triangles, const double *denominators, int size,
                   std::ptrdiff_t begin, std::ptrdiff_t end, std::int32_t *group_rows,
                   std::int64_t *cost_steps);

// Deposits, in triangle order, the triangles t in [0, count) into the rows j of
// [row_lo, row_hi] only, passing over the groups whose rows (from triangle_rows) miss
// them; arrays as for accumulate_triangles, but `band` holds the image rows (j + h) from
// `first_row` on, at least up to row_hi + h (first_row <= row_lo + h). Every pixel of those
// rows gets exactly the terms, in the same order, that accumulate_triangles gives it. A
// stop (interrupt.hpp) comes between two triangles: each pixel then holds the terms of the
// triangles before it.
void deposit_rows_reached(const double *triangles, const double *numerators,
                          const double *denominators, double *band, int size,
                          const std::int32_t *group_rows, std::ptrdiff_t count, int row_lo,
                          int row_hi, std::ptrdiff_t first_row);

// deposit_rows_reached without the groups' rows: every triangle t in [0, count) is tried.
void deposit_rows_all(const double *triangles, const double *numerators, const double *denominators,
                      double *band, int size, std::ptrdiff_t count, int row_lo, int row_hi,
                      std::ptrdiff_t first_row);

}  // namespace detail
}  // namespace tovela
