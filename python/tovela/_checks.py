"""Argument checks shared by the wrappers.

Every check runs before an address is taken, so a rejected call has written nothing. The
checks are O(1) in Python per argument; the few that look at every element (finiteness,
singular matrices) are numpy reductions without Python loops.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable
from typing import Any, NoReturn

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _native
from ._integers import whole
from ._threads import resolve

F64 = NDArray[np.float64]

INT32_MAX = 2**31 - 1

# Offsets closer than this (2**-490, about 3e-148) have products that underflow, and with
# them the orientation and area of the ring: such a shape is returned empty.
TINY_SPACING = 2.0**-490

# Elements from which the range check runs natively: below it, numpy's reductions cost
# less than the call.
_NATIVE_CHECK = 1 << 14

# The magnitude that plane and pixel coordinates, radii, lengths and matrix entries may
# have. The kernels square differences of coordinates (distances, size bounds), and these
# squares must stay finite with room to spare: (2 * 1e150)**2 * 2 is far below the largest
# double.
COORDINATE_LIMIT = 1e150

# The magnitude that triangle coordinates may have, in pixel units, where they are clipped
# against pixel boxes (clip_area, accumulate_triangles). Each crossing of a box's side is
# interpolated from the triangle's vertices, so it is placed to an ulp or so of the largest
# of them, M, not of the box: a pixel's area is off by up to about 2^-53 M (measured against
# exact rational areas, random and adversarial triangles: at most 1.25 * 2^-53 M). At 2^32
# that is 6e-7 of a pixel, and the answer is gone by 2^52 (0.28 for 0.5, say).
DEPOSIT_LIMIT = 2.0**32


# The base class's own descriptor: a subclass may override the attribute, not the pointer.
_INTERFACE = np.ndarray.__dict__["__array_interface__"]


def address(array: NDArray[Any]) -> int:
    """The address of the first element; the caller keeps `array` bound while it is in use."""
    return int(_INTERFACE.__get__(array)["data"][0])


class NativeArrays:
    """Addresses and byte ranges of arrays that an object owns, taken once: valid for as long
    as the object holds the arrays, so only ever kept on that object (never copied)."""

    __slots__ = ("addresses", "bounds")

    def __init__(self, arrays: dict[str, NDArray[Any]]) -> None:
        self.addresses = {name: address(a) for name, a in arrays.items()}
        self.bounds = [
            (n, self.addresses[n], self.addresses[n] + a.nbytes) for n, a in arrays.items()
        ]


def as_f64(name: str, value: object) -> F64:
    """`value` as an aligned C-contiguous float64 array: itself when it already is one."""
    if (
        type(value) is np.ndarray
        and value.dtype == np.float64
        and value.flags.c_contiguous
        and value.flags.aligned
    ):
        return value
    return np.require(as_real(name, value), dtype=np.float64, requirements=["C", "A"])


def as_real(name: str, value: object) -> NDArray[Any]:
    """`value` as an array of real numbers, not yet converted (so shapes can be checked
    before a copy is made). An ndarray subclass is read as the base ndarray it is, never
    through the attributes it may override."""
    try:
        array = np.asarray(value)
    except (ValueError, TypeError) as exc:
        raise ValueError(f"{name}: expected an array of real numbers, got {exc}") from None
    except OverflowError:
        raise ValueError(
            f"{name}: expected finite numbers, got an integer beyond the float range"
        ) from None
    if array.dtype.kind == "O" and _holds_huge_int(array):
        raise ValueError(f"{name}: expected finite numbers, got an integer beyond the float range")
    if array.dtype.kind not in "biuf":
        raise TypeError(
            f"{name}: expected real numbers (float64 or convertible), got {_describe(value, array)}"
        )
    return array


def _holds_huge_int(array: NDArray[Any]) -> bool:
    for item in array.flat:
        if isinstance(item, int):
            try:
                float(item)
            except OverflowError:
                return True
    return False


def _describe(value: object, array: NDArray[Any]) -> str:
    if isinstance(value, np.ndarray):
        return f"an array of dtype {array.dtype}"
    if array.ndim == 0:
        return f"an object of type {type(value).__name__}"
    return f"a sequence read as dtype {array.dtype}"


def first_bad(mask: NDArray[np.bool_]) -> tuple[int, ...] | int:
    """Index of the first True element: an int for 1-D masks, a tuple otherwise."""
    flat = int(np.flatnonzero(mask.ravel())[0])
    if mask.ndim == 1:
        return flat
    return tuple(int(k) for k in np.unravel_index(flat, mask.shape))


def all_finite(array: F64) -> bool:
    # A sum is finite only if every term is (inf + x is never finite, NaN propagates), so
    # one pass settles the common case; only a sum that overflowed needs the exact test.
    with np.errstate(over="ignore", invalid="ignore"):  # an overflowing sum is expected here
        total = float(array.sum())
    if math.isfinite(total):
        return True
    return bool(np.isfinite(array).all())


def require_finite(name: str, array: F64, what: str = "element") -> None:
    if not all_finite(array):
        index = first_bad(~np.isfinite(array))
        raise ValueError(f"{name}: {what} {index} is not finite ({float(array[index])!r})")


def within_limit(array: F64, threads: object = None, limit: float = COORDINATE_LIMIT) -> bool:
    """Every element finite and of magnitude at most `limit` (NaN fails: the comparisons
    with it are false). Large contiguous arrays are read once, natively, on the call's
    threads; small ones by numpy."""
    if array.size < _NATIVE_CHECK:
        if array.size == 0:
            return True
        return bool(-limit <= array.min()) and bool(array.max() <= limit)
    if not (array.flags.c_contiguous and array.dtype == np.float64 and array.flags.aligned):
        array = np.ascontiguousarray(array, dtype=np.float64)
    count = resolve(threads, array.size)
    return bool(_native.first_beyond(address(array), array.size, limit, count) == array.size)


def require_coordinates(name: str, array: F64, what: str = "element") -> None:
    """Every element finite and within the accepted coordinate range."""
    if within_limit(array):
        return
    require_finite(name, array, what)
    index = first_bad(np.abs(array) > COORDINATE_LIMIT)
    raise ValueError(
        f"{name}: {what} {index} is {float(array[index])!r}, beyond the accepted coordinate "
        f"range (magnitude at most {COORDINATE_LIMIT:g})"
    )


def real(name: str, value: object) -> float:
    """A Python float from a real number (int, float, numpy scalar or 0-d array)."""
    if type(value) is float:
        return value
    if isinstance(value, numbers.Real) or (
        isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "biuf"
    ):
        try:
            return float(value)
        except OverflowError:  # an int beyond the float range
            raise ValueError(
                f"{name}: expected a finite number, got an integer beyond the float range"
            ) from None
    raise TypeError(f"{name}: expected a real number, got {type(value).__name__}")


def finite(name: str, value: object, *, minimum: float | None = None) -> float:
    number = real(name, value)
    if not math.isfinite(number):
        raise ValueError(f"{name}: expected a finite number, got {number!r}")
    if minimum is not None and number < minimum:
        raise ValueError(f"{name}: expected a number >= {minimum:g}, got {number!r}")
    return number


def coordinate(name: str, value: object, *, minimum: float | None = None) -> float:
    """A finite number within the accepted coordinate range."""
    number = finite(name, value, minimum=minimum)
    if abs(number) > COORDINATE_LIMIT:
        raise ValueError(
            f"{name}: {number!r} is beyond the accepted coordinate range "
            f"(magnitude at most {COORDINATE_LIMIT:g})"
        )
    return number


def coordinate_point(name: str, value: object) -> tuple[float, float]:
    """`point` within the accepted coordinate range."""
    x, y = point(name, value)
    if abs(x) > COORDINATE_LIMIT or abs(y) > COORDINATE_LIMIT:
        raise ValueError(
            f"{name}: ({x!r}, {y!r}) is beyond the accepted coordinate range "
            f"(magnitude at most {COORDINATE_LIMIT:g})"
        )
    return x, y


def point(name: str, value: object) -> tuple[float, float]:
    """Two finite coordinates from a pair (tuple, list or array of shape (2,))."""
    if type(value) is tuple or type(value) is list:
        if len(value) == 2:
            x, y = value
            if type(x) is float and type(y) is float and math.isfinite(x) and math.isfinite(y):
                return x, y
    array = as_f64(name, value)
    if array.shape != (2,):
        raise ValueError(f"{name}: expected a point (x, y) of shape (2,), got shape {array.shape}")
    require_finite(name, array, "coordinate")
    return float(array[0]), float(array[1])


def integer(name: str, value: object, low: int, high: int) -> int:
    number = whole(name, value)
    if not low <= number <= high:
        raise ValueError(f"{name}: expected an integer in [{low}, {high}], got {number}")
    return number


def direction_angles(name: str, value: object, most: int) -> F64:
    """Directions in degrees: n equally spaced from 0 for an int n (at most `most`), else
    the given ones."""
    if isinstance(value, bool):
        raise TypeError(f"{name}: expected an int or a sequence of angles, got bool")
    if isinstance(value, (int, np.integer)):
        n = integer(name, value, 0, most)
        return np.arange(n, dtype=np.float64) * (360.0 / n) if n else np.empty(0)
    array = as_f64(name, value)
    if array.ndim != 1:
        raise ValueError(
            f"{name}: expected an int or a 1-D sequence of angles, got shape {array.shape}"
        )
    require_finite(name, array, "angle")
    return array


def parse_size(size: object) -> int:
    """The side of a square grid: an int in [1, 2**31 - 1]."""
    return integer("size", size, 1, INT32_MAX)


def parse_circle(center: object, radius: object) -> tuple[float, float, float]:
    """(cx, cy, r) of a circle: a centre and a radius not negative, in coordinate range."""
    cx, cy = coordinate_point("center", center)
    return cx, cy, coordinate("radius", radius, minimum=0.0)


def require_real_dtype(name: str, dtype: np.dtype[Any]) -> None:
    """Rejects, as `as_real` does, an array of `dtype` that holds no real numbers (for arrays
    whose elements are not at hand, such as lazy ones)."""
    as_real(name, np.empty(0, dtype=dtype))


def triangle_form(name: str, shape: tuple[float, ...]) -> None:
    """Rejects a shape that is neither (N, 3, 2) nor (N, 6); N may be unknown (NaN)."""
    if not ((len(shape) == 3 and shape[1:] == (3, 2)) or (len(shape) == 2 and shape[1] == 6)):
        raise ValueError(
            f"{name}: expected triangles of shape (N, 3, 2) or (N, 6), got shape {shape}"
        )


def as_triangles(
    name: str,
    value: object,
    limit: int = INT32_MAX,
    threads: object = None,
    *,
    check_range: bool = True,
    deposit: bool = False,
) -> tuple[F64, tuple[int, ...]]:
    """Triangles as an (N, 6) float64 array, and the shape they were given in.

    Accepts (N, 3, 2) and (N, 6); every coordinate must be finite, since a triangle with a
    coordinate that is not a number deposits nothing and is clipped away without a word,
    and within the accepted coordinate range, beyond which the overlap areas lose their
    meaning: COORDINATE_LIMIT, or DEPOSIT_LIMIT for triangles in pixel units about to be
    clipped against pixel boxes (``deposit=True``). A caller whose kernel checks the range
    itself passes ``check_range=False`` and calls `refuse_triangles` when the kernel finds
    a coordinate beyond it.
    """
    given = as_real(name, value)
    triangle_form(name, given.shape)
    if given.shape[0] > limit:
        raise ValueError(f"{name}: at most {limit} triangles per call, got {given.shape[0]}")
    array = as_f64(name, given)
    flat = array.reshape(array.shape[0], 6)
    bound = DEPOSIT_LIMIT if deposit else COORDINATE_LIMIT
    if check_range and not within_limit(flat, threads, bound):
        refuse_triangles(name, flat, deposit=deposit)
    return flat, array.shape


def refuse_triangles(name: str, flat: F64, *, deposit: bool = False) -> NoReturn:
    """Raises the error for the first triangle of `flat` with a coordinate that is not
    finite or beyond the accepted range (there must be one)."""
    if not all_finite(flat):
        index = first_bad(~np.isfinite(flat).all(axis=1))
        raise ValueError(f"{name}: triangle {index} has a coordinate that is not finite")
    if deposit:
        index = first_bad((np.abs(flat) > DEPOSIT_LIMIT).any(axis=1))
        raise ValueError(
            f"{name}: triangle {index} has a coordinate beyond 2**32 = {DEPOSIT_LIMIT:.0f} "
            "pixel units in magnitude, where clipping it against pixel boxes would round its "
            "areas by more than 1e-6 of a pixel"
        )
    index = first_bad((np.abs(flat) > COORDINATE_LIMIT).any(axis=1))
    raise ValueError(
        f"{name}: triangle {index} has a coordinate beyond the accepted coordinate range "
        f"(magnitude at most {COORDINATE_LIMIT:g})"
    )


def output(
    name: str, out: object, shape: tuple[int, ...], dtypes: tuple[type[np.generic], ...]
) -> NDArray[Any]:
    """`out` as a base ndarray (itself, or a view of a subclass's memory taken through the
    base class, so no overridden attribute is read), once it is known to be a writable
    aligned C-contiguous array of `shape`. Give the caller back `out`; take addresses,
    sizes and overlaps from the view."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"{name}: expected a numpy array, got {type(out).__name__}")
    if type(out) is not np.ndarray:
        out = np.ndarray.view(out, np.ndarray)
    if not (out.dtype == dtypes[0] or any(out.dtype == np.dtype(t) for t in dtypes[1:])):
        names = " or ".join(np.dtype(t).name for t in dtypes)
        raise TypeError(f"{name}: expected dtype {names} (native byte order), got {out.dtype}")
    if out.shape != shape:
        raise ValueError(f"{name}: expected shape {shape}, got {out.shape}")
    if not out.flags.c_contiguous:
        raise ValueError(f"{name}: must be C-contiguous (a view with strides is not)")
    if not out.flags.aligned:
        raise ValueError(f"{name}: must be aligned")
    if not out.flags.writeable:
        raise ValueError(f"{name}: must be writable")
    return out


def apart(out_name: str, out: NDArray[Any], inputs: Iterable[tuple[str, NDArray[Any]]]) -> None:
    """Rejects an output whose memory bounds meet an input's (a bounds test: O(1))."""
    for name, array in inputs:
        if np.may_share_memory(out, array):
            raise _overlap(out_name, name)


def apart_bounds(
    out_name: str, start: int, nbytes: int, bounds: Iterable[tuple[str, int, int]]
) -> None:
    """`apart` for a contiguous output against inputs known by their byte ranges."""
    stop = start + nbytes
    for name, low, high in bounds:
        if start < high and low < stop:
            raise _overlap(out_name, name)


def _overlap(out_name: str, name: str) -> ValueError:
    return ValueError(f"{out_name} overlaps {name}: pass a separate output array")


def parse_mask(
    poly_x: ArrayLike, poly_y: ArrayLike, grid_x: ArrayLike, grid_y: ArrayLike
) -> tuple[F64, F64, F64, F64]:
    """The arguments of `tovela.poly_grid_contains` as checked float64 arrays."""
    px = as_f64("poly_x", poly_x)
    py = as_f64("poly_y", poly_y)
    gx = as_f64("grid_x", grid_x)
    gy = as_f64("grid_y", grid_y)
    for name, array in (("poly_x", px), ("poly_y", py), ("grid_x", gx), ("grid_y", gy)):
        if array.ndim != 1:
            raise ValueError(f"{name}: expected a 1-D array, got shape {array.shape}")
    if px.shape != py.shape:
        raise ValueError(f"poly_x and poly_y: lengths differ ({px.size} and {py.size})")
    require_coordinates("poly_x", px, "vertex")
    require_coordinates("poly_y", py, "vertex")
    require_coordinates("grid_x", gx)
    require_coordinates("grid_y", gy)
    if gx.size > 1 and not bool(np.all(gx[1:] >= gx[:-1])):
        k = int(np.flatnonzero(gx[1:] < gx[:-1])[0])
        raise ValueError(f"grid_x: must be non-decreasing, but element {k + 1} < element {k}")
    return px, py, gx, gy
