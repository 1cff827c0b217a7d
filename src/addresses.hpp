// How the binding files turn the integer addresses that cross the module boundary into
// pointers. The numpy layer (or the raw module's caller) owns every array and vouches for
// its address; nothing here checks one.
#pragma once

#include <cstddef>

#include "geometry.hpp"

namespace tovela::binding {

using Address = std::size_t;

template <typename T>
T *at(Address address) {
    return reinterpret_cast<T *>(address);
}

inline const double *in(Address address) { return at<const double>(address); }
inline double *out(Address address) { return at<double>(address); }

// The eight per-pixel arrays, at their addresses.
inline PixelFields fields_at(Address x, Address y, Address u, Address v, Address dxdu, Address dxdv,
                             Address dydu, Address dydv) {
    return {in(x), in(y), in(u), in(v), in(dxdu), in(dxdv), in(dydu), in(dydv)};
}

}  // namespace tovela::binding
