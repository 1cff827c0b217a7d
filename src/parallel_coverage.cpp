#include "parallel_coverage.hpp"

#include <algorithm>

#include "coverage.hpp"
#include "interrupt.hpp"
#include "parallel.hpp"

namespace tovela {
namespace {

// Elements between two boundaries at which a call may stop (interrupt.hpp): tens of
// microseconds of work.
constexpr std::size_t kStopElements = std::size_t{1} << 14;

// Elements per piece that the threads take in turn (parallel_pieces): about a huge page of
// output (2 MiB), so that a fresh output's pages are each first touched by one thread, and
// at least four pieces a thread, so that a thread slowed by the machine costs little.
std::size_t piece_elements(std::size_t n, int threads) {
    const std::size_t share = n / (4 * static_cast<std::size_t>(std::max(threads, 1)));
    return std::max(kStopElements, std::min((std::size_t{2} << 20) / 8, share));
}

// kernel(b, e) over pieces of [0, n) taken in turn by up to `threads` threads, each piece in
// runs of kStopElements with a stop point between two: the kernels work element by
// element, so the pieces give the bits of one call.
template <typename Kernel>
void in_ranges(std::size_t n, int threads, Kernel kernel) {
    parallel_pieces(n, piece_elements(n, threads), threads,
                    [&](std::size_t begin, std::size_t end) {
                        for (std::size_t b = begin; b < end; b += kStopElements) {
                            if (b > begin) stop_point();
                            kernel(b, std::min(end, b + kStopElements));
                        }
                    });
}

}  // namespace

void parallel_pixel_frac(const double *px, const double *py, const double *dir_y,
                         const double *dir_x, const double *x, const double *y, const double *u,
                         const double *v, const double *dxdu, const double *dxdv,
                         const double *dydu, const double *dydv, double *out, std::size_t n,
                         int threads) {
    in_ranges(n, threads, [&](std::size_t b, std::size_t e) {
        pixel_frac(px + b, py + b, dir_y + b, dir_x + b, x + b, y + b, u + b, v + b, dxdu + b,
                   dxdv + b, dydu + b, dydv + b, out + b, e - b);
    });
}

void parallel_pixel_frac(double px, double py, double dir_y, double dir_x, const double *x,
                         const double *y, const double *u, const double *v, const double *dxdu,
                         const double *dxdv, const double *dydu, const double *dydv, double *out,
                         std::size_t n, int threads) {
    in_ranges(n, threads, [&](std::size_t b, std::size_t e) {
        pixel_frac(px, py, dir_y, dir_x, x + b, y + b, u + b, v + b, dxdu + b, dxdv + b, dydu + b,
                   dydv + b, out + b, e - b);
    });
}

void parallel_enclosed_circle(const double *u, const double *v, const double *x, const double *y,
                              double cx, double cy, double r, const double *dxdu,
                              const double *dxdv, const double *dydu, const double *dydv,
                              double *out, std::size_t n, int threads) {
    in_ranges(n, threads, [&](std::size_t b, std::size_t e) {
        enclosed_circle(u + b, v + b, x + b, y + b, cx, cy, r, dxdu + b, dxdv + b, dydu + b,
                        dydv + b, out + b, e - b);
    });
}

void parallel_enclosed_strut(const double *u, const double *v, const double *x, const double *y,
                             double diameter, double px1, double py1, double dir_y1, double dir_x1,
                             double px2, double py2, double dir_y2, double dir_x2,
                             const double *dxdu, const double *dxdv, const double *dydu,
                             const double *dydv, double *out, std::size_t n, int threads) {
    in_ranges(n, threads, [&](std::size_t b, std::size_t e) {
        enclosed_strut(u + b, v + b, x + b, y + b, diameter, px1, py1, dir_y1, dir_x1, px2, py2,
                       dir_y2, dir_x2, dxdu + b, dxdv + b, dydu + b, dydv + b, out + b, e - b);
    });
}

}  // namespace tovela
