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
#include <vector>

#include "interrupt.hpp"
#include "line_crossing.hpp"
#include "parallel.hpp"
#include "polygon_coverage.hpp"

namespace tovela {
namespace {

// Cells of a feature's window covered at a time in a band: the coverage buffer stays
// within a few MiB per thread however wide the grid is (one row when a row is longer).
constexpr std::size_t kChunkCells = std::size_t{1} << 18;

// A feature's window: rows [r0, r1), columns [c0, c1), within the call's rows.
struct Window {
    std::size_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
    bool empty() const { return r0 >= r1 || c0 >= c1; }
    std::size_t width() const { return c1 - c0; }
};

// floor(w) and ceil(w) clamped to [0, n], for any double (NaN gives 0).
std::size_t floor_index(double w, std::size_t n) {
    if (!(w > 0.0)) return 0;
    if (w >= static_cast<double>(n)) return n;
    return static_cast<std::size_t>(w);
}
std::size_t ceil_index(double w, std::size_t n) {
    const std::size_t f = floor_index(w, n);
    return f < n && static_cast<double>(f) != w && w > 0.0 ? f + 1 : f;
}

// The smallest column c in [0, n] with c > t (n when there is none), for t not NaN.
std::size_t first_above(double t, std::size_t n) {
    if (!(t >= 0.0)) return 0;
    if (t >= static_cast<double>(n)) return n;
    return static_cast<std::size_t>(t) + 1;
}

void check_offsets(const FeatureRings &f) {
    const auto ordered = [](const std::int64_t *o, std::size_t n, std::size_t total) {
        if (o[0] != 0 || o[n] != static_cast<std::int64_t>(total)) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (o[i + 1] < o[i]) return false;
        return true;
    };
    if (!ordered(f.ring_offsets, f.n_rings, f.n_vertices))
        throw std::invalid_argument("ring offsets out of order");
    if (!ordered(f.feature_rings, f.n_features, f.n_rings))
        throw std::invalid_argument("feature ring offsets out of order");
}

// Every feature's vertices in pixel space, its window (the cells its coverage may reach,
// which hold every centre its closed region holds), and whether its centres are decided
// exactly (every coordinate within the range of crosses_left_of).
struct Mapped {
    std::vector<double> u, v;
    std::vector<Window> windows;
    std::vector<std::uint8_t> exact;
    std::size_t most_vertices = 0;
};

Window window_of(const double *u, const double *v, std::size_t begin, std::size_t end,
                 const FeatureGrid &g) {
    Window w;
    if (begin >= end) return w;
    double x_lo = u[begin] + 0.5, x_hi = x_lo, y_lo = v[begin] + 0.5, y_hi = y_lo;
    for (std::size_t k = begin + 1; k < end; ++k) {
        x_lo = std::min(x_lo, u[k] + 0.5);
        x_hi = std::max(x_hi, u[k] + 0.5);
        y_lo = std::min(y_lo, v[k] + 0.5);
        y_hi = std::max(y_hi, v[k] + 0.5);
    }
    w.c0 = floor_index(x_lo, g.cols);
    w.c1 = x_hi <= 0.0 ? 0 : std::min(g.cols, floor_index(x_hi, g.cols) + 1);
    w.r0 = std::max(floor_index(y_lo, g.rows), g.row_begin);
    w.r1 = std::min(ceil_index(y_hi, g.rows), g.row_end);
    return w;
}

FeatureFailure map_features(const FeatureRings &f, const FeatureGrid &g, Mapped &m, int threads) {
    m.u.resize(f.n_vertices);
    m.v.resize(f.n_vertices);
    m.windows.assign(f.n_features, Window{});
    m.exact.assign(f.n_features, 0);
    FeatureFailure failure{f.n_features, 0, 0, 0.0};
    std::mutex failed;
    std::atomic<std::size_t> next{0};
    const std::size_t workers =
        threads <= 1 ? 1 : std::min<std::size_t>(static_cast<std::size_t>(threads), f.n_features);
    parallel_ranges(workers, static_cast<int>(workers), [&](std::size_t, std::size_t) {
        std::vector<std::int64_t> local;  // the feature's ring offsets from 0
        for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < f.n_features;
             k = next.fetch_add(1, std::memory_order_relaxed)) {
            const auto ring0 = static_cast<std::size_t>(f.feature_rings[k]);
            const auto ring1 = static_cast<std::size_t>(f.feature_rings[k + 1]);
            const std::int64_t base = f.ring_offsets[ring0];
            const auto begin = static_cast<std::size_t>(base);
            const auto end = static_cast<std::size_t>(f.ring_offsets[ring1]);
            local.resize(ring1 - ring0 + 1);
            for (std::size_t i = ring0; i <= ring1; ++i)
                local[i - ring0] = f.ring_offsets[i] - base;
            double *const u = m.u.data() + begin, *const v = m.v.data() + begin;
            const UnmappedVertex bad =
                rings_to_pixels(f.xy + 2 * begin, end - begin, local.data(), f.exterior + ring0,
                                ring1 - ring0, g.map, u, v);
            if (bad.vertex < end - begin) {
                const std::lock_guard<std::mutex> lock(failed);
                if (k < failure.feature)
                    failure = FeatureFailure{k, begin + bad.vertex, bad.axis,
                                             bad.axis == 0 ? u[bad.vertex] : v[bad.vertex]};
                continue;
            }
            m.windows[k] = window_of(m.u.data(), m.v.data(), begin, end, g);
            bool exact = true;
            for (std::size_t i = 0; i < end - begin; ++i)
                exact = exact && std::fabs(u[i]) <= 0x1p500 && std::fabs(v[i]) <= 0x1p500;
            m.exact[k] = exact;
        }
    });
    for (std::size_t k = 0; k < f.n_features; ++k) {
        const auto begin = static_cast<std::size_t>(f.ring_offsets[f.feature_rings[k]]);
        const auto end = static_cast<std::size_t>(f.ring_offsets[f.feature_rings[k + 1]]);
        m.most_vertices = std::max(m.most_vertices, end - begin);
    }
    return failure;
}

// An edge as the crossing formula reads it, X = ((Y - ya) dx) / dy + xa, with its y extent
// [lo, hi], its far end, and how far the rounded crossing may be from the exact one: within
// 16 u (|X - xa| + |X|) (six roundings), the crossing lying within the edge's x extent, plus
// what the product and the quotient lose below the normal range; twice that, for the
// rounding of X +- reach.
struct Edge {
    double lo, hi, xa, ya, xb, yb, dx, dy, reach;
};

Edge edge_of(double xa, double ya, double xb, double yb) {
    constexpr double kReach = 32 * 0x1p-53;
    const double dy = yb - ya;
    const double reach = kReach * (std::fabs(xb - xa) + 2 * std::max(std::fabs(xa), std::fabs(xb))) +
                         0x1p-1071 / std::fabs(dy) + 0x1p-1071;
    return {std::min(ya, yb), std::max(ya, yb), xa, ya, xb, yb, xb - xa, dy, reach};
}

// What one thread needs to burn one feature into one band; sized before any write.
struct Work {
    std::vector<Edge> edges;
    std::vector<std::size_t> active;
    std::vector<std::uint8_t> mask, flips_a, flips_b;
    std::vector<double> cover;
};

// The column from which the edge's crossing of row y lies strictly left of the centres:
// the first c in [0, cols] with crossing < c, exactly when `exact`.
std::size_t crossing_column(const Edge &e, double y, bool exact, std::size_t cols) {
    const double x = ((y - e.ya) * e.dx) / e.dy + e.xa;
    if (std::isnan(x)) return cols;
    if (!exact) return first_above(x, cols);
    std::size_t lo = first_above(x - e.reach, cols), hi = first_above(x + e.reach, cols);
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (crosses_left_of(e.xa, e.ya, e.xb, e.yb, y, static_cast<double>(mid)))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The centres of rows [r_begin, r_end) of the feature's window that kCentres takes, into
// `mask` (one byte per cell of those rows, width w.width()): for each row, the parity of
// the crossings left of each centre, for the edges reaching the row from below and above
// (lo <= y < hi) and, on rows through a vertex, for those reaching it from above and below
// (lo < y <= hi), the two unioned. A flip at the crossing's column, then a running xor.
void centres(const Mapped &m, const std::int64_t *offsets, std::size_t n_rings, const Window &w,
             std::size_t r_begin, std::size_t r_end, bool exact, std::size_t cols, Work &work) {
    const std::size_t width = w.width();
    const double y_first = static_cast<double>(r_begin), y_last = static_cast<double>(r_end - 1);
    work.edges.clear();
    for (std::size_t i = 0; i < n_rings; ++i) {
        const auto begin = static_cast<std::size_t>(offsets[i]);
        const auto end = static_cast<std::size_t>(offsets[i + 1]);
        for (std::size_t j = begin; j < end; ++j) {
            const std::size_t k = j + 1 < end ? j + 1 : begin;
            const double ya = m.v[j], yb = m.v[k];
            if (ya == yb) continue;  // horizontal: no crossing; its ends' edges decide
            if (std::max(ya, yb) < y_first || std::min(ya, yb) > y_last) continue;
            work.edges.push_back(edge_of(m.u[j], ya, m.u[k], yb));
        }
    }
    std::sort(work.edges.begin(), work.edges.end(),
              [](const Edge &a, const Edge &b) { return a.lo < b.lo; });
    work.active.clear();
    std::size_t next = 0;
    for (std::size_t r = r_begin; r < r_end; ++r) {
        const double y = static_cast<double>(r);
        std::uint8_t *row = work.mask.data() + (r - r_begin) * width;
        while (next < work.edges.size() && work.edges[next].lo <= y) work.active.push_back(next++);
        std::size_t kept = 0;
        bool vertex = false;
        for (const std::size_t i : work.active) {
            const Edge &e = work.edges[i];
            if (e.hi < y) continue;
            vertex = vertex || e.lo == y || e.hi == y;
            work.active[kept++] = i;
        }
        work.active.resize(kept);
        std::fill(work.flips_a.begin(), work.flips_a.begin() + width + 1, 0);
        if (vertex) std::fill(work.flips_b.begin(), work.flips_b.begin() + width + 1, 0);
        for (const std::size_t i : work.active) {
            const Edge &e = work.edges[i];
            std::size_t c = crossing_column(e, y, exact, cols);
            if (c >= w.c1) continue;
            c = c < w.c0 ? 0 : c - w.c0;
            if (e.lo <= y && y < e.hi) work.flips_a[c] ^= 1;
            if (vertex && e.lo < y && y <= e.hi) work.flips_b[c] ^= 1;
        }
        std::uint8_t a = 0, b = 0;
        for (std::size_t c = 0; c < width; ++c) {
            a ^= work.flips_a[c];
            if (vertex) b ^= work.flips_b[c];
            row[c] = a | b;
        }
    }
}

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
void burn_band(const FeatureRings &f, const FeatureGrid &g, BurnRule rule, const BurnTarget &t,
               const Mapped &m, const std::vector<std::size_t> &band_features,
               const std::vector<std::size_t> &band_start, std::size_t band, Work &work) {
    const std::size_t b0 = g.row_begin + band * kBurnBandRows;
    const std::size_t b1 = std::min(b0 + kBurnBandRows, g.row_end);
    T *const out = static_cast<T *>(t.out);
    const T *const values = static_cast<const T *>(t.values);
    if (t.fill) {
        const T fill = *static_cast<const T *>(t.fill);
        std::fill(out + (b0 - g.row_begin) * g.cols, out + (b1 - g.row_begin) * g.cols, fill);
    }
    for (std::size_t i = band_start[band]; i < band_start[band + 1]; ++i) {
        const std::size_t k = band_features[i];
        const Window &w = m.windows[k];
        const std::size_t width = w.width();
        const std::size_t chunk = std::max<std::size_t>(1, kChunkCells / width);
        const std::int64_t *offsets = f.ring_offsets + f.feature_rings[k];
        const auto n_rings = static_cast<std::size_t>(f.feature_rings[k + 1] - f.feature_rings[k]);
        const T value = values[k];
        for (std::size_t r = std::max(b0, w.r0); r < std::min(b1, w.r1); r += chunk) {
            const std::size_t end = std::min({r + chunk, b1, w.r1});
            centres(m, offsets, n_rings, w, r, end, m.exact[k] != 0, g.cols, work);
            if (rule == BurnRule::kTouched) {
                polygon_coverage_window(m.u.data(), m.v.data(), offsets, n_rings, g.rows, g.cols,
                                        r, end, w.c0, w.c1, work.cover.data());
                const std::size_t cells = (end - r) * width;
                for (std::size_t c = 0; c < cells; ++c) work.mask[c] |= work.cover[c] > 0.0;
            }
            for (std::size_t rr = r; rr < end; ++rr) {
                const std::uint8_t *mask = work.mask.data() + (rr - r) * width;
                T *row = out + (rr - g.row_begin) * g.cols + w.c0;
                if (t.merge == BurnMerge::kReplace) {
                    for (std::size_t c = 0; c < width; ++c)
                        if (mask[c]) row[c] = value;
                } else {
                    for (std::size_t c = 0; c < width; ++c)
                        if (mask[c]) row[c] = added(row[c], value);
                }
            }
        }
    }
}

template <typename T>
FeatureFailure burn_as(const FeatureRings &f, const FeatureGrid &g, BurnRule rule,
                       const BurnTarget &t, int threads) {
    Mapped m;
    const FeatureFailure failure = map_features(f, g, m, threads);
    if (failure.feature < f.n_features) return failure;
    const std::size_t span = g.row_end - g.row_begin;
    const std::size_t n_bands = (span + kBurnBandRows - 1) / kBurnBandRows;
    if (n_bands == 0 || g.cols == 0) return failure;
    // The features of each band, in feature order (a counting sort by band).
    std::vector<std::size_t> band_start(n_bands + 1, 0);
    std::size_t widest = 0;
    const auto bands_of = [&](const Window &w) {
        const std::size_t first = (w.r0 - g.row_begin) / kBurnBandRows;
        const std::size_t last = (w.r1 - 1 - g.row_begin) / kBurnBandRows;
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
    // A feature of width w takes min(kBurnBandRows, max(1, kChunkCells / w)) rows at a
    // time: at most this many cells, which grows with w.
    const std::size_t cells = std::min(kBurnBandRows * widest, std::max(widest, kChunkCells));
    std::vector<Work> work(workers);
    for (Work &w : work) {
        w.edges.reserve(m.most_vertices);
        w.active.reserve(m.most_vertices);
        w.mask.resize(cells);
        w.flips_a.resize(widest + 1);
        w.flips_b.resize(widest + 1);
        if (rule == BurnRule::kTouched) w.cover.resize(cells);
    }
    std::atomic<std::size_t> next{0};
    parallel_ranges(workers, static_cast<int>(workers), [&](std::size_t index, std::size_t) {
        Work &mine = work[index];
        for (std::size_t b = next.fetch_add(1, std::memory_order_relaxed); b < n_bands;
             b = next.fetch_add(1, std::memory_order_relaxed)) {
            burn_band<T>(f, g, rule, t, m, band_features, band_start, b, mine);
            stop_point();
        }
    });
    return failure;
}

}  // namespace

FeatureFailure feature_burn(const FeatureRings &features, const FeatureGrid &grid, BurnRule rule,
                            const BurnTarget &target, int threads) {
    check_offsets(features);
    if (!(grid.row_begin <= grid.row_end && grid.row_end <= grid.rows))
        throw std::invalid_argument("row range outside the grid");
    switch (target.type) {
        case ValueType::f64:
            return burn_as<double>(features, grid, rule, target, threads);
        case ValueType::f32:
            return burn_as<float>(features, grid, rule, target, threads);
        case ValueType::i8:
            return burn_as<std::int8_t>(features, grid, rule, target, threads);
        case ValueType::i16:
            return burn_as<std::int16_t>(features, grid, rule, target, threads);
        case ValueType::i32:
            return burn_as<std::int32_t>(features, grid, rule, target, threads);
        case ValueType::i64:
            return burn_as<std::int64_t>(features, grid, rule, target, threads);
        case ValueType::u8:
            return burn_as<std::uint8_t>(features, grid, rule, target, threads);
        case ValueType::u16:
            return burn_as<std::uint16_t>(features, grid, rule, target, threads);
        case ValueType::u32:
            return burn_as<std::uint32_t>(features, grid, rule, target, threads);
        case ValueType::u64:
            return burn_as<std::uint64_t>(features, grid, rule, target, threads);
    }
    throw std::invalid_argument("unknown value type");
}

}  // namespace tovela
