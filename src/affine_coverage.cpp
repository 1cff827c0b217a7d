#include "affine_coverage.hpp"

#include <algorithm>
#include <stdexcept>

#include "coverage.hpp"
#include "parallel.hpp"

namespace tovela {
namespace {

// Pixels per block: the eight field blocks (32 KiB) and the output stay in the first-level
// cache between being filled and being read, and a block is long enough that the array
// kernel's per-call set-up (its first frame) is noise.
constexpr std::size_t kBlock = 512;

// The fields of up to kBlock consecutive pixels of one row, in the layout the array kernels
// read. The matrix blocks are constant and filled once per band.
struct Fields {
    alignas(32) double u[kBlock], v[kBlock], x[kBlock], y[kBlock];
    alignas(32) double dxdu[kBlock], dxdv[kBlock], dydu[kBlock], dydv[kBlock];
};

// Doubles are exact integers up to here, and so are sums of two of them below it.
constexpr std::size_t kExact = std::size_t{1} << 53;

// u[k] = c0 + k as float64, k < n. Below 2^53 the sum of c0 and k in float64 is exact, so
// it is the conversion's value, and unlike a 64-bit unsigned conversion it vectorises.
void fill_u(double *u, std::size_t c0, std::size_t n) {
    if (c0 + n <= kExact) {
        const double base = static_cast<double>(c0);
        for (std::size_t k = 0; k < n; ++k) u[k] = base + static_cast<double>(static_cast<int>(k));
    } else {
        for (std::size_t k = 0; k < n; ++k) u[k] = static_cast<double>(c0 + k);
    }
}

// Calls kernel(fields, first, n) for the rows [row_begin, row_end) of the grid in blocks of
// at most kBlock pixels, `first` being the grid index of the block's first pixel; the rows
// are split into `threads` bands. A kernel that works element by element therefore gives
// the bits of one call over the materialised fields.
template <typename Kernel>
void for_each_block(const AffineGrid &g, std::size_t row_begin, std::size_t row_end,
                    int threads, Kernel kernel) {
    if (!(row_begin <= row_end && row_end <= g.rows))
        throw std::invalid_argument("row range outside the grid");
    if (g.cols == 0) return;
    parallel_ranges(row_end - row_begin, threads, [&](std::size_t begin, std::size_t end) {
        Fields f;
        const std::size_t width = std::min(kBlock, g.cols);
        std::fill_n(f.dxdu, width, g.dxdu);
        std::fill_n(f.dxdv, width, g.dxdv);
        std::fill_n(f.dydu, width, g.dydu);
        std::fill_n(f.dydv, width, g.dydv);
        for (std::size_t r = row_begin + begin; r < row_begin + end; ++r) {
            const double v = static_cast<double>(r);
            // The v products are the same rounded values for the whole row.
            const double xv = g.dxdv * v, yv = g.dydv * v;
            std::fill_n(f.v, width, v);
            for (std::size_t c0 = 0; c0 < g.cols; c0 += kBlock) {
                const std::size_t n = std::min(kBlock, g.cols - c0);
                fill_u(f.u, c0, n);
                for (std::size_t k = 0; k < n; ++k) {
                    f.x[k] = g.dxdu * f.u[k] + xv + g.ox;
                    f.y[k] = g.dydu * f.u[k] + yv + g.oy;
                }
                kernel(f, r * g.cols + c0, n);
            }
        }
    });
}

}  // namespace

void affine_pixel_frac(const AffineGrid &grid, double px, double py, double dir_y,
                       double dir_x, double *out, std::size_t row_begin, std::size_t row_end,
                       int threads) {
    for_each_block(grid, row_begin, row_end, threads,
                   [&](const Fields &f, std::size_t first, std::size_t n) {
                       pixel_frac(px, py, dir_y, dir_x, f.x, f.y, f.u, f.v, f.dxdu, f.dxdv,
                                  f.dydu, f.dydv, out + first, n);
                   });
}

void affine_pixel_frac(const AffineGrid &grid, const double *px, const double *py,
                       const double *dir_y, const double *dir_x, double *out,
                       std::size_t row_begin, std::size_t row_end, int threads) {
    for_each_block(grid, row_begin, row_end, threads,
                   [&](const Fields &f, std::size_t first, std::size_t n) {
                       pixel_frac(px + first, py + first, dir_y + first, dir_x + first, f.x,
                                  f.y, f.u, f.v, f.dxdu, f.dxdv, f.dydu, f.dydv, out + first,
                                  n);
                   });
}

void affine_enclosed_circle(const AffineGrid &grid, double cx, double cy, double r,
                            double *out, std::size_t row_begin, std::size_t row_end,
                            int threads) {
    for_each_block(grid, row_begin, row_end, threads,
                   [&](const Fields &f, std::size_t first, std::size_t n) {
                       enclosed_circle(f.u, f.v, f.x, f.y, cx, cy, r, f.dxdu, f.dxdv, f.dydu,
                                       f.dydv, out + first, n);
                   });
}

void affine_enclosed_strut(const AffineGrid &grid, double diameter, double px1, double py1,
                           double dir_y1, double dir_x1, double px2, double py2, double dir_y2,
                           double dir_x2, double *out, std::size_t row_begin,
                           std::size_t row_end, int threads) {
    for_each_block(grid, row_begin, row_end, threads,
                   [&](const Fields &f, std::size_t first, std::size_t n) {
                       enclosed_strut(f.u, f.v, f.x, f.y, diameter, px1, py1, dir_y1, dir_x1,
                                      px2, py2, dir_y2, dir_x2, f.dxdu, f.dxdv, f.dydu, f.dydv,
                                      out + first, n);
                   });
}

}  // namespace tovela
