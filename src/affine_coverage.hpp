// Coverage of a whole grid of pixels under one affine map, without per-pixel fields.
//
// An affine grid has `rows` x `cols` pixels, pixel (r, c) in row r and column c. Its fields
// are those of a mapped pixel (coverage.hpp):
//   u = c, v = r (as float64)
//   x = dxdu * u + dxdv * v + ox      each product rounded, then their sum, then + ox
//   y = dydu * u + dydv * v + oy      likewise
//   matrix [dxdu dxdv; dydu dydv], the same for every pixel
// Each function gives, bit for bit, what the function of the same name in coverage.hpp
// gives on these fields materialised as arrays; only the work differs: no field is read,
// and runs of a row that the shape settles whole (certain_value, coverage.hpp) are filled
// without forming their fields.
//
// Every function covers one window of the grid, the rows [row_begin, row_end) and columns
// [col_begin, col_end), each pixel's fields formed from its own (global) row and column, so a
// window gives the bits of those pixels of the whole grid's call; the window's own buffers
// hold it alone. Buffer contract, for every function:
//   out      (row_end - row_begin) x (col_end - col_begin) float64, pixel (r, c) at element
//            (r - row_begin) * (col_end - col_begin) + (c - col_begin); nothing else is
//            read or written
//   lines    (per-pixel form) px, py, dir_x, dir_y, each of out's shape and layout; they
//            may not overlap `out` except element for element
// row_begin <= row_end <= rows and col_begin <= col_end <= cols, else std::invalid_argument
// before anything is written. `threads` > 1 cuts the window's rows into pieces that up to
// that many threads take in turn; the bits do not depend on it. Where the threads cannot
// be had, the calling thread takes every piece.
#pragma once

#include <cstddef>

#include "geometry.hpp"

namespace tovela {

// A grid of rows x cols pixels and the map of its pixel space into the plane.
struct AffineGrid {
    std::size_t rows, cols;
    AffineMap map;
};

// Fraction of each pixel on the right of one shared line.
void affine_pixel_frac(const AffineGrid &grid, const Line &line, double *out, std::size_t row_begin,
                       std::size_t row_end, std::size_t col_begin, std::size_t col_end,
                       int threads);

// Fraction of each pixel on the right of its own line (window-shaped arrays).
void affine_pixel_frac(const AffineGrid &grid, const LineFields &lines, double *out,
                       std::size_t row_begin, std::size_t row_end, std::size_t col_begin,
                       std::size_t col_end, int threads);

// Fraction of each pixel inside the circle of radius r around (cx, cy), with the
// precondition of enclosed_circle.
void affine_enclosed_circle(const AffineGrid &grid, double cx, double cy, double r, double *out,
                            std::size_t row_begin, std::size_t row_end, std::size_t col_begin,
                            std::size_t col_end, int threads);

// Fraction of each pixel inside the strut, as enclosed_strut.
void affine_enclosed_strut(const AffineGrid &grid, const Strut &strut, double *out,
                           std::size_t row_begin, std::size_t row_end, std::size_t col_begin,
                           std::size_t col_end, int threads);

}  // namespace tovela
