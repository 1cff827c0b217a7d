// Coverage of mapped pixels by half-planes, circles and struts.
//
// A mapped pixel is the unit square of pixel space centred on (u, v), placed in the plane
// around (x, y) by the matrix [dxdu dxdv; dydu dydv]; it covers a parallelogram of area
// |det|. Pixels come as parallel float64 arrays, element i of each belonging to pixel i.
// Lines, struts and the fields are the value types of geometry.hpp.
//
// The array functions walk i = 0 .. n-1 once, read element i of every input before writing
// out[i], and write nothing but `out` (n float64). Inputs and `out` may not overlap except
// element for element.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry.hpp"

namespace tovela {

// Fraction of each pixel on the right of its own line.
void pixel_frac(const LineFields &lines, const PixelFields &pixels, double *out, std::size_t n);

// Fraction of each pixel on the right of one shared line.
void pixel_frac(const Line &line, const PixelFields &pixels, double *out, std::size_t n);

// Fraction of each pixel inside the circle of radius r around (cx, cy). Assumes r is not
// smaller than a pixel's size bound (its matrix's largest singular value).
void enclosed_circle(const PixelFields &pixels, double cx, double cy, double r, double *out,
                     std::size_t n);

// Fraction of each pixel inside the strut, for pixels whose centre lies in its disc (0
// elsewhere).
void enclosed_strut(const PixelFields &pixels, const Strut &strut, double *out, std::size_t n);

// The same four functions for pixels that share one matrix, the matrix of `m` (its offset
// is not read): the bits of the array forms given constant matrix arrays of these values,
// without their memory traffic. Meant for short blocks of fields the caller has just
// formed, still in cache: they do not prefetch.
void pixel_frac(const LineFields &lines, const PixelCentres &pixels, const AffineMap &m,
                double *out, std::size_t n);
void pixel_frac(const Line &line, const PixelCentres &pixels, const AffineMap &m, double *out,
                std::size_t n);
void enclosed_circle(const PixelCentres &pixels, double cx, double cy, double r, const AffineMap &m,
                     double *out, std::size_t n);
void enclosed_strut(const PixelCentres &pixels, const Strut &strut, const AffineMap &m, double *out,
                    std::size_t n);

// Whole runs of pixels decided at once. Every pixel centre of a run of one row of an affine
// grid lies in the box [x_lo, x_hi] x [y_lo, y_hi] of its two end pixels' centres (each
// centre is formed by rounded products and sums, each monotonic in the column), with
// u <= u_hi and the row's v. The kernels above decide most pixels by comparisons of values
// that are again monotonic in x and y (or in u and v): evaluated at the box's corners by the
// kernel's own operations, they bound every pixel's value, and where a bound settles the
// comparison for the whole box, every pixel in it gets the same result, 0 or 1, with the
// bits the kernel gives it. certain_value returns that result, or kUncertain where the box
// does not settle it (then each pixel must be computed). Plans hold what the kernel derives
// from the shape and the one matrix alone, formed by its operations once per call.
struct CentreBox {
    double x_lo, x_hi, y_lo, y_hi;
    double u_hi, v;
};
constexpr double kUncertain = -1.0;

struct HalfPlanePlan {
    double px, py;
    double i_uu, i_uv, i_vu, i_vv;  // the inverse matrix
    double a, b;                    // the reduced direction, 0 <= a <= b
    bool flip_u, flip_v, swap, odd;
    bool usable;  // a finite, non-singular frame: otherwise nothing is decided here
};
struct CirclePlan {
    double cx, cy, inner2, outer2;
};
struct StrutPlan {
    double mx, my, rr;
    Line first, second;
    double two_s;
};

HalfPlanePlan half_plane_plan(const Line &line, const AffineMap &m);
CirclePlan circle_plan(double cx, double cy, double r, const AffineMap &m);
StrutPlan strut_plan(const Strut &strut, const AffineMap &m);
double certain_value(const HalfPlanePlan &plan, const CentreBox &box);
double certain_value(const CirclePlan &plan, const CentreBox &box);
double certain_value(const StrutPlan &plan, const CentreBox &box);

}  // namespace tovela
