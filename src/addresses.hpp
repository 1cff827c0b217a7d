// How the binding files turn the integer addresses that cross the module boundary into
// pointers. The numpy layer (or the raw module's caller) owns every array and vouches for
// its address; nothing here checks one.
#pragma once

#include <cstddef>

namespace tovela::binding {

using Address = std::size_t;

template <typename T>
T *at(Address address) {
    return reinterpret_cast<T *>(address);
}

inline const double *in(Address address) { return at<const double>(address); }
inline double *out(Address address) { return at<double>(address); }

}  // namespace tovela::binding
