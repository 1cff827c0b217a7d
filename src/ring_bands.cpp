#include "ring_bands.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovela::bands {

namespace {

// Shewchuk's bound on the rounding of the two-product determinant: beyond it the rounded
// sign is the exact one.
constexpr double kOrientBound = (3.0 + 16.0 * 0x1p-53) * 0x1p-53;
// Scaled coordinates below this, beside a largest one in [1, 2), could make products whose
// rounding errors fall below the normal range.
constexpr double kSmallest = 0x1p-440;

void two_sum(double a, double b, double &sum, double &error) {
    sum = a + b;
    const double b_part = sum - a;
    const double a_part = sum - b_part;
    error = (a - a_part) + (b - b_part);
}

// The exact determinant's sign from the six products of its expansion, each split into its
// rounded value and rounding error, summed into a nonoverlapping expansion whose largest
// nonzero component has the sign of the whole.
int exact_orient(double ax, double ay, double bx, double by, double cx, double cy) {
    const double factors[6][2] = {{bx, cy}, {-bx, ay}, {-ax, cy}, {-by, cx}, {by, ax}, {ay, cx}};
    double expansion[12];
    int size = 0;
    auto grow = [&](double term) {
        double q = term;
        for (int i = 0; i < size; ++i) {
            double error;
            two_sum(q, expansion[i], q, error);
            expansion[i] = error;
        }
        expansion[size++] = q;
    };
    for (const auto &f : factors) {
        const double product = f[0] * f[1];
        grow(std::fma(f[0], f[1], -product));
        grow(product);
    }
    for (int i = size - 1; i >= 0; --i)
        if (expansion[i] != 0.0) return expansion[i] > 0.0 ? 1 : -1;
    return 0;
}

bool boxes_overlap(const Edge &p, const Edge &q) {
    return std::max(std::min(p.ax, p.bx), std::min(q.ax, q.bx)) <=
               std::min(std::max(p.ax, p.bx), std::max(q.ax, q.bx)) &&
           std::max(std::min(p.ay, p.by), std::min(q.ay, q.by)) <=
               std::min(std::max(p.ay, p.by), std::max(q.ay, q.by));
}

}  // namespace

int orient(double ax, double ay, double bx, double by, double cx, double cy) {
    const double left = (bx - ax) * (cy - ay);
    const double right = (by - ay) * (cx - ax);
    const double det = left - right;
    const double bound = kOrientBound * (std::fabs(left) + std::fabs(right));
    if (det > bound) return 1;
    if (-det > bound) return -1;
    return exact_orient(ax, ay, bx, by, cx, cy);
}

Meeting meet(const Edge &p, const Edge &q) {
    const int o1 = orient(p.ax, p.ay, p.bx, p.by, q.ax, q.ay);
    const int o2 = orient(p.ax, p.ay, p.bx, p.by, q.bx, q.by);
    if (o1 == o2 && o1 != 0) return Meeting::kApart;
    const int o3 = orient(q.ax, q.ay, q.bx, q.by, p.ax, p.ay);
    const int o4 = orient(q.ax, q.ay, q.bx, q.by, p.bx, p.by);
    if (o3 == o4 && o3 != 0) return Meeting::kApart;
    if (o1 == 0 && o2 == 0) return boxes_overlap(p, q) ? Meeting::kTouch : Meeting::kApart;
    if (o1 != 0 && o2 != 0 && o3 != 0 && o4 != 0) return Meeting::kCross;
    return Meeting::kTouch;
}

int crossing_number(const Edge &e, double px, double py) {
    if (e.ay <= py) {
        if (e.by > py && orient(e.ax, e.ay, e.bx, e.by, px, py) > 0) return 1;
    } else if (e.by <= py && orient(e.ax, e.ay, e.bx, e.by, px, py) < 0) {
        return -1;
    }
    return 0;
}

bool follows(const FeatureEdges &fe, std::size_t e, std::size_t f) {
    const std::uint32_t r = fe.edge_ring[e];
    if (fe.edge_ring[f] != r) return false;
    return f == (e + 1 == fe.ring_edges[r + 1] ? fe.ring_edges[r] : e + 1);
}

bool runs_back(const Edge &first, const Edge &second) {
    if (orient(first.ax, first.ay, first.bx, first.by, second.bx, second.by) != 0) return false;
    // Collinear: the products of the components share one sign, so the sign is exact.
    return (first.bx - first.ax) * (second.bx - second.ax) +
               (first.by - first.ay) * (second.by - second.ay) <
           0.0;
}

namespace {

// Pieces of a fixed size for the sums whose rounding must not depend on the thread count.
constexpr std::size_t kPiece = 4096;

std::size_t pieces(std::size_t n) { return (n + kPiece - 1) / kPiece; }

}  // namespace

bool FeatureEdges::read(const double *xy, const std::int64_t *ring_offsets, std::size_t ring_begin,
                        std::size_t ring_end, bool exact, int threads) {
    const std::size_t first = static_cast<std::size_t>(ring_offsets[ring_begin]);
    const std::size_t last = static_cast<std::size_t>(ring_offsets[ring_end]);
    const std::size_t n_vertices = last - first;
    if (n_vertices >= (std::size_t{1} << 32)) return false;
    const std::size_t n_rings = ring_end - ring_begin;
    // Vertex k starts the edge to the next vertex of its ring; edges of no length are
    // dropped. Each piece of the vertices counts its edges (and finds the largest and the
    // smallest nonzero magnitude), then writes them after those of the pieces before it.
    auto ring_of = [&](std::size_t k) {  // the ring of vertex k, counted from ring_begin
        const std::int64_t *at = std::upper_bound(
            ring_offsets + ring_begin, ring_offsets + ring_end + 1, static_cast<std::int64_t>(k));
        return static_cast<std::size_t>(at - ring_offsets) - 1 - ring_begin;
    };
    auto walk = [&](std::size_t p, auto &&edge) {
        std::size_t k = first + p * kPiece;
        const std::size_t stop = first + std::min(n_vertices, (p + 1) * kPiece);
        std::size_t r = ring_of(k);
        std::size_t ring_stop = static_cast<std::size_t>(ring_offsets[ring_begin + r + 1]);
        for (; k < stop; ++k) {
            while (k >= ring_stop) {
                ++r;
                ring_stop = static_cast<std::size_t>(ring_offsets[ring_begin + r + 1]);
            }
            const std::size_t start = static_cast<std::size_t>(ring_offsets[ring_begin + r]);
            const std::size_t next = k + 1 == ring_stop ? start : k + 1;
            const bool moves = xy[2 * k] != xy[2 * next] || xy[2 * k + 1] != xy[2 * next + 1];
            edge(r, k, next, moves, k + 1 == ring_stop);
        }
    };
    const std::size_t n_pieces = pieces(n_vertices);
    std::vector<double> largest_of(n_pieces, 0.0), smallest_of(n_pieces, HUGE_VAL);
    std::vector<char> finite_of(n_pieces, 1);
    std::vector<std::size_t> base(n_pieces + 1, 0);
    parallel_ranges(n_pieces, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            double large = 0.0, small = HUGE_VAL;
            bool finite = true;
            const std::size_t stop = 2 * (first + std::min(n_vertices, (p + 1) * kPiece));
            for (std::size_t i = 2 * (first + p * kPiece); i < stop; ++i) {
                const double c = std::fabs(xy[i]);
                finite = finite && c <= DBL_MAX;
                large = std::max(large, c);
                if (c != 0.0) small = std::min(small, c);
            }
            largest_of[p] = large, smallest_of[p] = small, finite_of[p] = finite;
            std::size_t count = 0;
            walk(p,
                 [&](std::size_t, std::size_t, std::size_t, bool moves, bool) { count += moves; });
            base[p + 1] = count;
        }
    });
    double largest = 0.0, smallest = HUGE_VAL;
    for (std::size_t p = 0; p < n_pieces; ++p) {
        if (!finite_of[p]) return false;
        largest = std::max(largest, largest_of[p]);
        smallest = std::min(smallest, smallest_of[p]);
    }
    if (largest > 0.0) {
        int exponent = 0;
        std::frexp(largest, &exponent);
        scale = std::ldexp(1.0, 1 - exponent);
        if (exact && smallest * scale < kSmallest) return false;
    }
    memory_ = std::make_unique<Scratch>(n_vertices, sizeof(Edge) + sizeof(std::uint32_t));
    edges.items = memory_->as<Edge>();
    edge_ring.items = reinterpret_cast<std::uint32_t *>(edges.items + n_vertices);
    ring_edges.assign(n_rings + 1, 0);
    for (std::size_t p = 0; p < n_pieces; ++p) base[p + 1] += base[p];
    // The edges' y range and summed heights too, piece by piece, summed in piece order.
    std::vector<double> low_of(n_pieces, HUGE_VAL), high_of(n_pieces, -HUGE_VAL);
    std::vector<double> height_of(n_pieces, 0.0);
    parallel_ranges(n_pieces, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            std::size_t at = base[p];
            double low = HUGE_VAL, high = -HUGE_VAL, heights = 0.0;
            walk(p, [&](std::size_t r, std::size_t k, std::size_t next, bool moves, bool closes) {
                if (moves) {
                    const Edge edge{xy[2 * k] * scale, xy[2 * k + 1] * scale, xy[2 * next] * scale,
                                    xy[2 * next + 1] * scale};
                    edges[at] = edge;
                    edge_ring[at++] = static_cast<std::uint32_t>(r);
                    const double bottom = std::min(edge.ay, edge.by);
                    const double top = std::max(edge.ay, edge.by);
                    low = std::min(low, bottom), high = std::max(high, top);
                    heights += top - bottom;
                }
                if (closes) ring_edges[r + 1] = at;
            });
            low_of[p] = low, high_of[p] = high, height_of[p] = heights;
        }
    });
    y_low = HUGE_VAL, y_high = -HUGE_VAL, y_heights = 0.0;
    for (std::size_t p = 0; p < n_pieces; ++p) {
        y_low = std::min(y_low, low_of[p]);
        y_high = std::max(y_high, high_of[p]);
        y_heights += height_of[p];
    }
    // Rings without vertices end where the ring before them does.
    for (std::size_t r = 0; r < n_rings; ++r)
        if (ring_offsets[ring_begin + r] == ring_offsets[ring_begin + r + 1])
            ring_edges[r + 1] = ring_edges[r];
    edges.n = edge_ring.n = base[n_pieces];
    return true;
}

std::size_t Bands::band_of(double y) const {
    const double at = (y - y0_) * per_unit_;
    const std::size_t last = count() - 1;
    if (!(at < static_cast<double>(last))) return last;
    return at > 0.0 ? static_cast<std::size_t>(at) : 0;
}

bool Bands::build(const FeatureEdges &fe, int threads) {
    const std::size_t n = fe.edges.size();
    const double low = fe.y_low, high = fe.y_high, heights = fe.y_heights;
    // About a band per four edges, fewer when tall edges would enter many: the edges'
    // heights in bands add up to at most their number.
    const double span = high - low;
    double bands = std::max(1.0, static_cast<double>(n / 4));
    if (span > 0.0 && heights > 0.0)
        bands = std::min(bands, std::max(1.0, std::floor(static_cast<double>(n) * span / heights)));
    const std::size_t n_bands = span > 0.0 ? static_cast<std::size_t>(bands) : 1;
    y0_ = low;
    n_bands_ = n_bands;
    per_unit_ = span > 0.0 ? static_cast<double>(n_bands) / span : 0.0;
    // The bands' starts and every edge's first and last band; the entries, whose number is
    // known once the bands are counted, in a buffer of their own.
    memory_ = std::make_unique<Scratch>(n_bands + 1 + n, sizeof(std::size_t));
    start = {memory_->as<std::size_t>(), n_bands + 1};
    first_band = {reinterpret_cast<std::uint32_t *>(start.items + n_bands + 1), n};
    std::uint32_t *const last_band = first_band.items + n;
    // In four phases on one set of threads, a counting sort: each part finds the bands of
    // its range of edges and counts them per band; the counts become each part's offsets
    // within each band (parts split the bands for that); the running sum over the bands
    // (on the calling thread, which makes the entries' buffer); each part puts its edges
    // at its offsets. A band holds its edges in their order, as one thread would put them.
    std::size_t parts = threads <= 1 ? 1 : std::min<std::size_t>(n_bands, threads);
    parts = std::max<std::size_t>(1, std::min(parts, kHistogramRoom / n_bands));
    // Each part's counters in kept scratch memory, cleared by the part itself: a fresh
    // vector was cleared, and its pages faulted in, by the calling thread alone.
    const Scratch count_memory(parts * n_bands, sizeof(std::uint32_t));
    std::uint32_t *const counts = count_memory.as<std::uint32_t>();
    auto edges_of = [&](std::size_t t, std::size_t &e0, std::size_t &e1) {
        e0 = range_start(n, parts, t), e1 = range_start(n, parts, t + 1);
    };
    bool fits = true;  // written by part 0 in phase 2, read past its barrier
    parallel_phases(parts, 4, [&](int phase, std::size_t t) {
        std::uint32_t *const own = counts + t * n_bands;
        std::size_t e0, e1;
        edges_of(t, e0, e1);
        if (phase == 0) {
            std::fill(own, own + n_bands, 0u);
            for (std::size_t e = e0; e < e1; ++e) {
                first_band[e] = static_cast<std::uint32_t>(band_of(fe.ymin(e)));
                last_band[e] = static_cast<std::uint32_t>(band_of(fe.ymax(e)));
                for (std::size_t b = first_band[e]; b <= last_band[e]; ++b) ++own[b];
            }
        } else if (phase == 1) {
            const std::size_t b1 = range_start(n_bands, parts, t + 1);
            for (std::size_t b = range_start(n_bands, parts, t); b < b1; ++b) {
                std::size_t running = 0;
                for (std::size_t u = 0; u < parts; ++u) {
                    const std::size_t c = counts[u * n_bands + b];
                    counts[u * n_bands + b] = static_cast<std::uint32_t>(running);
                    running += c;
                }
                start[b + 1] = running;
            }
        } else if (phase == 2) {
            if (t != 0) return;
            start[0] = 0;
            for (std::size_t b = 0; b < n_bands; ++b) start[b + 1] += start[b];
            fits = start[n_bands] < (std::size_t{1} << 32);
            if (!fits) return;
            entry_memory_ = std::make_unique<Scratch>(start[n_bands], sizeof(std::uint32_t));
            entries = {entry_memory_->as<std::uint32_t>(), start[n_bands]};
        } else if (fits) {
            for (std::size_t e = e0; e < e1; ++e)
                for (std::size_t b = first_band[e]; b <= last_band[e]; ++b)
                    entries[start[b] + own[b]++] = static_cast<std::uint32_t>(e);
        }
    });
    return fits;
}

std::size_t Bands::sorted_items(const FeatureEdges &fe, std::size_t b,
                                std::vector<BandItem> &items) const {
    sort_items(fe, b, items);
    std::size_t pairs = 0;
    for (auto i = items.begin(); i != items.end(); ++i) {
        const auto reach = std::upper_bound(i + 1, items.end(), i->xmax,
                                            [](double x, const BandItem &q) { return x < q.xmin; });
        pairs += static_cast<std::size_t>(reach - i - 1);
    }
    return pairs;
}

void Bands::sort_items(const FeatureEdges &fe, std::size_t b, std::vector<BandItem> &items) const {
    items.clear();
    for (std::size_t i = start[b]; i < start[b + 1]; ++i) {
        const std::uint32_t e = entries[i];
        items.push_back({fe.xmin(e), fe.xmax(e), fe.ymin(e), fe.ymax(e), e, first_band[e]});
    }
    std::sort(items.begin(), items.end(), [](const BandItem &p, const BandItem &q) {
        return p.xmin < q.xmin || (p.xmin == q.xmin && p.edge < q.edge);
    });
}

}  // namespace tovela::bands
