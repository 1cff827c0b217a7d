#include "ring_bands.hpp"

#include <algorithm>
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

bool FeatureEdges::read(const double *xy, const std::int64_t *ring_offsets,
                        std::size_t ring_begin, std::size_t ring_end, bool exact) {
    const std::size_t first = static_cast<std::size_t>(ring_offsets[ring_begin]);
    const std::size_t last = static_cast<std::size_t>(ring_offsets[ring_end]);
    double largest = 0.0;
    for (std::size_t i = 2 * first; i < 2 * last; ++i) {
        if (!std::isfinite(xy[i])) return false;
        largest = std::max(largest, std::fabs(xy[i]));
    }
    if (largest > 0.0) {
        int exponent = 0;
        std::frexp(largest, &exponent);
        scale = std::ldexp(1.0, 1 - exponent);
        for (std::size_t i = 2 * first; i < 2 * last; ++i) {
            const double c = std::fabs(xy[i]) * scale;
            if (exact && c != 0.0 && c < kSmallest) return false;
        }
    }
    const std::size_t n_rings = ring_end - ring_begin;
    if (last - first >= (std::size_t{1} << 32)) return false;
    // One buffer for the edges and their rings.
    const std::size_t room = last - first;
    memory_ = std::make_unique<Scratch>(room, sizeof(Edge) + sizeof(std::uint32_t));
    edges.items = memory_->as<Edge>();
    edge_ring.items = reinterpret_cast<std::uint32_t *>(edges.items + room);
    ring_edges.assign(n_rings + 1, 0);
    std::size_t n = 0;
    for (std::size_t r = 0; r < n_rings; ++r) {
        const std::size_t begin = static_cast<std::size_t>(ring_offsets[ring_begin + r]);
        const std::size_t end = static_cast<std::size_t>(ring_offsets[ring_begin + r + 1]);
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t next = k + 1 == end ? begin : k + 1;
            const double ax = xy[2 * k], ay = xy[2 * k + 1];
            const double bx = xy[2 * next], by = xy[2 * next + 1];
            if (ax == bx && ay == by) continue;
            edges[n] = {ax * scale, ay * scale, bx * scale, by * scale};
            edge_ring[n++] = static_cast<std::uint32_t>(r);
        }
        ring_edges[r + 1] = n;
    }
    edges.n = edge_ring.n = n;
    return true;
}

std::size_t Bands::band_of(double y) const {
    const double at = (y - y0_) * per_unit_;
    const std::size_t last = count() - 1;
    if (!(at < static_cast<double>(last))) return last;
    return at > 0.0 ? static_cast<std::size_t>(at) : 0;
}

bool Bands::build(const FeatureEdges &fe) {
    const std::size_t n = fe.edges.size();
    double low = fe.ymin(0), high = fe.ymax(0), heights = 0.0;
    for (std::size_t e = 0; e < n; ++e) {
        low = std::min(low, fe.ymin(e));
        high = std::max(high, fe.ymax(e));
        heights += fe.ymax(e) - fe.ymin(e);
    }
    // About as many bands as half the edges, fewer when tall edges would enter many: the
    // edges' heights in bands add up to at most twice their number.
    const double span = high - low;
    double bands = std::max(1.0, static_cast<double>(n / 2));
    if (span > 0.0 && heights > 0.0)
        bands = std::min(bands, std::max(1.0, std::floor(2.0 * static_cast<double>(n) * span / heights)));
    const std::size_t n_bands = span > 0.0 ? static_cast<std::size_t>(bands) : 1;
    y0_ = low;
    n_bands_ = n_bands;
    per_unit_ = span > 0.0 ? static_cast<double>(n_bands) / span : 0.0;
    auto last_band = [&](std::size_t e) {
        return static_cast<std::uint32_t>(band_of(fe.ymax(e)));
    };
    // One buffer for the bands' starts, their running counts, the edges' first bands and
    // the entries, whose number is known once the first bands are.
    std::size_t total = 0;
    {
        std::size_t sum = 0;
        for (std::size_t e = 0; e < n; ++e)
            sum += band_of(fe.ymax(e)) - band_of(fe.ymin(e)) + 1;
        total = sum;
    }
    if (total >= (std::size_t{1} << 32)) return false;
    const std::size_t words = 2 * (n_bands + 1) + (n + total + 1) / 2 + 1;
    memory_ = std::make_unique<Scratch>(words, sizeof(std::size_t));
    start = {memory_->as<std::size_t>(), n_bands + 1};
    std::size_t *const cursor = start.items + n_bands + 1;
    first_band = {reinterpret_cast<std::uint32_t *>(cursor + n_bands + 1), n};
    entries = {first_band.items + n, total};
    std::fill(cursor, cursor + n_bands + 1, std::size_t{0});
    // Each band's count from the edges' first and last bands (a difference array, modulo
    // 2^64), then the edges filled in in their order.
    for (std::size_t e = 0; e < n; ++e) {
        first_band[e] = static_cast<std::uint32_t>(band_of(fe.ymin(e)));
        ++cursor[first_band[e]];
        --cursor[last_band(e) + 1];
    }
    start[0] = 0;
    std::size_t running = 0;
    for (std::size_t b = 0; b < n_bands; ++b) {
        running += cursor[b];
        start[b + 1] = start[b] + running;
    }
    std::copy(start.items, start.items + n_bands, cursor);
    for (std::size_t e = 0; e < n; ++e) {
        const std::size_t top = last_band(e);
        for (std::size_t b = first_band[e]; b <= top; ++b)
            entries[cursor[b]++] = static_cast<std::uint32_t>(e);
    }
    return true;
}

std::size_t Bands::sort_and_count(const FeatureEdges &fe, std::size_t b) {
    std::uint32_t *const begin = entries.data() + start[b];
    std::uint32_t *const end = entries.data() + start[b + 1];
    auto xmin = [&fe](std::uint32_t e) { return fe.xmin(e); };
    std::sort(begin, end, [&xmin](std::uint32_t e, std::uint32_t f) {
        const double a = xmin(e), c = xmin(f);
        return a < c || (a == c && e < f);
    });
    std::size_t pairs = 0;
    for (std::uint32_t *i = begin; i < end; ++i) {
        const double right = fe.xmax(*i);
        const std::uint32_t *reach = std::upper_bound(
            i + 1, end, right, [&xmin](double x, std::uint32_t e) { return x < xmin(e); });
        pairs += static_cast<std::size_t>(reach - i - 1);
    }
    return pairs;
}

}  // namespace tovela::bands
