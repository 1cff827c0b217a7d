#include "polygon_rings.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "parallel.hpp"
#include "range_check.hpp"

namespace tovela {
namespace {

// The sign of twice a ring's signed area, the ring closed implicitly (a closed ring's
// repeat of its first vertex adds an edge of no height). Decided exactly: a float sum with
// a bound on its error settles nearly every ring; the rest are summed exactly.

// Twice the area is sum_k (u_k v_{k+1} - u_{k+1} v_k) over the cyclic pairs of vertices.
// Every product of two doubles is an integer below 2^106 times a power of two from 2^-2148
// to 2^1942, so the sum is held exactly as a fixed-point integer of 32-bit digits, kept in
// int64 so that carries can wait. Any ring, any finite doubles (subnormal, or so large that
// the products overflow in float), no rounding anywhere.
class ExactSum {
public:
    // Adds sign * x * y, sign +1 or -1, for finite x and y.
    void add_product(double x, double y, int sign) {
        const Parts px = parts(x), py = parts(y);
        if (px.mantissa == 0 || py.mantissa == 0) return;
        if (px.negative != py.negative) sign = -sign;
        // mantissa products in halves of 32 bits: every partial product fits in 64 bits
        const std::uint64_t x0 = px.mantissa & kDigitMask, x1 = px.mantissa >> 32;
        const std::uint64_t y0 = py.mantissa & kDigitMask, y1 = py.mantissa >> 32;
        const int bit = px.exponent + py.exponent - kLowestExponent;
        add_shifted(x0 * y0, bit, sign);
        add_shifted(x0 * y1, bit + 32, sign);
        add_shifted(x1 * y0, bit + 32, sign);
        add_shifted(x1 * y1, bit + 64, sign);
        if (++pending_ == kCarryEvery) carry();
    }

    // -1, 0 or +1: the sign of the sum.
    int sign() {
        carry();
        if (top_ != 0) return top_ < 0 ? -1 : 1;
        for (const std::int64_t digit : digits_)
            if (digit != 0) return 1;
        return 0;
    }

private:
    struct Parts {
        std::uint64_t mantissa;  // below 2^53
        int exponent;            // the value is +-mantissa 2^exponent
        bool negative;
    };

    static Parts parts(double x) {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        const auto field = static_cast<int>((bits >> 52) & 0x7ff);
        const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
        const bool negative = (bits >> 63) != 0;
        if (field == 0) return {fraction, -1074, negative};  // zero or subnormal
        return {fraction | (std::uint64_t{1} << 52), field - 1075, negative};
    }

    // value 2^bit, value < 2^64, into the digits it spans (at most three).
    void add_shifted(std::uint64_t value, int bit, int sign) {
        const auto digit = static_cast<std::size_t>(bit / 32);
        const int shift = bit % 32;
        const std::uint64_t low = (value << shift) & kDigitMask;
        const std::uint64_t rest = shift == 0 ? value >> 32 : value >> (32 - shift);
        digits_[digit] += sign * static_cast<std::int64_t>(low);
        digits_[digit + 1] += sign * static_cast<std::int64_t>(rest & kDigitMask);
        digits_[digit + 2] += sign * static_cast<std::int64_t>(rest >> 32);
    }

    // Every digit back into [0, 2^32), the overflow into the signed top.
    void carry() {
        std::int64_t carried = 0;
        for (std::int64_t &digit : digits_) {
            const std::int64_t value = digit + carried;
            digit = value & static_cast<std::int64_t>(kDigitMask);
            carried = (value - digit) / (std::int64_t{1} << 32);
        }
        top_ += carried;
        pending_ = 0;
    }

    static constexpr std::uint64_t kDigitMask = 0xffffffffu;
    static constexpr int kLowestExponent = -2148;  // of the least bit of any product
    // Products reach bit 4090 + 106 above the lowest; three more digits for the spans of
    // the partial products and for carries.
    static constexpr std::size_t kDigits = (4196 + 31) / 32 + 3;
    // Each product adds less than 2^34 to a digit in magnitude (four partial products of
    // three digits each): carried long before a digit could leave int64.
    static constexpr std::size_t kCarryEvery = std::size_t{1} << 20;

    std::int64_t digits_[kDigits] = {};
    std::int64_t top_ = 0;
    std::size_t pending_ = 0;
};

int exact_area_sign(const double *u, const double *v, std::size_t begin, std::size_t end) {
    ExactSum sum;
    for (std::size_t k = begin; k < end; ++k) {
        const std::size_t next = k + 1 == end ? begin : k + 1;
        sum.add_product(u[k], v[next], 1);
        sum.add_product(u[next], v[k], -1);
    }
    return sum.sign();
}

// The same sign, from the trapezoids (u[k+1] - u[k]) (v[k+1] + v[k]) summed in float
// where that sum's error bound shows its sign to be the exact one. The differences do not
// depend on where the ring lies, so rings far from the origin are settled in float too.
// Each term carries at most three roundings and the sum, in any order, n - 1 more, so the
// float sum is within (n + 3) 2^-53 of the sum of |terms| from the exact one (below the
// first order terms, and the absolute errors of underflow, while that sum is at least
// 2^-960); the bound below is four times that. Terms past the range of float64 give no
// finite sum, and those rings go to the exact sum.
constexpr std::size_t kLanes = 4;  // partial sums, so the additions need not wait in turn

// The float sum of the trapezoids of the open chain of vertices [begin, end) (end - begin
// - 1 edges), and of their magnitudes.
struct TrapezoidSum {
    double total = 0.0, size = 0.0;
};

TrapezoidSum chain_sum(const double *u, const double *v, std::size_t begin, std::size_t end) {
    double sum[kLanes] = {}, magnitude[kLanes] = {};
    std::size_t k = begin;
    for (; k + kLanes < end; k += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) {
            const double term = (u[k + j + 1] - u[k + j]) * (v[k + j + 1] + v[k + j]);
            sum[j] += term;
            magnitude[j] += std::fabs(term);
        }
    for (; k + 1 < end; ++k) {
        const double term = (u[k + 1] - u[k]) * (v[k + 1] + v[k]);
        sum[0] += term;
        magnitude[0] += std::fabs(term);
    }
    return {(sum[0] + sum[1]) + (sum[2] + sum[3]),
            (magnitude[0] + magnitude[1]) + (magnitude[2] + magnitude[3])};
}

// The sign from the chain's sum, or the exact sum's where the bound does not settle it.
int settled_sign(const double *u, const double *v, std::size_t begin, std::size_t end,
                 TrapezoidSum chain) {
    // the implicit closing edge: no height when the ring repeats its first vertex
    const double closing = (u[begin] - u[end - 1]) * (v[begin] + v[end - 1]);
    const double total = chain.total + closing;
    const double size = chain.size + std::fabs(closing);
    const double n = static_cast<double>(end - begin);
    const double bound = size * (4.0 * (n + 4.0) * 0x1p-53);
    if (size >= 0x1p-960 && std::fabs(total) > bound) return total < 0.0 ? 1 : -1;
    return exact_area_sign(u, v, begin, end);
}

int area_sign(const double *u, const double *v, std::size_t begin, std::size_t end) {
    return settled_sign(u, v, begin, end, chain_sum(u, v, begin, end));
}

// The same sign over `threads` threads: the bound holds for the terms summed in any order,
// and the sign it settles is the exact one, so the split changes nothing.
int area_sign_threaded(const double *u, const double *v, std::size_t begin, std::size_t end,
                       int threads) {
    const std::size_t edges = end - begin - 1, count = static_cast<std::size_t>(threads);
    std::vector<TrapezoidSum> parts(count);
    parallel_ranges(count, threads, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t t = t0; t < t1; ++t)
            parts[t] = chain_sum(u, v, begin + range_start(edges, count, t),
                                 begin + range_start(edges, count, t + 1) + 1);
    });
    TrapezoidSum chain;
    for (const TrapezoidSum &part : parts) chain.total += part.total, chain.size += part.size;
    return settled_sign(u, v, begin, end, chain);
}

// Reverses u and v over [begin, end) on `threads` threads, each swapping its own pairs.
void reverse_threaded(double *u, double *v, std::size_t begin, std::size_t end, int threads) {
    const std::size_t half = (end - begin) / 2;
    parallel_ranges(half, threads, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            std::swap(u[begin + i], u[end - 1 - i]);
            std::swap(v[begin + i], v[end - 1 - i]);
        }
    });
}

void check_offsets(const std::int64_t *ring_offsets, std::size_t n_rings, std::size_t n_vertices) {
    if (ring_offsets[0] != 0)
        throw std::invalid_argument("rings_to_pixels: ring_offsets[0] must be 0");
    for (std::size_t i = 0; i < n_rings; ++i)
        if (ring_offsets[i + 1] < ring_offsets[i])
            throw std::invalid_argument("rings_to_pixels: ring_offsets must not decrease");
    if (static_cast<std::uint64_t>(ring_offsets[n_rings]) != n_vertices)
        throw std::invalid_argument("rings_to_pixels: ring_offsets must end at n_vertices");
}

// The inverse map, every operation rounded as written. The outputs are arrays of their
// own (the contract), which lets the loop run on vectors. Returns whether every mapped
// coordinate is at most `safe` in magnitude (NaN is not): each block is tested while it is
// in cache, without a branch, as range_check does.
constexpr std::size_t kMapBlock = 256;

bool map_vertices(const double *xy, std::size_t n, const AffineMap &map, double safe,
                  double *__restrict u, double *__restrict v) {
    const double det = map.dxdu * map.dydv - map.dxdv * map.dydu;
    const double a = map.dxdu, b = map.dxdv, c = map.dydu, d = map.dydv, ox = map.ox, oy = map.oy;
    bool beyond = false;
    for (std::size_t start = 0; start < n; start += kMapBlock) {
        const std::size_t stop = std::min(n, start + kMapBlock);
        for (std::size_t k = start; k < stop; ++k) {
            const double dx = xy[2 * k] - ox;
            const double dy = xy[2 * k + 1] - oy;
            u[k] = (d * dx - b * dy) / det;
            v[k] = (a * dy - c * dx) / det;
        }
        for (std::size_t k = start; k < stop; ++k)
            beyond |= !(std::fabs(u[k]) <= safe) | !(std::fabs(v[k]) <= safe);
    }
    return !beyond;
}

// The sign of each ring's area decides its orientation: reversed where it disagrees with
// the ring's role (an area of 0 counts as not positive).
void orient(const std::int64_t *ring_offsets, const std::uint8_t *exterior, std::size_t n_rings,
            double *u, double *v) {
    for (std::size_t i = 0; i < n_rings; ++i) {
        const auto begin = static_cast<std::size_t>(ring_offsets[i]);
        const auto end = static_cast<std::size_t>(ring_offsets[i + 1]);
        if (begin == end) continue;  // an empty ring: reversing it changes nothing
        if ((area_sign(u, v, begin, end) > 0) != (exterior[i] != 0)) {
            std::reverse(u + begin, u + end);
            std::reverse(v + begin, v + end);
        }
    }
}

// Vertices per thread below which mapping them is quicker on one thread than handing
// them out.
constexpr std::size_t kMapShare = std::size_t{1} << 12;
// Vertices from which a ring is oriented on all the call's threads, one such ring after
// another.
constexpr std::size_t kThreadedRing = std::size_t{1} << 15;

}  // namespace

UnmappedVertex rings_to_pixels(const double *xy, std::size_t n_vertices,
                               const std::int64_t *ring_offsets, const std::uint8_t *exterior,
                               std::size_t n_rings, const AffineMap &map, double *u, double *v,
                               int threads) {
    check_offsets(ring_offsets, n_rings, n_vertices);
    if (n_vertices == 0) return {0, 0};
    // Whether every coordinate is finite is settled on the way; where one is not, every u
    // is checked before any v.
    const double largest = std::numeric_limits<double>::max();
    const int share = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(std::max(threads, 1)), n_vertices / kMapShare + 1));
    // Vertex by vertex, so any split maps them alike.
    std::atomic<bool> beyond{false};
    parallel_ranges(n_vertices, share, [&](std::size_t begin, std::size_t end) {
        if (!map_vertices(xy + 2 * begin, end - begin, map, largest, u + begin, v + begin))
            beyond.store(true, std::memory_order_relaxed);
    });
    if (beyond.load(std::memory_order_relaxed)) {
        const std::size_t bad_u = first_beyond(u, n_vertices, largest, 1);
        if (bad_u < n_vertices) return {bad_u, 0};
        const std::size_t bad_v = first_beyond(v, n_vertices, largest, 1);
        if (bad_v < n_vertices) return {bad_v, 1};
    }
    // Ring by ring, each decided alone, so any split orients them alike: large rings one
    // after another over the threads, the others spread over them.
    const auto large = [&](std::size_t i) {
        return share > 1 &&
               static_cast<std::size_t>(ring_offsets[i + 1] - ring_offsets[i]) >= kThreadedRing;
    };
    for (std::size_t i = 0; i < n_rings; ++i) {
        if (!large(i)) continue;
        const auto begin = static_cast<std::size_t>(ring_offsets[i]);
        const auto end = static_cast<std::size_t>(ring_offsets[i + 1]);
        if ((area_sign_threaded(u, v, begin, end, share) > 0) != (exterior[i] != 0))
            reverse_threaded(u, v, begin, end, share);
    }
    parallel_ranges(n_rings, std::min(share, static_cast<int>(std::min<std::size_t>(n_rings, 64))),
                    [&](std::size_t first, std::size_t last) {
                        for (std::size_t i = first; i < last; ++i)
                            if (!large(i)) orient(ring_offsets + i, exterior + i, 1, u, v);
                    });
    return {n_vertices, 0};
}

}  // namespace tovela
