// The tovela._native module: the package's own entry points, registration only.
//
// Arrays cross the boundary as integer addresses (size_t), as in _tovela, and the numpy
// layer has checked every one of them before the call. Unlike _tovela, these functions
// release the interpreter lock while the kernel runs: they touch no Python object.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "polygon_coverage.hpp"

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

    m.def(
        "polygon_coverage",
        [](Address x, Address y, Address ring_offsets, std::size_t n_rings, std::size_t rows,
           std::size_t cols, std::size_t row_begin, std::size_t row_end, Address result) {
            tovela::polygon_coverage(in(x), in(y), at<const std::int64_t>(ring_offsets), n_rings,
                                     rows, cols, row_begin, row_end, out(result));
        },
        release());
}
