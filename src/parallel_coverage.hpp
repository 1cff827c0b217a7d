// The coverage kernels of coverage.hpp, split over threads.
//
// Same buffer contracts as the functions of the same name without `_threaded` in
// coverage.hpp, and the same bits at any `threads`: the pixel kernels work element by
// element, so [0, n) is cut into pieces that up to `threads` threads take in turn, each
// run by the array kernel on its own slice. threads <= 1 runs on the calling thread alone, and
// so does every piece where the threads cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry.hpp"

namespace tovela {

void pixel_frac_threaded(const LineFields &lines, const PixelFields &pixels, double *out,
                         std::size_t n, int threads);

void pixel_frac_threaded(const Line &line, const PixelFields &pixels, double *out, std::size_t n,
                         int threads);

void enclosed_circle_threaded(const PixelFields &pixels, double cx, double cy, double r,
                              double *out, std::size_t n, int threads);

void enclosed_strut_threaded(const PixelFields &pixels, const Strut &strut, double *out,
                             std::size_t n, int threads);

}  // namespace tovela
