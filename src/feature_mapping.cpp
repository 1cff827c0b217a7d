/*
 * Turns a batch of polygon features into pixel-space vertices and one clamped grid window per
 * feature. The offsets and row range are checked first, because every later index and pointer is
 * built from them. Workers then claim features from a shared atomic counter and write only to that
 * feature's slice of u and v and its window slot, so the failure record alone needs a lock.
 */
#include "feature_mapping.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "parallel.hpp"

namespace tovela {
namespace {

// Starting at 0, ending at the total and never decreasing puts every offset in [0, total], which
// the unsigned casts and pointer sums in map_features depend on.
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

// The window of the vertices [begin, end) in pixel space: the cells the kernel's working
// frame (pixel space + 0.5) lets their edges deposit into, within the grid's row range.
// It holds every centre the feature's closed region holds too.
FeatureWindow window_of(const double *u, const double *v, std::size_t begin, std::size_t end,
                        const FeatureGrid &g) {
    FeatureWindow w;
    if (begin >= end) return w;
    double x_lo = u[begin] + 0.5, x_hi = x_lo, y_lo = v[begin] + 0.5, y_hi = y_lo;
    for (std::size_t k = begin + 1; k < end; ++k) {
        const double x = u[k] + 0.5, y = v[k] + 0.5;
        x_lo = std::min(x_lo, x);
        x_hi = std::max(x_hi, x);
        y_lo = std::min(y_lo, y);
        y_hi = std::max(y_hi, y);
    }
    // An edge deposits into the columns floor(x) of its x range and the next one; a
    // feature left of the grid (x_hi <= 0) deposits only terms that cancel.
    w.c0 = floor_index(x_lo, g.cols);
    // With 10 columns, x_hi = 5.2 gives c1 = 6, so column 5 is the last one; at x_hi >= 10 the min
    // cuts 11 back to 10.
    w.c1 = x_hi <= 0.0 ? 0 : std::min(g.cols, floor_index(x_hi, g.cols) + 1);
    // Clamping can leave r0 above r1: y from 2.5 to 4.2 with row_begin = 10 gives r0 = 10, r1 = 5.
    // Test empty() before using height(), which would wrap.
    w.r0 = std::max(floor_index(y_lo, g.rows), g.row_begin);
    w.r1 = std::min(ceil_index(y_hi, g.rows), g.row_end);
    return w;
}

}  // namespace

std::size_t floor_index(double w, std::size_t n) {
    // Negated so that NaN also returns 0; both range tests must precede the cast, which is
    // undefined for values that don't fit.
    if (!(w > 0.0)) return 0;
    if (w >= static_cast<double>(n)) return n;
    return static_cast<std::size_t>(w);
}

std::size_t ceil_index(double w, std::size_t n) {
    const std::size_t f = floor_index(w, n);
    // 4.2 gives 5 and 4.0 stays 4; w > 0.0 keeps -0.5 at 0.
    return f < n && static_cast<double>(f) != w && w > 0.0 ? f + 1 : f;
}

FeatureFailure map_features(const FeatureRings &f, const FeatureGrid &g, MappedFeatures &m,
                            int threads) {
    check_offsets(f);
    if (!(g.row_begin <= g.row_end && g.row_end <= g.rows))
        throw std::invalid_argument("row range outside the grid");
    m.u.resize(f.n_vertices);
    m.v.resize(f.n_vertices);
    m.windows.assign(f.n_features, FeatureWindow{});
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
            // Rebased to match the pointers passed below: offsets 10, 14, 18 become 0, 4, 8.
            for (std::size_t i = ring0; i <= ring1; ++i)
                local[i - ring0] = f.ring_offsets[i] - base;
            double *const u = m.u.data() + begin, *const v = m.v.data() + begin;
            const UnmappedVertex bad =
                rings_to_pixels(f.xy + 2 * begin, end - begin, local.data(), f.exterior + ring0,
                                ring1 - ring0, g.map, u, v);
            if (bad.vertex < end - begin) {
                const std::lock_guard<std::mutex> lock(failed);
                // Features finish in no fixed order, so a failure at 3 replaces one at 5; the
                // initial n_features loses to any k.
                if (k < failure.feature)
                    failure = FeatureFailure{k, begin + bad.vertex, bad.axis,
                                             bad.axis == 0 ? u[bad.vertex] : v[bad.vertex]};
                // The remaining features are still mapped, since a lower one may yet fail.
                continue;
            }
            m.windows[k] = window_of(m.u.data(), m.v.data(), begin, end, g);
        }
    });
    return failure;
}

}  // namespace tovela
