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

// The fields of one block that change along the row: u = c0 + k, and x and y formed from
// it, the row's products dxdv * v and dydv * v already rounded.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOVELA_FILL_AVX 1
__attribute__((target("avx"))) void fill_block_avx(Fields &f, const AffineGrid &g, double base,
                                                   double xv, double yv, std::size_t n) {
    const double dxdu = g.dxdu, dydu = g.dydu, ox = g.ox, oy = g.oy;
    for (std::size_t k = 0; k < n; ++k) {
        const double u = base + static_cast<double>(static_cast<int>(k));
        f.u[k] = u;
        f.x[k] = dxdu * u + xv + ox;
        f.y[k] = dydu * u + yv + oy;
    }
}
#endif

void fill_block(Fields &f, const AffineGrid &g, std::size_t c0, double xv, double yv,
                std::size_t n) {
    if (c0 + n > kExact) {
        for (std::size_t k = 0; k < n; ++k) {
            const double u = static_cast<double>(c0 + k);
            f.u[k] = u;
            f.x[k] = g.dxdu * u + xv + g.ox;
            f.y[k] = g.dydu * u + yv + g.oy;
        }
        return;
    }
    // Below 2^53 the float64 sum c0 + k is exact, so it is the conversion's value, and
    // unlike a 64-bit unsigned conversion it vectorises.
    const double base = static_cast<double>(c0);
#ifdef TOVELA_FILL_AVX
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx) return fill_block_avx(f, g, base, xv, yv, n);
#endif
    const double dxdu = g.dxdu, dydu = g.dydu, ox = g.ox, oy = g.oy;
    for (std::size_t k = 0; k < n; ++k) {
        const double u = base + static_cast<double>(static_cast<int>(k));
        f.u[k] = u;
        f.x[k] = dxdu * u + xv + ox;
        f.y[k] = dydu * u + yv + oy;
    }
}

// Calls kernel(fields, first, n) for the rows [row_begin, row_end) of the grid in blocks of
// at most kBlock pixels of a row, `first` being the grid index of the block's first pixel;
// the rows are split into `threads` bands. A kernel that works element by element
// therefore gives the bits of one call over the materialised fields.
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
            const double xv = g.dxdv * v, yv = g.dydv * v;  // the same for the whole row
            std::fill_n(f.v, width, v);
            for (std::size_t c0 = 0; c0 < g.cols; c0 += kBlock) {
                const std::size_t n = std::min(kBlock, g.cols - c0);
                fill_block(f, g, c0, xv, yv, n);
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
