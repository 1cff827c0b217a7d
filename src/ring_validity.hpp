// Whether the rings of a feature wind 0 or 1 around every point, so that their signed
// coverages add up to the region they enclose with no Boolean operation first.
//
//   xy               n_vertices (x, y) pairs of float64, read: the vertices ring after ring;
//                    a ring may repeat its first vertex at its end or not (every ring is
//                    closed by the edge from its last vertex back to its first), and
//                    repeated consecutive vertices are edges of no length, skipped
//   ring_offsets     n_rings + 1 int64, read: ring i is the vertices [ring_offsets[i],
//                    ring_offsets[i + 1]); 0 first, non-decreasing, n_vertices last
//   exterior         n_rings uint8, read, or null: with roles, nonzero for a polygon's
//                    exterior ring and 0 for a hole, each to be oriented so (exteriors
//                    counter-clockwise); null for rings given without roles, which keep the
//                    orientation they are given in
//   nonzero          rings without roles only: 0 for the even-odd rule, 1 for nonzero
//   feature_offsets  n_features + 1 int64, read: feature k is the rings
//                    [feature_offsets[k], feature_offsets[k + 1]); 0 first, non-decreasing,
//                    n_rings last. Features are decided independently of each other.
//   verdicts         n_features uint8, written: one RingVerdict per feature
//   roles            n_rings uint8, written when `exterior` is null (and left alone
//                    otherwise): 1 for a ring that its feature's region has inside it next
//                    to it (an exterior), 0 for one that has it outside (a hole), for the
//                    features whose verdict is kDisjoint; 0 for the rings of the others
//
// kDisjoint: no two edges of the feature meet, apart from the consecutive edges of a ring
// at their common vertex, and the rings, so nested, wind 0 or 1 around every point:
//   * with roles: every exterior lies inside no exterior and as many holes as exteriors
//     of the feature, and every hole inside one more exterior than holes;
//   * even-odd rule: always (the roles are the parity of the nesting depth);
//   * nonzero rule: the winding of the rings as given is nonzero exactly where the
//     nesting depth is odd, on both sides of every ring (the region is then the even-odd
//     one: nested rings of opposite orientations, disjoint rings of any).
// Touching is not accepted: rings that meet at a point (a vertex on another edge, two
// equal vertices, a ring through one of its own vertices twice) or along a segment, and
// rings of fewer than three edges, are kTouching, left undecided, since whether they wind
// 0 or 1 depends on how they meet there. kCrossing is definite: two edges cross at a point
// inside both, so the windings around that point take three values, never only 0 and 1.
//
// Arithmetic: every decision rests on the signs of 2 x 2 orientation determinants of input
// vertices, computed exactly (a floating-point filter, then error-free products and sums)
// after scaling a feature's vertices by the power of two that brings its largest
// coordinate into [1, 2). A feature with a nonzero coordinate below 2^-440 times its
// largest, where products of such scaled coordinates could fall below the normal range, is
// kTouching (undecided) rather than decided inexactly; so is one whose vertices are not all
// finite.
//
// Cost: the edges are sorted into horizontal bands (their count chosen so that the edges
// enter about two bands each on average); within a band only edges whose x ranges overlap
// are compared, each pair once, and each ring's winding is taken by the edges of one band.
// When the pairs of a band would pass kWorkPerEdge per edge of it plus kBandFloor (many
// long edges over one another), or the winding reads of a feature kReadsPerEdge per edge
// plus kBandFloor (many rings in a row: each ring's winding reads the band through its
// first vertex), the feature is kTooMuchWork, undecided, without that work done:
// O(n log n) time in the edges of a feature and O(n) memory in any case. Features of at least
// kThreadedEdges vertices are split over up to `threads` threads (vertices, bands, rings),
// smaller ones run on one thread each, features spread over the threads; the verdicts do
// not depend on the thread count. The work comes in units of a band or a ring range.
//
// std::invalid_argument before any write when the offsets break the contract above;
// std::bad_alloc (nothing written) when the work buffers cannot be allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {

enum RingVerdict : std::uint8_t {
    kDisjoint = 0,     // the rings wind 0 or 1 everywhere (roles as stated above)
    kCrossing = 1,     // two edges cross
    kNested = 2,       // no edges meet, but the nesting winds outside 0 and 1
    kTouching = 3,     // edges meet without crossing (or degenerate ring): undecided
    kTooMuchWork = 4,  // beyond the work bound: undecided
};

constexpr std::size_t kWorkPerEdge = 64;
constexpr std::size_t kReadsPerEdge = 512;
constexpr std::size_t kBandFloor = std::size_t{1} << 12;
constexpr std::size_t kThreadedEdges = std::size_t{1} << 14;

void decide_ring_validity(const double *xy, std::size_t n_vertices,
                          const std::int64_t *ring_offsets, std::size_t n_rings,
                          const std::uint8_t *exterior, int nonzero,
                          const std::int64_t *feature_offsets, std::size_t n_features,
                          std::uint8_t *verdicts, std::uint8_t *roles, int threads);

}  // namespace tovela
