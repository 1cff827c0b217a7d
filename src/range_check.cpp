#include "range_check.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "dispatch.hpp"
#include "parallel.hpp"

namespace tovela {
namespace {

// Blocks are tested without branches, so the loop vectorises; only a block that holds a
// value beyond the limit is searched for it. The test counts rather than or-ing flags:
// that form the compiler vectorises, given AVX2, for which the loop is cloned.
constexpr std::size_t kBlock = 256;

TOVELA_CLONES
std::size_t first_beyond_range(const double *values, std::size_t begin, std::size_t end,
                               double limit) {
    for (std::size_t start = begin; start < end; start += kBlock) {
        const std::size_t stop = std::min(end, start + kBlock);
        std::size_t beyond = 0;
        for (std::size_t i = start; i < stop; ++i) beyond += !(std::fabs(values[i]) <= limit);
        if (beyond == 0) continue;
        for (std::size_t i = start; i < stop; ++i)
            if (!(std::fabs(values[i]) <= limit)) return i;
    }
    return end;
}

}  // namespace

std::size_t first_beyond(const double *values, std::size_t n, double limit, int threads) {
    // Each range finds its own first value beyond; the smallest of those is the first of
    // all, whatever the ranges.
    std::atomic<std::size_t> first{n};
    parallel_ranges(n, threads, [&](std::size_t begin, std::size_t end) {
        const std::size_t index = first_beyond_range(values, begin, end, limit);
        if (index == end) return;
        std::size_t seen = first.load();
        while (index < seen && !first.compare_exchange_weak(seen, index)) {
        }
    });
    return first.load();
}

}  // namespace tovela
