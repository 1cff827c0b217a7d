// Exact coverage of the cells of a grid by polygon rings, by accumulation-buffer scan
// conversion: one pass over the edges, then one prefix sum along each row.
//
// Pixel space: cell (r, c) is the unit square [c - 0.5, c + 0.5] x [r - 0.5, r + 0.5],
// for 0 <= r < rows and 0 <= c < cols. Vertices arrive already mapped into that space.
//
//   x, y          n_vertices float64 each, read: vertex k is (x[k], y[k])
//   ring_offsets  n_rings + 1 int64, read: ring i is the vertices [ring_offsets[i],
//                 ring_offsets[i + 1]), closed implicitly (its last vertex joins its first);
//                 offsets non-decreasing, ring_offsets[n_rings] = n_vertices
//   band          (row_end - row_begin) x cols float64, row-major, written: the rows
//                 [row_begin, row_end) of the grid, row k holding grid row row_begin + k,
//                 overwritten, never read first
//
// Each cell receives the integral over the cell of the rings' summed winding number,
// counted positive around rings of positive signed area (counter-clockwise when the first
// axis points right and the second up), clamped to [0, 1]. For valid rings, exteriors of
// positive and holes of negative signed area, that is the covered fraction of the cell.
//
// Rows are independent: a call with a row range writes exactly the bits that a call over
// all rows writes into those rows, because every cell receives the same terms in the same
// order (edge order, then column order within a row), whatever the range. Bands of ranges
// that do not overlap may be computed concurrently, also as parts of one grid's buffer.
//
// Rounding: the terms added to a cell are multiples of 2^-50 (heights are differences of
// quantized row fractions, and the part of a height carried to the next cell is quantized
// too), so their sums are exact while they stay below 8 in magnitude: always for rings
// that wind at most a few times around any point. Then a cell that no edge enters gets
// exactly the winding number of its row (exactly 0 or 1 for valid rings), and cell (r, c)
// differs from the exact integral by at most
//     sum over the edges meeting row r in columns 0 .. c of  (2^-49 + 16 u (L + 2)),
// u = 2^-53, L the edge's length in pixels once clipped to the grid: half a quantum per
// quantized value, and crossing points that are measured from the lower end of their
// edge, so they carry errors of a few ulps of its length, not of its distance from the
// origin. The vertices' own rounding into pixel space is the caller's (half an ulp of
// their coordinates: about 2.3e-13 at 4096). Sums past 8 in magnitude lose exactness and
// add u times their magnitude per addition.
//
// Domain: any finite coordinates, up to the largest double, taken as exact however far they
// are: what reaches the grid is placed there to the precision of the grid's own
// coordinates. Edges are clipped to the grid before they are walked: parts above or
// below it are dropped, parts left of it carry their full height into column 0, parts
// right of it are dropped, so no huge value reaches the walk and no cell outside the grid
// is addressed. An edge with a coordinate beyond max(rows, cols) + 1 that the kernel's
// working frame (every coordinate plus 0.5) would round (every magnitude from 2^52 on, and
// a few just below a power of two) is clipped while its ends are exact, its crossings
// summed without rounding before they round once: rounding a far vertex first would move
// the edge where it crosses the grid by up to half that vertex's ulp. Every other edge
// gets the bits it always had. An edge with a coordinate that is not finite is skipped
// (the caller rejects such vertices: skipping one breaks its ring). Rings of fewer than 3
// vertices are skipped; zero-area rings and repeated or collinear vertices deposit terms
// that cancel within the bound above. Cost: O(n_vertices + crossed cells + cells of the
// range); no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {

// Writes the winding-number coverage of rows [row_begin, row_end) of the rows x cols grid
// into `band`; nothing outside it is addressed. row_end is clamped to rows; an empty range
// writes nothing.
void polygon_coverage_band(const double *x, const double *y, const std::int64_t *ring_offsets,
                           std::size_t n_rings, std::size_t rows, std::size_t cols,
                           std::size_t row_begin, std::size_t row_end, double *band);

// Rows [row_begin, row_end) and columns [col_begin, col_end) of the coverage into a
// window of their own: `window` is (row_end - row_begin) x (col_end - col_begin) float64,
// row-major, written, never read first. Cell (r, c) of the window receives exactly the bits
// that polygon_coverage_band writes for cell (row_begin + r, col_begin + c) of the grid when no
// vertex lies left of column col_begin (x + 0.5 >= col_begin for every vertex; any
// vertices when col_begin = 0). Why: a cell's value is the running sum of the terms
// deposited into its row up to its column, and an edge deposits only into the columns its
// x range meets (column 0 for parts left of the grid) and the one after; with nothing
// before col_begin, the window's running sums start from the same +0.0 and add the same
// terms in the same order. Vertices stay in the whole grid's pixel space: shifting them
// into a frame of the window would round them. Terms that fall at col_end or beyond are
// dropped (they reach no cell of the window). row_end and col_end are clamped to the grid;
// an empty window writes nothing. No allocation.
void polygon_coverage_window(const double *x, const double *y, const std::int64_t *ring_offsets,
                             std::size_t n_rings, std::size_t rows, std::size_t cols,
                             std::size_t row_begin, std::size_t row_end, std::size_t col_begin,
                             std::size_t col_end, double *window);

// polygon_coverage_band over `threads` threads, the same bits at any count: the edges are
// sorted once into blocks of a few rows, and each block deposits its own edges into a
// buffer that stays in cache before its running sums are stored. Cost O(n_vertices +
// crossed cells + cells of the range) in all, shared by the threads; allocates the sorted
// edges (24 bytes per run of edges and block it reaches) and takes a block buffer per
// thread (256 KiB, or 4 rows where those are larger) from the scratch that the calling
// thread keeps between calls (scratch.hpp). threads <= 1 runs on the calling thread: the
// plain call up to 2^20 cells, the blocks beyond. std::invalid_argument unless row_begin
// <= row_end <= rows, and std::bad_alloc, before any write. A stop (interrupt.hpp) comes
// between blocks: the blocks done by then hold their final values, the others what they
// held before.
void polygon_coverage_band_threaded(const double *x, const double *y,
                                    const std::int64_t *ring_offsets, std::size_t n_rings,
                                    std::size_t rows, std::size_t cols, std::size_t row_begin,
                                    std::size_t row_end, double *band, int threads);

// The rows of polygon_coverage_band_threaded handed to `visit` instead of stored: for
// blocks of a few whole rows, visit(context, r0, r1, cells) with `cells` (r1 - r0) x cols
// float64, row r0 first, holding exactly the bits polygon_coverage writes into those rows.
// Every row of [row_begin, row_end) is visited once, on any of the threads and possibly
// concurrently with other blocks; `cells` is valid only during the visit. Allocates as
// polygon_coverage_band_threaded does, plus a block buffer per thread; the same errors
// before any visit. A stop comes between blocks: the blocks visited by then were visited
// whole.
using VisitBlock = void (*)(void *context, std::size_t r0, std::size_t r1, const double *cells);

void polygon_coverage_visit_blocks(const double *x, const double *y,
                                   const std::int64_t *ring_offsets, std::size_t n_rings,
                                   std::size_t rows, std::size_t cols, std::size_t row_begin,
                                   std::size_t row_end, int threads, VisitBlock visit,
                                   void *context);

}  // namespace tovela
