// The coverage kernels of coverage.hpp, split over threads.
//
// Same buffer contracts as the functions of the same name without `parallel_` in
// coverage.hpp, and the same bits at any `threads`: the pixel kernels work element by
// element, so [0, n) is cut into pieces that up to `threads` threads take in turn, each
// run by the array kernel on its own slice. threads <= 1 runs on the calling thread alone, and
// so does every piece where the threads cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {

void parallel_pixel_frac(const double *px, const double *py, const double *dir_y,
                         const double *dir_x, const double *x, const double *y, const double *u,
                         const double *v, const double *dxdu, const double *dxdv,
                         const double *dydu, const double *dydv, double *out, std::size_t n,
                         int threads);

void parallel_pixel_frac(double px, double py, double dir_y, double dir_x, const double *x,
                         const double *y, const double *u, const double *v, const double *dxdu,
                         const double *dxdv, const double *dydu, const double *dydv, double *out,
                         std::size_t n, int threads);

void parallel_enclosed_circle(const double *u, const double *v, const double *x, const double *y,
                              double cx, double cy, double r, const double *dxdu,
                              const double *dxdv, const double *dydu, const double *dydv,
                              double *out, std::size_t n, int threads);

void parallel_enclosed_strut(const double *u, const double *v, const double *x, const double *y,
                             double diameter, double px1, double py1, double dir_y1, double dir_x1,
                             double px2, double py2, double dir_y2, double dir_x2,
                             const double *dxdu, const double *dxdv, const double *dydu,
                             const double *dydv, double *out, std::size_t n, int threads);

}  // namespace tovela
