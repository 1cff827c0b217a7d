// Dense images of the cells that feature_cells lists (feature_coverage.hpp): the sum of one
// value per feature times its fractions, and the feature that covers most of each cell.
//
//   offsets    n_features + 1 int64, read: feature k's cells are [offsets[k], offsets[k + 1])
//   rows, cols n_cells int32 (wide false) or int64 (wide true), read: each cell's grid row
//              and column
//   fractions  n_cells float64, read
//   values     n_features float64, read (with an image)
//   image      grid_rows x grid_cols float64, row-major, written whole; or null
//   index      grid_rows x grid_cols int64, row-major, written whole; or null
//
// The cells must be as feature_cells lists them: offsets from 0 to n_cells, non-decreasing;
// within a feature, cells in strictly increasing (row, column) order, rows below grid_rows
// and columns below grid_cols, none negative. Cells that break this are not trusted: the
// call returns the first such cell (an index into the arrays; n_cells + 1 for offsets that
// break it) with image and index left in an unspecified state, and reads nothing out of
// bounds; n_cells means the cells were fine.
//
// image = sum over k of values[k] * fractions of feature k, each product rounded, then
// added to the cell in feature order from 0.0 (the bits of numpy's bincount(flat,
// fractions * repeat(values)) on the same cells). index: the feature of the largest
// fraction at each cell, the lower index on ties, -1 where no feature lists the cell.
// Both come from one reading of the cells when both are asked for. image_zeroed: the
// image holds 0.0 everywhere already (a fresh mapping's zero pages), and is not filled
// again.
//
// Threads: the threads take bands of a few whole grid rows in turn (each band's image and
// index rows stay in cache while its cells are added), finding every feature's cells in the
// band by binary search (rows are sorted within a feature) and checking them as they read
// them; only after a fault is found are the cells read again, in slices, for the first bad
// one. What a cell receives never depends on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {

struct FeatureCellList {
    const std::int64_t *offsets;
    std::size_t n_features;
    const void *rows, *cols;  // int32 or int64
    bool wide;
    const double *fractions;
    std::size_t n_cells;
    std::size_t grid_rows, grid_cols;
};

std::size_t feature_maps(const FeatureCellList &cells, const double *values, double *image,
                         bool image_zeroed, std::int64_t *index, int threads);

}  // namespace tovela
