// Threaded clipping in two passes over steps of input triangles.
//
// The counting pass decides every triangle, counts what each step will write and moves
// counters of each thread's own, recording per triangle what it writes; once the counts
// give every step its place, the writing pass writes each step's pieces straight to where
// one call would write them. So the output is what one call writes, nothing beyond the
// returned count is touched, and no piece is written twice. The counters' sums are added
// at the end, which wraps exactly as one call's increments do. Only cut triangles are
// computed twice; the rest are copied or skipped from their record.
//
// The passes are also offered as two calls, so that a caller can allocate the output once
// its size is known; the counting call can then check the coordinates' range on the way,
// as it reads every triangle anyway.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "clip.hpp"
#include "clip_blocks.hpp"
#include "parallel.hpp"
#include "range_check.hpp"

namespace tovela {
namespace {

// Start of part k of [0, n) split into `parts`, the split that parallel_ranges makes.
std::ptrdiff_t part_start(std::ptrdiff_t n, std::ptrdiff_t parts, std::ptrdiff_t k) {
    const std::ptrdiff_t q = n / parts, r = n % parts;
    return q * k + r * k / parts;
}

std::int32_t add_wrapping(std::int32_t counter, std::uint32_t amount) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + amount);
}

// Steps of input triangles, the unit that the writing pass shares out: a few per thread
// at least, at most this many triangles each.
constexpr std::ptrdiff_t kMaxStep = 4096;
constexpr std::ptrdiff_t kStepsPerThread = 8;

// The writing pass costs a step about one unit per triangle written and one per this many
// triangles read (their record of what to write).
constexpr std::ptrdiff_t kReadsPerWrite = 16;

// Triangles checked at a time by a counting pass that checks the range: 12 kB, which the
// count then reads from the first-level cache.
constexpr std::ptrdiff_t kCheckChunk = 256;

struct Steps {
    std::ptrdiff_t n, step, count, blocks;

    Steps(int tri_count, int threads)
        : n(std::max(tri_count, 0)),
          step(std::max<std::ptrdiff_t>(
              1, std::min(kMaxStep, n / (kStepsPerThread * std::max(threads, 1))))),
          count((n + step - 1) / step),
          blocks(std::min<std::ptrdiff_t>(std::max(threads, 1), count)) {}

    std::ptrdiff_t start(std::ptrdiff_t s) const { return std::min(n, s * step); }
};

// The counting pass: sizes[s] is what step s writes. Each thread takes a run of steps of
// equal length. With `out` given, the first run, whose output starts at the start of the
// output, is clipped in one pass straight into place and the writing pass starts after
// it; otherwise every step is counted. With `limit` > 0 each step's coordinates are first
// checked to be finite and of magnitude at most `limit`; a step that fails stops the pass,
// which then returns -1 and leaves the counters alone. Otherwise returns the number
// written in all and adds the counters' sums.
template <typename Clip, typename Count>
std::int64_t count_in_steps(const Steps &steps, const double *triangles, double limit,
                            std::uint8_t *writes, std::int64_t *sizes, double *out,
                            std::int32_t *dropped_count, std::int32_t *clipped_count, int threads,
                            Clip clip, Count count) {
    const std::ptrdiff_t blocks = steps.blocks;
    std::vector<std::int32_t> dropped(blocks, 0), clipped(blocks, 0);
    std::atomic<bool> beyond{false};
    parallel_ranges(blocks, threads, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            // Counted on this thread's stack: neighbouring blocks' counters would share a
            // cache line.
            std::int32_t block_dropped = 0, block_clipped = 0;
            const std::ptrdiff_t first = part_start(steps.count, blocks, b);
            const std::ptrdiff_t last = part_start(steps.count, blocks, b + 1);
            std::ptrdiff_t written = 0;
            for (std::ptrdiff_t s = first; s < last; ++s) {
                const std::ptrdiff_t begin = steps.start(s), end = steps.start(s + 1);
                if (out && b == 0) {
                    sizes[s] = clip(begin, end, out + 6 * written, &block_dropped, &block_clipped);
                } else if (limit > 0) {
                    // Checked a chunk at a time just before the chunk is counted, so that
                    // counting finds it in the nearest cache.
                    if (beyond.load(std::memory_order_relaxed)) return;
                    sizes[s] = 0;
                    for (std::ptrdiff_t c = begin; c < end; c += kCheckChunk) {
                        const std::ptrdiff_t c_end = std::min(end, c + kCheckChunk);
                        if (!all_within(triangles + 6 * c, 6 * (c_end - c), limit)) {
                            beyond.store(true, std::memory_order_relaxed);
                            return;
                        }
                        sizes[s] += count(c, c_end, writes, &block_dropped, &block_clipped);
                    }
                } else {
                    sizes[s] = count(begin, end, writes, &block_dropped, &block_clipped);
                }
                written += sizes[s];
            }
            dropped[b] = block_dropped;
            clipped[b] = block_clipped;
        }
    });
    if (beyond.load()) return -1;
    std::uint32_t dropped_sum = 0, clipped_sum = 0;
    for (std::ptrdiff_t b = 0; b < blocks; ++b) {
        dropped_sum += static_cast<std::uint32_t>(dropped[b]);
        clipped_sum += static_cast<std::uint32_t>(clipped[b]);
    }
    *dropped_count = add_wrapping(*dropped_count, dropped_sum);
    *clipped_count = add_wrapping(*clipped_count, clipped_sum);
    std::int64_t total = 0;
    for (std::ptrdiff_t s = 0; s < steps.count; ++s) total += sizes[s];
    return total;
}

// The writing pass over steps [counted, steps.count) with the sizes the counting pass
// found. Each thread gets a run of about equal cost, since where the output comes from
// can be very uneven (a circle keeps the inner rings of a mesh and none of the rest): run
// k starts at the first step whose cost before it reaches k / blocks of the total. The
// pages of the output are first touched here, each by the thread whose run writes it.
template <typename Write>
void write_in_steps(const Steps &steps, std::ptrdiff_t counted, const std::uint8_t *writes,
                    const std::int64_t *sizes, double *out, int threads, Write write) {
    const std::ptrdiff_t blocks = steps.blocks;
    std::vector<std::ptrdiff_t> offset(steps.count + 1, 0);
    for (std::ptrdiff_t s = 0; s < steps.count; ++s) offset[s + 1] = offset[s] + sizes[s];
    const auto cost = [&](std::ptrdiff_t s) {
        return kReadsPerWrite * sizes[s] + (steps.start(s + 1) - steps.start(s));
    };
    std::vector<std::ptrdiff_t> run_start(blocks + 1, steps.count);
    std::ptrdiff_t cost_total = 0;
    for (std::ptrdiff_t s = counted; s < steps.count; ++s) cost_total += cost(s);
    run_start[0] = counted;
    std::ptrdiff_t k = 0, cost_before = 0;
    for (std::ptrdiff_t s = counted; s < steps.count && k + 1 < blocks; ++s) {
        while (k + 1 < blocks && static_cast<double>(cost_before) * static_cast<double>(blocks) >=
                                     static_cast<double>(cost_total) * static_cast<double>(k + 1))
            run_start[++k] = s;
        cost_before += cost(s);
    }
    parallel_ranges(blocks, threads, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t r = k0; r < k1; ++r)
            for (std::ptrdiff_t s = run_start[r]; s < run_start[r + 1]; ++s)
                if (sizes[s] > 0)
                    write(steps.start(s), steps.start(s + 1), writes, out + 6 * offset[s]);
    });
}

// The one-call form: both passes, the first run clipped in the counting pass.
template <typename Clip, typename Count, typename Write>
int clip_in_steps(const Steps &steps, double *out_triangles, std::int32_t *dropped_count,
                  std::int32_t *clipped_count, int threads, Clip clip, Count count, Write write) {
    std::unique_ptr<std::uint8_t[]> writes(new std::uint8_t[static_cast<std::size_t>(steps.n)]);
    std::vector<std::int64_t> sizes(steps.count);
    const std::int64_t total =
        count_in_steps(steps, nullptr, 0.0, writes.get(), sizes.data(), out_triangles,
                       dropped_count, clipped_count, threads, clip, count);
    write_in_steps(steps, part_start(steps.count, steps.blocks, 1), writes.get(), sizes.data(),
                   out_triangles, threads, write);
    return static_cast<int>(total);
}

// The three passes over a range for each shape, as the templates above take them.
struct CircleRanges {
    const double *triangles;
    detail::Circle circle;

    auto clip() const {
        return [this](std::ptrdiff_t begin, std::ptrdiff_t end, double *out, std::int32_t *dropped,
                      std::int32_t *clipped) {
            return detail::clip_circle_range(triangles, begin, end, circle, out, dropped, clipped);
        };
    }
    auto count() const {
        return [this](std::ptrdiff_t begin, std::ptrdiff_t end, std::uint8_t *writes,
                      std::int32_t *dropped, std::int32_t *clipped) {
            return detail::count_circle_range(triangles, begin, end, circle, writes, dropped,
                                              clipped);
        };
    }
    auto write() const {
        return [this](std::ptrdiff_t begin, std::ptrdiff_t end, const std::uint8_t *writes,
                      double *out) {
            detail::write_circle_range(triangles, begin, end, circle, writes, out);
        };
    }
};

struct StrutRanges {
    const double *triangles;
    detail::StrutBounds strut;
    double margin;

    StrutRanges(const double *tris, double px1, double py1, double dir_y1, double dir_x1,
                double px2, double py2, double dir_y2, double dir_x2, double mid_x, double mid_y,
                double length, double margin_)
        : triangles(tris),
          strut(detail::strut_bounds(px1, py1, dir_y1, dir_x1, px2, py2, dir_y2, dir_x2, mid_x,
                                     mid_y, length)),
          margin(margin_) {}

    auto clip() const {
        return [this](std::ptrdiff_t begin, std::ptrdiff_t end, double *out, std::int32_t *dropped,
                      std::int32_t *clipped) {
            return detail::clip_strut_range(triangles, begin, end, strut, margin, out, dropped,
                                            clipped);
        };
    }
    auto count() const {
        return [this](std::ptrdiff_t begin, std::ptrdiff_t end, std::uint8_t *writes,
                      std::int32_t *dropped, std::int32_t *clipped) {
            return detail::count_strut_range(triangles, begin, end, strut, margin, writes, dropped,
                                             clipped);
        };
    }
    auto write() const {
        return [this](std::ptrdiff_t begin, std::ptrdiff_t end, const std::uint8_t *writes,
                      double *out) {
            detail::write_strut_range(triangles, begin, end, strut, writes, out);
        };
    }
};

}  // namespace

int clip_triangles_to_circle_threaded(const double *triangles, int tri_count, double cx, double cy,
                                      double r, int keep_inside, double margin,
                                      double *out_triangles, std::int32_t *dropped_count,
                                      std::int32_t *clipped_count, int threads) {
    if (tri_count <= 0) return 0;
    if (threads <= 1)
        return clip_triangles_to_circle(triangles, tri_count, cx, cy, r, keep_inside, margin,
                                        out_triangles, dropped_count, clipped_count);
    const CircleRanges ranges = {triangles, {cx, cy, r, keep_inside, margin}};
    return clip_in_steps(Steps(tri_count, threads), out_triangles, dropped_count, clipped_count,
                         threads, ranges.clip(), ranges.count(), ranges.write());
}

int clip_triangles_to_strut_threaded(const double *triangles, int tri_count, double px1, double py1,
                                     double dir_y1, double dir_x1, double px2, double py2,
                                     double dir_y2, double dir_x2, double mid_x, double mid_y,
                                     double length, double margin, double *out_triangles,
                                     std::int32_t *dropped_count, std::int32_t *clipped_count,
                                     int threads) {
    if (tri_count <= 0) return 0;
    if (threads <= 1)
        return clip_triangles_to_strut(triangles, tri_count, px1, py1, dir_y1, dir_x1, px2, py2,
                                       dir_y2, dir_x2, mid_x, mid_y, length, margin, out_triangles,
                                       dropped_count, clipped_count);
    const StrutRanges ranges(triangles, px1, py1, dir_y1, dir_x1, px2, py2, dir_y2, dir_x2, mid_x,
                             mid_y, length, margin);
    return clip_in_steps(Steps(tri_count, threads), out_triangles, dropped_count, clipped_count,
                         threads, ranges.clip(), ranges.count(), ranges.write());
}

std::ptrdiff_t clip_step_count(int tri_count, int threads) {
    return Steps(tri_count, threads).count;
}

std::int64_t count_clip_triangles_to_circle(const double *triangles, int tri_count, double cx,
                                            double cy, double r, int keep_inside, double margin,
                                            double limit, std::uint8_t *records,
                                            std::int64_t *step_sizes, std::int32_t *dropped_count,
                                            std::int32_t *clipped_count, int threads) {
    if (tri_count <= 0) return 0;
    const CircleRanges ranges = {triangles, {cx, cy, r, keep_inside, margin}};
    return count_in_steps(Steps(tri_count, threads), triangles, limit, records, step_sizes,
                          nullptr, dropped_count, clipped_count, threads, ranges.clip(),
                          ranges.count());
}

void write_clip_triangles_to_circle(const double *triangles, int tri_count, double cx, double cy,
                                    double r, int keep_inside, double margin,
                                    const std::uint8_t *records, const std::int64_t *step_sizes,
                                    double *out_triangles, int threads) {
    if (tri_count <= 0) return;
    const CircleRanges ranges = {triangles, {cx, cy, r, keep_inside, margin}};
    write_in_steps(Steps(tri_count, threads), 0, records, step_sizes, out_triangles, threads,
                   ranges.write());
}

std::int64_t count_clip_triangles_to_strut(const double *triangles, int tri_count, double px1,
                                           double py1, double dir_y1, double dir_x1, double px2,
                                           double py2, double dir_y2, double dir_x2, double mid_x,
                                           double mid_y, double length, double margin,
                                           double limit, std::uint8_t *records,
                                           std::int64_t *step_sizes, std::int32_t *dropped_count,
                                           std::int32_t *clipped_count, int threads) {
    if (tri_count <= 0) return 0;
    const StrutRanges ranges(triangles, px1, py1, dir_y1, dir_x1, px2, py2, dir_y2, dir_x2, mid_x,
                             mid_y, length, margin);
    return count_in_steps(Steps(tri_count, threads), triangles, limit, records, step_sizes,
                          nullptr, dropped_count, clipped_count, threads, ranges.clip(),
                          ranges.count());
}

void write_clip_triangles_to_strut(const double *triangles, int tri_count, double px1, double py1,
                                   double dir_y1, double dir_x1, double px2, double py2,
                                   double dir_y2, double dir_x2, double mid_x, double mid_y,
                                   double length, double margin, const std::uint8_t *records,
                                   const std::int64_t *step_sizes, double *out_triangles,
                                   int threads) {
    if (tri_count <= 0) return;
    const StrutRanges ranges(triangles, px1, py1, dir_y1, dir_x1, px2, py2, dir_y2, dir_x2, mid_x,
                             mid_y, length, margin);
    write_in_steps(Steps(tri_count, threads), 0, records, step_sizes, out_triangles, threads,
                   ranges.write());
}

}  // namespace tovela
