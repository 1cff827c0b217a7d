// Range checks of input arrays for the numpy layer: one pass, split over threads.
//
//   values  n float64, read
// Returns the index of the first value that is not finite or whose magnitude exceeds
// `limit` (NaN counts as beyond), or n when there is none. `threads` > 1 splits the values
// into that many contiguous ranges; the answer does not depend on it.
#pragma once

#include <cstddef>

namespace tovela {

std::size_t first_beyond(const double *values, std::size_t n, double limit, int threads);

}  // namespace tovela
