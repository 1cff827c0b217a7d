#include "polygon_rings.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "parallel.hpp"
#include "range_check.hpp"

namespace tovela {
namespace {

// numpy's pairwise summation: plain below 8 terms (from -0.0), 8 interleaved partial sums
// up to 128, halves on a multiple of 8 above that. The order of the additions is numpy's,
// so are the bits.
constexpr std::size_t kUnroll = 8;
constexpr std::size_t kBlock = 128;

double block_sum(const double *terms, std::size_t n) {
    if (n < kUnroll) {
        double sum = -0.0;
        for (std::size_t k = 0; k < n; ++k) sum += terms[k];
        return sum;
    }
    double partial[kUnroll];
    for (std::size_t j = 0; j < kUnroll; ++j) partial[j] = terms[j];
    std::size_t k = kUnroll;
    for (; k < n - n % kUnroll; k += kUnroll)
        for (std::size_t j = 0; j < kUnroll; ++j) partial[j] += terms[k + j];
    double sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                 ((partial[4] + partial[5]) + (partial[6] + partial[7]));
    for (; k < n; ++k) sum += terms[k];
    return sum;
}

// The trapezoids of one closed ring, vertices [begin, end) of u and v scaled by 2^-shift:
// term k is (u[k+1] - u[k]) (v[k+1] + v[k]), and 0 for the last vertex, which repeats the
// first (numpy forms the differences, then the sums, then their product: so does this).
struct Trapezoids {
    const double *u, *v;
    std::size_t end;
    int shift;

    // Terms [first, first + n) into `terms` (n <= kBlock): formed a block at a time, so
    // the pairwise sum reads them as numpy reads its array of terms.
    void fill(std::size_t first, std::size_t n, double *terms) const {
        const std::size_t formed = first + n == end ? n - 1 : n;
        if (shift == 0) {
            for (std::size_t j = 0; j < formed; ++j) {
                const std::size_t k = first + j;
                terms[j] = (u[k + 1] - u[k]) * (v[k + 1] + v[k]);
            }
        } else {
            for (std::size_t j = 0; j < formed; ++j) {
                const std::size_t k = first + j;
                terms[j] = (std::ldexp(u[k + 1], -shift) - std::ldexp(u[k], -shift)) *
                           (std::ldexp(v[k + 1], -shift) + std::ldexp(v[k], -shift));
            }
        }
        for (std::size_t j = formed; j < n; ++j) terms[j] = 0.0;
    }

    double pairwise(std::size_t first, std::size_t n) const {
        if (n <= kBlock) {
            double terms[kBlock];
            fill(first, n, terms);
            return block_sum(terms, n);
        }
        std::size_t half = n / 2;
        half -= half % kUnroll;
        return pairwise(first, half) + pairwise(first + half, n - half);
    }
};

// Minus twice the signed area of the closed ring [begin, end) (end > begin), at scale
// 2^-shift, summed as numpy's add.reduceat sums: the first term, plus the pairwise sum of
// the rest.
double trapezoid_sum(const double *u, const double *v, std::size_t begin, std::size_t end,
                     int shift) {
    const Trapezoids ring{u, v, end, shift};
    double first;
    ring.fill(begin, 1, &first);
    if (end - begin == 1) return first;
    return first + ring.pairwise(begin + 1, end - begin - 1);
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

// Whether every ring's trapezoid sum is finite at scale 1. Each term is at most
// (2 largest)^2 and each partial sum n_vertices times that (rounding adds less than a
// factor 2), so while every coordinate is below `safe` no sum needs to be taken to know.
bool sums_are_finite(const std::int64_t *ring_offsets, std::size_t n_rings, bool below_safe,
                     const double *u, const double *v) {
    if (below_safe) return true;
    for (std::size_t i = 0; i < n_rings; ++i) {
        const auto begin = static_cast<std::size_t>(ring_offsets[i]);
        const auto end = static_cast<std::size_t>(ring_offsets[i + 1]);
        if (begin < end && !std::isfinite(trapezoid_sum(u, v, begin, end, 0))) return false;
    }
    return true;
}

// The sign of each ring's area decides its orientation: reversed where it disagrees with
// the ring's role. The sums are taken at scale 1 unless one of them is not finite there;
// then every ring's is taken at the scale that brings the largest coordinate below 1.
void orient(const std::int64_t *ring_offsets, const std::uint8_t *exterior, std::size_t n_rings,
            std::size_t n_vertices, bool below_safe, double *u, double *v) {
    int shift = 0;
    if (!sums_are_finite(ring_offsets, n_rings, below_safe, u, v)) {
        double largest = 0.0;
        for (std::size_t k = 0; k < n_vertices; ++k)
            largest = std::max(largest, std::max(std::fabs(u[k]), std::fabs(v[k])));
        std::frexp(largest, &shift);
    }
    for (std::size_t i = 0; i < n_rings; ++i) {
        const auto begin = static_cast<std::size_t>(ring_offsets[i]);
        const auto end = static_cast<std::size_t>(ring_offsets[i + 1]);
        // An empty ring has area 0; reversing it changes nothing.
        const double area = begin == end ? 0.0 : -trapezoid_sum(u, v, begin, end, shift);
        if ((area > 0.0) != (exterior[i] != 0)) {
            std::reverse(u + begin, u + end);
            std::reverse(v + begin, v + end);
        }
    }
}

// Vertices per thread below which mapping them is quicker on one thread than handing
// them out.
constexpr std::size_t kMapShare = std::size_t{1} << 12;

}  // namespace

UnmappedVertex rings_to_pixels(const double *xy, std::size_t n_vertices,
                               const std::int64_t *ring_offsets, const std::uint8_t *exterior,
                               std::size_t n_rings, const AffineMap &map, double *u, double *v,
                               int threads) {
    check_offsets(ring_offsets, n_rings, n_vertices);
    if (n_vertices == 0) return {0, 0};
    // The common case is settled on the way: every coordinate finite and small enough that
    // no area can overflow. Otherwise every u is checked before any v.
    const double safe =
        std::sqrt(std::numeric_limits<double>::max() / (8.0 * static_cast<double>(n_vertices)));
    const int share = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(std::max(threads, 1)), n_vertices / kMapShare + 1));
    // Vertex by vertex, so any split maps them alike.
    std::atomic<bool> beyond{false};
    parallel_ranges(n_vertices, share, [&](std::size_t begin, std::size_t end) {
        if (!map_vertices(xy + 2 * begin, end - begin, map, safe, u + begin, v + begin))
            beyond.store(true, std::memory_order_relaxed);
    });
    const bool below_safe = !beyond.load(std::memory_order_relaxed);
    if (!below_safe) {
        const double largest = std::numeric_limits<double>::max();
        const std::size_t bad_u = first_beyond(u, n_vertices, largest, 1);
        if (bad_u < n_vertices) return {bad_u, 0};
        const std::size_t bad_v = first_beyond(v, n_vertices, largest, 1);
        if (bad_v < n_vertices) return {bad_v, 1};
        // Some area may overflow: every ring's is taken at one scale, on this thread.
        orient(ring_offsets, exterior, n_rings, n_vertices, below_safe, u, v);
        return {n_vertices, 0};
    }
    // Ring by ring, each summed alone, so any split orients them alike.
    parallel_ranges(n_rings, std::min(share, static_cast<int>(std::min<std::size_t>(n_rings, 64))),
                    [&](std::size_t first, std::size_t last) {
                        orient(ring_offsets + first, exterior + first, last - first, n_vertices,
                               true, u, v);
                    });
    return {n_vertices, 0};
}

}  // namespace tovela
