#include "feature_burn.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "feature_mapping.hpp"
#include "interrupt.hpp"
#include "line_crossing.hpp"
#include "parallel.hpp"
#include "polygon_coverage.hpp"

namespace tovela {
namespace {

// Cells of a feature's window covered at a time in a band: the coverage buffer stays
// within a few MiB per thread however wide the grid is (one row when a row is longer).
constexpr std::size_t kChunkCells = std::size_t{1} << 18;

using Window = FeatureWindow;

// Rasters of at least this many bytes, with a fill, have each band burned in a buffer of its
// thread and then streamed to `out` past the caches: a plain store to memory that is not
// cached first reads the line it writes, so the band would cross the memory bus three
// times (read, then written back; twice more for a fresh page the kernel zeroes) instead of
// once. Smaller rasters stay in the caches, where the caller reads them next.
constexpr std::size_t kStreamBytes = std::size_t{8} << 20;

// Bands are handed out so that the threads running at once write far apart: bands that
// share a 2 MiB block (a transparent huge page of a fresh raster) go to the threads one
// round apart, so each block's first touch, where the kernel zeroes the block while every
// thread touching it waits, is taken by one thread while the others fault blocks of their
// own.
constexpr std::size_t kFaultBlockBytes = std::size_t{2} << 20;

// `bytes` from `from` to `to` (which do not overlap), past the caches where the target can
// be so written, and visible to every thread once the caller's thread is joined.
void stream_copy(unsigned char *to, const unsigned char *from, std::size_t bytes) {
#ifdef __SSE2__
    std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(to) % 16) % 16;
    head = std::min(head, bytes);
    std::memcpy(to, from, head);
    std::size_t i = head;
    for (; i + 16 <= bytes; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)));
    std::memcpy(to + i, from + i, bytes - i);
    _mm_sfence();
#else
    std::memcpy(to, from, bytes);
#endif
}

// The smallest column c in [0, n] with c > t (n when there is none), for t not NaN.
std::size_t first_above(double t, std::size_t n) {
    if (!(t >= 0.0)) return 0;
    if (t >= static_cast<double>(n)) return n;
    // Below n, which a grid's side keeps below 2^63: the signed conversion is one step.
    return static_cast<std::size_t>(static_cast<std::int64_t>(t)) + 1;
}

// Every feature's vertices in pixel space and its window (which holds every centre its
// closed region holds), and whether its centres are decided exactly (every coordinate
// within the range of crosses_left_of).
struct Mapped : MappedFeatures {
    std::vector<std::uint8_t> exact;
};

FeatureFailure map_graded(const FeatureRings &f, const FeatureGrid &g, Mapped &m, int threads) {
    const FeatureFailure failure = map_features(f, g, static_cast<MappedFeatures &>(m), threads);
    m.exact.assign(f.n_features, 0);
    if (failure.feature < f.n_features) return failure;
    for (std::size_t k = 0; k < f.n_features; ++k) {
        const auto begin = static_cast<std::size_t>(f.ring_offsets[f.feature_rings[k]]);
        const auto end = static_cast<std::size_t>(f.ring_offsets[f.feature_rings[k + 1]]);
        bool exact = true;
        for (std::size_t i = begin; i < end; ++i)
            exact = exact && std::fabs(m.u[i]) <= 0x1p500 && std::fabs(m.v[i]) <= 0x1p500;
        m.exact[k] = exact;
    }
    return failure;
}

// An edge as the crossing formula reads it, X = (Y - ya) slope + xa with slope = dx / dy,
// with its y extent [lo, hi], its far end, and how far the rounded crossing may be from
// the exact one: four roundings (Y - ya, the slope, the product and the sum) put it within
// 3 u |X - xa| + u |X| of it, the crossing lying within the edge's x extent, plus what the
// slope loses below the normal range (2^-1074 times |Y - ya| <= |dy|); the reach is four
// times that and more, for the rounding of X +- reach.
struct Edge {
    double lo, hi, xa, ya, xb, yb, slope, reach;
};

Edge edge_of(double xa, double ya, double xb, double yb) {
    constexpr double kReach = 16 * 0x1p-53;
    const double dy = yb - ya;
    const double reach =
        kReach * (std::fabs(xb - xa) + 2 * std::max(std::fabs(xa), std::fabs(xb))) +
        0x1p-1070 * std::fabs(dy) + 0x1p-1070;
    return {std::min(ya, yb), std::max(ya, yb), xa, ya, xb, yb, (xb - xa) / dy, reach};
}

// Runs of columns [begin, end) of one row.
struct Span {
    std::size_t begin, end;
};

// A crossing of a row: its column (crossing_column), and the edge sets it counts in (bit
// 0: the edge goes on to the rows after, lo <= y < hi; bit 1: it comes from the rows
// before, lo < y <= hi; both for an edge through the row).
struct Crossing {
    std::size_t column;
    std::uint8_t sets;
};

// What one thread needs to burn one feature into one band, kept from band to band.
struct Work {
    std::vector<std::size_t> start;
    std::vector<Crossing> crossings;
    std::vector<std::size_t> below, above;  // crossing columns of the row's two edge sets
    std::vector<Span> spans, spans_above, merged;
    std::vector<std::uint8_t> mask;
    std::vector<double> cover;
};

// The first column in [lo, hi) whose centre the edge's crossing of row y lies strictly left
// of, by the exact side test (line_crossing.hpp) searched in halves (the side is the same
// for every column from the answer on); hi when none is.
std::size_t searched_column(const Edge &e, double y, std::size_t lo, std::size_t hi) {
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (crosses_left_of(e.xa, e.ya, e.xb, e.yb, y, static_cast<double>(mid)))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The column from which the edge's crossing of row y lies strictly left of the centres:
// the first c in [0, cols] with crossing < c, exactly when `exact`. The rounded crossing
// decides when the centres on either side of it are further from it than its reach; the
// exact side test otherwise, over the columns within the reach.
//
// An edge so nearly level that its slope is not finite has no rounded crossing to start
// from; its crossing lies within its x extent, which the exact test searches instead (or,
// without it, the crossing is interpolated from the row's place along the edge).
std::size_t crossing_column(const Edge &e, double y, bool exact, std::size_t cols) {
    const double x = (y - e.ya) * e.slope + e.xa;
    if (!std::isfinite(x)) {
        const double left = std::min(e.xa, e.xb), right = std::max(e.xa, e.xb);
        if (exact) return searched_column(e, y, first_above(left, cols), first_above(right, cols));
        const double along = (y - e.ya) / (e.yb - e.ya) * (e.xb - e.xa) + e.xa;
        return first_above(std::isnan(along) ? e.xa : std::clamp(along, left, right), cols);
    }
    const std::size_t c = first_above(x, cols);
    if (!exact) return c;
    if ((c == 0 || static_cast<double>(c - 1) <= x - e.reach) &&
        (c == cols || static_cast<double>(c) > x + e.reach))
        return c;
    return searched_column(e, y, first_above(x - e.reach, cols), first_above(x + e.reach, cols));
}

// The runs of centres between consecutive crossing columns (sorted in place): the columns
// where the parity of the crossings left of the centre is odd, within [c0, c1).
void runs_of(std::vector<std::size_t> &columns, const Window &w, std::vector<Span> &spans) {
    if (columns.size() == 2) {
        if (columns[1] < columns[0]) std::swap(columns[0], columns[1]);
    } else {
        std::sort(columns.begin(), columns.end());
    }
    spans.clear();
    for (std::size_t i = 0; i < columns.size(); i += 2) {
        const std::size_t a = std::clamp(columns[i], w.c0, w.c1);
        const std::size_t b =
            i + 1 < columns.size() ? std::clamp(columns[i + 1], w.c0, w.c1) : w.c1;
        if (a < b) spans.push_back({a, b});
    }
}

// The union of two sorted lists of disjoint runs, as one such list.
void union_of(const std::vector<Span> &x, const std::vector<Span> &y, std::vector<Span> &out) {
    out.clear();
    std::size_t i = 0, j = 0;
    while (i < x.size() || j < y.size()) {
        const Span s =
            j == y.size() || (i < x.size() && x[i].begin <= y[j].begin) ? x[i++] : y[j++];
        if (!out.empty() && s.begin <= out.back().end)
            out.back().end = std::max(out.back().end, s.end);
        else
            out.push_back(s);
    }
}

// The centres kCentres takes in rows [r_begin, r_end) of one feature's window: for each
// row, the runs between the crossings of the edges that go on from the row to the rows
// after it (lo <= y < hi: the region just after the row) and, on rows through a vertex,
// unioned with those of the edges that come to it from the rows before (lo < y <= hi: the
// region just before): the closed region's runs along the row, less their left ends. Each
// edge is walked over its rows once, its crossings put in buckets by row (counted first,
// then placed), so no row looks at an edge that does not reach it.
class CentreRows {
public:
    CentreRows(const Mapped &m, const std::int64_t *offsets, std::size_t n_rings, const Window &w,
               std::size_t r_begin, std::size_t r_end, bool exact, std::size_t rows,
               std::size_t cols, Work &work)
        : w_(w), r_begin_(r_begin), work_(work) {
        const std::size_t n = r_end - r_begin;
        work.start.assign(n + 2, 0);
        // The rows an edge reaches, lo <= r <= hi, within the range: [first, end).
        const auto reach = [&](double lo, double hi) {
            const std::size_t first = std::max(r_begin, ceil_index(lo, rows));
            const std::size_t end = hi < 0.0 ? 0 : std::min(r_end, floor_index(hi, rows) + 1);
            return std::make_pair(first, std::max(first, end));
        };
        const auto first_row = static_cast<double>(r_begin);
        const auto last_row = static_cast<double>(r_end - 1);
        const auto each_edge = [&](auto body) {
            for (std::size_t i = 0; i < n_rings; ++i) {
                const auto begin = static_cast<std::size_t>(offsets[i]);
                const auto end = static_cast<std::size_t>(offsets[i + 1]);
                for (std::size_t j = begin; j < end; ++j) {
                    const std::size_t k = j + 1 < end ? j + 1 : begin;
                    const double ya = m.v[j], yb = m.v[k];
                    if (ya == yb) continue;  // along a row: its ends' edges decide
                    const double lo = std::min(ya, yb), hi = std::max(ya, yb);
                    // Most of a feature's edges miss a band of a few rows.
                    if (hi < first_row || lo > last_row) continue;
                    const auto [first, last] = reach(lo, hi);
                    if (first < last) body(j, k, first, last);
                }
            }
        };
        each_edge([&](std::size_t, std::size_t, std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) ++work.start[r - r_begin + 2];
        });
        for (std::size_t i = 2; i < n + 2; ++i) work.start[i] += work.start[i - 1];
        work.crossings.resize(work.start[n + 1]);
        // start[i + 1] is where row i's next crossing goes; afterwards row i's crossings
        // are [start[i], start[i + 1]).
        each_edge([&](std::size_t j, std::size_t k, std::size_t first, std::size_t last) {
            const Edge e = edge_of(m.u[j], m.v[j], m.u[k], m.v[k]);
            for (std::size_t r = first; r < last; ++r) {
                const double y = static_cast<double>(r);
                const auto sets =
                    static_cast<std::uint8_t>((y < e.hi ? 1 : 0) | (e.lo < y ? 2 : 0));
                work.crossings[work.start[r - r_begin + 1]++] = {crossing_column(e, y, exact, cols),
                                                                 sets};
            }
        });
    }

    // The runs of row r, sorted and disjoint.
    const std::vector<Span> &row(std::size_t r) {
        Work &k = work_;
        const std::size_t i = r - r_begin_;
        k.below.clear();
        k.above.clear();
        bool vertex = false;
        for (std::size_t c = k.start[i]; c < k.start[i + 1]; ++c) {
            const Crossing &x = k.crossings[c];
            vertex = vertex || x.sets != 3;
            if (x.sets & 1) k.below.push_back(x.column);
            if (x.sets & 2) k.above.push_back(x.column);
        }
        runs_of(k.below, w_, k.spans);
        if (!vertex) return k.spans;
        runs_of(k.above, w_, k.spans_above);
        union_of(k.spans, k.spans_above, k.merged);
        return k.merged;
    }

private:
    const Window &w_;
    std::size_t r_begin_;
    Work &work_;
};

template <typename T>
T added(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return a + b;
    } else {
        T sum;
        if (__builtin_add_overflow(a, b, &sum))
            return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
        return sum;
    }
}

template <typename T>
void burn_run(T *row, std::size_t begin, std::size_t end, T value, BurnMerge merge) {
    if (merge == BurnMerge::kReplace) {
        std::fill(row + begin, row + end, value);
    } else {
        for (std::size_t c = begin; c < end; ++c) row[c] = added(row[c], value);
    }
}

// Every feature of the band burned into its rows [b0, b1), row r at out + (r - b0) * cols.
template <typename T>
void burn_features(const FeatureRings &f, const FeatureGrid &g, BurnRule rule, const BurnTarget &t,
                   const Mapped &m, const std::vector<std::size_t> &band_features,
                   const std::vector<std::size_t> &band_start, std::size_t band, std::size_t b0,
                   std::size_t b1, Work &work, T *const out, const T *const values) {
    for (std::size_t i = band_start[band]; i < band_start[band + 1]; ++i) {
        const std::size_t k = band_features[i];
        const Window &w = m.windows[k];
        const std::int64_t *offsets = f.ring_offsets + f.feature_rings[k];
        const auto n_rings = static_cast<std::size_t>(f.feature_rings[k + 1] - f.feature_rings[k]);
        const T value = values[k];
        const std::size_t r0 = std::max(b0, w.r0), r1 = std::min(b1, w.r1);
        if (r0 >= r1) continue;
        CentreRows sweep(m, offsets, n_rings, w, r0, r1, m.exact[k] != 0, g.rows, g.cols, work);
        if (rule == BurnRule::kCentres) {
            for (std::size_t r = r0; r < r1; ++r) {
                T *row = out + (r - b0) * g.cols;
                for (const Span &s : sweep.row(r)) burn_run(row, s.begin, s.end, value, t.merge);
            }
            continue;
        }
        const std::size_t width = w.width();
        const std::size_t chunk = std::max<std::size_t>(1, kChunkCells / width);
        for (std::size_t r = r0; r < r1; r += chunk) {
            const std::size_t end = std::min(r + chunk, r1);
            polygon_coverage_window(m.u.data(), m.v.data(), offsets, n_rings, g.rows, g.cols, r,
                                    end, w.c0, w.c1, work.cover.data());
            for (std::size_t rr = r; rr < end; ++rr) {
                std::uint8_t *mask = work.mask.data();
                const double *cover = work.cover.data() + (rr - r) * width;
                for (std::size_t c = 0; c < width; ++c) mask[c] = cover[c] > 0.0;
                for (const Span &s : sweep.row(rr))
                    std::fill(mask + (s.begin - w.c0), mask + (s.end - w.c0), std::uint8_t{1});
                T *row = out + (rr - b0) * g.cols + w.c0;
                // Runs of taken cells, burned as runs.
                for (std::size_t c = 0; c < width;) {
                    if (!mask[c]) {
                        ++c;
                        continue;
                    }
                    std::size_t e = c;
                    while (e < width && mask[e]) ++e;
                    burn_run(row, c, e, value, t.merge);
                    c = e;
                }
            }
        }
    }
}

template <typename T>
void burn_band(const FeatureRings &f, const FeatureGrid &g, BurnRule rule, const BurnTarget &t,
               const Mapped &m, const std::vector<std::size_t> &band_features,
               const std::vector<std::size_t> &band_start, std::size_t band, std::size_t band_rows,
               Work &work, T *staged) {
    const std::size_t b0 = g.row_begin + band * band_rows;
    const std::size_t b1 = std::min(b0 + band_rows, g.row_end);
    T *const target = static_cast<T *>(t.out) + (b0 - g.row_begin) * g.cols;
    // The band is burned in `staged` (then streamed to its place) when that is given.
    T *const out = staged ? staged : target;
    const T *const values = static_cast<const T *>(t.values);
    const std::size_t band_cells = (b1 - b0) * g.cols;
    if (t.fill) std::fill(out, out + band_cells, *static_cast<const T *>(t.fill));
    burn_features<T>(f, g, rule, t, m, band_features, band_start, band, b0, b1, work, out, values);
    if (staged)
        stream_copy(reinterpret_cast<unsigned char *>(target),
                    reinterpret_cast<const unsigned char *>(staged), band_cells * sizeof(T));
}

template <typename T>
FeatureFailure burn_as(const FeatureRings &f, const FeatureGrid &g, BurnRule rule,
                       const BurnTarget &t, int threads) {
    Mapped m;
    const FeatureFailure failure = map_graded(f, g, m, threads);
    if (failure.feature < f.n_features) return failure;
    const std::size_t span = g.row_end - g.row_begin;
    if (span == 0 || g.cols == 0) return failure;
    const std::size_t band_rows =
        std::clamp<std::size_t>(kBurnBandBytes / (g.cols * sizeof(T)), 1, kBurnBandRowsAtMost);
    const std::size_t n_bands = (span + band_rows - 1) / band_rows;
    // The features of each band, in feature order (a counting sort by band).
    std::vector<std::size_t> band_start(n_bands + 1, 0);
    std::size_t widest = 0;
    const auto bands_of = [&](const Window &w) {
        const std::size_t first = (w.r0 - g.row_begin) / band_rows;
        const std::size_t last = (w.r1 - 1 - g.row_begin) / band_rows;
        return std::make_pair(first, last);
    };
    for (std::size_t k = 0; k < f.n_features; ++k) {
        const Window &w = m.windows[k];
        if (w.empty()) continue;
        widest = std::max(widest, w.width());
        const auto [first, last] = bands_of(w);
        for (std::size_t b = first; b <= last; ++b) ++band_start[b + 1];
    }
    for (std::size_t b = 0; b < n_bands; ++b) band_start[b + 1] += band_start[b];
    std::vector<std::size_t> band_features(band_start[n_bands]);
    {
        std::vector<std::size_t> at(band_start.begin(), band_start.end() - 1);
        for (std::size_t k = 0; k < f.n_features; ++k) {
            const Window &w = m.windows[k];
            if (w.empty()) continue;
            const auto [first, last] = bands_of(w);
            for (std::size_t b = first; b <= last; ++b) band_features[at[b]++] = k;
        }
    }
    const std::size_t workers =
        threads <= 1 ? 1 : std::min<std::size_t>(static_cast<std::size_t>(threads), n_bands);
    // A feature of width w takes min(band_rows, max(1, kChunkCells / w)) rows at a time:
    // at most this many cells, which grows with w.
    const std::size_t cells = std::min(band_rows * widest, std::max(widest, kChunkCells));
    // Each thread's crossings and runs grow to what its largest feature-band needs and are
    // kept from band to band: a row of a large feature may cross many of its edges, but
    // holding room for all of them in every thread would cost more than the pass.
    std::vector<Work> work(workers);
    for (Work &w : work) {
        w.start.reserve(band_rows + 2);
        if (rule == BurnRule::kTouched) {
            w.mask.resize(widest);
            w.cover.resize(cells);
        }
    }
    // Staged only with a fill (nothing of `out` is read then) and for bands of whole rows
    // that a core's cache holds.
    const std::size_t band_bytes = band_rows * g.cols * sizeof(T);
    const bool staged = t.fill != nullptr && span * g.cols * sizeof(T) >= kStreamBytes &&
                        band_bytes <= 4 * kBurnBandBytes;
    std::vector<std::vector<T>> stages(staged ? workers : 0);
    for (std::vector<T> &stage : stages) stage.resize(band_rows * g.cols);
    // Take i is band (i % groups) * per + i / groups: bands `per` apart (one fault block)
    // are taken one after another, and each block's bands `groups` takes apart. One thread
    // takes the bands in order instead: consecutive bands share most of their features,
    // whose vertices then stay in its cache.
    const std::size_t per =
        workers == 1 ? n_bands : std::max<std::size_t>(1, kFaultBlockBytes / band_bytes);
    const std::size_t groups = (n_bands + per - 1) / per;
    std::atomic<std::size_t> next{0};
    parallel_ranges(workers, static_cast<int>(workers), [&](std::size_t index, std::size_t) {
        Work &mine = work[index];
        T *const stage = staged ? stages[index].data() : nullptr;
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < groups * per;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            const std::size_t b = (i % groups) * per + i / groups;
            if (b >= n_bands) continue;
            burn_band<T>(f, g, rule, t, m, band_features, band_start, b, band_rows, mine, stage);
            stop_point();
        }
    });
    return failure;
}

}  // namespace

FeatureFailure feature_burn(const FeatureRings &features, const FeatureGrid &grid, BurnRule rule,
                            const BurnTarget &target, int threads) {
    return with_value_type(target.type, [&](auto zero) {
        return burn_as<decltype(zero)>(features, grid, rule, target, threads);
    });
}

}  // namespace tovela
