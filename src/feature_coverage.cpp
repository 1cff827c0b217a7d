#include "feature_coverage.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "dispatch.hpp"
#include "feature_mapping.hpp"
#include "interrupt.hpp"
#include "parallel.hpp"
#include "polygon_coverage.hpp"
#include "scratch.hpp"

namespace tovela {
namespace {

// Rows of the bands in which small features are handed out by column.
constexpr std::size_t kPlaceRows = 64;

// Runs of small features handed to a thread at a time.
constexpr std::size_t kRunFeatures = 32;
constexpr std::size_t kRunCells = std::size_t{1} << 16;

using Window = FeatureWindow;
using Mapped = MappedFeatures;

// Every feature's window covered and handed to the consumer row by row:
// consumer.rows(k, window, r_begin, r_end, first, stride, threads) with `first` the cell
// (r_begin, window.c0) and `stride` cells from one row to the next, for consecutive row
// ranges of feature k in row order. Small features on any thread (threads = 1 there),
// large ones afterwards on the calling thread.
template <typename Consumer>
void cover_features(const FeatureRings &f, const FeatureGrid &g, const Mapped &m,
                    Consumer &consumer, int threads) {
    const auto rings_of = [&](std::size_t k) {
        return std::make_pair(
            f.ring_offsets + f.feature_rings[k],
            static_cast<std::size_t>(f.feature_rings[k + 1] - f.feature_rings[k]));
    };
    std::size_t largest = 0;
    std::vector<std::size_t> large, small;
    for (std::size_t k = 0; k < f.n_features; ++k) {
        const Window &w = m.windows[k];
        if (w.empty()) continue;
        if (w.cells() > kLargeWindowCells) {
            large.push_back(k);
        } else {
            small.push_back(k);
            largest = std::max(largest, w.cells());
        }
    }
    // Small features are handed out by place, in bands of rows and by column within a
    // band, not in the caller's order: neighbours read neighbouring rows of the raster,
    // which are then in cache (in the caller's order every window's rows came from
    // memory, the most of the pass's time). What a feature gets does not depend on it.
    const auto place = [&](std::size_t k) {
        const Window &w = m.windows[k];
        return std::make_pair(w.r0 / kPlaceRows, w.c0);
    };
    std::sort(small.begin(), small.end(),
              [&](std::size_t a, std::size_t b) { return place(a) < place(b); });
    // Threads take runs of neighbours in that order, not single features: a thread then
    // reads the raster where its last feature did (the cache lines at their common edge
    // among them), and takes its next piece of work a run later. A run ends after
    // kRunFeatures features or kRunCells cells of windows, and each is at most an eighth
    // of a thread's share, so that threads slowed by the machine take fewer runs.
    const std::size_t threads_asked = threads <= 1 ? 1 : static_cast<std::size_t>(threads);
    std::size_t all_cells = 0;
    for (const std::size_t k : small) all_cells += m.windows[k].cells();
    const std::size_t share = 8 * threads_asked;
    const std::size_t run_features = std::clamp<std::size_t>(small.size() / share, 1, kRunFeatures);
    const std::size_t run_cells = std::clamp<std::size_t>(all_cells / share, 1, kRunCells);
    std::vector<std::size_t> runs{0};
    for (std::size_t i = 0, cells = 0; i < small.size(); ++i) {
        cells += m.windows[small[i]].cells();
        if (i + 1 - runs.back() == run_features || cells >= run_cells) {
            runs.push_back(i + 1);
            cells = 0;
        }
    }
    if (runs.back() != small.size()) runs.push_back(small.size());
    if (largest > 0) {
        std::atomic<std::size_t> next{0};
        const std::size_t n_runs = runs.size() - 1;
        const std::size_t workers = std::min(threads_asked, n_runs);
        parallel_ranges(workers, static_cast<int>(workers), [&](std::size_t, std::size_t) {
            const Scratch buffer(largest, sizeof(double));
            double *const cells = buffer.as<double>();
            for (std::size_t run = next.fetch_add(1, std::memory_order_relaxed); run < n_runs;
                 run = next.fetch_add(1, std::memory_order_relaxed)) {
                for (std::size_t i = runs[run]; i < runs[run + 1]; ++i) {
                    const std::size_t k = small[i];
                    const Window &w = m.windows[k];
                    const auto [offsets, n_rings] = rings_of(k);
                    polygon_coverage_window(m.u.data(), m.v.data(), offsets, n_rings, g.rows,
                                            g.cols, w.r0, w.r1, w.c0, w.c1, cells);
                    consumer.rows(k, w, w.r0, w.r1, cells, w.width(), 1);
                    stop_point();  // a feature's window: a unit of work, its sums kept whole
                }
            }
        });
    }
    // A large feature's rows come in blocks from the threads that cover them, each block
    // consumed by its thread while it is in cache: consumer.begin(k, w), then
    // consumer.block(k, w, r0, r1, first, stride) for blocks of rows in any order and
    // concurrently, then consumer.end(k, w).
    struct Visit {
        Consumer &consumer;
        std::size_t k;
        const Window &w;
        std::size_t cols;
    };
    for (std::size_t k : large) {
        const Window &w = m.windows[k];
        const auto [offsets, n_rings] = rings_of(k);
        consumer.begin(k, w);
        Visit visit{consumer, k, w, g.cols};
        polygon_coverage_visit_blocks(
            m.u.data(), m.v.data(), offsets, n_rings, g.rows, g.cols, w.r0, w.r1, threads,
            [](void *context, std::size_t r0, std::size_t r1, const double *cells) {
                const Visit &at = *static_cast<const Visit *>(context);
                at.consumer.block(at.k, at.w, r0, r1, cells + at.w.c0, at.cols);
            },
            &visit);
        consumer.end(k, w);
        stop_point();
    }
}

// --- cells listed ----------------------------------------------------------------------

// Cells above 0 in a row of a window.
inline std::size_t listed_in(const double *row, std::size_t width) {
    std::size_t listed = 0;
    for (std::size_t c = 0; c < width; ++c) listed += row[c] > 0.0;
    return listed;
}

// The cells above 0 of each row of rows [r_begin, r_end), counted in parallel: start[i] is
// where row i's cells go, relative to the first row's.
template <typename Body>
void listed_rows(const Window &w, std::size_t n, const double *first, std::size_t stride,
                 int threads, Body body) {
    const std::size_t width = w.width();
    std::vector<std::size_t> start(n + 1, 0);
    parallel_ranges(n, threads, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            start[i + 1] = listed_in(first + i * stride, width);
        }
    });
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    body(start);
}

// Where each row of each large feature starts among its cells, from the first pass: the
// second writes its blocks of rows in whatever order they come.
using RowStarts = std::map<std::size_t, std::vector<std::size_t>>;

// First pass: how many cells each feature lists.
struct Counter {
    std::vector<std::int64_t> &counts;
    RowStarts &starts;
    void rows(std::size_t k, const Window &w, std::size_t r_begin, std::size_t r_end,
              const double *first, std::size_t stride, int threads) {
        listed_rows(w, r_end - r_begin, first, stride, threads,
                    [&](const std::vector<std::size_t> &start) {
                        counts[k] += static_cast<std::int64_t>(start.back());
                    });
    }
    // Each row's count at starts[k][row + 1], made running sums at the end.
    void begin(std::size_t k, const Window &w) { starts[k].assign(w.height() + 1, 0); }
    void block(std::size_t k, const Window &w, std::size_t r0, std::size_t r1, const double *first,
               std::size_t stride) {
        std::vector<std::size_t> &start = starts.find(k)->second;
        for (std::size_t r = r0; r < r1; ++r)
            start[r - w.r0 + 1] = listed_in(first + (r - r0) * stride, w.width());
    }
    void end(std::size_t k, const Window &w) {
        std::vector<std::size_t> &start = starts[k];
        for (std::size_t i = 0; i < w.height(); ++i) start[i + 1] += start[i];
        counts[k] += static_cast<std::int64_t>(start.back());
    }
};

// Second pass: the cells written at their feature's offset, row by row.
template <typename Index>
struct Writer {
    const std::int64_t *offsets;
    std::vector<std::int64_t> written;
    const RowStarts &starts;
    Index *rows_out, *cols_out;
    double *fractions;

    // The row's cells go to [at, end), as counted: each column is written at the next place
    // and kept by moving on when above 0, without a branch per cell; the place is always
    // below `end` while a cell is still to come, so nothing lands past the row's share
    // (and the columns are bounded too, whatever the counts).
    void write_row(std::size_t at, std::size_t end, std::size_t r, const Window &w,
                   const double *row) const {
        const auto index = static_cast<Index>(r);
        for (std::size_t c = 0, width = w.width(); at < end && c < width; ++c) {
            rows_out[at] = index;
            cols_out[at] = static_cast<Index>(w.c0 + c);
            fractions[at] = row[c];
            at += row[c] > 0.0;
        }
    }

    void rows(std::size_t k, const Window &w, std::size_t r_begin, std::size_t r_end,
              const double *first, std::size_t stride, int threads) {
        const std::size_t n = r_end - r_begin;
        listed_rows(w, n, first, stride, threads, [&](const std::vector<std::size_t> &start) {
            const auto base = static_cast<std::size_t>(offsets[k] + written[k]);
            parallel_ranges(n, threads, [&](std::size_t i0, std::size_t i1) {
                for (std::size_t i = i0; i < i1; ++i)
                    write_row(base + start[i], base + start[i + 1], r_begin + i, w,
                              first + i * stride);
            });
            written[k] += static_cast<std::int64_t>(start.back());
        });
    }
    void begin(std::size_t, const Window &) {}
    void block(std::size_t k, const Window &w, std::size_t r0, std::size_t r1, const double *first,
               std::size_t stride) {
        const std::vector<std::size_t> &start = starts.find(k)->second;
        const auto base = static_cast<std::size_t>(offsets[k]);
        for (std::size_t r = r0; r < r1; ++r)
            write_row(base + start[r - w.r0], base + start[r - w.r0 + 1], r, w,
                      first + (r - r0) * stride);
    }
    void end(std::size_t, const Window &) {}
};

// --- statistics ------------------------------------------------------------------------

// Neumaier's compensated sum.
struct Compensated {
    double sum = 0.0, carry = 0.0;
    void add(double x) {
        const double t = sum + x;
        carry += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
        sum = t;
    }
    // An infinite sum leaves a NaN carry: the sum is the answer then.
    double value() const { return std::isfinite(sum) ? sum + carry : sum; }
};

// One row's sums, or a feature's so far.
struct Part {
    double count = 0.0, sum = 0.0, weight = 0.0, weighted = 0.0, m2 = 0.0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
};

struct Totals {
    Compensated count, sum, weight, weighted;
    double mean = 0.0, m2 = 0.0, moment_weight = 0.0;  // the pairwise update's state
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();

    void merge(const Part &p, bool moments) {
        if (moments && p.count > 0.0) {
            const double row_mean = p.sum / p.count;
            if (moment_weight == 0.0) {
                mean = row_mean;
                m2 = p.m2;
                moment_weight = p.count;
            } else {
                const double total = moment_weight + p.count;
                const double delta = row_mean - mean;
                const double share = p.count / total;
                mean += delta * share;
                m2 += p.m2 + delta * delta * (moment_weight * share);
                moment_weight = total;
            }
        }
        count.add(p.count);
        sum.add(p.sum);
        // Adding +0.0 changes neither a sum nor its carry (neither is ever -0.0: each starts
        // at +0.0, and x + -x is +0.0), so rows without weights skip it.
        if (p.weight != 0.0) weight.add(p.weight);
        if (p.weighted != 0.0) weighted.add(p.weighted);
        min = std::min(min, p.min);
        max = std::max(max, p.max);
    }
};

// Two doubles side by side: half of one step of the reduction, in the vector registers
// of SSE2, which every x86-64 has. Each lane's arithmetic is that of a double, so the
// lanes give the bits of scalar sums; min and max are those of std::min(m, x) and
// std::max(m, x) (minpd and maxpd return their second operand on ties, as std::min and
// std::max keep their first). Other targets take the scalar loop, with the same bits.
#ifdef __SSE2__
#define TOVELA_PAIR_LANES 1
#endif

#ifdef TOVELA_AVX
// The four lanes of the reduction in one AVX vector, column c + j in lane j: each lane's
// operations are the pair lanes' (and so a scalar lane's), vminpd and vmaxpd returning
// their second operand on ties as minpd and maxpd do. Columns [c, end) in steps of four,
// c left at the first not taken; the lanes' state read from and written back to the
// arrays.
template <bool kMask, bool kNodata, typename T>
TOVELA_TARGET_AVX void quad_lanes(const T *values, const double *fractions,
                                  const std::uint8_t *mask, double nodata, std::size_t &c,
                                  std::size_t end, double *lane_count, double *lane_sum,
                                  double *lane_min, double *lane_max) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const __m256d zero = _mm256_setzero_pd(), high = _mm256_set1_pd(inf),
                  low = _mm256_set1_pd(-inf), no = _mm256_set1_pd(nodata);
    __m256d count = _mm256_loadu_pd(lane_count), sum = _mm256_loadu_pd(lane_sum);
    __m256d min = _mm256_loadu_pd(lane_min), max = _mm256_loadu_pd(lane_max);
    for (; c + 4 <= end; c += 4) {
        __m256d v;
        if constexpr (std::is_same_v<T, double>) {
            v = _mm256_loadu_pd(values + c);
        } else {
            v = _mm256_set_pd(static_cast<double>(values[c + 3]),
                              static_cast<double>(values[c + 2]),
                              static_cast<double>(values[c + 1]), static_cast<double>(values[c]));
        }
        const __m256d f = _mm256_loadu_pd(fractions + c);
        __m256d in =
            _mm256_and_pd(_mm256_cmp_pd(v, v, _CMP_EQ_OQ), _mm256_cmp_pd(f, zero, _CMP_GT_OQ));
        if constexpr (kNodata) in = _mm256_and_pd(in, _mm256_cmp_pd(v, no, _CMP_NEQ_UQ));
        if constexpr (kMask) {
            const __m256d m = _mm256_set_pd(mask[c + 3], mask[c + 2], mask[c + 1], mask[c]);
            in = _mm256_and_pd(in, _mm256_cmp_pd(m, zero, _CMP_EQ_OQ));
        }
        const __m256d f_in = _mm256_and_pd(in, f), v_in = _mm256_and_pd(in, v);
        count = _mm256_add_pd(count, f_in);
        sum = _mm256_add_pd(sum, _mm256_mul_pd(f_in, v_in));
        min = _mm256_min_pd(_mm256_or_pd(v_in, _mm256_andnot_pd(in, high)), min);
        max = _mm256_max_pd(_mm256_or_pd(v_in, _mm256_andnot_pd(in, low)), max);
    }
    _mm256_storeu_pd(lane_count, count);
    _mm256_storeu_pd(lane_sum, sum);
    _mm256_storeu_pd(lane_min, min);
    _mm256_storeu_pd(lane_max, max);
}

// Whether any of the four cells from `at` is above 0.
TOVELA_TARGET_AVX inline bool any_above(const double *at) {
    return _mm256_movemask_pd(
               _mm256_cmp_pd(_mm256_loadu_pd(at), _mm256_setzero_pd(), _CMP_GT_OQ)) != 0;
}

// covered_span (below) four cells at a time.
TOVELA_TARGET_AVX inline void covered_quads(const double *fractions, std::size_t &c,
                                            std::size_t &end) {
    const std::size_t width = end;
    for (; c + 4 <= width; c += 4)
        if (any_above(fractions + c)) break;
    while (end > c && end % 4 != 0 && !(fractions[end - 1] > 0.0)) --end;
    if (end % 4 != 0) return;
    for (; end >= c + 4; end -= 4)
        if (any_above(fractions + end - 4)) return;
}
#endif

// Narrows [0, end) to [c, end): c the first cell above 0 or its group of four (the lanes
// start there), end just past the last cell above 0 or past the end of its group (what
// lies between adds nothing); empty when no cell is above 0. By groups of cells with
// SIMD, four or two at a time: the edges of a row come at no predictable column.
inline void covered_span(const double *fractions, std::size_t &c, std::size_t &end) {
#ifdef TOVELA_AVX
    if (has_avx()) {
        covered_quads(fractions, c, end);
        if (c >= end) c = end = 0;
        return;
    }
#endif
#ifdef TOVELA_PAIR_LANES
    const __m128d zero = _mm_setzero_pd();
    for (; c + 2 <= end; c += 2) {
        const int above = _mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(fractions + c), zero));
        if (above != 0) {
            c += (above & 1) ? 0 : 1;
            break;
        }
    }
    for (; end >= c + 2; end -= 2) {
        const int above = _mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(fractions + end - 2), zero));
        if (above != 0) {
            end -= (above & 2) ? 0 : 1;
            return;
        }
    }
#endif
    while (c < end && !(fractions[c] > 0.0)) ++c;
    while (end > c && !(fractions[end - 1] > 0.0)) --end;
}

template <typename T>
struct Stats {
    const FeatureGrid &grid;
    const Raster &raster;
    std::vector<Totals> totals;

    // The row's sums over its cells in column order; m2 about the row's own mean, from a
    // second pass over the row.
    // The fraction cell c counts with: 0 for cells left out (NaN, nodata, masked, not
    // covered). Compiled per kind of raster, so that a raster without mask or nodata
    // tests only what it has, and without a branch per cell.
    template <bool kMask, bool kNodata>
    static double taken(double f, double v, const std::uint8_t *mask, std::size_t c,
                        double nodata) {
        bool in = (v == v) & (f > 0.0);
        if constexpr (kNodata) in &= v != nodata;
        if constexpr (kMask) in &= mask[c] == 0;
        return in ? f : 0.0;
    }

    // The row's count, sum, min and max over columns [0, width) in four lanes (columns c
    // mod 4) of independent sums, added ((0 + 1) + (2 + 3)) at the end of the row: the
    // adds of one lane do not wait on the others'. Cells before the row's first fraction
    // above 0 and after its last add nothing (+0.0 to sums that start at +0.0, nothing to
    // min and max): the row is trimmed to them, its lanes kept by column, so the bits are
    // those of the whole row. The four lanes are one vector of four doubles, each lane
    // doing what a scalar lane does (a cell left out takes +0.0 as fraction and value, and
    // infinities for min and max), selected by masks rather than branches: the cells at
    // a feature's edge come and go unpredictably.
    //
    // min and max go by lanes too. Taken in column order they keep the first of equal
    // values; equal values that differ in their bits are only +0.0 and -0.0, so a row
    // whose least (or greatest) value is a zero has it taken again in column order.
    template <bool kMask, bool kNodata>
    static void lanes(const T *values, const double *fractions, const std::uint8_t *mask,
                      double nodata, std::size_t width, Part &p) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        std::size_t c = 0, end = width;
        covered_span(fractions, c, end);
        c &= ~std::size_t{3};
        const std::size_t first = c;
        double lane_count[4] = {0.0, 0.0, 0.0, 0.0}, lane_sum[4] = {0.0, 0.0, 0.0, 0.0};
        double lane_min[4] = {inf, inf, inf, inf}, lane_max[4] = {-inf, -inf, -inf, -inf};
#ifdef TOVELA_AVX
        if (c + 4 <= end && has_avx())
            quad_lanes<kMask, kNodata>(values, fractions, mask, nodata, c, end, lane_count,
                                       lane_sum, lane_min, lane_max);
#endif
#ifdef TOVELA_PAIR_LANES
        if (c + 4 <= end) {
            // Lanes 0 and 1 in the first of each pair, 2 and 3 in the second.
            __m128d count[2], sum[2], min[2], max[2];
            const __m128d zero = _mm_setzero_pd(), high = _mm_set1_pd(inf), low = _mm_set1_pd(-inf),
                          no = _mm_set1_pd(nodata);
            for (std::size_t h = 0; h < 2; ++h) {
                count[h] = sum[h] = zero;
                min[h] = high;
                max[h] = low;
            }
            for (; c + 4 <= end; c += 4) {
                for (std::size_t h = 0; h < 2; ++h) {
                    const std::size_t i = c + 2 * h;
                    const __m128d v = _mm_set_pd(static_cast<double>(values[i + 1]),
                                                 static_cast<double>(values[i]));
                    const __m128d f = _mm_loadu_pd(fractions + i);
                    __m128d in = _mm_and_pd(_mm_cmpeq_pd(v, v), _mm_cmpgt_pd(f, zero));
                    if constexpr (kNodata) in = _mm_and_pd(in, _mm_cmpneq_pd(v, no));
                    if constexpr (kMask) {
                        const __m128d m = _mm_set_pd(mask[i + 1], mask[i]);
                        in = _mm_and_pd(in, _mm_cmpeq_pd(m, zero));
                    }
                    const __m128d f_in = _mm_and_pd(in, f), v_in = _mm_and_pd(in, v);
                    count[h] = _mm_add_pd(count[h], f_in);
                    sum[h] = _mm_add_pd(sum[h], _mm_mul_pd(f_in, v_in));
                    min[h] = _mm_min_pd(_mm_or_pd(v_in, _mm_andnot_pd(in, high)), min[h]);
                    max[h] = _mm_max_pd(_mm_or_pd(v_in, _mm_andnot_pd(in, low)), max[h]);
                }
            }
            for (std::size_t h = 0; h < 2; ++h) {
                _mm_storeu_pd(lane_count + 2 * h, count[h]);
                _mm_storeu_pd(lane_sum + 2 * h, sum[h]);
                _mm_storeu_pd(lane_min + 2 * h, min[h]);
                _mm_storeu_pd(lane_max + 2 * h, max[h]);
            }
        }
#endif
        for (; c < end; ++c) {
            const std::size_t j = c & 3;
            const double v = static_cast<double>(values[c]);
            const double f = taken<kMask, kNodata>(fractions[c], v, mask, c, nodata);
            const bool in = f > 0.0;
            lane_count[j] += f;
            lane_sum[j] += f * (in ? v : 0.0);
            lane_min[j] = std::min(lane_min[j], in ? v : inf);
            lane_max[j] = std::max(lane_max[j], in ? v : -inf);
        }
        p.count = (lane_count[0] + lane_count[1]) + (lane_count[2] + lane_count[3]);
        p.sum = (lane_sum[0] + lane_sum[1]) + (lane_sum[2] + lane_sum[3]);
        p.min = std::min(std::min(lane_min[0], lane_min[1]), std::min(lane_min[2], lane_min[3]));
        p.max = std::max(std::max(lane_max[0], lane_max[1]), std::max(lane_max[2], lane_max[3]));
        if (p.min == 0.0 || p.max == 0.0) {
            double least = inf, greatest = -inf;
            for (c = first; c < end; ++c) {
                const double v = static_cast<double>(values[c]);
                const bool in = taken<kMask, kNodata>(fractions[c], v, mask, c, nodata) > 0.0;
                least = std::min(least, in ? v : inf);
                greatest = std::max(greatest, in ? v : -inf);
            }
            p.min = least;
            p.max = greatest;
        }
    }

    Part reduce(std::size_t r, const Window &w, const double *fractions) const {
        const std::size_t at = (r - grid.row_begin) * grid.cols + w.c0, width = w.width();
        const T *values = static_cast<const T *>(raster.values) + at;
        const std::uint8_t *mask = raster.mask ? raster.mask + at : nullptr;
        const double *weights = raster.weights ? raster.weights + at : nullptr;
        const double nodata = raster.nodata;
        const auto taken = [&](std::size_t c, double v) {
            const double f = fractions[c];
            if (mask)
                return raster.has_nodata ? Stats::taken<true, true>(f, v, mask, c, nodata)
                                         : Stats::taken<true, false>(f, v, mask, c, nodata);
            return raster.has_nodata ? Stats::taken<false, true>(f, v, mask, c, nodata)
                                     : Stats::taken<false, false>(f, v, mask, c, nodata);
        };
        Part p;
        if (mask) {
            if (raster.has_nodata)
                lanes<true, true>(values, fractions, mask, nodata, width, p);
            else
                lanes<true, false>(values, fractions, mask, nodata, width, p);
        } else if (raster.has_nodata) {
            lanes<false, true>(values, fractions, mask, nodata, width, p);
        } else {
            lanes<false, false>(values, fractions, mask, nodata, width, p);
        }
        if (weights) {
            for (std::size_t c = 0; c < width; ++c) {
                const double v = static_cast<double>(values[c]);
                const double f = taken(c, v);
                if (f > 0.0 && weights[c] == weights[c]) {
                    p.weight += f * weights[c];
                    p.weighted += f * weights[c] * v;
                }
            }
        }
        if (raster.moments && p.count > 0.0) {
            const double mean = p.sum / p.count;
            for (std::size_t c = 0; c < width; ++c) {
                const double v = static_cast<double>(values[c]);
                const double f = taken(c, v);
                if (f > 0.0) p.m2 += f * ((v - mean) * (v - mean));
            }
        }
        return p;
    }

    // A large feature's rows, reduced by the threads that cover them and merged in row
    // order at the end.
    std::vector<Part> large_parts;
    void begin(std::size_t, const Window &w) { large_parts.assign(w.height(), Part{}); }
    void block(std::size_t, const Window &w, std::size_t r0, std::size_t r1, const double *first,
               std::size_t stride) {
        for (std::size_t r = r0; r < r1; ++r)
            large_parts[r - w.r0] = reduce(r, w, first + (r - r0) * stride);
    }
    void end(std::size_t k, const Window &) {
        for (const Part &p : large_parts) totals[k].merge(p, raster.moments);
    }

    void rows(std::size_t k, const Window &w, std::size_t r_begin, std::size_t r_end,
              const double *first, std::size_t stride, int threads) {
        const std::size_t n = r_end - r_begin;
        if (threads <= 1) {
            for (std::size_t i = 0; i < n; ++i)
                totals[k].merge(reduce(r_begin + i, w, first + i * stride), raster.moments);
            return;
        }
        std::vector<Part> parts(n);
        parallel_ranges(n, threads, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i)
                parts[i] = reduce(r_begin + i, w, first + i * stride);
        });
        for (const Part &p : parts) totals[k].merge(p, raster.moments);
    }
};

template <typename T>
FeatureFailure stats_of(const FeatureRings &f, const FeatureGrid &g, const Raster &raster,
                        double *out, int threads) {
    Mapped m;
    const FeatureFailure failure = map_features(f, g, m, threads);
    if (failure.feature < f.n_features) return failure;
    Stats<T> stats{g, raster, std::vector<Totals>(f.n_features), {}};
    cover_features(f, g, m, stats, threads);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t k = 0; k < f.n_features; ++k) {
        const Totals &t = stats.totals[k];
        double *row = out + k * kStatColumns;
        const bool any = t.min <= t.max;
        row[kCount] = t.count.value();
        row[kSum] = t.sum.value();
        row[kMin] = any ? t.min : nan;
        row[kMax] = any ? t.max : nan;
        row[kM2] = t.m2;
        row[kWeight] = t.weight.value();
        row[kWeighted] = t.weighted.value();
    }
    return failure;
}

}  // namespace

FeatureFailure feature_cells(const FeatureRings &features, const FeatureGrid &grid,
                             std::int64_t *offsets, AllocateCells allocate, void *context,
                             int threads) {
    Mapped m;
    const FeatureFailure failure = map_features(features, grid, m, threads);
    if (failure.feature < features.n_features) return failure;
    // Counted, then covered again and written in place: covering costs less than keeping
    // every cell twice (the pages of a second copy cost more than the pass).
    std::vector<std::int64_t> counts(features.n_features, 0);
    RowStarts starts;
    Counter counter{counts, starts};
    cover_features(features, grid, m, counter, threads);
    offsets[0] = 0;
    for (std::size_t k = 0; k < features.n_features; ++k) offsets[k + 1] = offsets[k] + counts[k];
    const CellArrays arrays =
        allocate(context, static_cast<std::size_t>(offsets[features.n_features]));
    std::vector<std::int64_t> none(features.n_features, 0);
    if (arrays.rows32) {
        Writer<std::int32_t> writer{offsets,       std::move(none), starts,
                                    arrays.rows32, arrays.cols32,   arrays.fractions};
        cover_features(features, grid, m, writer, threads);
    } else {
        Writer<std::int64_t> writer{offsets,     std::move(none), starts,
                                    arrays.rows, arrays.cols,     arrays.fractions};
        cover_features(features, grid, m, writer, threads);
    }
    return failure;
}

FeatureFailure feature_stats(const FeatureRings &features, const FeatureGrid &grid,
                             const Raster &raster, double *stats, int threads) {
    return with_value_type(raster.type, [&](auto zero) {
        return stats_of<decltype(zero)>(features, grid, raster, stats, threads);
    });
}

}  // namespace tovela
