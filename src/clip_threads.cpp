// Threaded clipping by blocks of input triangles.
//
// The input is split into one block per thread. The first block clips straight into the
// output, where its pieces belong; every other block clips into a buffer of its own, since
// where its pieces go depends on what the blocks before it write. Once all are done, the
// buffers are copied (in parallel, to disjoint places) after the pieces of the blocks
// before them, so the output is what one call writes, and nothing beyond the returned
// count is touched. The counters are counted per block and their sums added, which wraps
// exactly as one call's increments do.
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

// Input triangles clipped at a time into a block's buffer: the buffer then always has
// room for the worst case of the next step.
constexpr std::ptrdiff_t kStep = 1024;

// A block's pieces: grows geometrically; its unused room is never touched, so the pages
// of a large reservation cost nothing until pieces land in them.
class PieceBuffer {
  public:
    double *room_for(std::ptrdiff_t triangles) {
        if (capacity_ - used_ < triangles) {
            const std::ptrdiff_t capacity = std::max(2 * capacity_, used_ + triangles);
            std::unique_ptr<double[]> grown(new double[6 * static_cast<std::size_t>(capacity)]);
            std::copy(data_.get(), data_.get() + 6 * used_, grown.get());
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        return data_.get() + 6 * used_;
    }
    void commit(std::ptrdiff_t triangles) { used_ += triangles; }
    const double *data() const { return data_.get(); }
    std::ptrdiff_t size() const { return used_; }

  private:
    std::unique_ptr<double[]> data_;
    std::ptrdiff_t capacity_ = 0, used_ = 0;
};

std::ptrdiff_t block_start(std::ptrdiff_t n, std::ptrdiff_t blocks, std::ptrdiff_t b) {
    const std::ptrdiff_t q = n / blocks, r = n % blocks;
    return q * b + r * b / blocks;
}

std::int32_t add_wrapping(std::int32_t counter, std::uint32_t amount) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + amount);
}

// clip(begin, end, out, dropped, clipped) clips input triangles [begin, end) into `out`,
// which has `room` triangles per input triangle, and returns the number written.
template <typename ClipRange>
int clip_in_blocks(int tri_count, int room, double *out_triangles, std::int32_t *dropped_count,
                   std::int32_t *clipped_count, int threads, ClipRange clip) {
    const std::ptrdiff_t n = tri_count;
    const std::ptrdiff_t blocks = std::min<std::ptrdiff_t>(threads, n);
    std::vector<std::ptrdiff_t> written(blocks, 0);
    std::vector<std::int32_t> dropped(blocks, 0), clipped(blocks, 0);
    std::vector<PieceBuffer> buffers(blocks);
    parallel_ranges(blocks, threads, [&](std::size_t b0, std::size_t b1) {
        for (std::ptrdiff_t b = b0; b < static_cast<std::ptrdiff_t>(b1); ++b) {
            const std::ptrdiff_t begin = block_start(n, blocks, b), end = block_start(n, blocks, b + 1);
            if (b == 0) {
                written[0] = clip(begin, end, out_triangles, &dropped[0], &clipped[0]);
                continue;
            }
            PieceBuffer &buffer = buffers[b];
            buffer.room_for(std::min(end - begin, kStep) * room + (end - begin));
            for (std::ptrdiff_t at = begin; at < end; at += kStep) {
                const std::ptrdiff_t step_end = std::min(end, at + kStep);
                double *into = buffer.room_for((step_end - at) * room);
                buffer.commit(clip(at, step_end, into, &dropped[b], &clipped[b]));
            }
            written[b] = buffer.size();
        }
    });
    std::vector<std::ptrdiff_t> offset(blocks + 1, 0);
    for (std::ptrdiff_t b = 0; b < blocks; ++b) offset[b + 1] = offset[b] + written[b];
    parallel_ranges(blocks, threads, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = std::max<std::size_t>(b0, 1); b < b1; ++b)
            std::copy(buffers[b].data(), buffers[b].data() + 6 * written[b],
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
    return clip_in_blocks(tri_count, 4, out_triangles, dropped_count, clipped_count, threads,
                          [&](std::ptrdiff_t begin, std::ptrdiff_t end, double *out,
                              std::int32_t *dropped, std::int32_t *clipped) {
                              return detail::clip_circle_range(triangles, begin, end, cx, cy, r,
                                                               keep_inside, margin, out,
                                                               dropped, clipped);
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
    return clip_in_blocks(tri_count, 7, out_triangles, dropped_count, clipped_count, threads,
                          [&](std::ptrdiff_t begin, std::ptrdiff_t end, double *out,
                              std::int32_t *dropped, std::int32_t *clipped) {
                              return detail::clip_strut_range(triangles, begin, end, strut,
                                                              margin, out, dropped, clipped);
                          });
}

}  // namespace tovela
