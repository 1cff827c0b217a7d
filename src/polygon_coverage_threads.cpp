// Threaded polygon coverage by blocks of rows.
//
// The rows are cut into blocks of a few rows each. A first pass, over chunks of the edges
// in parallel, cuts each chunk's rings into runs of consecutive edges that reach the same
// blocks and sorts the runs by block (a counting sort: counts, prefix sums, then a stable
// scatter), so that each block finds its edges without looking at the others'. Each
// worker then takes the next block that no worker has taken, deposits the block's runs
// into an accumulation buffer of its own, the chunks in turn and each chunk's runs in ring
// order, and stores the block's running sums into the output, leaving the buffer zero. A
// cell so receives the terms of one call in the order of one call (see
// polygon_coverage_rows.hpp), whichever worker takes its block, and gets its bits at any
// thread count.
//
// The order matters only past the exact range: the terms are multiples of 2^-50, so a
// cell's sum is exact, whatever the order, while its partial sums stay below 8 in
// magnitude; rings that pile up further (many copies of one ring, say) round, and then the
// order of one call is what gives its bits.
//
// Cost: the edges once in the sort, each block's edges once more, every cell twice in a
// buffer that stays in the worker's cache, and the output written once and never read
// (one accumulation buffer for the whole range would be filled, scattered into and read
// back from memory). A fresh output is first touched by the worker that writes it.
// Blocks taken one at a time share out the rows where a ring's edges crowd (the flat top
// and bottom of a circle, for one) between the workers, and give more blocks to the cores
// that run faster: on the virtual machines this was measured on, the same work took 80 to
// 125 ms on different cores at the same moment, and a fixed share waits for the slowest.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "interrupt.hpp"
#include "parallel.hpp"
#include "polygon_coverage.hpp"
#include "polygon_coverage_rows.hpp"
#include "scratch.hpp"

namespace tovela {
namespace {

using detail::EdgeRun;

// Cells of a block's accumulation buffer (256 KiB, or four rows of more than 8192 cells):
// small enough to stay in a core's own cache between its deposits and its running sums.
constexpr std::size_t kBlockCells = std::size_t{1} << 15;
// Rows whose running sums are taken side by side: 2^2.
constexpr std::size_t kSumRowsShift = 2;
// Cells up to which a call on one thread is the plain call. A larger one takes the blocks
// on the calling thread alone, which gives the same bits, lets the call stop between
// blocks (interrupt.hpp) and keeps each block's deposits in cache.
constexpr std::size_t kPlainCells = std::size_t{1} << 20;

// Edges per sorting chunk: fewer are sorted faster than another thread starts.
constexpr std::size_t kChunkEdges = std::size_t{1} << 13;

// The rows [row_begin, row_end) cut into `count` blocks of 2^shift rows (the last
// shorter).
struct Blocks {
    std::size_t row_begin, row_end, shift, count;

    // The blocks [first, last] whose rows the edge between the working-frame heights y0
    // and y1 may reach; false if it reaches none (horizontal, not finite, or outside the
    // range). An edge deposits only into the rows floor(lower end) .. ceil(upper end) - 1,
    // taken here within the range, where they are non-negative: floor is the conversion,
    // and ceil - 1 the conversion less one for a whole number.
    bool reached(double y0, double y1, std::size_t &first, std::size_t &last) const {
        const double lo = static_cast<double>(row_begin), hi = static_cast<double>(row_end);
        const double a = std::max(std::min(y0, y1), lo), b = std::min(std::max(y0, y1), hi);
        if (!(a < b)) return false;  // NaN included; an infinite end is clamped
        const auto r0 = static_cast<std::size_t>(a);
        auto r1 = static_cast<std::size_t>(b);
        r1 -= static_cast<double>(r1) == b;  // b > a >= 0: r1 >= 1 then
        first = (r0 - row_begin) >> shift;
        last = (r1 - row_begin) >> shift;
        return true;
    }
};

// A run of edges and the blocks [first, last] that each of its edges may reach.
struct Run {
    EdgeRun edges;
    std::size_t first, last;
};

// Appends to `runs` the edges of rings of 3 or more vertices whose end vertex is in
// [lo, hi), in ring order, cut into runs of edges that reach the same blocks. An edge that
// reaches no block joins the run it falls in (it deposits nothing); runs of only such edges
// are dropped.
void cut_runs(const double *y, const std::int64_t *ring_offsets, std::size_t n_rings,
              std::int64_t lo, std::int64_t hi, const Blocks &blocks, std::vector<Run> &runs) {
    constexpr std::size_t kNone = ~std::size_t{0};
    std::size_t i = static_cast<std::size_t>(
        std::upper_bound(ring_offsets, ring_offsets + n_rings, lo) - ring_offsets);
    i = i == 0 ? 0 : i - 1;  // the ring holding lo
    for (; i < n_rings && ring_offsets[i] < hi; ++i) {
        const std::int64_t start = ring_offsets[i], stop = ring_offsets[i + 1];
        if (stop - start < 3) continue;  // encloses no area: skipped as in one call
        const auto begin = static_cast<std::size_t>(std::max(start, lo));
        const auto end = static_cast<std::size_t>(std::min(stop, hi));
        const std::size_t before = static_cast<std::int64_t>(begin) == start
                                       ? static_cast<std::size_t>(stop - 1)
                                       : begin - 1;
        Run run{{before, begin, begin}, kNone, kNone};
        double y0 = y[before] + 0.5;
        for (std::size_t k = begin; k < end; ++k) {
            const double y1 = y[k] + 0.5;
            std::size_t first, last;
            if (blocks.reached(y0, y1, first, last) && (first != run.first || last != run.last)) {
                if (run.first == kNone) {
                    run.first = first;  // the run so far reaches nothing: it takes these
                    run.last = last;
                } else {
                    runs.push_back(run);
                    run = Run{{k - 1, k, k}, first, last};
                }
            }
            run.edges.end = k + 1;
            y0 = y1;
        }
        if (run.first != kNone) runs.push_back(run);
    }
}

// The runs of one chunk sorted by block: block b's are runs[start[b] .. start[b + 1]), in
// ring order.
struct Sorted {
    std::vector<EdgeRun> runs;
    std::vector<std::size_t> start;
};

void sort_chunk(const double *y, const std::int64_t *ring_offsets, std::size_t n_rings,
                std::int64_t lo, std::int64_t hi, const Blocks &blocks, Sorted &sorted) {
    std::vector<Run> runs;
    cut_runs(y, ring_offsets, n_rings, lo, hi, blocks, runs);
    std::vector<std::size_t> &start = sorted.start;
    start.assign(blocks.count + 1, 0);
    // Counted one place up, so that the prefix sums give each block's start.
    for (const Run &run : runs)
        for (std::size_t b = run.first; b <= run.last; ++b) ++start[b + 1];
    for (std::size_t b = 0; b < blocks.count; ++b) start[b + 1] += start[b];
    sorted.runs.resize(start[blocks.count]);
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const Run &run : runs)
        for (std::size_t b = run.first; b <= run.last; ++b) sorted.runs[next[b]++] = run.edges;
}

// The blocks of rows [row_begin, row_end) covered over `threads` threads: each block's
// terms go to store(worker, r0, r1, acc), which takes their running sums and leaves `acc`
// zero. ready(workers) is told, before any buffer is taken, how many workers there are,
// each block then being at most block_cells cells. The checks and the one-thread plain
// call are the callers'.
template <typename Store, typename Ready>
void cover_blocks(const double *x, const double *y, const std::int64_t *ring_offsets,
                  std::size_t n_rings, std::size_t rows, std::size_t cols, std::size_t row_begin,
                  std::size_t row_end, int threads, std::size_t &block_cells, Store store,
                  Ready ready) {
    const std::size_t span = row_end - row_begin;
    // A power of two, so that a row's block is a shift away, and a multiple of the rows
    // that the running sums take side by side.
    std::size_t shift = kSumRowsShift;
    while (cols <= (kBlockCells >> (shift + 1))) ++shift;  // ends at 2^15 rows, for one column
    const std::size_t height = std::size_t{1} << shift;
    const Blocks blocks{row_begin, row_end, shift, ((span - 1) >> shift) + 1};
    const std::size_t workers =
        std::min(static_cast<std::size_t>(std::max(threads, 1)), blocks.count);

    const std::int64_t v_begin = n_rings == 0 ? 0 : ring_offsets[0];
    const std::int64_t v_end = n_rings == 0 ? 0 : ring_offsets[n_rings];
    const auto n_edges = static_cast<std::size_t>(v_end - v_begin);
    // Unit 1 + c sorts chunk c (unit 0 when the calling thread is alone), so that the
    // calling thread, which hands the units out, starts on its blocks' buffer at once.
    const std::size_t sorters = workers == 1 ? 1 : workers - 1;
    const std::size_t chunks = std::max<std::size_t>(1, std::min(sorters, n_edges / kChunkEdges));
    const std::size_t first_sorter = workers == 1 ? 0 : 1;
    // Chunk c holds the edges that end at the vertices [n * c / chunks, ...) of the rings,
    // the split parallel_ranges makes.
    const auto chunk_start = [&](std::size_t c) {
        return v_begin + static_cast<std::int64_t>(range_start(n_edges, chunks, c));
    };
    std::vector<Sorted> sorted(chunks);
    const std::size_t cells = std::min(height, span) * cols;
    block_cells = cells;
    ready(workers);
    const Scratch buffers(workers * cells, sizeof(double));
    std::atomic<std::size_t> next_block{0};

    // First every chunk sorted (every allocation is made there or above, so that a failure
    // writes nothing) and every buffer cleared by the thread that will use it; then the
    // blocks.
    parallel_phases(workers, 2, [&](int phase, std::size_t w) {
        double *const acc = buffers.as<double>() + w * cells;
        if (phase == 0) {
            if (w >= first_sorter && w - first_sorter < chunks) {
                const std::size_t c = w - first_sorter;
                sort_chunk(y, ring_offsets, n_rings, chunk_start(c), chunk_start(c + 1), blocks,
                           sorted[c]);
            }
            std::fill(acc, acc + cells, 0.0);
            return;
        }
        for (std::size_t b = next_block.fetch_add(1, std::memory_order_relaxed); b < blocks.count;
             b = next_block.fetch_add(1, std::memory_order_relaxed)) {
            stop_point();  // a block is 2^15 cells or more: the point costs nothing next to it
            const std::size_t r0 = row_begin + b * height;
            const std::size_t r1 = std::min(r0 + height, row_end);
            for (const Sorted &chunk : sorted)
                detail::deposit_runs(x, y, chunk.runs.data() + chunk.start[b],
                                     chunk.start[b + 1] - chunk.start[b], rows, cols, r0, r1, acc);
            store(w, r0, r1, acc);
        }
    });
}

}  // namespace

void polygon_coverage_band_threaded(const double *x, const double *y,
                                    const std::int64_t *ring_offsets, std::size_t n_rings,
                                    std::size_t rows, std::size_t cols, std::size_t row_begin,
                                    std::size_t row_end, double *band, int threads) {
    if (!(row_begin <= row_end && row_end <= rows))
        throw std::invalid_argument("row range outside the grid");
    if (row_begin >= row_end || cols == 0) return;
    const std::size_t span = row_end - row_begin;
    if (threads <= 1 && span <= kPlainCells / cols) {
        // One buffer for the whole range, nothing allocated: the plain call.
        polygon_coverage_band(x, y, ring_offsets, n_rings, rows, cols, row_begin, row_end, band);
        return;
    }
    std::size_t block_cells = 0;
    cover_blocks(
        x, y, ring_offsets, n_rings, rows, cols, row_begin, row_end, threads, block_cells,
        [&](std::size_t, std::size_t r0, std::size_t r1, double *acc) {
            detail::sum_rows_into(acc, r1 - r0, cols, band + (r0 - row_begin) * cols);
        },
        [](std::size_t) {});
}

void polygon_coverage_visit_blocks(const double *x, const double *y,
                                   const std::int64_t *ring_offsets, std::size_t n_rings,
                                   std::size_t rows, std::size_t cols, std::size_t row_begin,
                                   std::size_t row_end, int threads, VisitBlock visit,
                                   void *context) {
    if (!(row_begin <= row_end && row_end <= rows))
        throw std::invalid_argument("row range outside the grid");
    if (row_begin >= row_end || cols == 0) return;
    std::size_t block_cells = 0;
    std::unique_ptr<Scratch> stored;  // each worker's rows, summed
    cover_blocks(
        x, y, ring_offsets, n_rings, rows, cols, row_begin, row_end, threads, block_cells,
        [&](std::size_t w, std::size_t r0, std::size_t r1, double *acc) {
            double *const out = stored->as<double>() + w * block_cells;
            detail::sum_rows_into(acc, r1 - r0, cols, out);
            visit(context, r0, r1, out);
        },
        [&](std::size_t workers) {
            stored = std::make_unique<Scratch>(workers * block_cells, sizeof(double));
        });
}

}  // namespace tovela
