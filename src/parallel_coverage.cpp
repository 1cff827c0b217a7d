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

void pixel_frac_threaded(const LineFields &lines, const PixelFields &pixels, double *out,
                         std::size_t n, int threads) {
    in_ranges(n, threads, [&](std::size_t b, std::size_t e) {
        pixel_frac(lines.from(b), pixels.from(b), out + b, e - b);
    });
}

void pixel_frac_threaded(const Line &line, const PixelFields &pixels, double *out, std::size_t n,
                         int threads) {
    in_ranges(n, threads, [&](std::size_t b, std::size_t e) {
        pixel_frac(line, pixels.from(b), out + b, e - b);
    });
}

void enclosed_circle_threaded(const PixelFields &pixels, double cx, double cy, double r,
                              double *out, std::size_t n, int threads) {
    in_ranges(n, threads, [&](std::size_t b, std::size_t e) {
        enclosed_circle(pixels.from(b), cx, cy, r, out + b, e - b);
    });
}

void enclosed_strut_threaded(const PixelFields &pixels, const Strut &strut, double *out,
                             std::size_t n, int threads) {
    in_ranges(n, threads, [&](std::size_t b, std::size_t e) {
        enclosed_strut(pixels.from(b), strut, out + b, e - b);
    });
}

}  // namespace tovela
