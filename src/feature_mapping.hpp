// The first step of every many-feature kernel (feature_coverage.hpp, feature_burn.hpp):
// each feature's vertices mapped into pixel space and the window of the grid its coverage
// may reach.
//
//   features  read, as feature_coverage.hpp states the FeatureRings contract
//   grid      read: the map, the grid's shape and the rows [row_begin, row_end) of the call
//   mapped    written: u and v (n_vertices each) the pixel-space vertices, in the order of
//             xy; windows (n_features) each feature's window
//
// Feature k's vertices are mapped by the whole grid's map and its rings oriented exactly as
// rings_to_pixels maps and orients that feature's rings alone. Its window runs from the
// lowest row and column its vertices reach to the highest, in the working frame of the
// coverage kernels (pixel space + 0.5), within [row_begin, row_end) and the grid's columns.
// Features are mapped one at a time by up to `threads` threads; the result does not depend
// on the thread count.
//
// Failure: when a vertex of some feature maps outside the range of float64, the result
// names the lowest such feature, its first such vertex (an index into xy), the axis and
// the coordinate; the windows are then not all set. std::invalid_argument for offsets out
// of order or a row range outside the grid, and std::bad_alloc, before anything is mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "feature_coverage.hpp"

namespace tovela {

// A feature's window of the grid: rows [r0, r1), columns [c0, c1).
struct FeatureWindow {
    std::size_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
    std::size_t height() const { return r1 - r0; }
    std::size_t width() const { return c1 - c0; }
    bool empty() const { return r0 >= r1 || c0 >= c1; }
    // Saturates: only compared with thresholds such as kLargeWindowCells.
    std::size_t cells() const {
        const std::size_t h = height(), w = width();
        return w != 0 && h > std::numeric_limits<std::size_t>::max() / w
                   ? std::numeric_limits<std::size_t>::max()
                   : h * w;
    }
};

struct MappedFeatures {
    std::vector<double> u, v;
    std::vector<FeatureWindow> windows;
};

FeatureFailure map_features(const FeatureRings &features, const FeatureGrid &grid,
                            MappedFeatures &mapped, int threads);

// f(T{}) for the C++ type T of `type`: one kernel instance per raster type.
// std::invalid_argument for a code outside ValueType.
template <typename F>
decltype(auto) with_value_type(ValueType type, F &&f) {
    switch (type) {
        case ValueType::f64:
            return f(double{});
        case ValueType::f32:
            return f(float{});
        case ValueType::i8:
            return f(std::int8_t{});
        case ValueType::i16:
            return f(std::int16_t{});
        case ValueType::i32:
            return f(std::int32_t{});
        case ValueType::i64:
            return f(std::int64_t{});
        case ValueType::u8:
            return f(std::uint8_t{});
        case ValueType::u16:
            return f(std::uint16_t{});
        case ValueType::u32:
            return f(std::uint32_t{});
        case ValueType::u64:
            return f(std::uint64_t{});
    }
    throw std::invalid_argument("unknown value type");
}

// floor(w) and ceil(w) clamped to [0, n], for any double (NaN gives 0).
std::size_t floor_index(double w, std::size_t n);
std::size_t ceil_index(double w, std::size_t n);

}  // namespace tovela
