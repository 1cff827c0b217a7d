// Threaded deposition by row bands.
//
// The rows of the image are split into a few bands per thread, which the threads take in
// turn as they come free; each band deposits, in
// triangle order, every triangle that reaches it, restricted to its own rows. A pixel then
// receives the same terms in the same order as in one call, whatever the bands, so the
// bands are free to follow the work: a first parallel pass finds the rows that each group
// of neighbouring triangles reaches and the cost of every row, the bands are cut where
// that cost splits evenly, and each band then passes over the groups that miss its rows
// without reading their triangles. The same holds for any range of rows deposited into a
// buffer of its own, which is how a caller splits one image over processes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "parallel.hpp"
#include "rasterize.hpp"
#include "rasterize_rows.hpp"

namespace tovela {
void accumulate_triangles_rows(const double *triangles, const double *numerators,
                               const double *denominators, double *band, int tri_count, int size,
                               std::ptrdiff_t row_begin, std::ptrdiff_t row_end, int threads) {
    if (!(0 <= row_begin && row_begin <= row_end && row_end <= std::max(size, 0)))
        throw std::invalid_argument("row range outside the image");
    if (tri_count <= 0 || size <= 0) return;
    const int h = (size - 1) / 2;
    const std::ptrdiff_t rows = 2 * static_cast<std::ptrdiff_t>(h) + 1;  // the rows written
    row_end = std::min(row_end, rows);
    if (row_begin >= row_end) return;
    const std::ptrdiff_t span = row_end - row_begin;
    const std::ptrdiff_t n = tri_count;
    const std::ptrdiff_t bands = threads <= 1 ? 1 : std::min<std::ptrdiff_t>(threads, span);
    if (bands == 1) {
        // All the rows or some, as accumulate_triangles deposits them: its bits, with
        // the boundaries between triangles at which a call may stop (interrupt.hpp).
        detail::deposit_rows_all(triangles, numerators, denominators, band, size, n,
                                 static_cast<int>(row_begin - h), static_cast<int>(row_end - 1 - h),
                                 row_begin);
        return;
    }
    const std::ptrdiff_t groups = (n + detail::kRowGroup - 1) / detail::kRowGroup;
    const std::ptrdiff_t chunks = std::min<std::ptrdiff_t>(threads, groups);
    // Chunks of whole groups, so that each group's rows come from one thread.
    const auto chunk_start = [&](std::ptrdiff_t c) {
        return std::min(n, range_start(groups, chunks, c) * detail::kRowGroup);
    };

    // Pass 1, over chunks of groups: the rows of every group and, per chunk, the cost of
    // every row as a difference array.
    std::unique_ptr<std::int32_t[]> group_rows(
        new std::int32_t[2 * static_cast<std::size_t>(groups)]);
    std::vector<std::int64_t> cost_steps(chunks * (rows + 1), 0);
    parallel_ranges(chunks, threads, [&](std::size_t c0, std::size_t c1) {
        for (std::ptrdiff_t c = c0; c < static_cast<std::ptrdiff_t>(c1); ++c)
            detail::triangle_rows(triangles, denominators, size, chunk_start(c), chunk_start(c + 1),
                                  group_rows.get(), cost_steps.data() + c * (rows + 1));
    });
    // The cost of the rows of the range, cut into bands that share it evenly.
    std::vector<double> before(span + 1, 0.0);
    std::int64_t running = 0;
    for (std::ptrdiff_t r = 0; r < row_end; ++r) {
        for (std::ptrdiff_t c = 0; c < chunks; ++c) running += cost_steps[c * (rows + 1) + r];
        if (r >= row_begin)
            before[r - row_begin + 1] = before[r - row_begin] + static_cast<double>(running);
    }
    // More bands than threads, taken in turn: a thread that the machine slows takes fewer.
    const std::vector<std::size_t> start = equal_cost_starts(
        before, std::min<std::size_t>(span, kPartsPerThread * static_cast<std::size_t>(bands)));
    const std::size_t n_bands = start.size() - 1;

    // Pass 2: each band deposits the triangles that reach it into its own rows.
    parallel_pieces(n_bands, 1, threads, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            detail::deposit_rows_reached(
                triangles, numerators, denominators, band, size, group_rows.get(), n,
                static_cast<int>(row_begin + static_cast<std::ptrdiff_t>(start[b]) - h),
                static_cast<int>(row_begin + static_cast<std::ptrdiff_t>(start[b + 1]) - 1 - h),
                row_begin);
        }
    });
}

}  // namespace tovela
