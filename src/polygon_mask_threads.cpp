// The containment mask split over threads in bands of whole rows.
//
// A row's bytes depend on that row's y alone, so any cut of the rows into contiguous bands,
// each filled by one call of the kernel, gives the bytes of one call. The cut is then free to
// follow the work, which varies a lot from row to row: a row outside the polygon's y extent is
// a memset, one through the middle of a star may cross hundreds of edges. Equal bands leave
// the threads that hold the spikes working while the others wait. The cost of a row is
// estimated from a histogram of the edges' y extents (no sorting, any order of grid_y), and the
// bands are cut where the estimate splits evenly, a few per thread, which the threads take
// in turn as they come free. The estimate and the cut decide only the speed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parallel.hpp"
#include "polygon_mask.hpp"

namespace tovela {
namespace {

// Histogram bins over the polygon's y extent, at most one per row: enough to place the cuts
// of up to 64 bands within a fraction of a band, and small enough to build in a few
// microseconds (the cut is made before any band starts, so its time is every band's).
constexpr std::size_t kMaxBins = 512;

// What one row costs besides its crossings, in crossings: the loop over the row and its
// memsets come to about one crossing for every 256 columns (measured on a 1000-vertex star:
// about 8 ns a crossing, 150 ns for a row of 4096 columns), plus a little for the row itself.
constexpr std::size_t kColumnsPerCrossing = 256;
constexpr double kRowCost = 2;

// Estimated cost of each row of grid_y, by the number of edges whose y extent overlaps the
// bin of the row. Rows outside the extent, and NaN rows, cost their memset alone.
class RowCost {
public:
    RowCost(const double *poly_y, std::size_t n_vertices, std::size_t n_cols, std::size_t n_rows)
        : base_(kRowCost + static_cast<double>(n_cols / kColumnsPerCrossing)) {
        if (n_vertices == 0) return;
        ymin_ = ymax_ = poly_y[0];
        for (std::size_t k = 0; k < n_vertices; ++k) {
            if (std::isnan(poly_y[k])) return;  // no extent: every row costs the same
            ymin_ = std::min(ymin_, poly_y[k]);
            ymax_ = std::max(ymax_, poly_y[k]);
        }
        const std::size_t n_bins = std::min(n_rows, kMaxBins);
        const double span = ymax_ - ymin_;
        // An infinite span, or a single y, puts every row in bin 0.
        scale_ = span > 0 && std::isfinite(span) ? static_cast<double>(n_bins) / span : 0.0;
        // Edges whose extent starts in each bin, and edges whose extent ended in the bin
        // before; their running difference is the edges spanning the bin.
        std::vector<double> starts(n_bins, 0.0), ends(n_bins + 1, 0.0);
        bins_.assign(n_bins, 0.0);
        for (std::size_t j = 1; j <= n_vertices; ++j) {
            const double ya = poly_y[j - 1], yb = poly_y[j < n_vertices ? j : 0];
            if (ya == yb) continue;  // horizontal: never crosses
            starts[bin(std::min(ya, yb))] += 1;
            ends[bin(std::max(ya, yb)) + 1] += 1;
        }
        double open = 0;
        for (std::size_t b = 0; b < n_bins; ++b) {
            open += starts[b] - ends[b];
            bins_[b] = open;
        }
    }

    double operator()(double y) const {
        if (bins_.empty() || !(ymin_ <= y && y <= ymax_)) return base_;
        return base_ + bins_[bin(y)];
    }

private:
    // The bin of y for any y once bins_ has its size: NaN and values below the extent go to
    // the first, values above to the last (no conversion of an out-of-range double).
    std::size_t bin(double y) const {
        const double t = (y - ymin_) * scale_;
        if (!(t > 0)) return 0;
        if (t >= static_cast<double>(bins_.size())) return bins_.size() - 1;
        return static_cast<std::size_t>(t);
    }

    double base_;
    double ymin_ = 0, ymax_ = 0, scale_ = 0;
    std::vector<double> bins_;  // edges spanning each bin; empty when rows cost the same
};

}  // namespace

void poly_grid_contains_threaded(const double *poly_x, const double *poly_y, std::size_t n_vertices,
                                 const double *grid_x, const double *grid_y, std::uint8_t *mask,
                                 std::size_t n_cols, std::size_t n_rows, int threads) {
    // An empty mask may have a null address; no band may offset it.
    if (n_cols == 0 || n_rows == 0) return;
    const bool exact =
        exactly_decidable(poly_x, poly_y, n_vertices, grid_x, n_cols, grid_y, n_rows);
    const auto band = [&](const double *band_y, std::uint8_t *band_mask, std::size_t rows) {
        if (exact)
            exact_poly_grid_contains(poly_x, poly_y, n_vertices, grid_x, band_y, band_mask, n_cols,
                                     rows, true);
        else
            poly_grid_contains(poly_x, poly_y, n_vertices, grid_x, band_y, band_mask, n_cols, rows);
    };
    const std::size_t bands = threads <= 1 ? 1 : std::min<std::size_t>(threads, n_rows);
    if (bands == 1) return band(grid_y, mask, n_rows);
    // before[r]: the estimated cost of the rows before r.
    const RowCost cost(poly_y, n_vertices, n_cols, n_rows);
    std::vector<double> before(n_rows + 1);
    before[0] = 0;
    for (std::size_t r = 0; r < n_rows; ++r) before[r + 1] = before[r] + cost(grid_y[r]);
    // More bands than threads, taken in turn: a thread that the machine slows takes fewer.
    const std::vector<std::size_t> start =
        equal_cost_starts(before, std::min(n_rows, kPartsPerThread * bands));
    const std::size_t n_bands = start.size() - 1;
    parallel_pieces(n_bands, 1, static_cast<int>(bands), [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b)
            band(grid_y + start[b], mask + start[b] * n_cols, start[b + 1] - start[b]);
    });
}

}  // namespace tovela
