// Triangle rasterization: exact overlap of a triangle with a unit pixel box, and
// deposition of weighted triangles onto a centred square grid.
//
// Triangle record: six float64 values x0, y0, x1, y1, x2, y2; arrays of them are packed
// back to back, triangle t starting at value 6t. Either orientation is accepted.
//
// Centred grid of `size` x `size` float64 values, row-major: pixel (i, j) is the square
// [i - 0.5, i + 0.5] x [j - 0.5, j + 0.5] and lives at row j + h, column i + h, with
// h = (size - 1) / 2 truncated. For an even size the last row and column are never written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {

// Area of `triangle` (one record, read only) inside pixel (i, j). At least 0 and at most 1
// up to rounding: results are never clamped, a fully covered pixel may give 1 + 4.4e-16.
double clip_area(const double *triangle, int i, int j);

// Adds numerators[t] / denominators[t] x overlap area into every pixel of `image` that
// triangle t overlaps, for t in [0, tri_count).
//   triangles     tri_count records, read
//   numerators    tri_count float64, read
//   denominators  tri_count float64, read; a value <= 0 skips its triangle
//   image         size x size float64, read and written in place (never cleared)
// Nothing but `image` is written; tri_count <= 0 or size <= 0 reads and writes nothing.
void accumulate_triangles(const double *triangles, const double *numerators,
                          const double *denominators, double *image, int tri_count, int size);

// The rows [row_begin, row_end) of the image that accumulate_triangles deposits, on
// `threads` threads (at most one per row), into a buffer of their own: the same triangle
// arrays, and
//   band  (row_end - row_begin) x size float64, row k holding image row row_begin + k
//         (pixel row j = row_begin + k - h); read and written in place (never cleared)
// The rows are split into bands and each band deposits, in triangle order, every triangle
// that reaches it, so each pixel receives the same terms in the same order: every value
// written has the bits that the image row gets from one accumulate_triangles call, for any
// range and any `threads`, and ranges that partition [0, size) deposited into zeroed
// buffers and stacked give exactly the image of one call on a zeroed image (the range
// [0, size) into the image itself is that call). threads <= 1 runs on the calling thread.
// Nothing outside the band is addressed. std::invalid_argument, before anything is read
// or written, unless 0 <= row_begin <= row_end <= max(size, 0). Allocates 8 bytes per 64
// triangles (the rows they reach) and 8 per row and thread (the rows' cost, which places
// the bands); a failed allocation throws std::bad_alloc before `band` is touched. Calls on
// separate bands may run at the same time.
void accumulate_triangles_rows(const double *triangles, const double *numerators,
                               const double *denominators, double *band, int tri_count, int size,
                               std::ptrdiff_t row_begin, std::ptrdiff_t row_end, int threads);

}  // namespace tovela
