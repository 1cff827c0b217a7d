#include "coverage.hpp"

#include <cmath>
#include <utility>

// Four pixels at a time with AVX where the processor has it: every lane performs the scalar
// kernel's operations in the same order (packed IEEE division and square root round exactly
// like their scalar forms, and nothing is fused), and the five cases become selections made
// in reverse order of precedence, so the bits match the scalar kernel's exactly. The scalar
// kernel stays the definition, and handles the last n % 4 pixels.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOVELA_AVX 1
#include <immintrin.h>
#endif

namespace tovela {
namespace {

// Fraction of the mapped pixel on the right of the line, in closed form: the line is carried
// into pixel space, where the pixel is the unit square, and the square is reduced by
// reflections to a frame where the line runs upward at most 45 degrees from the second axis.
//
// A singular matrix (det == 0 as computed) is outside the domain and deliberately left
// untested: a check would cost a branch per pixel, and the result stays harmless. Every
// inverse entry is then an infinity or NaN, so both offsets are too, both edge crossings come
// out as the same infinity or NaN, and only the whole-or-nothing cases can be met: the result
// is exactly 0 or 1, without geometric meaning and without a trap. Callers who need a defined
// value for such pixels mask det == 0 themselves.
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


#ifdef TOVELA_AVX
#define TOVELA_TARGET_AVX __attribute__((target("avx")))

using V = __m256d;

TOVELA_TARGET_AVX inline V splat(double a) { return _mm256_set1_pd(a); }
TOVELA_TARGET_AVX inline V add(V a, V b) { return _mm256_add_pd(a, b); }
TOVELA_TARGET_AVX inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
TOVELA_TARGET_AVX inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
TOVELA_TARGET_AVX inline V div(V a, V b) { return _mm256_div_pd(a, b); }
TOVELA_TARGET_AVX inline V neg(V a) { return _mm256_xor_pd(a, splat(-0.0)); }
TOVELA_TARGET_AVX inline V select(V mask, V yes, V no) { return _mm256_blendv_pd(no, yes, mask); }
// Ordered comparisons are false with NaN, like the scalar <, > and >=; "not less" is true.
TOVELA_TARGET_AVX inline V less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
TOVELA_TARGET_AVX inline V greater(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
TOVELA_TARGET_AVX inline V not_less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
TOVELA_TARGET_AVX inline V at_least(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
TOVELA_TARGET_AVX inline V all_lanes() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }
TOVELA_TARGET_AVX inline bool any(V mask) { return _mm256_movemask_pd(mask) != 0; }
TOVELA_TARGET_AVX inline V load(const double *p) { return _mm256_loadu_pd(p); }
TOVELA_TARGET_AVX inline void store(double *p, V a) { _mm256_storeu_pd(p, a); }

// pixel_frac_1 on four lanes.
TOVELA_TARGET_AVX inline V pixel_frac_4(V px, V py, V dir_y, V dir_x, V x, V y, V u, V v,
                                        V dxdu, V dxdv, V dydu, V dydv) {
    const V det = sub(mul(dxdu, dydv), mul(dxdv, dydu));
    const V i_uu = div(dydv, det), i_uv = div(neg(dxdv), det);
    const V i_vu = div(neg(dydu), det), i_vv = div(dxdu, det);
    const V ex = sub(px, x), ey = sub(py, y);
    const V delta_u = add(mul(ex, i_uu), mul(i_uv, ey));
    const V delta_v = add(mul(ex, i_vu), mul(ey, i_vv));
    V a = sub(mul(dydv, dir_x), mul(dxdv, dir_y));
    V b = sub(mul(dxdu, dir_y), mul(dydu, dir_x));
    const V len = _mm256_sqrt_pd(add(mul(a, a), mul(b, b)));
    a = div(a, len);
    b = div(b, len);
    V du = sub(add(u, delta_u), u);
    V dv = sub(add(v, delta_v), v);
    const V zero = _mm256_setzero_pd();
    V m = less(a, zero);
    V odd = m;
    a = select(m, neg(a), a);
    du = select(m, neg(du), du);
    m = less(b, zero);
    odd = _mm256_xor_pd(odd, m);
    b = select(m, neg(b), b);
    dv = select(m, neg(dv), dv);
    m = not_less(a, b);
    odd = _mm256_xor_pd(odd, m);
    const V a0 = a, du0 = du;
    a = select(m, b, a);
    b = select(m, a0, b);
    du = select(m, dv, du);
    dv = select(m, du0, dv);

    // The selections run from the last case to the first, so the first that holds wins; the
    // divisions that only some cases need are skipped when no lane needs them.
    const V one = splat(1), half = splat(0.5);
    const V x1 = add(add(div(mul(sub(splat(-0.5), dv), a), b), du), half);
    const V case1 = greater(x1, one);
    V left = one;
    if (_mm256_movemask_pd(case1) != 0xF) {
        const V x2 = add(add(div(mul(sub(half, dv), a), b), du), half);
        const V case2 = greater(x2, one), case3 = greater(x1, zero), case4 = greater(x2, zero);
        left = select(case3, div(add(x1, x2), splat(2)), zero);
        const V only4 = _mm256_andnot_pd(case3, case4);
        if (any(_mm256_andnot_pd(case1, _mm256_or_pd(case2, only4)))) {
            const V half_slope = div(b, mul(splat(2), a));
            const V rest = sub(one, x1);
            left = select(only4, mul(half_slope, mul(x2, x2)), left);
            left = select(case2, sub(one, mul(half_slope, mul(rest, rest))), left);
        }
        left = select(case1, one, left);
    }
    return select(odd, left, sub(one, left));
}

TOVELA_TARGET_AVX inline V size_bound_4(V dxdu, V dxdv, V dydu, V dydv) {
    const V p = add(dxdu, dydv), q = sub(dxdv, dydu);
    const V r = sub(dxdu, dydv), s = add(dxdv, dydu);
    return mul(splat(0.5), add(_mm256_sqrt_pd(add(mul(p, p), mul(q, q))),
                               _mm256_sqrt_pd(add(mul(r, r), mul(s, s)))));
}

// Each loop handles whole blocks of four and returns how many pixels it did.
TOVELA_TARGET_AVX std::size_t pixel_frac_avx(const double *px, const double *py,
                                             const double *dir_y, const double *dir_x,
                                             const double *x, const double *y, const double *u,
                                             const double *v, const double *dxdu,
                                             const double *dxdv, const double *dydu,
                                             const double *dydv, double *out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        store(out + i, pixel_frac_4(load(px + i), load(py + i), load(dir_y + i), load(dir_x + i),
                                    load(x + i), load(y + i), load(u + i), load(v + i),
                                    load(dxdu + i), load(dxdv + i), load(dydu + i),
                                    load(dydv + i)));
    return i;
}

TOVELA_TARGET_AVX std::size_t pixel_frac_avx(double px, double py, double dir_y, double dir_x,
                                             const double *x, const double *y, const double *u,
                                             const double *v, const double *dxdu,
                                             const double *dxdv, const double *dydu,
                                             const double *dydv, double *out, std::size_t n) {
    const V lpx = splat(px), lpy = splat(py), ldy = splat(dir_y), ldx = splat(dir_x);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        store(out + i, pixel_frac_4(lpx, lpy, ldy, ldx, load(x + i), load(y + i), load(u + i),
                                    load(v + i), load(dxdu + i), load(dxdv + i),
                                    load(dydu + i), load(dydv + i)));
    return i;
}

TOVELA_TARGET_AVX std::size_t enclosed_circle_avx(const double *u, const double *v,
                                                  const double *x, const double *y, double cx,
                                                  double cy, double r, const double *dxdu,
                                                  const double *dxdv, const double *dydu,
                                                  const double *dydv, double *out,
                                                  std::size_t n) {
    const V vcx = splat(cx), vcy = splat(cy), vr = splat(r);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const V px = load(x + i), py = load(y + i);
        const V m00 = load(dxdu + i), m01 = load(dxdv + i);
        const V m10 = load(dydu + i), m11 = load(dydv + i);
        const V ex = sub(px, vcx), ey = sub(py, vcy);
        const V d2 = add(mul(ex, ex), mul(ey, ey));
        const V s = size_bound_4(m00, m01, m10, m11);
        const V inner = sub(vr, s), outer = add(vr, s);
        const V inside = less(d2, mul(inner, inner));
        const V outside = greater(d2, mul(outer, outer));
        V result = select(inside, splat(1), _mm256_setzero_pd());
        const V edge = _mm256_xor_pd(_mm256_or_pd(inside, outside), all_lanes());
        if (any(edge)) {
            const V dist = _mm256_sqrt_pd(d2);
            const V tx = add(div(mul(vr, ex), dist), vcx);
            const V ty = add(div(mul(vr, ey), dist), vcy);
            const V f = pixel_frac_4(tx, ty, div(neg(ex), dist), div(ey, dist), px, py,
                                     load(u + i), load(v + i), m00, m01, m10, m11);
            result = select(edge, f, result);
        }
        store(out + i, result);
    }
    return i;
}

TOVELA_TARGET_AVX std::size_t enclosed_strut_avx(
    const double *u, const double *v, const double *x, const double *y, double diameter,
    double px1, double py1, double dir_y1, double dir_x1, double px2, double py2, double dir_y2,
    double dir_x2, const double *dxdu, const double *dxdv, const double *dydu,
    const double *dydv, double *out, std::size_t n) {
    const double mx = (px1 + px2) * 0.5, my = (py1 + py2) * 0.5;
    const double radius = diameter * 0.5;
    const V vmx = splat(mx), vmy = splat(my), rr = splat(radius * radius);
    const V e1x = splat(px1), e1y = splat(py1), e1dy = splat(dir_y1), e1dx = splat(dir_x1);
    const V e2x = splat(px2), e2y = splat(py2), e2dy = splat(dir_y2), e2dx = splat(dir_x2);
    const V magnitude = splat(-0.0);  // andnot with the sign bit is fabs
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const V px = load(x + i), py = load(y + i);
        const V ox = sub(px, vmx), oy = sub(py, vmy);
        const V beyond = at_least(add(mul(ox, ox), mul(oy, oy)), rr);
        const V w1 = sub(mul(e1dx, sub(py, e1y)), mul(e1dy, sub(px, e1x)));
        const V w2 = sub(mul(e2dx, sub(py, e2y)), mul(e2dy, sub(px, e2x)));
        const V m00 = load(dxdu + i), m01 = load(dxdv + i);
        const V m10 = load(dydu + i), m11 = load(dydv + i);
        const V two_s = mul(splat(2), size_bound_4(m00, m01, m10, m11));
        const V near = _mm256_or_pd(less(_mm256_andnot_pd(magnitude, w1), two_s),
                                    less(_mm256_andnot_pd(magnitude, w2), two_s));
        V result = select(less(mul(w1, w2), _mm256_setzero_pd()), splat(1), _mm256_setzero_pd());
        if (any(_mm256_andnot_pd(beyond, near))) {
            const V pu = load(u + i), pv = load(v + i);
            const V f1 = pixel_frac_4(e1x, e1y, e1dy, e1dx, px, py, pu, pv, m00, m01, m10, m11);
            const V f2 = pixel_frac_4(e2x, e2y, e2dy, e2dx, px, py, pu, pv, m00, m01, m10, m11);
            result = select(near, sub(f1, f2), result);
        }
        store(out + i, select(beyond, _mm256_setzero_pd(), result));
    }
    return i;
}

bool has_avx() { return __builtin_cpu_supports("avx"); }
#endif  // TOVELA_AVX
}  // namespace

void pixel_frac(const double *px, const double *py, const double *dir_y, const double *dir_x,
                const double *x, const double *y, const double *u, const double *v,
                const double *dxdu, const double *dxdv, const double *dydu, const double *dydv,
                double *out, std::size_t n) {
    std::size_t i = 0;
#ifdef TOVELA_AVX
    if (has_avx())
        i = pixel_frac_avx(px, py, dir_y, dir_x, x, y, u, v, dxdu, dxdv, dydu, dydv, out, n);
#endif
    for (; i < n; ++i)
        out[i] = pixel_frac_1(px[i], py[i], dir_y[i], dir_x[i], x[i], y[i], u[i], v[i], dxdu[i],
                              dxdv[i], dydu[i], dydv[i]);
}

void pixel_frac(double px, double py, double dir_y, double dir_x, const double *x,
                const double *y, const double *u, const double *v, const double *dxdu,
                const double *dxdv, const double *dydu, const double *dydv, double *out,
                std::size_t n) {
    std::size_t i = 0;
#ifdef TOVELA_AVX
    if (has_avx())
        i = pixel_frac_avx(px, py, dir_y, dir_x, x, y, u, v, dxdu, dxdv, dydu, dydv, out, n);
#endif
    for (; i < n; ++i)
        out[i] = pixel_frac_1(px, py, dir_y, dir_x, x[i], y[i], u[i], v[i], dxdu[i], dxdv[i],
                              dydu[i], dydv[i]);
}

void enclosed_circle(const double *u, const double *v, const double *x, const double *y,
                     double cx, double cy, double r, const double *dxdu, const double *dxdv,
                     const double *dydu, const double *dydv, double *out, std::size_t n) {
    std::size_t i = 0;
#ifdef TOVELA_AVX
    if (has_avx())
        i = enclosed_circle_avx(u, v, x, y, cx, cy, r, dxdu, dxdv, dydu, dydv, out, n);
#endif
    for (; i < n; ++i)
        out[i] = enclosed_circle_1(u[i], v[i], x[i], y[i], cx, cy, r, dxdu[i], dxdv[i], dydu[i],
                                   dydv[i]);
}

void enclosed_strut(const double *u, const double *v, const double *x, const double *y,
                    double diameter, double px1, double py1, double dir_y1, double dir_x1,
                    double px2, double py2, double dir_y2, double dir_x2, const double *dxdu,
                    const double *dxdv, const double *dydu, const double *dydv, double *out,
                    std::size_t n) {
    std::size_t i = 0;
#ifdef TOVELA_AVX
    if (has_avx())
        i = enclosed_strut_avx(u, v, x, y, diameter, px1, py1, dir_y1, dir_x1, px2, py2, dir_y2,
                               dir_x2, dxdu, dxdv, dydu, dydv, out, n);
#endif
    for (; i < n; ++i)
        out[i] = enclosed_strut_1(u[i], v[i], x[i], y[i], diameter, px1, py1, dir_y1, dir_x1,
                                  px2, py2, dir_y2, dir_x2, dxdu[i], dxdv[i], dydu[i], dydv[i]);
}

}  // namespace tovela
