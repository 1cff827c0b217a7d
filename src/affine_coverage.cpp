#include "affine_coverage.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "coverage.hpp"
#include "parallel.hpp"

// Where the processor has AVX, the fields are formed four lanes at a time (the same
// operations per lane, nothing fused) and large outputs are written past the caches.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOVELA_AFFINE_AVX 1
#include <immintrin.h>
#endif

namespace tovela {
namespace {

// Pixels per block: the four field blocks (16 KiB) and the output stay in the first-level
// cache between being filled and being read, and a block is long enough that the kernel's
// per-call set-up (its first frame) is noise.
constexpr std::size_t kBlock = 512;

// The fields of up to kBlock consecutive pixels of one row, in the layout the array kernels
// read; the matrix is the grid's one matrix, which the kernels' one-matrix forms take as it
// is, with the bits of constant matrix arrays.
struct Fields {
    alignas(32) double u[kBlock], v[kBlock], x[kBlock], y[kBlock];
    alignas(32) double result[kBlock];  // where the kernel writes when the output streams
    PixelMatrix m;
};

// Doubles are exact integers up to here, and so are sums of two of them below it.
constexpr std::size_t kExact = std::size_t{1} << 53;

// The fields of one block that change along the row: u = c0 + k, and x and y formed from
// it, the row's products dxdv * v and dydv * v already rounded.
#ifdef TOVELA_AFFINE_AVX
bool has_avx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

__attribute__((target("avx"))) void fill_block_avx(Fields &f, const AffineGrid &g, double base,
                                                   double xv, double yv, std::size_t n) {
    const __m256d dxdu = _mm256_set1_pd(g.dxdu), dydu = _mm256_set1_pd(g.dydu);
    const __m256d xo = _mm256_set1_pd(xv), yo = _mm256_set1_pd(yv);
    const __m256d ox = _mm256_set1_pd(g.ox), oy = _mm256_set1_pd(g.oy);
    // Whole numbers below 2^53 add exactly, so stepping u by 4 keeps u[k] == base + k.
    __m256d u = _mm256_add_pd(_mm256_set1_pd(base), _mm256_setr_pd(0, 1, 2, 3));
    const __m256d step = _mm256_set1_pd(4);
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        _mm256_store_pd(f.u + k, u);
        _mm256_store_pd(f.x + k, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dxdu, u), xo), ox));
        _mm256_store_pd(f.y + k, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dydu, u), yo), oy));
        u = _mm256_add_pd(u, step);
    }
    for (; k < n; ++k) {
        const double uk = base + static_cast<double>(static_cast<int>(k));
        f.u[k] = uk;
        f.x[k] = g.dxdu * uk + xv + g.ox;
        f.y[k] = g.dydu * uk + yv + g.oy;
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
#ifdef TOVELA_AFFINE_AVX
    if (has_avx()) return fill_block_avx(f, g, base, xv, yv, n);
#endif
    const double dxdu = g.dxdu, dydu = g.dydu, ox = g.ox, oy = g.oy;
    for (std::size_t k = 0; k < n; ++k) {
        const double u = base + static_cast<double>(static_cast<int>(k));
        f.u[k] = u;
        f.x[k] = dxdu * u + xv + ox;
        f.y[k] = dydu * u + yv + oy;
    }
}

// An output this large is written once and not read again before it leaves the caches:
// writing it past them saves reading every line in before it is overwritten.
constexpr std::size_t kStreamBytes = std::size_t{16} << 20;

#ifdef TOVELA_AFFINE_AVX
// dst[k] = src[k], k < n, the 32-byte aligned part by non-temporal stores. src is 32-byte
// aligned; dst is as the caller gives it, a float64 array at worst misaligned entirely.
__attribute__((target("avx"))) void stream_copy(double *dst, const double *src, std::size_t n) {
    std::size_t k = 0;
    for (; k < n && reinterpret_cast<std::uintptr_t>(dst + k) % 32 != 0; ++k) dst[k] = src[k];
    for (; k + 4 <= n; k += 4) _mm256_stream_pd(dst + k, _mm256_loadu_pd(src + k));
    for (; k < n; ++k) dst[k] = src[k];
}

// Non-temporal stores are weakly ordered: they must be complete before the band's end
// publishes the output to the thread that joins it.
__attribute__((target("avx"))) void stream_fence() { _mm_sfence(); }
#endif

// Calls kernel(fields, first, n, result) for the window [row_begin, row_end) x
// [col_begin, col_end) of the grid in blocks of at most kBlock pixels of a row, `first` being
// the window index of the block's first pixel (its element in the window's buffers); the
// kernel writes the block's n results to `result`, which is out + first or, for a large
// output, a block that is then streamed there. The fields are formed from the global row and
// column, and the rows are split into `threads` bands. A kernel that works element by element
// therefore gives the bits of one call over the materialised fields of the whole grid.
template <typename Kernel>
void for_each_block(const AffineGrid &g, double *out, std::size_t row_begin, std::size_t row_end,
                    std::size_t col_begin, std::size_t col_end, int threads, Kernel kernel) {
    if (!(row_begin <= row_end && row_end <= g.rows))
        throw std::invalid_argument("row range outside the grid");
    if (!(col_begin <= col_end && col_end <= g.cols))
        throw std::invalid_argument("column range outside the grid");
    const std::size_t width = col_end - col_begin;
    if (width == 0) return;
    bool stream = false;
#ifdef TOVELA_AFFINE_AVX
    // About (row_end - row_begin) * width * 8 > kStreamBytes, without overflow.
    stream = has_avx() && row_end - row_begin > kStreamBytes / sizeof(double) / width;
#endif
    parallel_ranges(row_end - row_begin, threads, [&](std::size_t begin, std::size_t end) {
        Fields f;
        f.m = {g.dxdu, g.dxdv, g.dydu, g.dydv};
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t r = row_begin + k;
            const double v = static_cast<double>(r);
            const double xv = g.dxdv * v, yv = g.dydv * v;  // the same for the whole row
            std::fill_n(f.v, std::min(kBlock, width), v);
            for (std::size_t c0 = col_begin; c0 < col_end; c0 += kBlock) {
                const std::size_t n = std::min(kBlock, col_end - c0);
                fill_block(f, g, c0, xv, yv, n);
                const std::size_t first = k * width + (c0 - col_begin);
#ifdef TOVELA_AFFINE_AVX
                if (stream) {
                    kernel(f, first, n, f.result);
                    stream_copy(out + first, f.result, n);
                    continue;
                }
#endif
                kernel(f, first, n, out + first);
            }
        }
#ifdef TOVELA_AFFINE_AVX
        if (stream) stream_fence();
#endif
    });
}

}  // namespace

void affine_pixel_frac(const AffineGrid &grid, double px, double py, double dir_y, double dir_x,
                       double *out, std::size_t row_begin, std::size_t row_end,
                       std::size_t col_begin, std::size_t col_end, int threads) {
    for_each_block(grid, out, row_begin, row_end, col_begin, col_end, threads,
                   [&](Fields &f, std::size_t, std::size_t n, double *result) {
                       pixel_frac(px, py, dir_y, dir_x, f.x, f.y, f.u, f.v, f.m, result, n);
                   });
}

void affine_pixel_frac(const AffineGrid &grid, const double *px, const double *py,
                       const double *dir_y, const double *dir_x, double *out, std::size_t row_begin,
                       std::size_t row_end, std::size_t col_begin, std::size_t col_end,
                       int threads) {
    for_each_block(grid, out, row_begin, row_end, col_begin, col_end, threads,
                   [&](Fields &f, std::size_t first, std::size_t n, double *result) {
                       pixel_frac(px + first, py + first, dir_y + first, dir_x + first, f.x, f.y,
                                  f.u, f.v, f.m, result, n);
                   });
}

void affine_enclosed_circle(const AffineGrid &grid, double cx, double cy, double r, double *out,
                            std::size_t row_begin, std::size_t row_end, std::size_t col_begin,
                            std::size_t col_end, int threads) {
    for_each_block(grid, out, row_begin, row_end, col_begin, col_end, threads,
                   [&](Fields &f, std::size_t, std::size_t n, double *result) {
                       enclosed_circle(f.u, f.v, f.x, f.y, cx, cy, r, f.m, result, n);
                   });
}

void affine_enclosed_strut(const AffineGrid &grid, double diameter, double px1, double py1,
                           double dir_y1, double dir_x1, double px2, double py2, double dir_y2,
                           double dir_x2, double *out, std::size_t row_begin, std::size_t row_end,
                           std::size_t col_begin, std::size_t col_end, int threads) {
    for_each_block(grid, out, row_begin, row_end, col_begin, col_end, threads,
                   [&](Fields &f, std::size_t, std::size_t n, double *result) {
                       enclosed_strut(f.u, f.v, f.x, f.y, diameter, px1, py1, dir_y1, dir_x1, px2,
                                      py2, dir_y2, dir_x2, f.m, result, n);
                   });
}

}  // namespace tovela
