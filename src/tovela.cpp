// The _tovela module: its definition and the registration of the kernels, nothing else.
//
// Arrays cross the boundary as integer addresses (size_t) and the kernels work on the
// caller's memory in place. Functions carry no docstrings, argument names or defaults: every
// argument is positional, and the documented signatures live in _tovela.pyi.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "addresses.hpp"
#include "clip.hpp"
#include "coverage.hpp"
#include "polygon_mask.hpp"
#include "rasterize.hpp"

namespace py = pybind11;

// The interpreter symbols the binding layer needs that another minor version does not
// export: the first is gone from 3.13 on, the other three came with it. Weak references let
// such an interpreter load this file and report the version mismatch at import, instead of
// failing on an unresolved symbol; under the interpreter the module is built for, the
// references resolve as usual.
#pragma weak _PyThreadState_UncheckedGet
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict

namespace {

using tovela::Line;
using tovela::LineFields;
using tovela::Strut;
using tovela::binding::Address;
using tovela::binding::at;
using tovela::binding::fields_at;
using tovela::binding::in;
using tovela::binding::out;

}  // namespace

PYBIND11_MODULE(_tovela, m, py::multiple_interpreters::not_supported()) {
    m.def("poly_grid_contains",
          [](Address poly_x, Address poly_y, std::size_t n_vertices, Address grid_x, Address grid_y,
             Address mask, std::size_t n_cols, std::size_t n_rows) {
              tovela::poly_grid_contains(in(poly_x), in(poly_y), n_vertices, in(grid_x), in(grid_y),
                                         at<std::uint8_t>(mask), n_cols, n_rows);
          });
    // Registered first, so fourteen ints choose the per-pixel form; a float among the first
    // four arguments fails its size_t parameters and falls through to the shared line.
    m.def("pixel_frac", [](Address px, Address py, Address dir_y, Address dir_x, Address x,
                           Address y, Address u, Address v, Address dxdu, Address dxdv,
                           Address dydu, Address dydv, Address result, std::size_t n) {
        tovela::pixel_frac(LineFields{in(px), in(py), in(dir_x), in(dir_y)},
                           fields_at(x, y, u, v, dxdu, dxdv, dydu, dydv), out(result), n);
    });
    m.def("pixel_frac", [](double px, double py, double dir_y, double dir_x, Address x, Address y,
                           Address u, Address v, Address dxdu, Address dxdv, Address dydu,
                           Address dydv, Address result, std::size_t n) {
        tovela::pixel_frac(Line{px, py, dir_x, dir_y},
                           fields_at(x, y, u, v, dxdu, dxdv, dydu, dydv), out(result), n);
    });
    m.def("enclosed_circle", [](Address u, Address v, Address x, Address y, double cx, double cy,
                                double r, Address dxdu, Address dxdv, Address dydu, Address dydv,
                                Address result, std::size_t n) {
        tovela::enclosed_circle(fields_at(x, y, u, v, dxdu, dxdv, dydu, dydv), cx, cy, r,
                                out(result), n);
    });
    m.def("enclosed_strut", [](Address u, Address v, Address x, Address y, double diameter,
                               double px1, double py1, double dir_y1, double dir_x1, double px2,
                               double py2, double dir_y2, double dir_x2, Address dxdu, Address dxdv,
                               Address dydu, Address dydv, Address result, std::size_t n) {
        const Strut strut{Line{px1, py1, dir_x1, dir_y1}, Line{px2, py2, dir_x2, dir_y2}, diameter};
        tovela::enclosed_strut(fields_at(x, y, u, v, dxdu, dxdv, dydu, dydv), strut, out(result),
                               n);
    });
    m.def("clip_triangles_to_circle",
          [](Address triangles, int tri_count, double cx, double cy, double r, int keep_inside,
             double margin, Address out_triangles, Address dropped, Address clipped) {
              return tovela::clip_triangles_to_circle(
                  in(triangles), tri_count, cx, cy, r, keep_inside, margin, out(out_triangles),
                  at<std::int32_t>(dropped), at<std::int32_t>(clipped));
          });
    m.def(
        "clip_triangles_to_strut",
        [](Address triangles, int tri_count, double px1, double py1, double dir_y1, double dir_x1,
           double px2, double py2, double dir_y2, double dir_x2, double mid_x, double mid_y,
           double length, double margin, Address out_triangles, Address dropped, Address clipped) {
            const tovela::StrutBox strut{Line{px1, py1, dir_x1, dir_y1},
                                         Line{px2, py2, dir_x2, dir_y2}, mid_x, mid_y, length};
            return tovela::clip_triangles_to_strut(in(triangles), tri_count, strut, margin,
                                                   out(out_triangles), at<std::int32_t>(dropped),
                                                   at<std::int32_t>(clipped));
        });
    m.def("accumulate_triangles", [](Address triangles, Address numerators, Address denominators,
                                     Address image, int tri_count, int size) {
        tovela::accumulate_triangles(in(triangles), in(numerators), in(denominators), out(image),
                                     tri_count, size);
    });
    m.def("clip_area",
          [](Address triangle, int i, int j) { return tovela::clip_area(in(triangle), i, j); });
}
