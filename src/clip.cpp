#include "clip.hpp"

#include "clip_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace tovela {
namespace {

struct Point {
    double x, y;
};

// The counters are caller memory that only ever grows; wrap instead of overflowing.
void increment(std::int32_t *counter) {
    *counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(*counter) + 1u);
}

void write_triangle(double *out, Point a, Point b, Point c) {
    out[0] = a.x;
    out[1] = a.y;
    out[2] = b.x;
    out[3] = b.y;
    out[4] = c.x;
    out[5] = c.y;
}

// Fan re-triangulation of q[0..m) from q[0]. The two products of the cross are rounded
// separately, so a triangle with two equal points has a cross of exactly 0 and is skipped
// with every other triangle below 1e-30 in area. Writes at most `room` triangles (and, when
// `sizes` is given, the |cross| of each); returns the number it would write, so a caller
// can tell when room ran out.
int fan_triangulate(const Point *q, int m, double *out, int room, double *sizes = nullptr) {
    int made = 0;
    for (int k = 1; k + 1 < m; ++k) {
        const double lhs = (q[k].x - q[0].x) * (q[k + 1].y - q[0].y);
        const double rhs = (q[k].y - q[0].y) * (q[k + 1].x - q[0].x);
        const double size = std::fabs(lhs - rhs);
        if (size < 2e-30) continue;
        if (made < room) {
            write_triangle(out + 6 * made, q[0], q[k], q[k + 1]);
            if (sizes) sizes[made] = size;
        }
        ++made;
    }
    return made;
}

// ---- circle --------------------------------------------------------------------------

struct CircleCrossings {
    bool has1 = false, has2 = false;
    Point x1{}, x2{};
};

CircleCrossings circle_crossings(Point a, Point b, double cx, double cy, double r) {
    CircleCrossings result;
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double qa = dx * dx + dy * dy;
    if (qa < 1e-30) return result;  // degenerate edge
    const double ex = a.x - cx;
    const double ey = a.y - cy;
    const double qb = 2 * (dx * ex + dy * ey);
    const double qc = ex * ex + ey * ey - r * r;
    const double disc = qb * qb - 4 * qa * qc;
    if (disc < 0) return result;
    const double s = std::sqrt(disc);
    const double t1 = (-qb - s) / (2 * qa);
    const double t2 = (-qb + s) / (2 * qa);
    if (t1 >= 0 && t1 <= 1) {
        result.has1 = true;
        result.x1 = {a.x + t1 * dx, a.y + t1 * dy};
    }
    // A tangent edge has two roots closer than 1e-12 and keeps only the first.
    if (t2 > t1 + 1e-12 && t2 >= 0 && t2 <= 1) {
        result.has2 = true;
        result.x2 = {a.x + t2 * dx, a.y + t2 * dy};
    }
    return result;
}

// ---- strut ---------------------------------------------------------------------------

double side_value(const Line &l, Point p) {
    return l.dir_x * (p.y - l.py) - l.dir_y * (p.x - l.px);
}

// In exact arithmetic a triangle peeled by four lines keeps at most 7 points and yields at
// most 7 pieces; the stores leave one point of slack.
constexpr int kPolygonCapacity = 8;
constexpr int kMaxPieces = 7;

// Stores of the fallback peel, large enough that nothing can overflow: a split gives each
// part at most two points per edge, so the current polygon grows at most 3, 6, 12, 24 and
// the four outside parts fan into at most 4 + 10 + 22 + 46 pieces.
constexpr int kWideCapacity = 48;
constexpr int kWidePieces = 82;

// Debris left by rounding near a boundary (repeated points, points on a straight run) spans
// a triangle of rounding size with its neighbours: about the unit roundoff times the
// coordinates' magnitude times the triangle's size. The limit is 1e-12 of the squared size,
// or 64 roundoffs of magnitude times size where the coordinates are large against the
// triangle (a small triangle far from the origin); both far below real geometry.
constexpr double kTidyRelative = 1e-12;
constexpr double kTidyRoundoffs = 64 * 2.220446049250313e-16;

// Removes repeated and collinear points in place; returns the new count (0 when fewer
// than three points remain). Each removal changes the area by at most limit / 2.
int tidy_polygon(Point *p, int n, double limit) {
    bool changed = true;
    while (changed && n >= 3) {
        changed = false;
        for (int k = 0; k < n && n >= 3; ++k) {
            const Point a = p[(k + n - 1) % n], b = p[k], c = p[(k + 1) % n];
            const double cross = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
            if (std::fabs(cross) <= limit) {
                std::copy(p + k + 1, p + n, p + k);
                --n;
                changed = true;
            }
        }
    }
    return n >= 3 ? n : 0;
}

// Splits `poly` by `line` into the part with w <= 0 (outside the strut) and the part with
// w >= 0 (inside); a point with w == 0 belongs to both. Each condition is spelled out in
// full, so a side value that is not a number contributes to neither part. False if a part
// would not fit in Capacity points.
template <int Capacity>
bool split_polygon(const Point *poly, int n, const Line &line, Point *outside, int *n_outside,
                   Point *inside, int *n_inside) {
    double w[Capacity];
    for (int k = 0; k < n; ++k) w[k] = side_value(line, poly[k]);
    int no = 0, ni = 0;
    bool fits = true;
    auto append = [&](Point *part, int &count, Point p) {
        if (count < Capacity)
            part[count++] = p;
        else
            fits = false;
    };
    for (int k = 0; k < n; ++k) {
        const int next = k + 1 < n ? k + 1 : 0;
        const Point a = poly[k], b = poly[next];
        const double wa = w[k], wb = w[next];
        auto crossing = [&] {
            const double t = wa / (wa - wb);
            return Point{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
        };
        if (wa <= 0) {
            append(outside, no, a);
            if (wb > 0) append(outside, no, crossing());
        } else if (wa > 0 && wb <= 0) {
            append(outside, no, crossing());
        }
        if (wa >= 0) {
            append(inside, ni, a);
            if (wb < 0) append(inside, ni, crossing());
        } else if (wa < 0 && wb >= 0) {
            append(inside, ni, crossing());
        }
    }
    *n_outside = no;
    *n_inside = ni;
    return fits;
}

// Peels the triangle by the four boundaries in order, writing the pieces outside the strut
// into `pieces` (room for Pieces) and, when `sizes` is given, each piece's |cross|. With
// `tidy`, each part loses its repeated and collinear points (below `tidy_limit`) before it
// is fanned or peeled further. Returns false when a polygon or the pieces would not fit;
// *n_pieces then counts only what fitted.
template <int Capacity, int Pieces>
bool peel_triangle(const double *tri, const Line *bounds, bool tidy, double tidy_limit,
                   double *pieces, double *sizes, int *n_pieces) {
    Point current[Capacity] = {{tri[0], tri[1]}, {tri[2], tri[3]}, {tri[4], tri[5]}};
    int n = 3;
    *n_pieces = 0;
    for (int b = 0; b < 4; ++b) {
        Point outside[Capacity], inside[Capacity];
        int no = 0, ni = 0;
        if (!split_polygon<Capacity>(current, n, bounds[b], outside, &no, inside, &ni))
            return false;
        if (tidy) {
            no = tidy_polygon(outside, no, tidy_limit);
            ni = tidy_polygon(inside, ni, tidy_limit);
        }
        if (no >= 3) {
            const int room = Pieces - *n_pieces;
            const int made = fan_triangulate(outside, no, pieces + 6 * *n_pieces, room,
                                             sizes ? sizes + *n_pieces : nullptr);
            *n_pieces += std::min(made, room);
            if (made > room) return false;
        }
        if (ni <= 2) break;
        std::copy(inside, inside + ni, current);
        n = ni;
    }
    return true;
}

// The peel for triangles whose exact peel overflows its stores: rounding near a boundary,
// or a strut of length 0 whose end lines coincide, leaves near-duplicate and collinear
// points that push a triangle past seven pieces. Peels again in stores that cannot
// overflow, with that debris removed, and writes at most kMaxPieces pieces to `pieces`;
// should more remain, the smallest go first (each at most a rounding-size sliver, since
// exact geometry has no more than seven). Returns the number written.
int peel_triangle_tidy(const double *tri, const Line *bounds, double strut_magnitude,
                       double *pieces) {
    const double xlo = std::min({tri[0], tri[2], tri[4]}), xhi = std::max({tri[0], tri[2], tri[4]});
    const double ylo = std::min({tri[1], tri[3], tri[5]}), yhi = std::max({tri[1], tri[3], tri[5]});
    const double size = std::max(xhi - xlo, yhi - ylo);
    double magnitude = strut_magnitude;
    for (int k = 0; k < 6; ++k) magnitude = std::max(magnitude, std::fabs(tri[k]));
    const double limit = std::max(kTidyRelative * size * size, kTidyRoundoffs * magnitude * size);

    double wide[6 * kWidePieces], sizes[kWidePieces];
    int n = 0;
    peel_triangle<kWideCapacity, kWidePieces>(tri, bounds, true, limit, wide, sizes, &n);
    while (n > kMaxPieces) {
        int smallest = 0;
        double smallest_size = std::isnan(sizes[0]) ? -1 : sizes[0];
        for (int k = 1; k < n; ++k) {
            const double s = std::isnan(sizes[k]) ? -1 : sizes[k];
            if (s < smallest_size) {
                smallest = k;
                smallest_size = s;
            }
        }
        std::copy(wide + 6 * (smallest + 1), wide + 6 * n, wide + 6 * smallest);
        std::copy(sizes + smallest + 1, sizes + n, sizes + smallest);
        --n;
    }
    std::copy(wide, wide + 6 * n, pieces);
    return n;
}

// ---- one triangle at a time, shared by the whole-list and the block-wise passes ------

enum Fate { kDropped, kCopied, kCut };

using detail::Circle;
using detail::StrutBounds;

// The whole-triangle decision from the vertex distances; kept[] tells which vertices are
// on the kept side (on the circle: kept in both modes).
inline Fate circle_fate(const double *tri, const Circle &c, bool kept[3]) {
    double d[3];
    for (int k = 0; k < 3; ++k) {
        const double ex = tri[2 * k] - c.cx, ey = tri[2 * k + 1] - c.cy;
        d[k] = std::sqrt(ex * ex + ey * ey);
        kept[k] = c.keep_inside ? d[k] <= c.r : d[k] >= c.r;
    }
    const double r = c.r, margin = c.margin;
    const bool all_within = d[0] <= r + margin && d[1] <= r + margin && d[2] <= r + margin;
    const bool all_beyond = d[0] >= r - margin && d[1] >= r - margin && d[2] >= r - margin;
    const bool copy_whole = c.keep_inside ? all_within : all_beyond;
    const bool drop_whole = c.keep_inside ? all_beyond : all_within;
    return copy_whole ? kCopied : drop_whole ? kDropped : kCut;
}

// The clip polygon of a cut triangle into poly (each edge contributes at most two points,
// so it never passes six); returns its point count.
inline int circle_polygon(const double *tri, const Circle &c, const bool kept[3], Point *poly) {
    const Point v[3] = {{tri[0], tri[1]}, {tri[2], tri[3]}, {tri[4], tri[5]}};
    int m = 0;
    for (int k = 0; k < 3; ++k) {
        const int next = (k + 1) % 3;
        if (kept[k]) poly[m++] = v[k];
        const CircleCrossings x = circle_crossings(v[k], v[next], c.cx, c.cy, c.r);
        if (kept[k] && !kept[next]) {
            if (x.has2)
                poly[m++] = x.x2;
            else if (x.has1)
                poly[m++] = x.x1;
        } else if (!kept[k] && kept[next]) {
            if (x.has1)
                poly[m++] = x.x1;
            else if (x.has2)
                poly[m++] = x.x2;
        } else if (!kept[k] && !kept[next] && x.has1 && x.has2) {
            poly[m++] = x.x1;
            poly[m++] = x.x2;
        }
    }
    return m;
}

// The side values decide: a triangle beyond one boundary is copied, one inside all four
// dropped. The boundaries are taken in turn and a triangle beyond one is copied without
// looking at the rest: the outcome depends only on which boundaries have all three values
// beyond, so this is the decision on all twelve values, and most triangles of a large list
// lie beyond the first or the second edge.
inline Fate strut_fate(const double *tri, const StrutBounds &s, const Line &edge1,
                       const Line &edge2, double margin) {
    const Point p[3] = {{tri[0], tri[1]}, {tri[2], tri[3]}, {tri[4], tri[5]}};
    bool inside_all = true;
    // True when one boundary's three values say copy; otherwise adds them to the drop test.
    const auto beyond = [&](double v0, double v1, double v2) {
        if (v0 <= -margin && v1 <= -margin && v2 <= -margin) return true;
        inside_all = inside_all && v0 >= margin && v1 >= margin && v2 >= margin;
        return false;
    };
    if (beyond(side_value(edge1, p[0]), side_value(edge1, p[1]), side_value(edge1, p[2])))
        return kCopied;
    if (beyond(side_value(edge2, p[0]), side_value(edge2, p[1]), side_value(edge2, p[2])))
        return kCopied;
    double along[3];
    for (int k = 0; k < 3; ++k) along[k] = s.ux * (p[k].x - s.mid_x) + s.uy * (p[k].y - s.mid_y);
    if (beyond(s.h + along[0], s.h + along[1], s.h + along[2])) return kCopied;
    if (beyond(s.h - along[0], s.h - along[1], s.h - along[2])) return kCopied;
    return inside_all ? kDropped : kCut;
}

// Every coordinate of the triangle finite and of magnitude at most `limit` (NaN fails the
// comparison). Tested without branches: the counting pass runs it on every triangle.
inline bool within_limit(const double *tri, double limit) {
    return (std::fabs(tri[0]) <= limit) & (std::fabs(tri[1]) <= limit) &
           (std::fabs(tri[2]) <= limit) & (std::fabs(tri[3]) <= limit) &
           (std::fabs(tri[4]) <= limit) & (std::fabs(tri[5]) <= limit);
}

// A whole triangle copied: input and output never overlap, so a fixed-size copy, which
// the compiler does in registers rather than by a library call.
inline void copy_triangle(const double *from, double *to) {
    std::memcpy(to, from, 6 * sizeof(double));
}

// The pieces of a cut triangle into pieces (room for kMaxPieces); returns their number.
inline int strut_pieces(const double *tri, const Line *bounds, double magnitude, double *pieces) {
    int n_pieces = 0;
    // Only a triangle whose exact peel overflows is peeled again, tidily; every other
    // keeps the exact pieces.
    if (!peel_triangle<kPolygonCapacity, kMaxPieces>(tri, bounds, false, 0, pieces, nullptr,
                                                     &n_pieces))
        n_pieces = peel_triangle_tidy(tri, bounds, magnitude, pieces);
    return n_pieces;
}

// The boundaries copied out of the caller's StrutBounds, which the output written by the
// same loop could otherwise alias.
struct StrutLines {
    Line bounds[4];
    explicit StrutLines(const StrutBounds &s) { std::copy(s.lines, s.lines + 4, bounds); }
};

}  // namespace

namespace detail {

std::ptrdiff_t clip_circle_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                                 const Circle &circle, double *out_triangles,
                                 std::int32_t *dropped_count, std::int32_t *clipped_count) {
    std::ptrdiff_t written = 0;  // 64-bit offsets: 4 x tri_count triangles may pass 2^31 / 6
    for (std::ptrdiff_t t = begin; t < end; ++t) {
        const double *tri = triangles + 6 * t;
        bool kept[3];
        const Fate fate = circle_fate(tri, circle, kept);
        double *out = out_triangles + 6 * written;
        if (fate == kCopied) {
            copy_triangle(tri, out);
            ++written;
            continue;
        }
        if (fate == kDropped) {
            increment(dropped_count);
            continue;
        }
        Point poly[6];
        const int m = circle_polygon(tri, circle, kept, poly);
        if (m < 3) {
            increment(dropped_count);
            continue;
        }
        increment(clipped_count);
        written += fan_triangulate(poly, m, out, 4);
    }
    return written;
}

std::ptrdiff_t count_circle_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                                  const Circle &circle, double limit, std::uint8_t *writes,
                                  std::int32_t *dropped_count, std::int32_t *clipped_count) {
    std::ptrdiff_t written = 0;
    for (std::ptrdiff_t t = begin; t < end; ++t) {
        const double *tri = triangles + 6 * t;
        if (limit > 0 && !within_limit(tri, limit)) return -1;
        bool kept[3];
        const Fate fate = circle_fate(tri, circle, kept);
        writes[t] = kWritesNothing;
        if (fate == kCopied) {
            writes[t] = kWritesCopy;
            ++written;
            continue;
        }
        if (fate == kDropped) {
            increment(dropped_count);
            continue;
        }
        Point poly[6];
        const int m = circle_polygon(tri, circle, kept, poly);
        if (m < 3) {
            increment(dropped_count);
            continue;
        }
        increment(clipped_count);
        const int made = fan_triangulate(poly, m, nullptr, 0);
        if (made > 0) writes[t] = kWritesPieces;
        written += made;
    }
    return written;
}

void write_circle_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                        const Circle &circle, const std::uint8_t *writes, double *out_triangles) {
    std::ptrdiff_t written = 0;
    for (std::ptrdiff_t t = begin; t < end; ++t) {
        const double *tri = triangles + 6 * t;
        double *out = out_triangles + 6 * written;
        if (writes[t] == kWritesCopy) {
            copy_triangle(tri, out);
            ++written;
        } else if (writes[t] == kWritesPieces) {
            bool kept[3];
            circle_fate(tri, circle, kept);
            Point poly[6];
            const int m = circle_polygon(tri, circle, kept, poly);
            written += fan_triangulate(poly, m, out, 4);
        }
    }
}

StrutBounds strut_bounds(const StrutBox &strut) {
    const double mid_x = strut.mid_x, mid_y = strut.mid_y, length = strut.length;
    // Orient both edges so that the midpoint of the edge points lies on their left.
    const Point m = {(strut.first.px + strut.second.px) * 0.5,
                     (strut.first.py + strut.second.py) * 0.5};
    Line edge1 = strut.first;
    Line edge2 = strut.second;
    const double w1m = side_value(edge1, m), w2m = side_value(edge2, m);
    if (w1m < 0) edge1.dir_y = -edge1.dir_y, edge1.dir_x = -edge1.dir_x;
    if (w2m < 0) edge2.dir_y = -edge2.dir_y, edge2.dir_x = -edge2.dir_x;
    // An edge through the midpoint coincides with the other one (a strut of zero width):
    // the midpoint then says nothing about its sense, and as passed both edges could keep
    // the same half-plane as "inside". Facing it against the other edge makes the strut
    // the line itself, of zero area, so nothing off the line is removed.
    const auto facing_against = [](Line &e, const Line &other) {
        if (e.dir_x * other.dir_x + e.dir_y * other.dir_y > 0)
            e.dir_y = -e.dir_y, e.dir_x = -e.dir_x;
    };
    if (w2m == 0)
        facing_against(edge2, edge1);
    else if (w1m == 0)
        facing_against(edge1, edge2);
    // The axis comes from the directions as passed.
    const double sx = strut.first.dir_x + strut.second.dir_x;
    const double sy = strut.first.dir_y + strut.second.dir_y;
    const double norm = std::sqrt(sx * sx + sy * sy);
    StrutBounds s;
    s.ux = sx / norm;
    s.uy = sy / norm;
    s.h = length * 0.5;
    s.mid_x = mid_x;
    s.mid_y = mid_y;
    const double ux = s.ux, uy = s.uy, h = s.h;
    // The end lines run across the axis: directions (uy, -ux) and (-uy, ux).
    s.lines[0] = edge1;
    s.lines[1] = edge2;
    s.lines[2] = {mid_x - h * ux, mid_y - h * uy, uy, -ux};
    s.lines[3] = {mid_x + h * ux, mid_y + h * uy, -uy, ux};
    s.magnitude = 0;
    for (const Line &line : s.lines)
        s.magnitude = std::max({s.magnitude, std::fabs(line.px), std::fabs(line.py)});
    return s;
}

std::ptrdiff_t clip_strut_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                                const StrutBounds &strut, double margin, double *out_triangles,
                                std::int32_t *dropped_count, std::int32_t *clipped_count) {
    const StrutLines lines(strut);
    std::ptrdiff_t written = 0;
    for (std::ptrdiff_t t = begin; t < end; ++t) {
        const double *tri = triangles + 6 * t;
        const Fate fate = strut_fate(tri, strut, lines.bounds[0], lines.bounds[1], margin);
        double *out = out_triangles + 6 * written;
        if (fate == kCopied) {
            copy_triangle(tri, out);
            ++written;
            continue;
        }
        if (fate == kDropped) {
            increment(dropped_count);
            continue;
        }
        double pieces[6 * kMaxPieces];
        const int n_pieces = strut_pieces(tri, lines.bounds, strut.magnitude, pieces);
        if (n_pieces == 0) {
            increment(dropped_count);
            continue;
        }
        increment(clipped_count);
        std::copy(pieces, pieces + 6 * n_pieces, out);
        written += n_pieces;
    }
    return written;
}

std::ptrdiff_t count_strut_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                                 const StrutBounds &strut, double margin, double limit,
                                 std::uint8_t *writes, std::int32_t *dropped_count,
                                 std::int32_t *clipped_count) {
    const StrutLines lines(strut);
    std::ptrdiff_t written = 0;
    for (std::ptrdiff_t t = begin; t < end; ++t) {
        const double *tri = triangles + 6 * t;
        if (limit > 0 && !within_limit(tri, limit)) return -1;
        const Fate fate = strut_fate(tri, strut, lines.bounds[0], lines.bounds[1], margin);
        writes[t] = kWritesNothing;
        if (fate == kCopied) {
            writes[t] = kWritesCopy;
            ++written;
            continue;
        }
        if (fate == kDropped) {
            increment(dropped_count);
            continue;
        }
        double pieces[6 * kMaxPieces];
        const int n_pieces = strut_pieces(tri, lines.bounds, strut.magnitude, pieces);
        if (n_pieces == 0) {
            increment(dropped_count);
            continue;
        }
        increment(clipped_count);
        writes[t] = kWritesPieces;
        written += n_pieces;
    }
    return written;
}

void write_strut_range(const double *triangles, std::ptrdiff_t begin, std::ptrdiff_t end,
                       const StrutBounds &strut, const std::uint8_t *writes,
                       double *out_triangles) {
    const StrutLines lines(strut);
    std::ptrdiff_t written = 0;
    for (std::ptrdiff_t t = begin; t < end; ++t) {
        const double *tri = triangles + 6 * t;
        double *out = out_triangles + 6 * written;
        if (writes[t] == kWritesCopy) {
            copy_triangle(tri, out);
            ++written;
        } else if (writes[t] == kWritesPieces) {
            double pieces[6 * kMaxPieces];
            const int n_pieces = strut_pieces(tri, lines.bounds, strut.magnitude, pieces);
            std::copy(pieces, pieces + 6 * n_pieces, out);
            written += n_pieces;
        }
    }
}

}  // namespace detail

int clip_triangles_to_circle(const double *triangles, int tri_count, double cx, double cy, double r,
                             int keep_inside, double margin, double *out_triangles,
                             std::int32_t *dropped_count, std::int32_t *clipped_count) {
    if (tri_count <= 0) return 0;
    const detail::Circle circle = {cx, cy, r, keep_inside, margin};
    return static_cast<int>(detail::clip_circle_range(triangles, 0, tri_count, circle,
                                                      out_triangles, dropped_count, clipped_count));
}

int clip_triangles_to_strut(const double *triangles, int tri_count, const StrutBox &box,
                            double margin, double *out_triangles, std::int32_t *dropped_count,
                            std::int32_t *clipped_count) {
    if (tri_count <= 0) return 0;
    const detail::StrutBounds strut = detail::strut_bounds(box);
    return static_cast<int>(detail::clip_strut_range(triangles, 0, tri_count, strut, margin,
                                                     out_triangles, dropped_count, clipped_count));
}

}  // namespace tovela
