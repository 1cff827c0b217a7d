// Row-restricted accumulation, the pieces from which the threaded polygon coverage is
// built. Internal to the kernels: not registered with any module.
//
// The accumulation buffer of rows [row_begin, row_end) holds, before its running sums, the
// terms that every edge deposits into those rows. An edge deposits into a row the same
// terms whichever rows a call computes, so a buffer of any row range receives exactly the
// terms, in the same order, that the rows get in one call over the whole grid, as long as
// it is given, in ring order, every edge that reaches its rows (more edges are harmless: an
// edge that misses the rows deposits nothing).
#pragma once

#include <cstddef>

namespace tovela {
namespace detail {

// Consecutive edges of one ring, as vertex indices into x and y: from `before` to `begin`,
// then from each vertex k of [begin, end - 1) to k + 1 (begin < end). A ring's first edge
// joins its last vertex to its first: a run of its edges from the first on has `before`
// its last vertex.
struct EdgeRun {
    std::size_t before, begin, end;
};

// Deposits the edges of runs [0, count) in turn into rows [row_begin, row_end) of the
// rows x cols grid (row_end <= rows, cols >= 1), as polygon_coverage_band does: `acc` holds row
// row_begin first, (row_end - row_begin) x cols float64, read and added to; nothing else is
// addressed.
void deposit_runs(const double *x, const double *y, const EdgeRun *runs, std::size_t count,
                  std::size_t rows, std::size_t cols, std::size_t row_begin, std::size_t row_end,
                  double *acc);

// The running sums of `count` rows of `acc` (count x cols), clamped to [0, 1], into the
// rows of `out` (count x cols, written, never read, not overlapping `acc`); `acc` is left
// all +0.0. The bits are those that polygon_coverage_band stores from the same terms.
void sum_rows_into(double *acc, std::size_t count, std::size_t cols, double *out);

}  // namespace detail
}  // namespace tovela
