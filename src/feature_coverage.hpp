// Coverage of an affine grid by many features in one call: each feature's cells listed
// with their fractions, or reduced into per-feature statistics of a raster, without a
// grid-sized buffer per feature.
//
//   xy             n_vertices (x, y) pairs of float64, read: the plane vertices of every ring
//                  of every feature, ring after ring (as rings_to_pixels reads them)
//   ring_offsets   n_rings + 1 int64, read: ring i is the vertices [ring_offsets[i],
//                  ring_offsets[i + 1]); ring_offsets[0] = 0, non-decreasing,
//                  ring_offsets[n_rings] = n_vertices
//   exterior       n_rings uint8, read: nonzero for an exterior ring, 0 for a hole
//   feature_rings  n_features + 1 int64, read: feature k is the rings [feature_rings[k],
//                  feature_rings[k + 1]); feature_rings[0] = 0, non-decreasing,
//                  feature_rings[n_features] = n_rings
//
// Feature k's coverage is that of cover_plane_rings on its rings alone (polygon_plane.hpp):
// its vertices are mapped by the whole grid's map and its rings oriented in pixel space
// exactly as one call for that feature maps and orients them, and its cells are computed on
// its own window of the grid, from the lowest row and column its vertices reach to the
// highest, with polygon_coverage_window, which gives every cell of the window the bits of
// the whole grid's computation. Cells outside the window are exactly 0 in the whole grid's
// computation: no edge reaches them, and the terms of a closed ring cancel exactly past it.
//
// Threads: features are handed out to the threads in runs of neighbours (a few dozen at
// most, fewer when there are few features per thread), each into a window buffer of its
// own; a feature whose window holds more than kLargeWindowCells cells is computed
// afterwards, alone, by polygon_coverage_visit_blocks, each block of its rows listed or
// reduced by the thread that covered it while the block is in that thread's cache (its
// rows' sums merged in row order at the end). What a feature receives never depends on
// which thread computes it or on the thread count.
//
// Failure: when a vertex of some feature maps outside the range of float64, nothing is
// written: the result names the lowest such feature, its first such vertex (an index into
// xy, as rings_to_pixels names it within the feature), the axis and the coordinate.
// std::invalid_argument for offsets that break the contract above, and std::bad_alloc,
// before any write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "polygon_rings.hpp"

namespace tovela {

// Windows of more cells than this go the banded, threaded path.
constexpr std::size_t kLargeWindowCells = std::size_t{1} << 20;

struct FeatureRings {
    const double *xy;
    std::size_t n_vertices;
    const std::int64_t *ring_offsets;
    const std::uint8_t *exterior;
    std::size_t n_rings;
    const std::int64_t *feature_rings;
    std::size_t n_features;
};

// The grid (rows x cols under `map`) and the rows [row_begin, row_end) of it that a call
// reads or lists; row_begin <= row_end <= rows.
struct FeatureGrid {
    AffineMap map;
    std::size_t rows, cols, row_begin, row_end;
};

struct FeatureFailure {
    std::size_t feature;  // n_features when every vertex maps
    std::size_t vertex;
    int axis;
    double value;
};

// --- cells listed ----------------------------------------------------------------------
//
//   offsets   n_features + 1 int64, written: feature k's cells are [offsets[k],
//             offsets[k + 1]) of the arrays below
//   allocate  called once, on the calling thread, with the total number of cells: returns
//             arrays of that many rows and cols (int32 in rows32 and cols32 when those are
//             not null, else int64 in rows and cols) and fractions (float64), written
//
// Each feature's cells with a fraction above 0, row by row and column by column within a
// row, with grid row and column and the fraction's bits. Every feature is covered twice,
// once to count its cells and once to write them where they go.
struct CellArrays {
    std::int64_t *rows, *cols;
    std::int32_t *rows32, *cols32;
    double *fractions;
};
using AllocateCells = CellArrays (*)(void *context, std::size_t count);

FeatureFailure feature_cells(const FeatureRings &features, const FeatureGrid &grid,
                             std::int64_t *offsets, AllocateCells allocate, void *context,
                             int threads);

// --- statistics of a raster ------------------------------------------------------------
//
//   values   (row_end - row_begin) x cols of the raster's type, row-major, read: row k holds
//            grid row row_begin + k
//   mask     the same shape in uint8, read, nonzero leaving the cell out; or null
//   weights  the same shape in float64, read; or null
//   stats    n_features x kStatColumns float64, written: the columns of StatColumn
//
// Cells are those with a fraction f above 0 and a value v that is not NaN, not masked and
// not `nodata` (when has_nodata). For each feature: count = sum f, sum = sum f v, min and
// max of v (NaN when no cell), m2 = sum f (v - sum/count)^2 (when `moments`, else 0),
// weight = sum f w and weighted = sum f w v over the cells whose weight w is not NaN (0
// without weights). Each row of a feature is summed in column order, and the rows are
// combined in row order with compensated (Neumaier) sums, and m2 by the pairwise update of
// Chan, Golub and LeVeque from each row's own two-pass sum: the bits depend on the feature
// and the raster only.
enum StatColumn { kCount, kSum, kMin, kMax, kM2, kWeight, kWeighted, kStatColumns };

enum class ValueType { f64, f32, i8, i16, i32, i64, u8, u16, u32, u64 };

struct Raster {
    const void *values;
    ValueType type;
    const std::uint8_t *mask;
    const double *weights;
    bool has_nodata;
    double nodata;
    bool moments;
};

FeatureFailure feature_stats(const FeatureRings &features, const FeatureGrid &grid,
                             const Raster &raster, double *stats, int threads);

}  // namespace tovela
