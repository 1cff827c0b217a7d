#include "coverage.hpp"

#include <cmath>
#include <utility>

namespace tovela {
namespace {

// Fraction of the mapped pixel on the right of the line, in closed form: the line is carried
// into pixel space, where the pixel is the unit square, and the square is reduced by
// reflections to a frame where the line runs upward at most 45 degrees from the second axis.
//
// A singular matrix is outside the domain: its divisions give infinities or NaN, which the
// strict comparisons send to 0 or 1 without geometric meaning (and without a trap).
inline double pixel_frac_1(double px, double py, double dir_y, double dir_x, double x, double y,
                           double u, double v, double dxdu, double dxdv, double dydu,
                           double dydv) {
    // Each inverse entry is divided by det on its own, not multiplied by 1/det.
    const double det = dxdu * dydv - dxdv * dydu;
    const double i_uu = dydv / det, i_uv = -dxdv / det;
    const double i_vu = -dydu / det, i_vv = dxdu / det;
    const double ex = px - x, ey = py - y;
    const double delta_u = ex * i_uu + i_uv * ey;
    const double delta_v = ex * i_vu + ey * i_vv;
    // The adjugate, not the inverse, carries the direction: for det < 0 it points against
    // the mapped direction, which cancels the mirroring by the map itself.
    double a = dydv * dir_x - dxdv * dir_y;
    double b = dxdu * dir_y - dydu * dir_x;
    const double len = std::sqrt(a * a + b * b);
    a /= len;
    b /= len;
    // Rounded through the pixel-space centre, so that far-off u, v give the same offsets as
    // the pixel's own grid would.
    double du = (u + delta_u) - u;
    double dv = (v + delta_v) - v;
    int reflections = 0;
    if (a < 0) a = -a, du = -du, ++reflections;
    if (b < 0) b = -b, dv = -dv, ++reflections;
    if (!(a < b)) std::swap(a, b), std::swap(du, dv), ++reflections;  // NaN swaps too

    // Crossings of the bottom and top edges, measured from the left edge.
    const double x1 = ((-0.5 - dv) * a) / b + du + 0.5;
    double left;
    if (x1 > 1) {
        left = 1;
    } else {
        const double x2 = ((0.5 - dv) * a) / b + du + 0.5;
        if (x2 > 1) {
            const double rest = 1 - x1;
            left = 1 - (b / (2 * a)) * (rest * rest);
        } else if (x1 > 0) {
            left = (x1 + x2) / 2;
        } else if (x2 > 0) {
            left = (b / (2 * a)) * (x2 * x2);
        } else {
            left = 0;
        }
    }
    return reflections % 2 == 0 ? 1 - left : left;
}

// Largest singular value of the pixel's matrix: no point of the pixel lies farther than this
// from its centre.
inline double size_bound(double dxdu, double dxdv, double dydu, double dydv) {
    const double p = dxdu + dydv, q = dxdv - dydu;
    const double r = dxdu - dydv, s = dxdv + dydu;
    return 0.5 * (std::sqrt(p * p + q * q) + std::sqrt(r * r + s * s));
}

inline double enclosed_circle_1(double u, double v, double x, double y, double cx, double cy,
                                double r, double dxdu, double dxdv, double dydu, double dydv) {
    const double ex = x - cx, ey = y - cy;
    const double d2 = ex * ex + ey * ey;
    const double s = size_bound(dxdu, dxdv, dydu, dydv);
    const double inner = r - s, outer = r + s;
    if (d2 < inner * inner) return 1;
    if (d2 > outer * outer) return 0;
    // Near the edge the circle is replaced by its tangent at the point nearest the centre,
    // directed so that the circle's centre is on its right.
    const double dist = std::sqrt(d2);
    const double tx = (r * ex) / dist + cx;
    const double ty = (r * ey) / dist + cy;
    return pixel_frac_1(tx, ty, -ex / dist, ey / dist, x, y, u, v, dxdu, dxdv, dydu, dydv);
}

inline double enclosed_strut_1(double u, double v, double x, double y, double diameter,
                               double px1, double py1, double dir_y1, double dir_x1, double px2,
                               double py2, double dir_y2, double dir_x2, double dxdu,
                               double dxdv, double dydu, double dydv) {
    // The disc limits the strut by pixel centres only.
    const double mx = (px1 + px2) * 0.5, my = (py1 + py2) * 0.5;
    const double ox = x - mx, oy = y - my;
    const double radius = diameter * 0.5;
    if (ox * ox + oy * oy >= radius * radius) return 0;
    const double w1 = dir_x1 * (y - py1) - dir_y1 * (x - px1);
    const double w2 = dir_x2 * (y - py2) - dir_y2 * (x - px2);
    const double s = size_bound(dxdu, dxdv, dydu, dydv);
    // 2s is a generous margin: the pixel reaches at most s * sqrt(2) / 2 from its centre.
    if (std::fabs(w1) < 2 * s || std::fabs(w2) < 2 * s) {
        return pixel_frac_1(px1, py1, dir_y1, dir_x1, x, y, u, v, dxdu, dxdv, dydu, dydv) -
               pixel_frac_1(px2, py2, dir_y2, dir_x2, x, y, u, v, dxdu, dxdv, dydu, dydv);
    }
    return w1 * w2 < 0 ? 1 : 0;
}

}  // namespace

void pixel_frac(const double *px, const double *py, const double *dir_y, const double *dir_x,
                const double *x, const double *y, const double *u, const double *v,
                const double *dxdu, const double *dxdv, const double *dydu, const double *dydv,
                double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = pixel_frac_1(px[i], py[i], dir_y[i], dir_x[i], x[i], y[i], u[i], v[i], dxdu[i],
                              dxdv[i], dydu[i], dydv[i]);
}

void pixel_frac(double px, double py, double dir_y, double dir_x, const double *x,
                const double *y, const double *u, const double *v, const double *dxdu,
                const double *dxdv, const double *dydu, const double *dydv, double *out,
                std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = pixel_frac_1(px, py, dir_y, dir_x, x[i], y[i], u[i], v[i], dxdu[i], dxdv[i],
                              dydu[i], dydv[i]);
}

void enclosed_circle(const double *u, const double *v, const double *x, const double *y,
                     double cx, double cy, double r, const double *dxdu, const double *dxdv,
                     const double *dydu, const double *dydv, double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = enclosed_circle_1(u[i], v[i], x[i], y[i], cx, cy, r, dxdu[i], dxdv[i], dydu[i],
                                   dydv[i]);
}

void enclosed_strut(const double *u, const double *v, const double *x, const double *y,
                    double diameter, double px1, double py1, double dir_y1, double dir_x1,
                    double px2, double py2, double dir_y2, double dir_x2, const double *dxdu,
                    const double *dxdv, const double *dydu, const double *dydv, double *out,
                    std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = enclosed_strut_1(u[i], v[i], x[i], y[i], diameter, px1, py1, dir_y1, dir_x1,
                                  px2, py2, dir_y2, dir_x2, dxdu[i], dxdv[i], dydu[i], dydv[i]);
}

}  // namespace tovela
