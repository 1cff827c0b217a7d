// The edges of a set of rings sorted into horizontal bands, and the exact predicates on
// them: what the validity decision, the crossing count and the winding numbers of the
// arrangement path share (ring_validity.hpp, ring_arrangement.hpp).
//
// A feature's vertices are scaled by the power of two that brings its largest coordinate
// into [1, 2) (exact), so that the error-free products of orient() neither overflow nor,
// for coordinates not below 2^-440 of the largest, leave the normal range. An edge enters
// every band that its y range reaches, by one monotone rounding of its end points' y, so two
// edges that meet at a point both enter the band of that point's y, and every edge that a
// horizontal line through a point crosses is in that point's band.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scratch.hpp"

namespace tovela::bands {

// The most per-band counters (4 bytes each) the threads of a band sort keep between them:
// fewer threads sort the bands of a feature with very many bands.
constexpr std::size_t kHistogramRoom = std::size_t{1} << 22;

// Sign of the determinant of (b - a, c - a): +1 when c lies left of the line from a to b,
// -1 right, 0 on it; exact for finite input whose products stay in the normal range.
int orient(double ax, double ay, double bx, double by, double cx, double cy);

struct Edge {
    double ax, ay, bx, by;
};

enum class Meeting { kApart, kCross, kTouch };

// How two edges meet: not at all, at one point inside both (crossing), or otherwise (an end
// point on the other edge, or a shared stretch of a line).
Meeting meet(const Edge &p, const Edge &q);

// The crossing number of an edge for a horizontal ray from (px, py) towards +x, as the
// winding number counts it: +1 upwards past the point's left, -1 downwards, else 0.
int crossing_number(const Edge &e, double px, double py);

// A view of n elements of a scratch buffer.
template <typename T>
struct Span {
    T *items = nullptr;
    std::size_t n = 0;
    T &operator[](std::size_t i) const { return items[i]; }
    T *data() const { return items; }
    std::size_t size() const { return n; }
    bool empty() const { return n == 0; }
};

// The edges of the rings [ring_begin, ring_end) of a feature: edges of no length dropped,
// every ring closed, vertices scaled. Held in scratch memory that the calling thread keeps
// (scratch.hpp): destroy it on the thread that read it.
struct FeatureEdges {
    double scale = 1.0;  // the power of two the vertices were multiplied by
    Span<Edge> edges;
    Span<std::uint32_t> edge_ring;        // ring of each edge, counted from ring_begin
    std::vector<std::size_t> ring_edges;  // the edges of ring r: [ring_edges[r], ring_edges[r+1])
    double y_low = 0.0, y_high = 0.0, y_heights = 0.0;  // the edges' y range, summed heights

    double xmin(std::size_t e) const { return std::min(edges[e].ax, edges[e].bx); }
    double xmax(std::size_t e) const { return std::max(edges[e].ax, edges[e].bx); }
    double ymin(std::size_t e) const { return std::min(edges[e].ay, edges[e].by); }
    double ymax(std::size_t e) const { return std::max(edges[e].ay, edges[e].by); }

    // False (and nothing decided) when a vertex is not finite, there are 2^32 edges or
    // more, or, with `exact`, a nonzero coordinate is too small beside the largest for
    // exact products (without it, predicates on such vertices may round).
    bool read(const double *xy, const std::int64_t *ring_offsets, std::size_t ring_begin,
              std::size_t ring_end, bool exact = true, int threads = 1);

private:
    std::unique_ptr<Scratch> memory_;
};

// Whether f is the edge right after e in their ring (the last edge followed by the first).
bool follows(const FeatureEdges &fe, std::size_t e, std::size_t f);

// Whether consecutive edges meet beyond their common vertex: the second running back along
// the first (a spike).
bool runs_back(const Edge &first, const Edge &second);

// An edge of a band, with its box and its first band: what the pair loops read, in one
// place.
struct BandItem {
    double xmin, xmax, ymin, ymax;
    std::uint32_t edge, first_band;
};

class Bands {
public:
    // False when the edges would enter more bands than 2^32 in all.
    bool build(const FeatureEdges &fe, int threads = 1);

    std::size_t count() const { return n_bands_; }
    std::size_t size_of(std::size_t b) const { return start[b + 1] - start[b]; }
    // The band of a (scaled) y within the edges' y range.
    std::size_t band_of(double y) const;

    // The edges of band b with their x ranges into `items`, sorted by smallest x (then
    // edge); returns how many pairs of them have overlapping x ranges.
    std::size_t sorted_items(const FeatureEdges &fe, std::size_t b,
                             std::vector<BandItem> &items) const;
    // The same without the count.
    void sort_items(const FeatureEdges &fe, std::size_t b, std::vector<BandItem> &items) const;

    Span<std::size_t> start;         // band b: entries [start[b], start[b + 1])
    Span<std::uint32_t> entries;     // edge indices
    Span<std::uint32_t> first_band;  // the lowest band each edge enters

private:
    std::unique_ptr<Scratch> memory_, entry_memory_;
    double y0_ = 0.0, per_unit_ = 0.0;
    std::size_t n_bands_ = 1;
};

}  // namespace tovela::bands
