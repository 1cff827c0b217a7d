// Coverage of mapped pixels by half-planes, circles and struts.
//
// A mapped pixel is the unit square of pixel space centred on (u, v), placed in the plane
// around (x, y) by the matrix [dxdu dxdv; dydu dydv]; it covers a parallelogram of area
// |det|. Pixels come as parallel float64 arrays, element i of each belonging to pixel i.
// A directed line is (px, py, dir_y, dir_x): a point and a direction, y-component first;
// its right-hand side is where dir_x * (Y - py) - dir_y * (X - px) < 0.
//
// The array functions walk i = 0 .. n-1 once, read element i of every input before writing
// out[i], and write nothing but `out` (n float64). Inputs and `out` may not overlap except
// element for element.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovela {

// Fraction of each pixel on the right of its own line (per-pixel arrays px .. dir_x).
void pixel_frac(const double *px, const double *py, const double *dir_y, const double *dir_x,
                const double *x, const double *y, const double *u, const double *v,
                const double *dxdu, const double *dxdv, const double *dydu, const double *dydv,
                double *out, std::size_t n);

// Fraction of each pixel on the right of one shared line.
void pixel_frac(double px, double py, double dir_y, double dir_x, const double *x, const double *y,
                const double *u, const double *v, const double *dxdu, const double *dxdv,
                const double *dydu, const double *dydv, double *out, std::size_t n);

// Fraction of each pixel inside the circle of radius r around (cx, cy). Assumes r is not
// smaller than a pixel's size bound (its matrix's largest singular value).
void enclosed_circle(const double *u, const double *v, const double *x, const double *y, double cx,
                     double cy, double r, const double *dxdu, const double *dxdv,
                     const double *dydu, const double *dydv, double *out, std::size_t n);

// Fraction of each pixel inside the band between two edges of one unit direction, the
// second on the right of the first, for pixels whose centre lies in the open disc of
// `diameter` around the midpoint of the edge points (0 elsewhere).
void enclosed_strut(const double *u, const double *v, const double *x, const double *y,
                    double diameter, double px1, double py1, double dir_y1, double dir_x1,
                    double px2, double py2, double dir_y2, double dir_x2, const double *dxdu,
                    const double *dxdv, const double *dydu, const double *dydv, double *out,
                    std::size_t n);

// One matrix shared by every pixel of a call.
struct PixelMatrix {
    double dxdu, dxdv, dydu, dydv;
};

// The same four functions for pixels that share one matrix: the bits of the array forms
// given constant matrix arrays of these values, without their memory traffic. Meant for
// short blocks of fields the caller has just formed, still in cache: they do not prefetch.
void pixel_frac(const double *px, const double *py, const double *dir_y, const double *dir_x,
                const double *x, const double *y, const double *u, const double *v,
                const PixelMatrix &m, double *out, std::size_t n);
void pixel_frac(double px, double py, double dir_y, double dir_x, const double *x, const double *y,
                const double *u, const double *v, const PixelMatrix &m, double *out, std::size_t n);
void enclosed_circle(const double *u, const double *v, const double *x, const double *y, double cx,
                     double cy, double r, const PixelMatrix &m, double *out, std::size_t n);
void enclosed_strut(const double *u, const double *v, const double *x, const double *y,
                    double diameter, double px1, double py1, double dir_y1, double dir_x1,
                    double px2, double py2, double dir_y2, double dir_x2, const PixelMatrix &m,
                    double *out, std::size_t n);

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
    double px1, py1, dir_y1, dir_x1, px2, py2, dir_y2, dir_x2;
    double two_s;
};

HalfPlanePlan half_plane_plan(double px, double py, double dir_y, double dir_x,
                              const PixelMatrix &m);
CirclePlan circle_plan(double cx, double cy, double r, const PixelMatrix &m);
StrutPlan strut_plan(double diameter, double px1, double py1, double dir_y1, double dir_x1,
                     double px2, double py2, double dir_y2, double dir_x2, const PixelMatrix &m);
double certain_value(const HalfPlanePlan &plan, const CentreBox &box);
double certain_value(const CirclePlan &plan, const CentreBox &box);
double certain_value(const StrutPlan &plan, const CentreBox &box);

}  // namespace tovela
