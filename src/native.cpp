// The tovela._native module: the package's own entry points, registration only.
//
// Arrays cross the boundary as integer addresses (size_t), as in _tovela, and the numpy
// layer has checked every one of them before the call. Unlike _tovela, these functions
// release the interpreter lock while the kernel runs: they touch no Python object.
#include <pybind11/pybind11.h>

#include "clip.hpp"
#include "rasterize.hpp"

#include <cstddef>
#include <cstdint>

namespace py = pybind11;

// Weak for the reason given in tovela.cpp: a newer interpreter reports the version mismatch.
#pragma weak _PyThreadState_UncheckedGet

namespace {

using Address = std::size_t;

template <typename T>
T *at(Address address) {
    return reinterpret_cast<T *>(address);
}

[[maybe_unused]] const double *in(Address address) { return at<const double>(address); }
[[maybe_unused]] double *out(Address address) { return at<double>(address); }

}  // namespace

PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    using release = py::call_guard<py::gil_scoped_release>;
    (void)sizeof(release);
    m.doc() = "tovela's own native entry points; call them through the tovela package.";

    // Threaded deposition and clipping: the bits of one _tovela call at any thread count.
    m.def("accumulate_triangles",
          [](Address triangles, Address numerators, Address denominators, Address image,
             int tri_count, int size, int threads) {
              tovela::accumulate_triangles_threaded(in(triangles), in(numerators),
                                                    in(denominators), out(image), tri_count,
                                                    size, threads);
          },
          release());
    m.def("clip_triangles_to_circle",
          [](Address triangles, int tri_count, double cx, double cy, double r, int keep_inside,
             double margin, Address out_triangles, Address dropped, Address clipped,
             int threads) {
              return tovela::clip_triangles_to_circle_threaded(
                  in(triangles), tri_count, cx, cy, r, keep_inside, margin, out(out_triangles),
                  at<std::int32_t>(dropped), at<std::int32_t>(clipped), threads);
          },
          release());
    m.def("clip_triangles_to_strut",
          [](Address triangles, int tri_count, double px1, double py1, double dir_y1,
             double dir_x1, double px2, double py2, double dir_y2, double dir_x2, double mid_x,
             double mid_y, double length, double margin, Address out_triangles,
             Address dropped, Address clipped, int threads) {
              return tovela::clip_triangles_to_strut_threaded(
                  in(triangles), tri_count, px1, py1, dir_y1, dir_x1, px2, py2, dir_y2, dir_x2,
                  mid_x, mid_y, length, margin, out(out_triangles), at<std::int32_t>(dropped),
                  at<std::int32_t>(clipped), threads);
          },
          release());
}
