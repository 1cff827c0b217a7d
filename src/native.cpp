// The tovela._native module: the package's own entry points, registration only.
//
// Arrays cross the boundary as integer addresses (size_t), as in _tovela, and the numpy
// layer has checked every one of them before the call. Unlike _tovela, these functions
// release the interpreter lock while the kernel runs: they touch no Python object.
#include <pybind11/pybind11.h>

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
}
