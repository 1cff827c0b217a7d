// Polygon rings into the pixel space of an affine grid, as polygon_coverage.hpp takes them: the
// vertices mapped by the inverse of the grid's map, and every ring oriented there (a
// mirroring map reverses every ring, so orientation in the plane would not do).
//
//   xy            n_vertices (x, y) pairs of float64, read: the plane vertices ring after
//                 ring, each ring as given (shapely closes a ring by repeating its first
//                 vertex; the coverage closes rings implicitly, so the repeat is an edge
//                 of no height there)
//   ring_offsets  n_rings + 1 int64, read: ring i is the vertices [ring_offsets[i],
//                 ring_offsets[i + 1]); ring_offsets[0] = 0, non-decreasing,
//                 ring_offsets[n_rings] = n_vertices
//   exterior      n_rings uint8, read: nonzero for a polygon's exterior ring, 0 for a hole
//   u, v          n_vertices float64 each, written: vertex k in pixel space, its ring
//                 reversed when its orientation there is the wrong one
//
// The grid's map (an AffineMap, its matrix [a b; c d] = [dxdu dxdv; dydu dydv]) takes pixel
// space (u, v) to the plane point (a u + b v + ox, c u + d v + oy).
// Its inverse is taken as u = (d (x - ox) - b (y - oy)) / det and v = (a (y - oy) -
// c (x - ox)) / det, det = a d - b c, every operation rounded as written (the kernels
// compile without contraction), so the bits are those of the same expressions evaluated by
// numpy over arrays.
//
// Orientation: twice a ring's signed area is the sum of u[k] v[k+1] - u[k+1] v[k] over its
// consecutive vertices, the ring closed implicitly (a closed ring's repeat of its first
// vertex adds nothing). Its sign is decided exactly, for any finite coordinates: a float
// sum of the trapezoids (u[k+1] - u[k]) (v[k+1] + v[k]) where its error bound settles the
// sign, otherwise an exact fixed-point sum of the products (nothing rounds, nothing
// overflows). An exterior whose area is not positive, and a hole whose area is positive, is
// reversed in place; a ring of area exactly 0 counts as not positive.
//
// Returns n_vertices when every mapped coordinate is finite. Otherwise u and v hold the
// mapped vertices unoriented, and the result names the first vertex whose u is not finite
// (axis 0), or, when every u is, the first whose v is not (axis 1).
//
// std::invalid_argument before any write when the offsets break the contract above.
// Cost: O(n_vertices + n_rings), split over up to `threads` threads (vertices, then rings,
// in ranges: the bits do not depend on the count). A ring of 2^15 vertices or more is
// oriented on all of them, one such ring after another: its float sum in parts (the bound
// holds for any order of the terms, and the sign it settles is the exact one) and its
// reversal in halves. On one thread nothing is allocated; on
// more, handing out the ranges may throw std::bad_alloc, with u and v then partly written
// (the vertices are mapped before the rings are handed out) and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry.hpp"

namespace tovela {

struct UnmappedVertex {
    std::size_t vertex;  // n_vertices when every vertex maps to finite coordinates
    int axis;            // 0: u is not finite, 1: v is not (u finite for every vertex)
};

UnmappedVertex rings_to_pixels(const double *xy, std::size_t n_vertices,
                               const std::int64_t *ring_offsets, const std::uint8_t *exterior,
                               std::size_t n_rings, const AffineMap &map, double *u, double *v,
                               int threads = 1);

}  // namespace tovela
