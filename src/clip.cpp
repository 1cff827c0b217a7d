#include "clip.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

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
// with every other triangle below 1e-30 in area. Writes at most `room` triangles; returns
// the number it would write, so a caller can tell when room ran out.
int fan_triangulate(const Point *q, int m, double *out, int room) {
    int made = 0;
    for (int k = 1; k + 1 < m; ++k) {
        const double lhs = (q[k].x - q[0].x) * (q[k + 1].y - q[0].y);
        const double rhs = (q[k].y - q[0].y) * (q[k + 1].x - q[0].x);
        if (std::fabs(lhs - rhs) < 2e-30) continue;
        if (made < room) write_triangle(out + 6 * made, q[0], q[k], q[k + 1]);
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

struct DirectedLine {
    double px, py, dir_y, dir_x;
};

double side_value(const DirectedLine &l, Point p) {
    return l.dir_x * (p.y - l.py) - l.dir_y * (p.x - l.px);
}

// In exact arithmetic a triangle peeled by four lines keeps at most 7 points and yields at
// most 7 pieces; the stores leave one point of slack.
constexpr int kPolygonCapacity = 8;
constexpr int kMaxPieces = 7;

// Points whose triangle with their neighbours is this small, relative to the squared size
// of the input triangle, are rounding debris: repeats and points on a straight run. Far
// above the rounding of a crossing (about 1e-16), far below any real geometry.
constexpr double kTidyTolerance = 1e-12;

// Removes repeated and collinear points in place; returns the new count (0 when fewer
// than three points remain).
int tidy_polygon(Point *p, int n, double area_scale) {
    const double limit = kTidyTolerance * area_scale;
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
// w >= 0 (inside); a point with w == 0 belongs to both. False if a part would not fit.
bool split_polygon(const Point *poly, int n, const DirectedLine &line, Point *outside,
                   int *n_outside, Point *inside, int *n_inside) {
    double w[kPolygonCapacity];
    for (int k = 0; k < n; ++k) w[k] = side_value(line, poly[k]);
    int no = 0, ni = 0;
    bool fits = true;
    auto append = [&](Point *part, int &count, Point p) {
        if (count < kPolygonCapacity)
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
        } else if (wb <= 0) {
            append(outside, no, crossing());
        }
        if (wa >= 0) {
            append(inside, ni, a);
            if (wb < 0) append(inside, ni, crossing());
        } else if (wb >= 0) {
            append(inside, ni, crossing());
        }
    }
    *n_outside = no;
    *n_inside = ni;
    return fits;
}

// Peels the triangle by the four boundaries in order, writing the pieces outside the strut
// into `pieces` (room for kMaxPieces). With `tidy`, each part loses its repeated and
// collinear points before it is fanned or peeled further. Returns false when a polygon or
// the pieces would not fit; *n_pieces then counts only what fitted.
bool peel_triangle(const double *tri, const DirectedLine *bounds, bool tidy, double *pieces,
                   int *n_pieces) {
    Point current[kPolygonCapacity] = {{tri[0], tri[1]}, {tri[2], tri[3]}, {tri[4], tri[5]}};
    int n = 3;
    double area_scale = 0;
    if (tidy) {
        const double w = std::max({tri[0], tri[2], tri[4]}) - std::min({tri[0], tri[2], tri[4]});
        const double h = std::max({tri[1], tri[3], tri[5]}) - std::min({tri[1], tri[3], tri[5]});
        area_scale = std::max(w, h) * std::max(w, h);
    }
    *n_pieces = 0;
    for (int b = 0; b < 4; ++b) {
        Point outside[kPolygonCapacity], inside[kPolygonCapacity];
        int no = 0, ni = 0;
        if (!split_polygon(current, n, bounds[b], outside, &no, inside, &ni)) return false;
        if (tidy) {
            no = tidy_polygon(outside, no, area_scale);
            ni = tidy_polygon(inside, ni, area_scale);
        }
        if (no >= 3) {
            const int room = kMaxPieces - *n_pieces;
            const int made = fan_triangulate(outside, no, pieces + 6 * *n_pieces, room);
            *n_pieces += std::min(made, room);
            if (made > room) return false;
        }
        if (ni <= 2) break;
        std::copy(inside, inside + ni, current);
        n = ni;
    }
    return true;
}

}  // namespace

int clip_triangles_to_circle(const double *triangles, int tri_count, double cx, double cy,
                             double r, int keep_inside, double margin, double *out_triangles,
                             std::int32_t *dropped_count, std::int32_t *clipped_count) {
    if (tri_count <= 0) return 0;
    std::ptrdiff_t written = 0;  // 64-bit offsets: 4 x tri_count triangles may pass 2^31 / 6
    for (int t = 0; t < tri_count; ++t) {
        const double *tri = triangles + 6 * static_cast<std::ptrdiff_t>(t);
        const Point v[3] = {{tri[0], tri[1]}, {tri[2], tri[3]}, {tri[4], tri[5]}};
        double d[3];
        bool kept[3];
        for (int k = 0; k < 3; ++k) {
            const double ex = v[k].x - cx, ey = v[k].y - cy;
            d[k] = std::sqrt(ex * ex + ey * ey);
            kept[k] = keep_inside ? d[k] <= r : d[k] >= r;  // on the circle: kept in both modes
        }
        const bool all_within = d[0] <= r + margin && d[1] <= r + margin && d[2] <= r + margin;
        const bool all_beyond = d[0] >= r - margin && d[1] >= r - margin && d[2] >= r - margin;
        const bool copy_whole = keep_inside ? all_within : all_beyond;
        const bool drop_whole = keep_inside ? all_beyond : all_within;
        double *out = out_triangles + 6 * written;
        if (copy_whole) {
            std::copy(tri, tri + 6, out);
            ++written;
            continue;
        }
        if (drop_whole) {
            increment(dropped_count);
            continue;
        }
        // Each edge contributes at most two points, so the polygon never passes six.
        Point poly[6];
        int m = 0;
        for (int k = 0; k < 3; ++k) {
            const int next = (k + 1) % 3;
            if (kept[k]) poly[m++] = v[k];
            const CircleCrossings x = circle_crossings(v[k], v[next], cx, cy, r);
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
        if (m < 3) {
            increment(dropped_count);
            continue;
        }
        increment(clipped_count);
        written += fan_triangulate(poly, m, out, 4);
    }
    return static_cast<int>(written);
}

int clip_triangles_to_strut(const double *triangles, int tri_count, double px1, double py1,
                            double dir_y1, double dir_x1, double px2, double py2, double dir_y2,
                            double dir_x2, double mid_x, double mid_y, double length,
                            double margin, double *out_triangles, std::int32_t *dropped_count,
                            std::int32_t *clipped_count) {
    if (tri_count <= 0) return 0;
    // Orient both edges so that the midpoint of the edge points lies on their left.
    const Point m = {(px1 + px2) * 0.5, (py1 + py2) * 0.5};
    DirectedLine edge1 = {px1, py1, dir_y1, dir_x1};
    DirectedLine edge2 = {px2, py2, dir_y2, dir_x2};
    if (side_value(edge1, m) < 0) edge1.dir_y = -edge1.dir_y, edge1.dir_x = -edge1.dir_x;
    if (side_value(edge2, m) < 0) edge2.dir_y = -edge2.dir_y, edge2.dir_x = -edge2.dir_x;
    // The axis comes from the directions as passed.
    const double sx = dir_x1 + dir_x2, sy = dir_y1 + dir_y2;
    const double norm = std::sqrt(sx * sx + sy * sy);
    const double ux = sx / norm, uy = sy / norm;
    const double h = length * 0.5;
    const DirectedLine bounds[4] = {
        edge1,
        edge2,
        {mid_x - h * ux, mid_y - h * uy, -ux, uy},
        {mid_x + h * ux, mid_y + h * uy, ux, -uy},
    };

    std::ptrdiff_t written = 0;
    for (int t = 0; t < tri_count; ++t) {
        const double *tri = triangles + 6 * static_cast<std::ptrdiff_t>(t);
        double values[4][3];
        for (int k = 0; k < 3; ++k) {
            const Point p = {tri[2 * k], tri[2 * k + 1]};
            const double along = ux * (p.x - mid_x) + uy * (p.y - mid_y);
            values[0][k] = side_value(edge1, p);
            values[1][k] = side_value(edge2, p);
            values[2][k] = h + along;
            values[3][k] = h - along;
        }
        bool beyond_one = false, inside_all = true;
        for (const auto &v : values) {
            beyond_one = beyond_one || (v[0] <= -margin && v[1] <= -margin && v[2] <= -margin);
            inside_all = inside_all && v[0] >= margin && v[1] >= margin && v[2] >= margin;
        }
        double *out = out_triangles + 6 * written;
        if (beyond_one) {
            std::copy(tri, tri + 6, out);
            ++written;
            continue;
        }
        if (inside_all) {
            increment(dropped_count);
            continue;
        }
        double pieces[6 * kMaxPieces];
        int n_pieces = 0;
        // Rounding near a boundary, or a strut of length 0 whose end lines coincide, can
        // leave near-duplicate and collinear points that push a triangle past seven pieces;
        // only then is it peeled again with that debris removed. If even that does not fit
        // (non-finite or extreme coordinates), the first seven pieces are kept.
        if (!peel_triangle(tri, bounds, false, pieces, &n_pieces))
            peel_triangle(tri, bounds, true, pieces, &n_pieces);
        if (n_pieces == 0) {
            increment(dropped_count);
            continue;
        }
        increment(clipped_count);
        std::copy(pieces, pieces + 6 * n_pieces, out);
        written += n_pieces;
    }
    return static_cast<int>(written);
}

}  // namespace tovela
