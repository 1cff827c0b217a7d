#include "feature_images.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "interrupt.hpp"
#include "parallel.hpp"

namespace tovela {
namespace {

// Row and column of cell i, whatever their width.
struct CellAt {
    const FeatureCellList &c;

    std::int64_t row(std::size_t i) const {
        return c.wide ? static_cast<const std::int64_t *>(c.rows)[i]
                      : static_cast<const std::int32_t *>(c.rows)[i];
    }
    std::int64_t col(std::size_t i) const {
        return c.wide ? static_cast<const std::int64_t *>(c.cols)[i]
                      : static_cast<const std::int32_t *>(c.cols)[i];
    }
};

bool offsets_fit(const FeatureCellList &c) {
    if (c.offsets[0] != 0) return false;
    for (std::size_t k = 0; k < c.n_features; ++k)
        if (c.offsets[k + 1] < c.offsets[k]) return false;
    return static_cast<std::uint64_t>(c.offsets[c.n_features]) == c.n_cells;
}

// The first cell in [begin, end) out of the grid or not after the cell before it in its
// feature, or `none`.
std::size_t first_bad_cell(const CellAt &at, std::size_t begin, std::size_t end, std::size_t none) {
    const FeatureCellList &c = at.c;
    const auto rows = static_cast<std::int64_t>(c.grid_rows);
    const auto cols = static_cast<std::int64_t>(c.grid_cols);
    if (begin >= end) return none;
    // The feature that holds cell `begin`: the last k with offsets[k] <= begin.
    const auto key = static_cast<std::int64_t>(begin);
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(c.offsets, c.offsets + c.n_features + 1, key) - c.offsets - 1);
    for (std::size_t i = begin; i < end; ++i) {
        while (static_cast<std::size_t>(c.offsets[k + 1]) <= i) ++k;
        const std::int64_t r = at.row(i), q = at.col(i);
        if (r < 0 || r >= rows || q < 0 || q >= cols) return i;
        const bool starts = i == static_cast<std::size_t>(c.offsets[k]);
        if (!starts && !(at.row(i - 1) < r || (at.row(i - 1) == r && at.col(i - 1) < q))) return i;
    }
    return none;
}

// Feature k's cells in rows [r0, r1): a range of its sorted cells.
std::pair<std::size_t, std::size_t> cells_in_rows(const CellAt &at, std::size_t k, std::int64_t r0,
                                                  std::int64_t r1) {
    std::size_t lo = static_cast<std::size_t>(at.c.offsets[k]);
    std::size_t hi = static_cast<std::size_t>(at.c.offsets[k + 1]);
    auto lower = [&](std::size_t a, std::size_t b, std::int64_t r) {
        while (a < b) {
            const std::size_t m = a + (b - a) / 2;
            if (at.row(m) < r)
                a = m + 1;
            else
                b = m;
        }
        return a;
    };
    const std::size_t begin = lower(lo, hi, r0);
    return {begin, lower(begin, hi, r1)};
}

// Feature k's fraction at (r, q), which it lists.
double fraction_at(const CellAt &at, std::size_t k, std::int64_t r, std::int64_t q) {
    std::size_t a = static_cast<std::size_t>(at.c.offsets[k]);
    std::size_t b = static_cast<std::size_t>(at.c.offsets[k + 1]);
    while (a < b) {
        const std::size_t m = a + (b - a) / 2;
        if (at.row(m) < r || (at.row(m) == r && at.col(m) < q))
            a = m + 1;
        else
            b = m;
    }
    return at.c.fractions[a];
}

// Checks the cells in slices, then calls band(r0, r1) for bands of whole grid rows, all on
// one set of threads; the first bad cell, or n_cells.
template <typename Band>
std::size_t checked_bands(const FeatureCellList &c, int threads, Band band) {
    if (!offsets_fit(c)) return c.n_cells + 1;
    const CellAt at{c};
    const std::size_t slices = std::max<std::size_t>(
        1, std::min<std::size_t>(threads < 1 ? 1 : static_cast<std::size_t>(threads),
                                 std::max(c.grid_rows, std::size_t{1})));
    std::atomic<std::size_t> bad{c.n_cells};
    parallel_phases(slices, 2, [&](int phase, std::size_t t) {
        if (phase == 0) {
            const std::size_t found =
                first_bad_cell(at, range_start(c.n_cells, slices, t),
                               range_start(c.n_cells, slices, t + 1), c.n_cells);
            std::size_t seen = bad.load();
            while (found < seen && !bad.compare_exchange_weak(seen, found)) {
            }
            return;
        }
        if (bad.load() != c.n_cells) return;
        const std::size_t r0 = range_start(c.grid_rows, slices, t);
        const std::size_t r1 = range_start(c.grid_rows, slices, t + 1);
        band(at, r0, r1);
    });
    return bad.load();
}

}  // namespace

std::size_t feature_image(const FeatureCellList &c, const double *values, double *image,
                          int threads) {
    return checked_bands(c, threads, [&](const CellAt &at, std::size_t r0, std::size_t r1) {
        const std::size_t cols = c.grid_cols;
        std::fill(image + r0 * cols, image + r1 * cols, 0.0);
        for (std::size_t k = 0; k < c.n_features; ++k) {
            if ((k & 1023) == 0) stop_point();
            const auto [begin, end] =
                cells_in_rows(at, k, static_cast<std::int64_t>(r0), static_cast<std::int64_t>(r1));
            const double v = values[k];
            for (std::size_t i = begin; i < end; ++i) {
                const double term = c.fractions[i] * v;
                image[static_cast<std::size_t>(at.row(i)) * cols +
                      static_cast<std::size_t>(at.col(i))] += term;
            }
        }
    });
}

std::size_t feature_index_map(const FeatureCellList &c, std::int64_t *index, int threads) {
    return checked_bands(c, threads, [&](const CellAt &at, std::size_t r0, std::size_t r1) {
        const std::size_t cols = c.grid_cols;
        std::fill(index + r0 * cols, index + r1 * cols, std::int64_t{-1});
        for (std::size_t k = 0; k < c.n_features; ++k) {
            if ((k & 1023) == 0) stop_point();
            const auto [begin, end] =
                cells_in_rows(at, k, static_cast<std::int64_t>(r0), static_cast<std::int64_t>(r1));
            for (std::size_t i = begin; i < end; ++i) {
                const std::int64_t r = at.row(i), q = at.col(i);
                std::int64_t &owner =
                    index[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(q)];
                // Features come in increasing order: a later one takes the cell only with a
                // larger fraction, so ties stay with the lower index.
                if (owner < 0 ||
                    c.fractions[i] > fraction_at(at, static_cast<std::size_t>(owner), r, q))
                    owner = static_cast<std::int64_t>(k);
            }
        }
    });
}

}  // namespace tovela
