// Threaded clipping in two passes over steps of input triangles.
//
// The counting pass decides every triangle, counts what each step will write and moves
// counters of each thread's own, recording per triangle what it writes; once the counts
// give every step its place, the writing pass writes each step's pieces straight to where
// one call would write them. So the output is what one call writes, nothing beyond the
// returned count is touched, and no piece is written twice. The counters' sums are added
// at the end, which wraps exactly as one call's increments do. Only cut triangles are
// computed twice; the rest are copied or skipped from their record.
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

// clip(begin, end, out, dropped, clipped) is the one-pass clip of input triangles
// [begin, end) into out, count(begin, end, writes, dropped, clipped) the counting pass over
// them and write(begin, end, writes, out) the writing pass.
//
// The first pass gives each thread a run of steps of equal length. The first run's output
// starts at the start of the output, so that run is clipped in one pass, straight into
// place; the others are counted. The writing pass then gives each thread a run of the
// remaining steps of about equal output, since where the output comes from can be very
// uneven (a circle keeps the inner rings of a mesh and none of the rest).
template <typename Clip, typename Count, typename Write>
int clip_in_blocks(int tri_count, double *out_triangles, std::int32_t *dropped_count,
                   std::int32_t *clipped_count, int threads, Clip clip, Count count, Write write) {
    const std::ptrdiff_t n = tri_count;
    const std::ptrdiff_t step =
        std::max<std::ptrdiff_t>(1, std::min(kMaxStep, n / (kStepsPerThread * threads)));
    const std::ptrdiff_t steps = (n + step - 1) / step;
    const auto step_start = [&](std::ptrdiff_t s) { return std::min(n, s * step); };
    const std::ptrdiff_t blocks = std::min<std::ptrdiff_t>(threads, steps);
    std::unique_ptr<std::uint8_t[]> writes(new std::uint8_t[static_cast<std::size_t>(n)]);
    std::vector<std::ptrdiff_t> offset(steps + 1, 0);
    std::vector<std::int32_t> dropped(blocks, 0), clipped(blocks, 0);
    parallel_ranges(blocks, threads, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            // Counted on this thread's stack: neighbouring blocks' counters would share a
            // cache line.
            std::int32_t block_dropped = 0, block_clipped = 0;
            const std::ptrdiff_t first = part_start(steps, blocks, b);
            const std::ptrdiff_t last = part_start(steps, blocks, b + 1);
            std::ptrdiff_t written = 0;
            for (std::ptrdiff_t s = first; s < last; ++s) {
                offset[s + 1] =
                    b == 0 ? clip(step_start(s), step_start(s + 1), out_triangles + 6 * written,
                                  &block_dropped, &block_clipped)
                           : count(step_start(s), step_start(s + 1), writes.get(), &block_dropped,
                                   &block_clipped);
                written += offset[s + 1];
            }
            dropped[b] = block_dropped;
            clipped[b] = block_clipped;
        }
    });
    // Offsets, and the writing pass's runs over the steps left to write: run k starts at
    // the first step whose cost before it reaches k / blocks of the total.
    const std::ptrdiff_t counted = part_start(steps, blocks, 1);
    std::vector<std::ptrdiff_t> run_start(blocks + 1, steps);
    {
        std::ptrdiff_t cost_total = 0;
        for (std::ptrdiff_t s = counted; s < steps; ++s)
            cost_total += kReadsPerWrite * offset[s + 1] + (step_start(s + 1) - step_start(s));
        run_start[0] = counted;
        std::ptrdiff_t k = 0, cost_before = 0;
        for (std::ptrdiff_t s = counted; s < steps && k + 1 < blocks; ++s) {
            while (k + 1 < blocks &&
                   static_cast<double>(cost_before) * static_cast<double>(blocks) >=
                       static_cast<double>(cost_total) * static_cast<double>(k + 1))
                run_start[++k] = s;
            cost_before += kReadsPerWrite * offset[s + 1] + (step_start(s + 1) - step_start(s));
        }
        for (std::ptrdiff_t s = 0; s < steps; ++s) offset[s + 1] += offset[s];
    }
    parallel_ranges(blocks, threads, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k)
            for (std::ptrdiff_t s = run_start[k]; s < run_start[k + 1]; ++s)
                if (offset[s + 1] > offset[s])
                    write(step_start(s), step_start(s + 1), writes.get(),
                          out_triangles + 6 * offset[s]);
    });
    std::uint32_t dropped_sum = 0, clipped_sum = 0;
    for (std::ptrdiff_t b = 0; b < blocks; ++b) {
        dropped_sum += static_cast<std::uint32_t>(dropped[b]);
        clipped_sum += static_cast<std::uint32_t>(clipped[b]);
    }
    *dropped_count = add_wrapping(*dropped_count, dropped_sum);
    *clipped_count = add_wrapping(*clipped_count, clipped_sum);
    return static_cast<int>(offset[steps]);
}

}  // namespace

int clip_triangles_to_circle_threaded(const double *triangles, int tri_count, double cx, double cy,
                                      double r, int keep_inside, double margin,
                                      double *out_triangles, std::int32_t *dropped_count,
                                      std::int32_t *clipped_count, int threads) {
    if (tri_count <= 0) return 0;
    if (threads <= 1)
        return clip_triangles_to_circle(triangles, tri_count, cx, cy, r, keep_inside, margin,
                                        out_triangles, dropped_count, clipped_count);
    const detail::Circle circle = {cx, cy, r, keep_inside, margin};
    return clip_in_blocks(
        tri_count, out_triangles, dropped_count, clipped_count, threads,
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, double *out, std::int32_t *dropped,
            std::int32_t *clipped) {
            return detail::clip_circle_range(triangles, begin, end, circle, out, dropped, clipped);
        },
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, std::uint8_t *writes, std::int32_t *dropped,
            std::int32_t *clipped) {
            return detail::count_circle_range(triangles, begin, end, circle, writes, dropped,
                                              clipped);
        },
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, const std::uint8_t *writes, double *out) {
            detail::write_circle_range(triangles, begin, end, circle, writes, out);
        });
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
    const detail::StrutBounds strut = detail::strut_bounds(px1, py1, dir_y1, dir_x1, px2, py2,
                                                           dir_y2, dir_x2, mid_x, mid_y, length);
    return clip_in_blocks(
        tri_count, out_triangles, dropped_count, clipped_count, threads,
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, double *out, std::int32_t *dropped,
            std::int32_t *clipped) {
            return detail::clip_strut_range(triangles, begin, end, strut, margin, out, dropped,
                                            clipped);
        },
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, std::uint8_t *writes, std::int32_t *dropped,
            std::int32_t *clipped) {
            return detail::count_strut_range(triangles, begin, end, strut, margin, writes, dropped,
                                             clipped);
        },
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, const std::uint8_t *writes, double *out) {
            detail::write_strut_range(triangles, begin, end, strut, writes, out);
        });
}

}  // namespace tovela
