// Burning many features into a raster in one call: each pixel a feature takes receives
// the feature's value, later features over earlier ones or added to them.
//
//   features   the rings of every feature, as feature_coverage.hpp lays them out
//   grid       the grid and the rows [row_begin, row_end) of it that the call writes
//   out        (row_end - row_begin) x cols values of `type`, row-major, read (when fill is
//              null or merge is kAdd) and written: row k holds grid row row_begin + k
//   values     n_features values of `type`, read: feature k's value
//   fill       one value of `type`, read, written into every pixel of `out` before any
//              feature is burned; or null, keeping what `out` holds
//
// Which pixels feature k takes, with its vertices mapped into pixel space by the whole
// grid's map and oriented there exactly as rings_to_pixels does (pixel (r, c) is the unit
// square centred on (c, r) there, as in polygon_coverage.hpp):
//   kCentres  the pixels whose centre (c, r) lies in the feature's closed region and whose
//             row, just left of the centre (towards lower c), does too: a centre on a
//             left-hand end of the row's run is out, on a right-hand end in, and a centre
//             on a horizontal edge is in when the row's run goes on to its left; a row that
//             only touches a vertex is out there. Decided exactly on the mapped vertices
//             (the side of a centre against an edge taken by an exact orientation test
//             where the rounded crossing cannot tell) while every vertex is within 2^500 in
//             magnitude; past that, by the rounded crossings. The region is the even-odd
//             region of the feature's rings.
//   kTouched  the pixels whose exact coverage by the feature (polygon_coverage_window on its
//             window, the bits of feature_cells) is above 0, and every pixel kCentres takes
//             (a centre in the closed region of a polygon that is the closure of its
//             interior is a point of the pixel's open square the interior comes arbitrarily
//             near: the interior meets the pixel even where a sliver's coverage rounds to 0).
//
// Merge: kReplace writes the value of the last feature that takes a pixel; kAdd adds the
// values of every feature that takes it, in feature order, to what the pixel holds:
// integers saturate at their type's range, floats add in IEEE arithmetic.
//
// Threads: the rows are cut into bands of about kBurnBandBytes of `out` (whole rows, at
// most kBurnBandRowsAtMost), handed out to the threads; a band's pixels are written only
// by the thread that took it, feature after feature, so the bits never depend on the
// thread count (nor on the bands: every pixel receives its features in feature order).
// A band small enough to stay in a core's cache is written to memory once, however many
// features and the fill write it; with a fill on a large raster, it is burned in a buffer
// of the thread's and streamed to `out` past the caches, so `out` is never read. Bands
// are taken in an order that keeps the threads writing at once in distinct 2 MiB blocks.
//
// Failure: when a vertex of some feature maps outside the range of float64, nothing is
// written and the result names it (FeatureFailure). std::invalid_argument for offsets that
// break the contract, a row range outside the grid or an unknown type, before any write.
// A stop (interrupt.hpp) between bands leaves the bands done by then complete and the
// others as they were. std::bad_alloc before any write for the mapped vertices, the
// bands' lists and the threads' band buffers; the crossings of a thread grow as its bands need
// them, so on exhaustion there the exception reaches the caller once every band has stopped, and
// which rows are complete is then unspecified (nothing outside `out` is written).
#pragma once

#include <cstddef>
#include <cstdint>

#include "feature_coverage.hpp"

namespace tovela {

constexpr std::size_t kBurnBandBytes = std::size_t{256} << 10;
constexpr std::size_t kBurnBandRowsAtMost = 64;

enum class BurnRule { kCentres, kTouched };
enum class BurnMerge { kReplace, kAdd };

struct BurnTarget {
    void *out;
    ValueType type;
    const void *values;
    const void *fill;
    BurnMerge merge;
};

FeatureFailure feature_burn(const FeatureRings &features, const FeatureGrid &grid, BurnRule rule,
                            const BurnTarget &target, int threads);

}  // namespace tovela
