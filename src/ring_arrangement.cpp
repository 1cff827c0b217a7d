/*
 * Counts how often the edges of a set of rings meet, and sums the rings' winding numbers around
 * given points. Both entry points check the offsets, read the rings into scaled edges and sort
 * those into horizontal bands, in that order, since the bands are built from the edges. The count
 * then sweeps each band's edges by x and tests pairs, while the winding sum looks up one band per
 * point and adds the crossings found there.
 */
#include "ring_arrangement.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "interrupt.hpp"
#include "parallel.hpp"
#include "ring_bands.hpp"

namespace tovela {

namespace {

using bands::Edge;
using bands::FeatureEdges;

void check_offsets(const std::int64_t *offsets, std::size_t n_rings, std::size_t n_vertices) {
    // A negative last offset wraps to a huge unsigned value and fails here; with the ascending
    // check below, each offset ends up within [0, n_vertices].
    bool ok = offsets[0] == 0 && static_cast<std::uint64_t>(offsets[n_rings]) == n_vertices;
    for (std::size_t i = 0; ok && i < n_rings; ++i) ok = offsets[i + 1] >= offsets[i];
    if (!ok) throw std::invalid_argument("ring offsets break their contract");
}

}  // namespace

std::int64_t count_ring_meetings(const double *xy, std::size_t n_vertices,
                                 const std::int64_t *ring_offsets, std::size_t n_rings,
                                 std::int64_t limit, std::int64_t work) {
    check_offsets(ring_offsets, n_rings, n_vertices);
    FeatureEdges fe;
    if (!fe.read(xy, ring_offsets, 0, n_rings, false)) return -1;
    if (fe.edges.empty()) return 0;
    bands::Bands bd;
    if (!bd.build(fe)) return -1;
    std::int64_t found = 0, tested = 0;
    std::vector<bands::BandItem> items;
    std::size_t candidates_seen = 0;
    for (std::size_t b = 0; b < bd.count(); ++b) {
        stop_point();  // a band: its pairs are tested whole
        candidates_seen += bd.sorted_items(fe, b, items);
        const std::size_t k = items.size();
        for (std::size_t i = 0; i < k; ++i) {
            const bands::BandItem &p = items[i];
            const std::size_t e = p.edge;
            // Items are sorted by xmin, so the first one starting beyond p.xmax ends the search
            // for p.
            for (std::size_t j = i + 1; j < k && items[j].xmin <= p.xmax; ++j) {
                const bands::BandItem &q = items[j];
                const std::size_t f = q.edge;
                // Two edges can share several bands; the pair is taken only in the higher of their
                // first bands. Edges in bands 2 to 5 and 4 to 7 are tested in band 4 alone, and
                // skipped in 5 before they use up any work.
                if (std::max(p.first_band, q.first_band) != b) continue;
                if (p.ymax < q.ymin || q.ymax < p.ymin) continue;
                if (++tested > work) return -1;
                bool met;
                // Consecutive edges share a vertex, so meet() would report a touch for each such
                // pair; only a second edge folding back over the first counts.
                if (bands::follows(fe, e, f))
                    met = bands::runs_back(fe.edges[e], fe.edges[f]);
                else if (bands::follows(fe, f, e))
                    met = bands::runs_back(fe.edges[f], fe.edges[e]);
                else
                    met = bands::meet(fe.edges[e], fe.edges[f]) != bands::Meeting::kApart;
                if (met && ++found > limit) {
                    // Past the limit: the count extrapolated over the candidate pairs of
                    // the bands not reached, which are only counted.
                    std::size_t candidates = candidates_seen;
                    // This refills items, so p and q must not be read from here on.
                    for (std::size_t rest = b + 1; rest < bd.count(); ++rest)
                        candidates += bd.sorted_items(fe, rest, items);
                    const double share =
                        static_cast<double>(candidates) /
                        static_cast<double>(std::max<std::size_t>(1, candidates_seen));
                    // With limit 100, found 101 and 500 of 2000 candidates seen, the share is 4
                    // and the result 404.
                    return std::max(limit + 1,
                                    static_cast<std::int64_t>(static_cast<double>(found) * share));
                }
            }
        }
    }
    return found;
}

void ring_windings(const double *xy, std::size_t n_vertices, const std::int64_t *ring_offsets,
                   std::size_t n_rings, const double *px, const double *py, std::size_t n_points,
                   std::int64_t *out, int threads) {
    check_offsets(ring_offsets, n_rings, n_vertices);
    FeatureEdges fe;
    bands::Bands bd;
    if (!fe.read(xy, ring_offsets, 0, n_rings, false))
        throw std::invalid_argument("ring vertices not finite");
    if (fe.edges.empty()) {
        std::fill(out, out + n_points, std::int64_t{0});
        return;
    }
    if (!bd.build(fe)) throw std::length_error("rings too large for their bands");
    // Edge 0 exists because the empty case has returned above.
    double low = fe.ymin(0), high = fe.ymax(0);
    for (std::size_t e = 0; e < fe.edges.size(); ++e) {
        low = std::min(low, fe.ymin(e));
        high = std::max(high, fe.ymax(e));
    }
    parallel_ranges(n_points, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double x = px[i] * fe.scale, y = py[i] * fe.scale;
            std::int64_t total = 0;
            // A point above or below all edges gets 0 without a search, as does a NaN y, which
            // fails both comparisons.
            if (y >= low && y <= high) {
                const std::size_t b = bd.band_of(y);
                for (std::size_t k = bd.start[b]; k < bd.start[b + 1]; ++k) {
                    const std::size_t e = bd.entries[k];
                    // An edge wholly left of the point cannot cross its ray towards +x, so the
                    // orientation test is spared.
                    if (fe.xmax(e) >= x) total += bands::crossing_number(fe.edges[e], x, y);
                }
            }
            out[i] = total;
        }
    });
}

}  // namespace tovela
