#include "feature_images.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "interrupt.hpp"
#include "parallel.hpp"

namespace tovela {
namespace {

// Rows and columns in the width they were listed in.
template <typename Index>
struct Cells {
    const FeatureCellList &c;
    const Index *rows = static_cast<const Index *>(c.rows);
    const Index *cols = static_cast<const Index *>(c.cols);

    std::size_t begin(std::size_t k) const { return static_cast<std::size_t>(c.offsets[k]); }
    std::size_t end(std::size_t k) const { return static_cast<std::size_t>(c.offsets[k + 1]); }
};

bool offsets_fit(const FeatureCellList &c) {
    if (c.offsets[0] != 0) return false;
    for (std::size_t k = 0; k < c.n_features; ++k)
        if (c.offsets[k + 1] < c.offsets[k]) return false;
    return static_cast<std::uint64_t>(c.offsets[c.n_features]) == c.n_cells;
}

// The first cell in [begin, end) out of the grid or not after the cell before it in its
// feature, or `none`, cell by cell.
template <typename Index>
std::size_t first_bad_cell(const Cells<Index> &at, std::size_t k, std::size_t begin,
                           std::size_t end, std::size_t none) {
    const FeatureCellList &c = at.c;
    const auto rows = static_cast<std::int64_t>(c.grid_rows);
    const auto cols = static_cast<std::int64_t>(c.grid_cols);
    for (std::size_t i = begin; i < end; ++i) {
        const std::int64_t r = at.rows[i], q = at.cols[i];
        if (r < 0 || r >= rows || q < 0 || q >= cols) return i;
        if (i == at.begin(k)) continue;
        const std::int64_t pr = at.rows[i - 1], pq = at.cols[i - 1];
        if (!(pr < r || (pr == r && pq < q))) return i;
    }
    return none;
}

// The first bad cell in [begin, end), or `none`: each feature's part of the range read at
// once without a branch per cell (cells in the grid are in order exactly when their flat
// indices increase), and read again cell by cell only where that finds a fault.
template <typename Index>
std::size_t first_bad_cell(const Cells<Index> &at, std::size_t begin, std::size_t end,
                           std::size_t none) {
    const FeatureCellList &c = at.c;
    if (begin >= end) return none;
    const std::uint64_t rows = c.grid_rows, cols = c.grid_cols;
    // The feature that holds cell `begin`: the last k with offsets[k] <= begin.
    const auto key = static_cast<std::int64_t>(begin);
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(c.offsets, c.offsets + c.n_features + 1, key) - c.offsets - 1);
    // Unsigned arithmetic: a cell out of the grid wraps, harmlessly, as it is caught anyway.
    const auto flat = [&](std::size_t i, std::uint64_t r) {
        return r * cols + static_cast<std::uint64_t>(static_cast<std::int64_t>(at.cols[i]));
    };
    for (std::size_t s = begin; s < end; ++k) {
        const std::size_t e = std::min(end, at.end(k));
        if (s >= e) continue;
        bool bad = false;
        // The cell before the range, when in the feature, is checked by the range before
        // this one; here it only orders the first.
        std::uint64_t previous = 0;
        bool first = s == at.begin(k);
        if (!first) {
            previous =
                flat(s - 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(at.rows[s - 1])));
        }
        for (std::size_t i = s; i < e; ++i) {
            const auto r = static_cast<std::uint64_t>(static_cast<std::int64_t>(at.rows[i]));
            const auto q = static_cast<std::uint64_t>(static_cast<std::int64_t>(at.cols[i]));
            const std::uint64_t here = r * cols + q;
            bad |= (r >= rows) | (q >= cols) | (!first & (here <= previous));
            previous = here;
            first = false;
        }
        if (bad) {
            const std::size_t found = first_bad_cell(at, k, s, e, none);
            if (found != none) return found;
        }
        s = e;
    }
    return none;
}

// Feature k's cells in rows [r0, r1): a range of its sorted cells.
template <typename Index>
std::pair<std::size_t, std::size_t> cells_in_rows(const Cells<Index> &at, std::size_t k,
                                                  std::int64_t r0, std::int64_t r1) {
    auto lower = [&](std::size_t a, std::size_t b, std::int64_t r) {
        while (a < b) {
            const std::size_t m = a + (b - a) / 2;
            if (at.rows[m] < r)
                a = m + 1;
            else
                b = m;
        }
        return a;
    };
    // Both ends searched over the whole feature: a band's end is then the next band's begin
    // whatever the cells hold, so that the bands' ranges tile the feature's cells.
    return {lower(at.begin(k), at.end(k), r0), lower(at.begin(k), at.end(k), r1)};
}

// Feature k's fraction at (r, q), which it lists.
template <typename Index>
double fraction_at(const Cells<Index> &at, std::size_t k, std::int64_t r, std::int64_t q) {
    std::size_t a = at.begin(k), b = at.end(k);
    while (a < b) {
        const std::size_t m = a + (b - a) / 2;
        const std::int64_t mr = at.rows[m];
        if (mr < r || (mr == r && at.cols[m] < q))
            a = m + 1;
        else
            b = m;
    }
    // Past the feature only among cells not yet found to break the contract.
    return a < at.end(k) ? at.c.fractions[a] : 0.0;
}

// Grid cells of the image and index rows of one band: small enough to stay in cache while
// the band's cells are added to them.
constexpr std::size_t kBandCells = std::size_t{1} << 16;

// Whether the cells [begin, end) lie in rows [r0, r1) of the grid, in strictly increasing
// order (cells in the grid are in order exactly when their flat indices increase): read at
// once, without a branch per cell. Unsigned arithmetic: a cell out of the grid wraps,
// harmlessly, as it is caught anyway.
template <typename Index>
bool range_fits(const Cells<Index> &at, std::size_t begin, std::size_t end, std::uint64_t r0,
                std::uint64_t r1) {
    const std::uint64_t cols = at.c.grid_cols;
    bool bad = false;
    std::uint64_t previous = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const auto r = static_cast<std::uint64_t>(static_cast<std::int64_t>(at.rows[i]));
        const auto q = static_cast<std::uint64_t>(static_cast<std::int64_t>(at.cols[i]));
        const std::uint64_t here = r * cols + q;
        bad |= (r < r0) | (r >= r1) | (q >= cols) | ((i > begin) & (here <= previous));
        previous = here;
    }
    return !bad;
}

// Rows [r0, r1) of the maps: filled, then every feature's cells there added in feature
// order. The cells are checked as they are read: feature k's ranges in the bands from that
// of its first cell's row to that of its last cell's tile its cells (both ends of a range
// are searched over the whole feature), so the cells are as listed exactly when every
// range lies in its band's rows in increasing order, the first band's range starts at the
// feature's first cell and the last band's ends at its last. A range that breaks this is
// not added; false then (the caller finds the first bad cell). The features looked at are
// `listed` (in increasing order), or all of them when that is null.
template <typename Index, bool kImage, bool kIndex>
bool band_maps(const Cells<Index> &at, const std::int64_t *first_row, const std::int64_t *last_row,
               const double *values, double *image, bool image_zeroed, std::int64_t *index,
               const std::size_t *listed, std::size_t n_listed, std::size_t r0, std::size_t r1) {
    const FeatureCellList &c = at.c;
    const std::size_t cols = c.grid_cols;
    if (kImage && !image_zeroed) std::fill(image + r0 * cols, image + r1 * cols, 0.0);
    if (kIndex) std::fill(index + r0 * cols, index + r1 * cols, std::int64_t{-1});
    const auto top = static_cast<std::int64_t>(r0), bottom = static_cast<std::int64_t>(r1);
    bool fine = true;
    for (std::size_t j = 0; j < n_listed; ++j) {
        const std::size_t k = listed ? listed[j] : j;
        if (last_row[k] < top || first_row[k] >= bottom) continue;
        const auto [begin, end] = cells_in_rows(at, k, top, bottom);
        bool fits = range_fits(at, begin, end, r0, r1);
        if (first_row[k] >= top) fits &= begin == at.begin(k);
        if (last_row[k] < bottom) fits &= end == at.end(k);
        if (!fits) {
            fine = false;
            continue;
        }
        const double v = kImage ? values[k] : 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t cell =
                static_cast<std::size_t>(at.rows[i]) * cols + static_cast<std::size_t>(at.cols[i]);
            const double f = c.fractions[i];
            if constexpr (kImage) image[cell] += f * v;
            if constexpr (kIndex) {
                // Features come in increasing order: a later one takes the cell only with
                // a larger fraction, so ties stay with the lower index.
                std::int64_t &owner = index[cell];
                if (owner < 0 ||
                    f > fraction_at(at, static_cast<std::size_t>(owner), at.rows[i], at.cols[i]))
                    owner = static_cast<std::int64_t>(k);
            }
        }
    }
    return fine;
}

template <typename Index, bool kImage, bool kIndex>
std::size_t maps_of(const FeatureCellList &c, const double *values, double *image,
                    bool image_zeroed, std::int64_t *index, int threads) {
    if (!offsets_fit(c)) return c.n_cells + 1;
    const Cells<Index> at{c};
    // Each feature's first and last row: the bands it reaches (an empty feature reaches
    // none). Rows out of the grid, or a first after the last, are faults found here.
    std::vector<std::int64_t> first_row(c.n_features, 0), last_row(c.n_features, -1);
    const auto grid_rows = static_cast<std::int64_t>(c.grid_rows);
    bool fine = true;
    for (std::size_t k = 0; k < c.n_features; ++k) {
        if (at.begin(k) == at.end(k)) continue;
        first_row[k] = at.rows[at.begin(k)];
        last_row[k] = at.rows[at.end(k) - 1];
        fine &= 0 <= first_row[k] && first_row[k] <= last_row[k] && last_row[k] < grid_rows;
    }
    const std::size_t band_rows =
        std::max<std::size_t>(1, kBandCells / std::max<std::size_t>(c.grid_cols, 1));
    const std::size_t bands = (c.grid_rows + band_rows - 1) / band_rows;
    const std::size_t slices = std::max<std::size_t>(
        1, std::min<std::size_t>(threads < 1 ? 1 : static_cast<std::size_t>(threads),
                                 std::max(bands, std::size_t{1})));
    // The features of each band, in feature order (a counting sort by band), so a band reads
    // only its own. A feature appears in every band its rows reach; when that adds up to more
    // than the cells and features themselves (features whose few cells lie rows apart), the
    // lists are not built and every band looks at every feature instead.
    std::vector<std::size_t> band_start, band_features;
    if (fine && bands > 1) {
        const std::size_t most = 2 * (c.n_cells + c.n_features);
        std::size_t listed = 0;
        for (std::size_t k = 0; k < c.n_features && listed <= most; ++k)
            if (first_row[k] <= last_row[k])
                listed += static_cast<std::size_t>(last_row[k] - first_row[k]) / band_rows + 2;
        if (listed <= most) {
            band_start.assign(bands + 1, 0);
            const auto band_of = [&](std::int64_t row) {
                return static_cast<std::size_t>(row) / band_rows;
            };
            for (std::size_t k = 0; k < c.n_features; ++k) {
                if (first_row[k] > last_row[k]) continue;
                for (std::size_t b = band_of(first_row[k]); b <= band_of(last_row[k]); ++b)
                    ++band_start[b + 1];
            }
            for (std::size_t b = 0; b < bands; ++b) band_start[b + 1] += band_start[b];
            band_features.resize(band_start[bands]);
            std::vector<std::size_t> at_band(band_start.begin(), band_start.end() - 1);
            for (std::size_t k = 0; k < c.n_features; ++k) {
                if (first_row[k] > last_row[k]) continue;
                for (std::size_t b = band_of(first_row[k]); b <= band_of(last_row[k]); ++b)
                    band_features[at_band[b]++] = k;
            }
        }
    }
    const bool lists = !band_start.empty();
    std::atomic<bool> faults{!fine};
    std::atomic<std::size_t> bad{c.n_cells}, next{0};
    parallel_phases(slices, 2, [&](int phase, std::size_t t) {
        if (phase == 0) {
            if (faults.load(std::memory_order_relaxed)) return;
            for (std::size_t b = next.fetch_add(1, std::memory_order_relaxed); b < bands;
                 b = next.fetch_add(1, std::memory_order_relaxed)) {
                stop_point();
                const std::size_t r0 = b * band_rows, r1 = std::min(c.grid_rows, r0 + band_rows);
                const std::size_t *listed = lists ? band_features.data() + band_start[b] : nullptr;
                const std::size_t n_listed =
                    lists ? band_start[b + 1] - band_start[b] : c.n_features;
                if (!band_maps<Index, kImage, kIndex>(at, first_row.data(), last_row.data(), values,
                                                      image, image_zeroed, index, listed, n_listed,
                                                      r0, r1))
                    faults.store(true, std::memory_order_relaxed);
            }
            return;
        }
        // Only after a fault: the first bad cell, looked for cell by cell in slices.
        if (!faults.load(std::memory_order_relaxed)) return;
        const std::size_t found = first_bad_cell(at, range_start(c.n_cells, slices, t),
                                                 range_start(c.n_cells, slices, t + 1), c.n_cells);
        std::size_t seen = bad.load();
        while (found < seen && !bad.compare_exchange_weak(seen, found)) {
        }
    });
    return bad.load();
}

template <typename Index>
std::size_t maps_in(const FeatureCellList &c, const double *values, double *image,
                    bool image_zeroed, std::int64_t *index, int threads) {
    if (image && index)
        return maps_of<Index, true, true>(c, values, image, image_zeroed, index, threads);
    if (image) return maps_of<Index, true, false>(c, values, image, image_zeroed, index, threads);
    return maps_of<Index, false, true>(c, values, image, image_zeroed, index, threads);
}

}  // namespace

std::size_t feature_maps(const FeatureCellList &c, const double *values, double *image,
                         bool image_zeroed, std::int64_t *index, int threads) {
    if (!image && !index) return offsets_fit(c) ? c.n_cells : c.n_cells + 1;
    return c.wide ? maps_in<std::int64_t>(c, values, image, image_zeroed, index, threads)
                  : maps_in<std::int32_t>(c, values, image, image_zeroed, index, threads);
}

}  // namespace tovela
