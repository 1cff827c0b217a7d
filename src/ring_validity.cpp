#include "ring_validity.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "parallel.hpp"
#include "ring_bands.hpp"

namespace tovela {

namespace {

using bands::Edge;
using bands::FeatureEdges;
using bands::follows;
using bands::orient;
using bands::runs_back;

// Edges up to which a feature's pairs are tested without bands: at most 2016 pairs, below
// every band's budget (kBandFloor), and at most 21 rings, whose winding reads stay below
// the bound on reads too, so such a feature is never kTooMuchWork by either bound.
constexpr std::size_t kSmallEdges = 64;
static_assert(kSmallEdges * (kSmallEdges - 1) / 2 < kBandFloor, "pairs within a band's budget");
static_assert(kSmallEdges * (kSmallEdges / 3) < kBandFloor, "reads within their bound");

// Parts of a large feature's bands per thread, taken in turn.
constexpr std::size_t kPartsPerThread = 8;

// What a band's pairs showed.
struct BandFindings {
    bool crossing = false;
    bool touching = false;
    bool beyond = false;  // more pairs than the band's edges allow: not all looked at
};

void examine_pair(const FeatureEdges &fe, std::size_t e, std::size_t f, BandFindings &found) {
    const Edge &p = fe.edges[e], &q = fe.edges[f];
    if (follows(fe, e, f)) {
        if (runs_back(p, q)) found.touching = true;
        return;
    }
    if (follows(fe, f, e)) {
        if (runs_back(q, p)) found.touching = true;
        return;
    }
    switch (bands::meet(p, q)) {
        case bands::Meeting::kApart:
            return;
        case bands::Meeting::kCross:
            found.crossing = true;
            return;
        default:
            found.touching = true;
            return;
    }
}

// The pairs of a band's edges (`items`, sorted) whose x ranges overlap, each tested in the
// first band both reach.
BandFindings examine_band(const FeatureEdges &fe, std::size_t b,
                          const std::vector<bands::BandItem> &items,
                          const std::atomic<bool> &crossed) {
    BandFindings found;
    const std::size_t k = items.size();
    std::size_t budget = kWorkPerEdge * k + kBandFloor;
    for (std::size_t i = 0; i < k; ++i) {
        if ((i & 1023) == 1023 && crossed.load(std::memory_order_relaxed)) return found;
        const bands::BandItem &p = items[i];
        for (std::size_t j = i + 1; j < k && items[j].xmin <= p.xmax; ++j) {
            if (budget-- == 0) {
                found.beyond = true;
                return found;
            }
            const bands::BandItem &q = items[j];
            if (std::max(p.first_band, q.first_band) != b) continue;  // met in a band before
            if (p.ymax < q.ymin || q.ymax < p.ymin) continue;
            examine_pair(fe, p.edge, q.edge, found);
            if (found.crossing) return found;
        }
    }
    return found;
}

// The exact orientation of ring r as given: +1 counter-clockwise, -1 clockwise, 0 when
// its lowest-leftmost vertex and its neighbours are collinear (a ring running back).
int ring_orientation(const FeatureEdges &fe, std::size_t r, int threads) {
    const std::size_t begin = fe.ring_edges[r], end = fe.ring_edges[r + 1];
    auto lower = [&](std::size_t c, std::size_t l) {
        const Edge &ce = fe.edges[c], &le = fe.edges[l];
        return ce.ax < le.ax || (ce.ax == le.ax && ce.ay < le.ay);
    };
    // The lowest-leftmost start of each range of edges, then of those: vertices are
    // distinct points only up to repeats, and any one of equal ones will do.
    const std::size_t count = threads <= 1 ? 1 : static_cast<std::size_t>(threads);
    std::vector<std::size_t> lows(count, begin);
    parallel_ranges(count, threads, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t t = t0; t < t1; ++t) {
            const std::size_t from = begin + range_start(end - begin, count, t);
            const std::size_t to = begin + range_start(end - begin, count, t + 1);
            std::size_t low = from;
            for (std::size_t e = from + 1; e < to; ++e)
                if (lower(e, low)) low = e;
            lows[t] = low;
        }
    });
    std::size_t low = lows[0];
    for (std::size_t t = 1; t < count; ++t)
        if (lower(lows[t], low)) low = lows[t];
    const Edge &before = fe.edges[low == begin ? end - 1 : low - 1];
    const Edge &at = fe.edges[low];
    return orient(before.ax, before.ay, at.ax, at.ay, at.bx, at.by);
}

// The windings of the other rings of the feature around ring r's first vertex, which lies
// on none of them: their winding numbers weighted by `weight` of their ring.
long long winding_of_others(const FeatureEdges &fe, const bands::Bands *bd, std::size_t r,
                            const std::vector<int> &weight) {
    const Edge &first = fe.edges[fe.ring_edges[r]];
    const double px = first.ax, py = first.ay;
    long long total = 0;
    const auto add = [&](std::size_t e) {
        const std::uint32_t s = fe.edge_ring[e];
        if (s == r || fe.xmax(e) < px) return;
        total += bands::crossing_number(fe.edges[e], px, py) * weight[s];
    };
    if (!bd) {
        // Every edge: those outside the band of py have no point at height py, and cross
        // nothing there.
        for (std::size_t e = 0; e < fe.edges.size(); ++e) add(e);
        return total;
    }
    const std::size_t b = bd->band_of(py);
    for (std::size_t i = bd->start[b]; i < bd->start[b + 1]; ++i) add(bd->entries[i]);
    return total;
}

// The pairs of a small feature's edges whose boxes overlap, each tested once: the pairs
// that the bands would test (they skip only pairs whose boxes are apart), fewer than any
// band's budget, so the findings are the bands'.
BandFindings examine_all(const FeatureEdges &fe) {
    BandFindings found;
    const std::size_t n = fe.edges.size();
    for (std::size_t e = 0; e < n; ++e) {
        const double x0 = fe.xmin(e), x1 = fe.xmax(e), y0 = fe.ymin(e), y1 = fe.ymax(e);
        for (std::size_t f = e + 1; f < n; ++f) {
            if (fe.xmax(f) < x0 || x1 < fe.xmin(f) || fe.ymax(f) < y0 || y1 < fe.ymin(f)) continue;
            examine_pair(fe, e, f, found);
            if (found.crossing) return found;
        }
    }
    return found;
}

// The verdict of rings no two edges of which meet: they nest, and each one's
// orientation and the windings of the others around it settle the windings on both its
// sides. `bd` the feature's bands, or null to read every edge (small features).
RingVerdict nesting(const FeatureEdges &fe, const bands::Bands *bd, std::size_t ring_begin,
                    const std::uint8_t *exterior, int nonzero, std::uint8_t *roles, int threads) {
    const std::size_t n_rings = fe.ring_edges.size() - 1;
    std::vector<int> sign(n_rings, 0);
    std::atomic<bool> flat{false};
    // Large rings one after the other, each searched over the threads; the others spread.
    auto large = [&](std::size_t r) {
        return fe.ring_edges[r + 1] - fe.ring_edges[r] >= kThreadedEdges && threads > 1;
    };
    for (std::size_t r = 0; r < n_rings; ++r)
        if (large(r)) sign[r] = ring_orientation(fe, r, threads);
    parallel_ranges(n_rings, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            if (fe.ring_edges[r + 1] == fe.ring_edges[r]) continue;
            if (!large(r)) sign[r] = ring_orientation(fe, r, 1);
            if (sign[r] == 0) flat.store(true);
        }
    });
    if (flat.load()) return kTouching;
    // Weights: the depth (rings around), and the winding the rule asks about.
    std::vector<int> oriented(n_rings);
    for (std::size_t r = 0; r < n_rings; ++r)
        oriented[r] = exterior ? sign[r] * (exterior[ring_begin + r] ? 1 : -1) : 1;
    std::vector<long long> depth(n_rings, 0), winding(n_rings, 0);
    if (n_rings > 1) {
        parallel_ranges(n_rings, threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                if (sign[r] == 0) continue;
                depth[r] = winding_of_others(fe, bd, r, sign);
                winding[r] = winding_of_others(fe, bd, r, oriented);
            }
        });
    }
    if (exterior) {
        // Oriented as the roles say, a ring's outside winds 0 for an exterior and 1 for a
        // hole, and its inside one more or one less.
        for (std::size_t r = 0; r < n_rings; ++r) {
            if (sign[r] == 0) continue;
            if (winding[r] != (exterior[ring_begin + r] ? 0 : 1)) return kNested;
        }
        return kDisjoint;
    }
    if (nonzero) {
        // The nonzero region is the even-odd one when, on both sides of every ring, the
        // given winding is nonzero exactly where the nesting depth is odd.
        for (std::size_t r = 0; r < n_rings; ++r) {
            if (sign[r] == 0) continue;
            const bool odd_outside = depth[r] % 2 != 0;
            if ((winding[r] != 0) != odd_outside || (winding[r] + sign[r] != 0) == odd_outside)
                return kNested;
        }
    }
    for (std::size_t r = 0; r < n_rings; ++r)
        roles[ring_begin + r] = sign[r] != 0 && depth[r] % 2 == 0 ? 1 : 0;
    return kDisjoint;
}

RingVerdict decide_feature(const double *xy, const std::int64_t *ring_offsets,
                           std::size_t ring_begin, std::size_t ring_end,
                           const std::uint8_t *exterior, int nonzero, std::uint8_t *roles,
                           int threads) {
    const std::size_t n_rings = ring_end - ring_begin;
    if (roles)
        for (std::size_t r = ring_begin; r < ring_end; ++r) roles[r] = 0;
    FeatureEdges fe;
    if (!fe.read(xy, ring_offsets, ring_begin, ring_end, true, threads)) return kTouching;
    for (std::size_t r = 0; r < n_rings; ++r)
        if (fe.ring_edges[r + 1] - fe.ring_edges[r] < 3 && fe.ring_edges[r + 1] > fe.ring_edges[r])
            return kTouching;
    if (fe.edges.empty()) return kDisjoint;
    if (fe.edges.size() <= kSmallEdges) {
        const BandFindings found = examine_all(fe);
        if (found.crossing) return kCrossing;
        if (found.touching) return kTouching;
        return nesting(fe, nullptr, ring_begin, exterior, nonzero, roles, 1);
    }
    bands::Bands bd;
    if (!bd.build(fe, threads)) return kTooMuchWork;
    const std::size_t n_bands = bd.count();

    // Each band's pairs, unless there are too many for its edges: what a band finds
    // depends on its edges alone, and a crossing anywhere decides, so the verdict does not
    // depend on how far the other threads got when one found it.
    std::atomic<bool> crossed{false}, touched{false}, beyond{false};
    // Parts of about as many entries each (the bands' starts are their running count),
    // several per thread, taken in turn: a thread that the machine slows takes fewer.
    const std::size_t workers = threads <= 1 ? 1 : std::min<std::size_t>(n_bands, threads);
    const std::size_t parts =
        workers == 1 ? 1 : std::min<std::size_t>(n_bands, workers * kPartsPerThread);
    auto part_start = [&](std::size_t t) {
        if (t == parts) return n_bands;
        const std::size_t goal = range_start(bd.entries.size(), parts, t);
        return static_cast<std::size_t>(
            std::lower_bound(bd.start.data(), bd.start.data() + n_bands, goal) - bd.start.data());
    };
    std::atomic<std::size_t> next_part{0};
    parallel_ranges(workers, static_cast<int>(workers), [&](std::size_t, std::size_t) {
        std::vector<bands::BandItem> items;
        for (std::size_t p = next_part.fetch_add(1, std::memory_order_relaxed); p < parts;
             p = next_part.fetch_add(1, std::memory_order_relaxed)) {
            const std::size_t end = part_start(p + 1);
            for (std::size_t b = part_start(p); b < end && !crossed.load(std::memory_order_relaxed);
                 ++b) {
                bd.sort_items(fe, b, items);
                const BandFindings found = examine_band(fe, b, items, crossed);
                if (found.beyond) beyond.store(true, std::memory_order_relaxed);
                if (found.crossing) crossed.store(true, std::memory_order_relaxed);
                if (found.touching) touched.store(true, std::memory_order_relaxed);
            }
        }
    });
    if (crossed.load()) return kCrossing;
    if (touched.load()) return kTouching;
    if (beyond.load()) return kTooMuchWork;
    std::size_t reads = 0;
    if (n_rings > 1)
        for (std::size_t r = 0; r < n_rings; ++r)
            if (fe.ring_edges[r + 1] > fe.ring_edges[r])
                reads += bd.size_of(bd.band_of(fe.edges[fe.ring_edges[r]].ay));
    if (reads > kReadsPerEdge * fe.edges.size() + kBandFloor) return kTooMuchWork;

    return nesting(fe, &bd, ring_begin, exterior, nonzero, roles, threads);
}

void check_offsets(const std::int64_t *offsets, std::size_t n, std::size_t last, const char *what) {
    if (offsets[0] != 0 || static_cast<std::uint64_t>(offsets[n]) != last)
        throw std::invalid_argument(what);
    for (std::size_t i = 0; i < n; ++i)
        if (offsets[i + 1] < offsets[i]) throw std::invalid_argument(what);
}

}  // namespace

void decide_ring_validity(const double *xy, std::size_t n_vertices,
                          const std::int64_t *ring_offsets, std::size_t n_rings,
                          const std::uint8_t *exterior, int nonzero,
                          const std::int64_t *feature_offsets, std::size_t n_features,
                          std::uint8_t *verdicts, std::uint8_t *roles, int threads) {
    check_offsets(ring_offsets, n_rings, n_vertices, "ring offsets break their contract");
    check_offsets(feature_offsets, n_features, n_rings, "feature offsets break their contract");
    std::uint8_t *const written_roles = exterior ? nullptr : roles;
    auto vertices = [&](std::size_t k) {
        return static_cast<std::size_t>(ring_offsets[feature_offsets[k + 1]] -
                                        ring_offsets[feature_offsets[k]]);
    };
    // Large features one after the other, each over all the threads; the others spread
    // over the threads, one thread each.
    std::vector<std::size_t> small;
    for (std::size_t k = 0; k < n_features; ++k) {
        if (vertices(k) >= kThreadedEdges && threads > 1)
            verdicts[k] =
                decide_feature(xy, ring_offsets, feature_offsets[k], feature_offsets[k + 1],
                               exterior, nonzero, written_roles, threads);
        else
            small.push_back(k);
    }
    parallel_ranges(small.size(), threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t k = small[i];
            verdicts[k] =
                decide_feature(xy, ring_offsets, feature_offsets[k], feature_offsets[k + 1],
                               exterior, nonzero, written_roles, 1);
        }
    });
}

}  // namespace tovela
