#include "coverage.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

// Four pixels at a time with AVX where the processor has it: every lane performs the scalar
// kernel's operations in the same order (packed IEEE division and square root round exactly
// like their scalar forms, and nothing is fused), and the five cases become selections made
// in reverse order of precedence, so the bits match the scalar kernel's exactly. The scalar
// kernel stays the definition, and handles the last n % 4 pixels and any block with a
// direction to rescale. The baseline build leaves the AVX path out (dispatch.hpp), so that
// the scalar kernel alone is tested there.
#include "dispatch.hpp"

namespace tovela {
namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

// A pixel's matrix entry: element k of its array, or, where one matrix serves every pixel
// (Uniform), the one value, which is never offset.
template <bool Uniform>
inline double entry(const double *p, std::size_t k) {
    return Uniform ? *p : p[k];
}

// A direction whose squared length is 0 or infinite although it is finite and not zero.
inline bool needs_rescale(double a, double b) {
    const double len = std::sqrt(a * a + b * b);
    return !(len > 0 && len <= kLargest) && std::isfinite(a) && std::isfinite(b) &&
           (a != 0 || b != 0);
}

// Scales (a, b) so that the larger magnitude lies in [1, 2): exact, but for a smaller
// component that falls below the normal range, where it no longer matters. Returns the new
// length.
[[gnu::noinline, gnu::cold]] double rescaled(double *a, double *b) {
    const int e = std::ilogb(std::fmax(std::fabs(*a), std::fabs(*b)));
    *a = std::ldexp(*a, -e);
    *b = std::ldexp(*b, -e);
    return std::sqrt(*a * *a + *b * *b);
}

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
                           double u, double v, double dxdu, double dxdv, double dydu, double dydv) {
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
    double len = std::sqrt(a * a + b * b);
    // The length of the direction must not matter, also where squaring it underflows or
    // overflows: only then is the direction scaled, by a power of two, before normalising.
    if (!(len > 0 && len <= kLargest) && needs_rescale(a, b)) len = rescaled(&a, &b);
    a /= len;
    b /= len;
    // Rounded through the pixel-space centre, so that far-off u, v give the same offsets as
    // the pixel's own grid would.
    double du = (u + delta_u) - u;
    double dv = (v + delta_v) - v;
    int reflections = 0;
    if (a < 0) {
        a = -a;
        du = -du;
        ++reflections;
    }
    if (b < 0) {
        b = -b;
        dv = -dv;
        ++reflections;
    }
    if (!(a < b)) {  // NaN swaps too
        std::swap(a, b);
        std::swap(du, dv);
        ++reflections;
    }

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

inline double enclosed_strut_1(double u, double v, double x, double y, double diameter, double px1,
                               double py1, double dir_y1, double dir_x1, double px2, double py2,
                               double dir_y2, double dir_x2, double dxdu, double dxdv, double dydu,
                               double dydv) {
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
using V = __m256d;

TOVELA_TARGET_AVX inline V splat(double a) { return _mm256_set1_pd(a); }
TOVELA_TARGET_AVX inline V zeros() { return _mm256_setzero_pd(); }
TOVELA_TARGET_AVX inline V add(V a, V b) { return _mm256_add_pd(a, b); }
TOVELA_TARGET_AVX inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
TOVELA_TARGET_AVX inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
TOVELA_TARGET_AVX inline V div(V a, V b) { return _mm256_div_pd(a, b); }
TOVELA_TARGET_AVX inline V root(V a) { return _mm256_sqrt_pd(a); }
// Bitwise operations, on masks and on sign bits.
TOVELA_TARGET_AVX inline V bit_and(V a, V b) { return _mm256_and_pd(a, b); }
TOVELA_TARGET_AVX inline V bit_or(V a, V b) { return _mm256_or_pd(a, b); }
TOVELA_TARGET_AVX inline V bit_xor(V a, V b) { return _mm256_xor_pd(a, b); }
TOVELA_TARGET_AVX inline V and_not(V a, V b) { return _mm256_andnot_pd(a, b); }  // ~a & b
TOVELA_TARGET_AVX inline V neg(V a) { return bit_xor(a, splat(-0.0)); }
TOVELA_TARGET_AVX inline V magnitude(V a) { return and_not(splat(-0.0), a); }  // fabs
// Masks are whole lanes of ones or zeros (comparison results and their xors). Bitwise
// selection, because the compiler turns a variable blend of constants into per-lane
// branches on AVX-only targets.
TOVELA_TARGET_AVX inline V select(V mask, V yes, V no) {
    return bit_or(bit_and(mask, yes), and_not(mask, no));
}
// Ordered comparisons are false with NaN, like the scalar <, > and >=; "not less" is true.
TOVELA_TARGET_AVX inline V less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
TOVELA_TARGET_AVX inline V greater(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
TOVELA_TARGET_AVX inline V not_less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
TOVELA_TARGET_AVX inline V at_least(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
TOVELA_TARGET_AVX inline V at_most(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
TOVELA_TARGET_AVX inline V all_lanes() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }
TOVELA_TARGET_AVX inline bool any(V mask) { return _mm256_movemask_pd(mask) != 0; }
TOVELA_TARGET_AVX inline bool all(V mask) { return _mm256_movemask_pd(mask) == 0xF; }
TOVELA_TARGET_AVX inline V load(const double *p) { return _mm256_loadu_pd(p); }
TOVELA_TARGET_AVX inline void store(double *p, V a) { _mm256_storeu_pd(p, a); }

// Bit patterns equal in every lane (so -0.0 differs from 0.0 and NaN may equal NaN): a frame
// computed from the same bits is the same frame.
TOVELA_TARGET_AVX inline bool same_bits(V a, V b) {
    const __m256i x = _mm256_castpd_si256(bit_xor(a, b));
    return _mm256_testz_si256(x, x) != 0;
}

// What pixel_frac_1 derives from the matrix and the direction alone, for four lanes: the
// inverse, the reduced direction with its reflections, and the slope factor of the corner
// cases. Consecutive pixels that share matrix and direction share the frame, which saves
// six of the kernel's eight divisions and its square root.
struct Frame {
    V i_uu, i_uv, i_vu, i_vv;
    V a, b, half_slope;
    V sign_u, sign_v;  // the sign bit where an axis is mirrored: xor is the negation
    V swap, odd;
    V reach_slope;  // a / b, rounded, times 1 + 1e-7: see frac_4
    V regular;      // lanes with 0 <= a <= b and b >= 0.5, as for every unit direction
    bool rescue;    // a lane's direction needs rescaling: the block goes to the scalar kernel
};

TOVELA_TARGET_AVX inline Frame frame_4(V dir_y, V dir_x, V dxdu, V dxdv, V dydu, V dydv) {
    Frame f;
    const V det = sub(mul(dxdu, dydv), mul(dxdv, dydu));
    f.i_uu = div(dydv, det);
    f.i_uv = div(neg(dxdv), det);
    f.i_vu = div(neg(dydu), det);
    f.i_vv = div(dxdu, det);
    V a = sub(mul(dydv, dir_x), mul(dxdv, dir_y));
    V b = sub(mul(dxdu, dir_y), mul(dydu, dir_x));
    const V len = root(add(mul(a, a), mul(b, b)));
    const V zero = zeros(), sign = splat(-0.0);
    const V regular_len = bit_and(greater(len, zero), at_most(len, splat(kLargest)));
    f.rescue = false;
    if (!all(regular_len)) {
        // Rare: a lane whose length is 0, infinite or NaN; only finite non-zero directions
        // among them are rescaled by the scalar kernel.
        alignas(32) double la[4], lb[4];
        store(la, a);
        store(lb, b);
        for (int k = 0; k < 4; ++k) f.rescue = f.rescue || needs_rescale(la[k], lb[k]);
    }
    a = div(a, len);
    b = div(b, len);
    const V flip_u = less(a, zero), flip_v = less(b, zero);
    f.sign_u = bit_and(flip_u, sign);
    f.sign_v = bit_and(flip_v, sign);
    a = bit_xor(a, f.sign_u);
    b = bit_xor(b, f.sign_v);
    f.swap = not_less(a, b);  // NaN swaps too
    f.odd = bit_xor(bit_xor(flip_u, flip_v), f.swap);
    f.a = select(f.swap, b, a);
    f.b = select(f.swap, a, b);
    f.half_slope = div(f.b, mul(splat(2), f.a));
    f.reach_slope = mul(div(f.a, f.b), splat(1 + 1e-7));
    f.regular = bit_and(at_least(f.a, zero), at_least(f.b, splat(0.5)));
    return f;
}

// pixel_frac_1 on four lanes, in a frame from frame_4.
TOVELA_TARGET_AVX inline V frac_4(const Frame &f, V px, V py, V x, V y, V u, V v) {
    const V ex = sub(px, x), ey = sub(py, y);
    const V delta_u = add(mul(ex, f.i_uu), mul(f.i_uv, ey));
    const V delta_v = add(mul(ex, f.i_vu), mul(ey, f.i_vv));
    V du = bit_xor(sub(add(u, delta_u), u), f.sign_u);
    V dv = bit_xor(sub(add(v, delta_v), v), f.sign_v);
    const V exchange = bit_and(bit_xor(du, dv), f.swap);
    du = bit_xor(du, exchange);
    dv = bit_xor(dv, exchange);
    const V a = f.a, b = f.b;
    const V zero = zeros(), one = splat(1), half = splat(0.5);

    // Lines that certainly miss the square, decided without the two divisions. With
    // 0 <= a <= b, the quotient fl(fl(t * a) / b) of either crossing is at most
    // |t| * (a / b) * (1 + eps)^2 in magnitude, for t = -0.5 - dv or 0.5 - dv, and both |t|
    // are at most fl(0.5 + |dv|). `reach` bounds 1 + that quotient from above with room to
    // spare (the factor 1 + 1e-7 covers the roundings of the bound itself, the gap between
    // 2 and 1 any underflow). So du >= reach makes x1 >= 1.5, the whole square (case 1), and
    // du <= -reach makes x1, x2 <= -0.5, nothing (case 5), for the very bits the kernel would
    // compute. A finite reach keeps the quotients finite; NaN fails every test.
    const V reach = add(splat(2), mul(add(half, magnitude(dv)), f.reach_slope));
    const V sure = bit_and(f.regular, at_most(reach, splat(kLargest)));
    const V whole = at_least(du, reach);
    const V none = at_most(du, neg(reach));
    if (all(bit_and(sure, bit_or(whole, none)))) {
        const V left = bit_and(whole, one);
        return select(f.odd, left, sub(one, left));
    }

    // The selections run from the last case to the first, so the first that holds wins; the
    // work that only some cases need is skipped when no lane needs it.
    const V bottom = sub(splat(-0.5), dv), top = sub(half, dv);
    const V x1 = add(add(div(mul(bottom, a), b), du), half);
    const V case1 = greater(x1, one);
    V left = one;
    if (!all(case1)) {
        const V x2 = add(add(div(mul(top, a), b), du), half);
        const V case2 = greater(x2, one), case3 = greater(x1, zero), case4 = greater(x2, zero);
        left = select(case3, mul(add(x1, x2), half), zero);  // halving is exact either way
        const V only4 = and_not(case3, case4);
        if (any(and_not(case1, bit_or(case2, only4)))) {
            const V rest = sub(one, x1);
            left = select(only4, mul(f.half_slope, mul(x2, x2)), left);
            left = select(case2, sub(one, mul(f.half_slope, mul(rest, rest))), left);
        }
        left = select(case1, one, left);
    }
    return select(f.odd, left, sub(one, left));
}

TOVELA_TARGET_AVX inline V size_bound_4(V dxdu, V dxdv, V dydu, V dydv) {
    const V p = add(dxdu, dydv), q = sub(dxdv, dydu);
    const V r = sub(dxdu, dydv), s = add(dxdv, dydu);
    return mul(splat(0.5), add(root(add(mul(p, p), mul(q, q))), root(add(mul(r, r), mul(s, s)))));
}

// The four matrix entries of one block of pixels.
struct Matrix4 {
    V dxdu, dxdv, dydu, dydv;
};

TOVELA_TARGET_AVX inline Matrix4 load_matrix(const double *dxdu, const double *dxdv,
                                             const double *dydu, const double *dydv) {
    return {load(dxdu), load(dxdv), load(dydu), load(dydv)};
}

// The matrices of pixels i .. i + 3: the one matrix splatted when it serves every pixel.
template <bool Uniform>
TOVELA_TARGET_AVX inline Matrix4 matrix_at(const double *dxdu, const double *dxdv,
                                           const double *dydu, const double *dydv, std::size_t i) {
    if constexpr (Uniform)
        return {splat(*dxdu), splat(*dxdv), splat(*dydu), splat(*dydv)};
    else
        return load_matrix(dxdu + i, dxdv + i, dydu + i, dydv + i);
}

TOVELA_TARGET_AVX inline bool same_matrix(const Matrix4 &m, const Matrix4 &c) {
    const V x = bit_or(bit_or(bit_xor(m.dxdu, c.dxdu), bit_xor(m.dxdv, c.dxdv)),
                       bit_or(bit_xor(m.dydu, c.dydu), bit_xor(m.dydv, c.dydv)));
    return same_bits(x, zeros());
}

// Many input streams and a long loop body leave the hardware prefetcher behind; asking for
// each stream 1 KiB ahead lets the loads overlap the arithmetic. A prefetch never faults, so
// asking past the end of an array is harmless; the address is formed as an integer, since a
// pointer past the end of its array may not be formed at all.
TOVELA_TARGET_AVX inline void prefetch(std::initializer_list<const double *> streams,
                                       std::size_t i) {
    for (const double *p : streams) {
        const std::uintptr_t ahead =
            reinterpret_cast<std::uintptr_t>(p) + (i + 128) * sizeof(double);
        _mm_prefetch(reinterpret_cast<const char *>(ahead), _MM_HINT_T0);
    }
}

// Each loop handles whole blocks of four and returns how many pixels it did. With Uniform,
// dxdu .. dydv point to the one matrix of every pixel: what depends on the matrix alone is
// computed once, before the loop, which is what the comparison of bits would decide for
// constant arrays, and nothing is prefetched, since those forms serve blocks their caller
// has just written.
template <bool Uniform>
TOVELA_TARGET_AVX std::size_t pixel_frac_avx(const LineFields &lines, const PixelFields &p,
                                             double *out, std::size_t n) {
    const double *px = lines.px, *py = lines.py, *dir_y = lines.dir_y, *dir_x = lines.dir_x;
    const double *x = p.x, *y = p.y, *u = p.u, *v = p.v;
    const double *dxdu = p.dxdu, *dxdv = p.dxdv, *dydu = p.dydu, *dydv = p.dydv;
    std::size_t i = 0;
    Frame f{};
    Matrix4 cached{};
    V cached_dy = zeros(), cached_dx = zeros();
    bool valid = false;
    if constexpr (Uniform) cached = matrix_at<Uniform>(dxdu, dxdv, dydu, dydv, 0);
    for (; i + 4 <= n; i += 4) {
        const Matrix4 m = Uniform ? cached : matrix_at<Uniform>(dxdu, dxdv, dydu, dydv, i);
        const V ldy = load(dir_y + i), ldx = load(dir_x + i);
        if (!valid || (!Uniform && !same_matrix(m, cached)) || !same_bits(ldy, cached_dy) ||
            !same_bits(ldx, cached_dx)) {
            f = frame_4(ldy, ldx, m.dxdu, m.dxdv, m.dydu, m.dydv);
            cached = m;
            cached_dy = ldy;
            cached_dx = ldx;
            valid = true;
        }
        if (f.rescue) {
            for (std::size_t k = i; k < i + 4; ++k)
                out[k] = pixel_frac_1(px[k], py[k], dir_y[k], dir_x[k], x[k], y[k], u[k], v[k],
                                      entry<Uniform>(dxdu, k), entry<Uniform>(dxdv, k),
                                      entry<Uniform>(dydu, k), entry<Uniform>(dydv, k));
            continue;
        }
        store(out + i, frac_4(f, load(px + i), load(py + i), load(x + i), load(y + i), load(u + i),
                              load(v + i)));
    }
    return i;
}

template <bool Uniform>
TOVELA_TARGET_AVX std::size_t pixel_frac_avx(const Line &line, const PixelFields &p, double *out,
                                             std::size_t n) {
    const double px = line.px, py = line.py, dir_y = line.dir_y, dir_x = line.dir_x;
    const double *x = p.x, *y = p.y, *u = p.u, *v = p.v;
    const double *dxdu = p.dxdu, *dxdv = p.dxdv, *dydu = p.dydu, *dydv = p.dydv;
    const V lpx = splat(px), lpy = splat(py), ldy = splat(dir_y), ldx = splat(dir_x);
    std::size_t i = 0;
    Frame f{};
    Matrix4 cached{};
    bool valid = false;
    if constexpr (Uniform) {
        cached = matrix_at<Uniform>(dxdu, dxdv, dydu, dydv, 0);
        f = frame_4(ldy, ldx, cached.dxdu, cached.dxdv, cached.dydu, cached.dydv);
    }
    for (; i + 4 <= n; i += 4) {
        if constexpr (!Uniform) {
            const Matrix4 m = matrix_at<Uniform>(dxdu, dxdv, dydu, dydv, i);
            if (!valid || !same_matrix(m, cached)) {
                f = frame_4(ldy, ldx, m.dxdu, m.dxdv, m.dydu, m.dydv);
                cached = m;
                valid = true;
            }
        }
        if (f.rescue) {
            for (std::size_t k = i; k < i + 4; ++k)
                out[k] = pixel_frac_1(px, py, dir_y, dir_x, x[k], y[k], u[k], v[k],
                                      entry<Uniform>(dxdu, k), entry<Uniform>(dxdv, k),
                                      entry<Uniform>(dydu, k), entry<Uniform>(dydv, k));
            continue;
        }
        if constexpr (!Uniform) prefetch({x, y, u, v, dxdu, dxdv, dydu, dydv}, i);
        store(out + i, frac_4(f, lpx, lpy, load(x + i), load(y + i), load(u + i), load(v + i)));
    }
    return i;
}

template <bool Uniform>
TOVELA_TARGET_AVX std::size_t enclosed_circle_avx(const PixelFields &p, double cx, double cy,
                                                  double r, double *out, std::size_t n) {
    const double *x = p.x, *y = p.y, *u = p.u, *v = p.v;
    const double *dxdu = p.dxdu, *dxdv = p.dxdv, *dydu = p.dydu, *dydv = p.dydv;
    const V vcx = splat(cx), vcy = splat(cy), vr = splat(r);
    std::size_t i = 0;
    Matrix4 cached{};
    V s = zeros();
    bool valid = false;
    if constexpr (Uniform) {
        cached = matrix_at<Uniform>(dxdu, dxdv, dydu, dydv, 0);
        s = size_bound_4(cached.dxdu, cached.dxdv, cached.dydu, cached.dydv);
    }
    for (; i + 4 <= n; i += 4) {
        if constexpr (!Uniform) prefetch({x, y, dxdu, dxdv, dydu, dydv}, i);
        const V px = load(x + i), py = load(y + i);
        const Matrix4 m = Uniform ? cached : matrix_at<Uniform>(dxdu, dxdv, dydu, dydv, i);
        if (!Uniform && (!valid || !same_matrix(m, cached))) {
            s = size_bound_4(m.dxdu, m.dxdv, m.dydu, m.dydv);
            cached = m;
            valid = true;
        }
        const V ex = sub(px, vcx), ey = sub(py, vcy);
        const V d2 = add(mul(ex, ex), mul(ey, ey));
        const V inner = sub(vr, s), outer = add(vr, s);
        const V inside = less(d2, mul(inner, inner));
        const V outside = greater(d2, mul(outer, outer));
        V result = select(inside, splat(1), zeros());
        const V edge = bit_xor(bit_or(inside, outside), all_lanes());
        if (any(edge)) {
            const V dist = root(d2);
            const V tx = add(div(mul(vr, ex), dist), vcx);
            const V ty = add(div(mul(vr, ey), dist), vcy);
            const Frame f =
                frame_4(div(neg(ex), dist), div(ey, dist), m.dxdu, m.dxdv, m.dydu, m.dydv);
            if (f.rescue) {
                for (std::size_t k = i; k < i + 4; ++k)
                    out[k] = enclosed_circle_1(u[k], v[k], x[k], y[k], cx, cy, r,
                                               entry<Uniform>(dxdu, k), entry<Uniform>(dxdv, k),
                                               entry<Uniform>(dydu, k), entry<Uniform>(dydv, k));
                continue;
            }
            const V frac = frac_4(f, tx, ty, px, py, load(u + i), load(v + i));
            result = select(edge, frac, result);
        }
        store(out + i, result);
    }
    return i;
}

template <bool Uniform>
TOVELA_TARGET_AVX std::size_t enclosed_strut_avx(const PixelFields &p, const Strut &strut,
                                                 double *out, std::size_t n) {
    const double *x = p.x, *y = p.y, *u = p.u, *v = p.v;
    const double *dxdu = p.dxdu, *dxdv = p.dxdv, *dydu = p.dydu, *dydv = p.dydv;
    const double diameter = strut.diameter;
    const double px1 = strut.first.px, py1 = strut.first.py;
    const double dir_y1 = strut.first.dir_y, dir_x1 = strut.first.dir_x;
    const double px2 = strut.second.px, py2 = strut.second.py;
    const double dir_y2 = strut.second.dir_y, dir_x2 = strut.second.dir_x;
    const double mx = (px1 + px2) * 0.5, my = (py1 + py2) * 0.5;
    const double radius = diameter * 0.5;
    const V vmx = splat(mx), vmy = splat(my), rr = splat(radius * radius);
    const V e1x = splat(px1), e1y = splat(py1), e1dy = splat(dir_y1), e1dx = splat(dir_x1);
    const V e2x = splat(px2), e2y = splat(py2), e2dy = splat(dir_y2), e2dx = splat(dir_x2);
    std::size_t i = 0;
    Matrix4 cached{};
    V two_s = zeros();
    bool valid = false;
    if constexpr (Uniform) {
        cached = matrix_at<Uniform>(dxdu, dxdv, dydu, dydv, 0);
        two_s = mul(splat(2), size_bound_4(cached.dxdu, cached.dxdv, cached.dydu, cached.dydv));
    }
    for (; i + 4 <= n; i += 4) {
        if constexpr (!Uniform) prefetch({x, y, dxdu, dxdv, dydu, dydv}, i);
        const V px = load(x + i), py = load(y + i);
        const V ox = sub(px, vmx), oy = sub(py, vmy);
        const V beyond = at_least(add(mul(ox, ox), mul(oy, oy)), rr);
        const V w1 = sub(mul(e1dx, sub(py, e1y)), mul(e1dy, sub(px, e1x)));
        const V w2 = sub(mul(e2dx, sub(py, e2y)), mul(e2dy, sub(px, e2x)));
        const Matrix4 m = Uniform ? cached : matrix_at<Uniform>(dxdu, dxdv, dydu, dydv, i);
        if (!Uniform && (!valid || !same_matrix(m, cached))) {
            two_s = mul(splat(2), size_bound_4(m.dxdu, m.dxdv, m.dydu, m.dydv));
            cached = m;
            valid = true;
        }
        const V near = bit_or(less(magnitude(w1), two_s), less(magnitude(w2), two_s));
        V result = select(less(mul(w1, w2), zeros()), splat(1), zeros());
        if (any(and_not(beyond, near))) {
            const Frame f1 = frame_4(e1dy, e1dx, m.dxdu, m.dxdv, m.dydu, m.dydv);
            const Frame f2 = frame_4(e2dy, e2dx, m.dxdu, m.dxdv, m.dydu, m.dydv);
            if (f1.rescue || f2.rescue) {
                for (std::size_t k = i; k < i + 4; ++k)
                    out[k] = enclosed_strut_1(u[k], v[k], x[k], y[k], diameter, px1, py1, dir_y1,
                                              dir_x1, px2, py2, dir_y2, dir_x2,
                                              entry<Uniform>(dxdu, k), entry<Uniform>(dxdv, k),
                                              entry<Uniform>(dydu, k), entry<Uniform>(dydv, k));
                continue;
            }
            const V pu = load(u + i), pv = load(v + i);
            const V frac1 = frac_4(f1, e1x, e1y, px, py, pu, pv);
            const V frac2 = frac_4(f2, e2x, e2y, px, py, pu, pv);
            result = select(near, sub(frac1, frac2), result);
        }
        store(out + i, select(beyond, zeros(), result));
    }
    return i;
}

#endif  // TOVELA_AVX

// The array functions and their one-matrix forms, which differ only in where a pixel's
// matrix comes from (see entry).
template <bool Uniform>
void pixel_frac_n(const LineFields &l, const PixelFields &p, double *out, std::size_t n) {
    std::size_t i = 0;
#ifdef TOVELA_AVX
    if (has_avx()) i = pixel_frac_avx<Uniform>(l, p, out, n);
#endif
    for (; i < n; ++i)
        out[i] = pixel_frac_1(l.px[i], l.py[i], l.dir_y[i], l.dir_x[i], p.x[i], p.y[i], p.u[i],
                              p.v[i], entry<Uniform>(p.dxdu, i), entry<Uniform>(p.dxdv, i),
                              entry<Uniform>(p.dydu, i), entry<Uniform>(p.dydv, i));
}

template <bool Uniform>
void pixel_frac_n(const Line &l, const PixelFields &p, double *out, std::size_t n) {
    std::size_t i = 0;
#ifdef TOVELA_AVX
    if (has_avx()) i = pixel_frac_avx<Uniform>(l, p, out, n);
#endif
    for (; i < n; ++i)
        out[i] = pixel_frac_1(l.px, l.py, l.dir_y, l.dir_x, p.x[i], p.y[i], p.u[i], p.v[i],
                              entry<Uniform>(p.dxdu, i), entry<Uniform>(p.dxdv, i),
                              entry<Uniform>(p.dydu, i), entry<Uniform>(p.dydv, i));
}

template <bool Uniform>
void enclosed_circle_n(const PixelFields &p, double cx, double cy, double r, double *out,
                       std::size_t n) {
    std::size_t i = 0;
#ifdef TOVELA_AVX
    if (has_avx()) i = enclosed_circle_avx<Uniform>(p, cx, cy, r, out, n);
#endif
    for (; i < n; ++i)
        out[i] = enclosed_circle_1(p.u[i], p.v[i], p.x[i], p.y[i], cx, cy, r,
                                   entry<Uniform>(p.dxdu, i), entry<Uniform>(p.dxdv, i),
                                   entry<Uniform>(p.dydu, i), entry<Uniform>(p.dydv, i));
}

template <bool Uniform>
void enclosed_strut_n(const PixelFields &p, const Strut &s, double *out, std::size_t n) {
    std::size_t i = 0;
#ifdef TOVELA_AVX
    if (has_avx()) i = enclosed_strut_avx<Uniform>(p, s, out, n);
#endif
    const Line &e1 = s.first, &e2 = s.second;
    for (; i < n; ++i)
        out[i] = enclosed_strut_1(p.u[i], p.v[i], p.x[i], p.y[i], s.diameter, e1.px, e1.py,
                                  e1.dir_y, e1.dir_x, e2.px, e2.py, e2.dir_y, e2.dir_x,
                                  entry<Uniform>(p.dxdu, i), entry<Uniform>(p.dxdv, i),
                                  entry<Uniform>(p.dydu, i), entry<Uniform>(p.dydv, i));
}

// Pixels of one shared matrix as the array forms read them: each matrix "array" is the one
// entry, which entry<true> reads at every index.
PixelFields sharing(const PixelCentres &c, const AffineMap &m) {
    return {c.x, c.y, c.u, c.v, &m.dxdu, &m.dxdv, &m.dydu, &m.dydv};
}

}  // namespace

void pixel_frac(const LineFields &l, const PixelFields &p, double *out, std::size_t n) {
    pixel_frac_n<false>(l, p, out, n);
}

void pixel_frac(const Line &l, const PixelFields &p, double *out, std::size_t n) {
    pixel_frac_n<false>(l, p, out, n);
}

void enclosed_circle(const PixelFields &p, double cx, double cy, double r, double *out,
                     std::size_t n) {
    enclosed_circle_n<false>(p, cx, cy, r, out, n);
}

void enclosed_strut(const PixelFields &p, const Strut &s, double *out, std::size_t n) {
    enclosed_strut_n<false>(p, s, out, n);
}

void pixel_frac(const LineFields &l, const PixelCentres &c, const AffineMap &m, double *out,
                std::size_t n) {
    pixel_frac_n<true>(l, sharing(c, m), out, n);
}

void pixel_frac(const Line &l, const PixelCentres &c, const AffineMap &m, double *out,
                std::size_t n) {
    pixel_frac_n<true>(l, sharing(c, m), out, n);
}

void enclosed_circle(const PixelCentres &c, double cx, double cy, double r, const AffineMap &m,
                     double *out, std::size_t n) {
    enclosed_circle_n<true>(sharing(c, m), cx, cy, r, out, n);
}

void enclosed_strut(const PixelCentres &c, const Strut &s, const AffineMap &m, double *out,
                    std::size_t n) {
    enclosed_strut_n<true>(sharing(c, m), s, out, n);
}

// ---- whole runs decided at once (see coverage.hpp) -----------------------------------------
//
// Each bound below is the kernel's expression evaluated, operation for operation, at the
// argument values that make it least or greatest: every rounded operation is monotonic in
// each argument (rounding to nearest preserves order, overflow included), so the kernel's
// value at any pixel of the box lies between the two. Values that are not finite decide
// nothing: a NaN could hide between finite bounds only through an infinite operand, and a
// box whose bounds are all finite has none.

namespace {

inline bool finite(std::initializer_list<double> values) {
    for (double value : values)
        if (!std::isfinite(value)) return false;
    return true;
}

// The range of fl(e * e) for e in [lo, hi]: monotonic in |e|.
inline void square_range(double lo, double hi, double *sq_lo, double *sq_hi) {
    if (lo > 0) {
        *sq_lo = lo * lo;
        *sq_hi = hi * hi;
    } else if (hi < 0) {
        *sq_lo = hi * hi;
        *sq_hi = lo * lo;
    } else {
        *sq_lo = 0;
        *sq_hi = std::fmax(lo * lo, hi * hi);
    }
}

// The range of fl(k * e) for e in [lo, hi].
inline void scaled_range(double k, double lo, double hi, double *p_lo, double *p_hi) {
    if (k >= 0) {
        *p_lo = k * lo;
        *p_hi = k * hi;
    } else {
        *p_lo = k * hi;
        *p_hi = k * lo;
    }
}

// The range of the kernel's fl(fl(x - cx)^2 + fl(y - cy)^2) over the box.
inline void distance2_range(const CentreBox &box, double cx, double cy, double *lo, double *hi) {
    double x_lo, x_hi, y_lo, y_hi;
    square_range(box.x_lo - cx, box.x_hi - cx, &x_lo, &x_hi);
    square_range(box.y_lo - cy, box.y_hi - cy, &y_lo, &y_hi);
    *lo = x_lo + y_lo;
    *hi = x_hi + y_hi;
}

// The range of the kernel's edge value fl(fl(dir_x * fl(y - py)) - fl(dir_y * fl(x - px))).
inline bool edge_range(const CentreBox &box, const Line &l, double *lo, double *hi) {
    double a_lo, a_hi, b_lo, b_hi;
    scaled_range(l.dir_x, box.y_lo - l.py, box.y_hi - l.py, &a_lo, &a_hi);
    scaled_range(l.dir_y, box.x_lo - l.px, box.x_hi - l.px, &b_lo, &b_hi);
    *lo = a_lo - b_hi;
    *hi = a_hi - b_lo;
    return finite({a_lo, a_hi, b_lo, b_hi});
}

}  // namespace

HalfPlanePlan half_plane_plan(const Line &line, const AffineMap &m) {
    // pixel_frac_1's frame, by its operations.
    const double px = line.px, py = line.py, dir_y = line.dir_y, dir_x = line.dir_x;
    HalfPlanePlan p{};
    p.px = px;
    p.py = py;
    const double det = m.dxdu * m.dydv - m.dxdv * m.dydu;
    p.i_uu = m.dydv / det;
    p.i_uv = -m.dxdv / det;
    p.i_vu = -m.dydu / det;
    p.i_vv = m.dxdu / det;
    double a = m.dydv * dir_x - m.dxdv * dir_y;
    double b = m.dxdu * dir_y - m.dydu * dir_x;
    double len = std::sqrt(a * a + b * b);
    if (!(len > 0 && len <= kLargest) && needs_rescale(a, b)) len = rescaled(&a, &b);
    a /= len;
    b /= len;
    p.flip_u = a < 0;
    p.flip_v = b < 0;
    if (p.flip_u) a = -a;
    if (p.flip_v) b = -b;
    p.swap = !(a < b);
    if (p.swap) std::swap(a, b);
    p.a = a;
    p.b = b;
    p.odd = p.flip_u != p.flip_v ? !p.swap : p.swap;
    p.usable = finite({px, py, p.i_uu, p.i_uv, p.i_vu, p.i_vv, a, b}) && a >= 0 && b > 0;
    return p;
}

double certain_value(const HalfPlanePlan &p, const CentreBox &box) {
    if (!p.usable) return kUncertain;
    // ex = fl(px - x) falls as x rises; so does ey with y.
    const double ex_lo = p.px - box.x_hi, ex_hi = p.px - box.x_lo;
    const double ey_lo = p.py - box.y_hi, ey_hi = p.py - box.y_lo;
    double s_lo, s_hi, t_lo, t_hi;
    scaled_range(p.i_uu, ex_lo, ex_hi, &s_lo, &s_hi);
    scaled_range(p.i_uv, ey_lo, ey_hi, &t_lo, &t_hi);
    const double delta_u_lo = s_lo + t_lo, delta_u_hi = s_hi + t_hi;
    double q_lo, q_hi, w_lo, w_hi;
    scaled_range(p.i_vu, ex_lo, ex_hi, &q_lo, &q_hi);
    scaled_range(p.i_vv, ey_lo, ey_hi, &w_lo, &w_hi);
    const double delta_v_lo = q_lo + w_lo, delta_v_hi = q_hi + w_hi;
    if (!finite({ex_lo, ex_hi, ey_lo, ey_hi, s_lo, s_hi, t_lo, t_hi, q_lo, q_hi, w_lo, w_hi,
                 delta_u_lo, delta_u_hi, delta_v_lo, delta_v_hi, box.u_hi, box.v}))
        return kUncertain;
    // dv = fl(fl(v + delta_v) - v) is monotonic in delta_v, v being the row's. u changes
    // along the run, so du = fl(fl(u + delta_u) - u) is bounded instead: it differs from
    // delta_u by at most two roundings, 2^-52 (|u| + |delta_u|) and an underflow's
    // 2^-1074; m is twice that, and so covers the rounding of the bounds themselves too.
    double dv_lo = (box.v + delta_v_lo) - box.v, dv_hi = (box.v + delta_v_hi) - box.v;
    const double reach = std::fmax(std::fabs(delta_u_lo), std::fabs(delta_u_hi));
    const double m = 0x1p-50 * (box.u_hi + reach) + 0x1p-1000;
    double du_lo = delta_u_lo - m, du_hi = delta_u_hi + m;
    // The kernel's reflections and exchange, on the ranges.
    if (p.flip_u) {
        const double lo = -du_hi;
        du_hi = -du_lo;
        du_lo = lo;
    }
    if (p.flip_v) {
        const double lo = -dv_hi;
        dv_hi = -dv_lo;
        dv_lo = lo;
    }
    if (p.swap) {
        std::swap(du_lo, dv_lo);
        std::swap(du_hi, dv_hi);
    }
    // The crossings rise with du and fall with dv (a >= 0, b > 0).
    const double a = p.a, b = p.b;
    const double x1_lo = ((-0.5 - dv_hi) * a) / b + du_lo + 0.5;
    if (x1_lo > 1) return p.odd ? 1.0 : 0.0;  // left = 1 for every pixel
    const double x1_hi = ((-0.5 - dv_lo) * a) / b + du_hi + 0.5;
    const double x2_hi = ((0.5 - dv_lo) * a) / b + du_hi + 0.5;
    if (x1_hi <= 0 && x2_hi <= 0) return p.odd ? 0.0 : 1.0;  // left = 0 for every pixel
    return kUncertain;
}

CirclePlan circle_plan(double cx, double cy, double r, const AffineMap &m) {
    const double s = size_bound(m.dxdu, m.dxdv, m.dydu, m.dydv);
    const double inner = r - s, outer = r + s;
    return {cx, cy, inner * inner, outer * outer};
}

double certain_value(const CirclePlan &p, const CentreBox &box) {
    if (!finite({box.x_lo, box.x_hi, box.y_lo, box.y_hi})) return kUncertain;
    double lo, hi;
    distance2_range(box, p.cx, p.cy, &lo, &hi);
    if (hi < p.inner2) return 1;
    if (lo > p.outer2 && lo >= p.inner2) return 0;
    return kUncertain;
}

StrutPlan strut_plan(const Strut &strut, const AffineMap &m) {
    const double radius = strut.diameter * 0.5;
    return {(strut.first.px + strut.second.px) * 0.5,
            (strut.first.py + strut.second.py) * 0.5,
            radius * radius,
            strut.first,
            strut.second,
            2 * size_bound(m.dxdu, m.dxdv, m.dydu, m.dydv)};
}

double certain_value(const StrutPlan &p, const CentreBox &box) {
    if (!finite({box.x_lo, box.x_hi, box.y_lo, box.y_hi})) return kUncertain;
    double d2_lo, d2_hi;
    distance2_range(box, p.mx, p.my, &d2_lo, &d2_hi);
    if (d2_lo >= p.rr) return 0;  // every centre on or outside the disc
    double w1_lo, w1_hi, w2_lo, w2_hi;
    if (!edge_range(box, p.first, &w1_lo, &w1_hi) || !edge_range(box, p.second, &w2_lo, &w2_hi))
        return kUncertain;
    // No pixel near either edge: |w| >= 2s throughout, and so a fixed sign.
    const bool w1_up = w1_lo >= p.two_s, w2_up = w2_lo >= p.two_s;
    if (!(w1_up || w1_hi <= -p.two_s) || !(w2_up || w2_hi <= -p.two_s)) return kUncertain;
    if (w1_up == w2_up) return 0;  // w1 * w2 >= 0 (or a zero), never < 0
    // Opposite signs: w1 * w2 < 0 unless the product underflows to zero, which its least
    // magnitude rules out. Then 1 inside the disc, where every centre must lie.
    const double least = (w1_up ? w1_lo : -w1_hi) * (w2_up ? w2_lo : -w2_hi);
    if (least > 0 && d2_hi < p.rr) return 1;
    return kUncertain;
}

}  // namespace tovela
