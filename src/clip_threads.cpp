// Threaded clipping in two passes over steps of input triangles.
//
// The counting pass decides every triangle, counts what each step will write and moves
// counters of each step's own, recording per triangle what it writes; once the counts
// give every step its place, the writing pass writes each step's pieces straight to where
// one call would write them. So the output is what one call writes, nothing beyond the
// returned count is touched, and no piece is written twice. The counters' sums are added
// between the passes, which wraps exactly as one call's increments do. Only cut triangles are
// computed twice; the rest are copied or skipped from their record.
//
// A caller may also leave the output to be allocated once its size is known, between the
// passes; the counting pass can then check the coordinates' range on the way, as it reads
// every triangle anyway.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clip.hpp"
#include "clip_blocks.hpp"
#include "interrupt.hpp"
#include "parallel.hpp"
#include "scratch.hpp"

namespace tovela {
namespace {

std::int32_t add_wrapping(std::int32_t counter, std::uint32_t amount) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + amount);
}

// Steps of input triangles, the unit that both passes share out: a few per thread
// at least, at most this many triangles each.
constexpr std::ptrdiff_t kMaxStep = 4096;
constexpr std::ptrdiff_t kStepsPerThread = 8;

// The writing pass costs a step about one unit per triangle written and one per this many
// triangles read (their record of what to write).
constexpr std::ptrdiff_t kReadsPerWrite = 16;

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

// Both passes on one set of threads (parallel_two_passes). In the counting pass the threads
// take the steps in turn as they come free and find what each step writes (offset[s + 1],
// summed into the offsets between the passes), and `place(total)` gives the output between
// the passes. Taken in turn, not in fixed runs of equal length: the cut triangles, which
// cost many times a copied one, may all lie in a few steps (a mesh in rings cut by a
// circle), which one thread's run then held while the others waited for it. With limit > 0
// the count checks every coordinate to be finite and of magnitude at most `limit` (one test
// beside the decision of a triangle it reads anyway); a triangle that fails stops the call,
// which returns -1 and leaves the counters alone. Otherwise the counters' sums are added
// between the passes and the number written returned.
//
// The writing pass cuts the remaining steps into a few runs per thread of about equal cost,
// since where the output comes from can be very uneven (a circle keeps the inner rings of
// a mesh and none of the rest), and the threads take the runs in turn as they come free, so
// that a thread slowed by the machine takes fewer. Each step writes its own place, so who
// takes a run decides nothing. A fresh output's pages are first touched there, each by the
// thread whose run writes it.
// `shape` is the shape's policy (CircleRanges, StrutRanges below): its clip, count and write
// of a range of triangles.
template <typename Shape, typename Place>
std::int64_t clip_in_steps(const Shape &shape, const Steps &steps, double limit, Place place,
                           std::int32_t *dropped_count, std::int32_t *clipped_count, int threads) {
    double *out = nullptr;
    const std::ptrdiff_t blocks = steps.blocks;
    // A byte per triangle: kept between calls, so a call like the last maps no new pages.
    const Scratch writes(static_cast<std::size_t>(steps.n));
    std::vector<std::ptrdiff_t> offset(steps.count + 1, 0);
    std::vector<std::ptrdiff_t> run_start;  // the writing pass's runs, cut between the passes
    std::atomic<std::size_t> next_run{0};
    std::atomic<std::ptrdiff_t> next_step{0};
    // The counters of each step: a thread's steps are not one run, so not one sum.
    std::vector<std::int32_t> dropped(steps.count, 0), clipped(steps.count, 0);
    std::atomic<bool> beyond{false};
    std::int64_t total = -1;
    parallel_two_passes(
        blocks, threads,
        [&](std::size_t, std::size_t) {
            for (std::ptrdiff_t s;
                 (s = next_step.fetch_add(1, std::memory_order_relaxed)) < steps.count;) {
                stop_point();  // a step is up to kMaxStep triangles
                const std::ptrdiff_t begin = steps.start(s), end = steps.start(s + 1);
                if (limit > 0 && beyond.load(std::memory_order_relaxed)) return;
                // Counted on this thread's stack: neighbouring steps' counters share a cache
                // line.
                std::int32_t step_dropped = 0, step_clipped = 0;
                const std::ptrdiff_t size = shape.count(
                    begin, end, limit, writes.as<std::uint8_t>(), &step_dropped, &step_clipped);
                if (size < 0) {
                    beyond.store(true, std::memory_order_relaxed);
                    return;
                }
                offset[s + 1] = size;
                dropped[s] = step_dropped;
                clipped[s] = step_clipped;
            }
        },
        [&] {
            if (beyond.load()) return false;
            for (std::ptrdiff_t s = 0; s < steps.count; ++s) offset[s + 1] += offset[s];
            total = offset[steps.count];
            out = place(total);
            std::uint32_t dropped_sum = 0, clipped_sum = 0;
            for (std::ptrdiff_t s = 0; s < steps.count; ++s) {
                dropped_sum += static_cast<std::uint32_t>(dropped[s]);
                clipped_sum += static_cast<std::uint32_t>(clipped[s]);
            }
            *dropped_count = add_wrapping(*dropped_count, dropped_sum);
            *clipped_count = add_wrapping(*clipped_count, clipped_sum);
            const auto cost = [&](std::ptrdiff_t s) {
                return kReadsPerWrite * (offset[s + 1] - offset[s]) +
                       (steps.start(s + 1) - steps.start(s));
            };
            std::vector<double> before(steps.count + 1, 0.0);
            for (std::ptrdiff_t s = 0; s < steps.count; ++s)
                before[s + 1] = before[s] + static_cast<double>(cost(s));
            const std::vector<std::size_t> cuts =
                equal_cost_starts(before, kPartsPerThread * static_cast<std::size_t>(blocks));
            for (std::size_t cut : cuts) run_start.push_back(static_cast<std::ptrdiff_t>(cut));
            return total > 0;
        },
        [&](std::size_t, std::size_t) {
            const std::size_t runs = run_start.size() - 1;
            for (std::size_t k; (k = next_run.fetch_add(1, std::memory_order_relaxed)) < runs;)
                for (std::ptrdiff_t s = run_start[k]; s < run_start[k + 1]; ++s)
                    if (offset[s + 1] > offset[s]) {
                        stop_point();
                        shape.write(steps.start(s), steps.start(s + 1), writes.as<std::uint8_t>(),
                                    out + 6 * offset[s]);
                    }
        });
    return total;
}

struct Allocated {
    ClipAllocate allocate;
    void *context;
    double *operator()(std::int64_t count) const { return allocate(context, count); }
};

// The passes over a range of triangles for each shape: the policies clip_in_steps
// takes.
struct CircleRanges {
    const double *triangles;
    detail::Circle circle;

    std::ptrdiff_t count(std::ptrdiff_t begin, std::ptrdiff_t end, double limit,
                         std::uint8_t *writes, std::int32_t *dropped, std::int32_t *clipped) const {
        return detail::count_circle_range(triangles, begin, end, circle, limit, writes, dropped,
                                          clipped);
    }
    void write(std::ptrdiff_t begin, std::ptrdiff_t end, const std::uint8_t *writes,
               double *out) const {
        detail::write_circle_range(triangles, begin, end, circle, writes, out);
    }
};

struct StrutRanges {
    const double *triangles;
    detail::StrutBounds strut;
    double margin;

    StrutRanges(const double *tris, const StrutBox &box, double margin_)
        : triangles(tris), strut(detail::strut_bounds(box)), margin(margin_) {}

    std::ptrdiff_t count(std::ptrdiff_t begin, std::ptrdiff_t end, double limit,
                         std::uint8_t *writes, std::int32_t *dropped, std::int32_t *clipped) const {
        return detail::count_strut_range(triangles, begin, end, strut, margin, limit, writes,
                                         dropped, clipped);
    }
    void write(std::ptrdiff_t begin, std::ptrdiff_t end, const std::uint8_t *writes,
               double *out) const {
        detail::write_strut_range(triangles, begin, end, strut, writes, out);
    }
};

// Into an output allocated once its size is known.
template <typename Shape>
std::int64_t clip_allocating(const Shape &shape, int tri_count, double limit, ClipAllocate allocate,
                             void *context, std::int32_t *dropped_count,
                             std::int32_t *clipped_count, int threads) {
    if (tri_count <= 0) {
        allocate(context, 0);
        return 0;
    }
    return clip_in_steps(shape, Steps(tri_count, threads), limit, Allocated{allocate, context},
                         dropped_count, clipped_count, threads);
}

}  // namespace

std::int64_t clip_triangles_to_circle_allocating(const double *triangles, int tri_count, double cx,
                                                 double cy, double r, int keep_inside,
                                                 double margin, double limit, ClipAllocate allocate,
                                                 void *context, std::int32_t *dropped_count,
                                                 std::int32_t *clipped_count, int threads) {
    return clip_allocating(CircleRanges{triangles, {cx, cy, r, keep_inside, margin}}, tri_count,
                           limit, allocate, context, dropped_count, clipped_count, threads);
}

std::int64_t clip_triangles_to_strut_allocating(const double *triangles, int tri_count,
                                                const StrutBox &strut, double margin, double limit,
                                                ClipAllocate allocate, void *context,
                                                std::int32_t *dropped_count,
                                                std::int32_t *clipped_count, int threads) {
    return clip_allocating(StrutRanges(triangles, strut, margin), tri_count, limit, allocate,
                           context, dropped_count, clipped_count, threads);
}

}  // namespace tovela
