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

}  // namespace tovela
