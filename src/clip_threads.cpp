// Threaded clipping by blocks of input triangles.
//
// The input is split into one block per thread, and each block is clipped in two passes:
// the first decides and counts (moving counters of the block's own), the second, once the
// counts of the blocks before it give its place, writes its pieces straight to where one
// call would write them. So the output is what one call writes, nothing beyond the
// returned count is touched, and no piece is written twice. The counters' block sums are
// added at the end, which wraps exactly as one call's increments do. The counting pass
// leaves one byte per triangle telling the writing pass what to write, so only cut
// triangles are computed twice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "clip.hpp"
#include "clip_blocks.hpp"
#include "parallel.hpp"

namespace tovela {
namespace {

std::ptrdiff_t block_start(std::ptrdiff_t n, std::ptrdiff_t blocks, std::ptrdiff_t b) {
    const std::ptrdiff_t q = n / blocks, r = n % blocks;
    return q * b + r * b / blocks;
}

std::int32_t add_wrapping(std::int32_t counter, std::uint32_t amount) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + amount);
}

// count(begin, end, writes, dropped, clipped) is the counting pass over input triangles
// [begin, end), write(begin, end, writes, out) the writing pass.
template <typename Count, typename Write>
int clip_in_blocks(int tri_count, double *out_triangles, std::int32_t *dropped_count,
                   std::int32_t *clipped_count, int threads, Count count, Write write) {
    const std::ptrdiff_t n = tri_count;
    const std::ptrdiff_t blocks = std::min<std::ptrdiff_t>(threads, n);
    std::unique_ptr<std::uint8_t[]> writes(new std::uint8_t[static_cast<std::size_t>(n)]);
    std::vector<std::ptrdiff_t> offset(blocks + 1, 0);
    std::vector<std::int32_t> dropped(blocks, 0), clipped(blocks, 0);
    parallel_ranges(blocks, threads, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b)
        {
            // Counted on this thread's stack: neighbouring blocks' counters would share a
            // cache line.
            std::int32_t block_dropped = 0, block_clipped = 0;
            offset[b + 1] = count(block_start(n, blocks, b), block_start(n, blocks, b + 1),
                                  writes.get(), &block_dropped, &block_clipped);
            dropped[b] = block_dropped;
            clipped[b] = block_clipped;
        }
    });
    for (std::ptrdiff_t b = 0; b < blocks; ++b) offset[b + 1] += offset[b];
    parallel_ranges(blocks, threads, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b)
            write(block_start(n, blocks, b), block_start(n, blocks, b + 1), writes.get(),
                  out_triangles + 6 * offset[b]);
    });
    std::uint32_t dropped_sum = 0, clipped_sum = 0;
    for (std::ptrdiff_t b = 0; b < blocks; ++b) {
        dropped_sum += static_cast<std::uint32_t>(dropped[b]);
        clipped_sum += static_cast<std::uint32_t>(clipped[b]);
    }
    *dropped_count = add_wrapping(*dropped_count, dropped_sum);
    *clipped_count = add_wrapping(*clipped_count, clipped_sum);
    return static_cast<int>(offset[blocks]);
}

}  // namespace

int clip_triangles_to_circle_threaded(const double *triangles, int tri_count, double cx,
                                      double cy, double r, int keep_inside, double margin,
                                      double *out_triangles, std::int32_t *dropped_count,
                                      std::int32_t *clipped_count, int threads) {
    if (tri_count <= 0) return 0;
    if (threads <= 1)
        return clip_triangles_to_circle(triangles, tri_count, cx, cy, r, keep_inside, margin,
                                        out_triangles, dropped_count, clipped_count);
    const detail::Circle circle = {cx, cy, r, keep_inside, margin};
    return clip_in_blocks(
        tri_count, out_triangles, dropped_count, clipped_count, threads,
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, std::uint8_t *writes,
            std::int32_t *dropped, std::int32_t *clipped) {
            return detail::count_circle_range(triangles, begin, end, circle, writes, dropped,
                                              clipped);
        },
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, const std::uint8_t *writes, double *out) {
            detail::write_circle_range(triangles, begin, end, circle, writes, out);
        });
}

int clip_triangles_to_strut_threaded(const double *triangles, int tri_count, double px1,
                                     double py1, double dir_y1, double dir_x1, double px2,
                                     double py2, double dir_y2, double dir_x2, double mid_x,
                                     double mid_y, double length, double margin,
                                     double *out_triangles, std::int32_t *dropped_count,
                                     std::int32_t *clipped_count, int threads) {
    if (tri_count <= 0) return 0;
    if (threads <= 1)
        return clip_triangles_to_strut(triangles, tri_count, px1, py1, dir_y1, dir_x1, px2, py2,
                                       dir_y2, dir_x2, mid_x, mid_y, length, margin,
                                       out_triangles, dropped_count, clipped_count);
    const detail::StrutBounds strut = detail::strut_bounds(
        px1, py1, dir_y1, dir_x1, px2, py2, dir_y2, dir_x2, mid_x, mid_y, length);
    return clip_in_blocks(
        tri_count, out_triangles, dropped_count, clipped_count, threads,
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, std::uint8_t *writes,
            std::int32_t *dropped, std::int32_t *clipped) {
            return detail::count_strut_range(triangles, begin, end, strut, margin, writes,
                                             dropped, clipped);
        },
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, const std::uint8_t *writes, double *out) {
            detail::write_strut_range(triangles, begin, end, strut, writes, out);
        });
}

}  // namespace tovela
