#include "affine_coverage.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "coverage.hpp"
#include "dispatch.hpp"
#include "interrupt.hpp"
#include "parallel.hpp"

// Where the processor has AVX, the fields are formed four lanes at a time (the same
// operations per lane, nothing fused) and large outputs are written past the caches. The
// baseline build leaves both out, as it does every dispatched path (dispatch.hpp).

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

    PixelCentres centres() const { return {x, y, u, v}; }
};

// Doubles are exact integers up to here, and so are sums of two of them below it.
constexpr std::size_t kExact = std::size_t{1} << 53;

// The fields of one block that change along the row: u = c0 + k, and x and y formed from
// it, the row's products dxdv * v and dydv * v already rounded.
#ifdef TOVELA_AVX
TOVELA_TARGET_AVX void fill_block_avx(Fields &f, const AffineMap &g, double base, double xv,
                                      double yv, std::size_t n) {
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

void fill_block(Fields &f, const AffineMap &g, std::size_t c0, double xv, double yv,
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
#ifdef TOVELA_AVX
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

#ifdef TOVELA_AVX
// dst[k] = src[k], k < n, the 32-byte aligned part by non-temporal stores. src is 32-byte
// aligned; dst is as the caller gives it, a float64 array at worst misaligned entirely.
TOVELA_TARGET_AVX void stream_copy(double *dst, const double *src, std::size_t n) {
    std::size_t k = 0;
    for (; k < n && reinterpret_cast<std::uintptr_t>(dst + k) % 32 != 0; ++k) dst[k] = src[k];
    for (; k + 4 <= n; k += 4) _mm256_stream_pd(dst + k, _mm256_loadu_pd(src + k));
    for (; k < n; ++k) dst[k] = src[k];
}

// dst[k] = value, k < n, likewise.
TOVELA_TARGET_AVX void stream_fill(double *dst, double value, std::size_t n) {
    std::size_t k = 0;
    for (; k < n && reinterpret_cast<std::uintptr_t>(dst + k) % 32 != 0; ++k) dst[k] = value;
    const __m256d lanes = _mm256_set1_pd(value);
    for (; k + 4 <= n; k += 4) _mm256_stream_pd(dst + k, lanes);
    for (; k < n; ++k) dst[k] = value;
}

// Non-temporal stores are weakly ordered: they must be complete before the band's end
// publishes the output to the thread that joins it.
TOVELA_TARGET_AVX void stream_fence() { _mm_sfence(); }
#endif

// Pixels per run that certain_value (coverage.hpp) is asked to decide at once, where the
// block around them is not decided whole: short enough that a shape's edge leaves most runs
// of its rows decided, long enough that deciding costs little next to covering.
constexpr std::size_t kRun = 64;

// Pixels between two boundaries at which a call may stop (interrupt.hpp): whole rows of at
// least this many, some microseconds of work (a row of 4096 pixels that the shape settles
// takes one), so that the boundaries cost nothing measurable.
constexpr std::size_t kStopPixels = std::size_t{1} << 15;

// What a kernel of the block form decides without its fields: nothing, for per-pixel lines.
struct DecidesNothing {
    static constexpr bool decides = false;
    double operator()(const CentreBox &) const { return kUncertain; }
};

// The runs of a shape's plan (coverage.hpp).
template <typename Plan>
struct DecidesByPlan {
    static constexpr bool decides = true;
    Plan plan;
    double operator()(const CentreBox &box) const { return certain_value(plan, box); }
};

// Rows per piece that the threads take in turn (parallel_pieces): about a huge page of
// output (2 MiB), so that a fresh output's pages are each first touched by one thread, and
// at least four pieces a thread, so that a thread slowed by the machine costs little.
std::size_t piece_rows(std::size_t rows, std::size_t width, int threads) {
    const std::size_t page_rows = std::max<std::size_t>(1, (std::size_t{2} << 20) / 8 / width);
    const std::size_t share = rows / (4 * static_cast<std::size_t>(std::max(threads, 1)));
    return std::max<std::size_t>(1, std::min(page_rows, share));
}

// Calls kernel(fields, first, n, result) for the window [row_begin, row_end) x
// [col_begin, col_end) of the grid in blocks of at most kBlock pixels of a row, `first` being
// the window index of the block's first pixel (its element in the window's buffers); the
// kernel writes the block's n results to `result`, which is out + first or, for a large
// output, a block that is then streamed there. The fields are formed from the global row and
// column, and the rows are cut into pieces that up to `threads` threads take in turn. A kernel
// that works element by element therefore gives the bits of one call over the materialised
// fields of the whole grid.
//
// Before a block is covered, decide(box) may settle it whole, or run by run: the box holds
// the centres of the pixels between its two ends (see coverage.hpp), formed by the
// operations that form their fields; a settled run is filled with the value every one of its
// pixels would get, and only the rest is covered.
template <typename Decide, typename Kernel>
void for_each_block(const AffineGrid &grid, double *out, std::size_t row_begin, std::size_t row_end,
                    std::size_t col_begin, std::size_t col_end, int threads, Decide decide,
                    Kernel kernel) {
    const AffineMap &g = grid.map;
    if (!(row_begin <= row_end && row_end <= grid.rows))
        throw std::invalid_argument("row range outside the grid");
    if (!(col_begin <= col_end && col_end <= grid.cols))
        throw std::invalid_argument("column range outside the grid");
    const std::size_t width = col_end - col_begin;
    if (width == 0) return;
    bool stream = false;
#ifdef TOVELA_AVX
    // About (row_end - row_begin) * width * 8 > kStreamBytes, without overflow.
    stream = has_avx() && row_end - row_begin > kStreamBytes / sizeof(double) / width;
#endif
    const std::size_t rows = row_end - row_begin, piece = piece_rows(rows, width, threads);
    parallel_pieces(rows, piece, threads, [&](std::size_t begin, std::size_t end) {
        Fields f;
        std::size_t since_stop_point = 0;
        for (std::size_t k = begin; k < end; ++k) {
            if ((since_stop_point += width) >= kStopPixels) {
                since_stop_point = 0;
                try {
                    stop_point();
                } catch (...) {
#ifdef TOVELA_AVX
                    // What was streamed is complete before the stop reaches the thread
                    // that joins this one.
                    if (stream) stream_fence();
#endif
                    throw;
                }
            }
            const std::size_t r = row_begin + k;
            const double v = static_cast<double>(r);
            const double xv = g.dxdv * v, yv = g.dydv * v;  // the same for the whole row
            const std::size_t row_first = k * width;  // the window's element of column col_begin
            std::fill_n(f.v, std::min(kBlock, width), v);
            auto cover = [&](std::size_t c0, std::size_t c1) {  // the columns [c0, c1)
                if (c1 == c0) return;
                fill_block(f, g, c0, xv, yv, c1 - c0);
                const std::size_t first = row_first + (c0 - col_begin);
#ifdef TOVELA_AVX
                if (stream) {
                    kernel(f, first, c1 - c0, f.result);
                    stream_copy(out + first, f.result, c1 - c0);
                    return;
                }
#endif
                kernel(f, first, c1 - c0, out + first);
            };
            auto settle = [&](std::size_t c0, std::size_t c1) {  // certain_value of [c0, c1)
                // The end pixels' centres, as fill_block forms them.
                const double u0 = static_cast<double>(c0), u1 = static_cast<double>(c1 - 1);
                const double x0 = g.dxdu * u0 + xv + g.ox, x1 = g.dxdu * u1 + xv + g.ox;
                const double y0 = g.dydu * u0 + yv + g.oy, y1 = g.dydu * u1 + yv + g.oy;
                CentreBox box{};
                // Ordered so that a NaN end stays in the box, where it decides nothing.
                const auto order = [](double a, double b, double &lo, double &hi) {
                    const bool ascending = a <= b;
                    lo = ascending ? a : b;
                    hi = ascending ? b : a;
                };
                order(x0, x1, box.x_lo, box.x_hi);
                order(y0, y1, box.y_lo, box.y_hi);
                box.u_hi = u1;
                box.v = v;
                const double value = decide(box);
                if (value == kUncertain) return false;
                const std::size_t first = row_first + (c0 - col_begin);
#ifdef TOVELA_AVX
                if (stream) {
                    stream_fill(out + first, value, c1 - c0);
                    return true;
                }
#endif
                std::fill_n(out + first, c1 - c0, value);
                return true;
            };
            for (std::size_t c0 = col_begin; c0 < col_end; c0 += kBlock) {
                const std::size_t c1 = c0 + std::min(kBlock, col_end - c0);
                if constexpr (!Decide::decides) {
                    cover(c0, c1);
                } else if (!settle(c0, c1)) {
                    // Run by run; the runs left are covered together, at most a block.
                    std::size_t open = c0;
                    for (std::size_t s = c0; s < c1; s += kRun) {
                        const std::size_t e = std::min(s + kRun, c1);
                        if (settle(s, e)) {
                            cover(open, s);
                            open = e;
                        }
                    }
                    cover(open, c1);
                }
            }
        }
#ifdef TOVELA_AVX
        if (stream) stream_fence();
#endif
    });
}

}  // namespace

void affine_pixel_frac(const AffineGrid &grid, const Line &line, double *out, std::size_t row_begin,
                       std::size_t row_end, std::size_t col_begin, std::size_t col_end,
                       int threads) {
    const DecidesByPlan<HalfPlanePlan> decide{half_plane_plan(line, grid.map)};
    for_each_block(grid, out, row_begin, row_end, col_begin, col_end, threads, decide,
                   [&](Fields &f, std::size_t, std::size_t n, double *result) {
                       pixel_frac(line, f.centres(), grid.map, result, n);
                   });
}

void affine_pixel_frac(const AffineGrid &grid, const LineFields &lines, double *out,
                       std::size_t row_begin, std::size_t row_end, std::size_t col_begin,
                       std::size_t col_end, int threads) {
    for_each_block(grid, out, row_begin, row_end, col_begin, col_end, threads, DecidesNothing{},
                   [&](Fields &f, std::size_t first, std::size_t n, double *result) {
                       pixel_frac(lines.from(first), f.centres(), grid.map, result, n);
                   });
}

void affine_enclosed_circle(const AffineGrid &grid, double cx, double cy, double r, double *out,
                            std::size_t row_begin, std::size_t row_end, std::size_t col_begin,
                            std::size_t col_end, int threads) {
    const DecidesByPlan<CirclePlan> decide{circle_plan(cx, cy, r, grid.map)};
    for_each_block(grid, out, row_begin, row_end, col_begin, col_end, threads, decide,
                   [&](Fields &f, std::size_t, std::size_t n, double *result) {
                       enclosed_circle(f.centres(), cx, cy, r, grid.map, result, n);
                   });
}

void affine_enclosed_strut(const AffineGrid &grid, const Strut &strut, double *out,
                           std::size_t row_begin, std::size_t row_end, std::size_t col_begin,
                           std::size_t col_end, int threads) {
    const DecidesByPlan<StrutPlan> decide{strut_plan(strut, grid.map)};
    for_each_block(grid, out, row_begin, row_end, col_begin, col_end, threads, decide,
                   [&](Fields &f, std::size_t, std::size_t n, double *result) {
                       enclosed_strut(f.centres(), strut, grid.map, result, n);
                   });
}

}  // namespace tovela
