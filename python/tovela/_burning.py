"""The arguments of burning features, parsed and checked once: the public call and the
Dask layer both burn from a `BurnPlan`."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._features import VALUE_TYPES, set_aligned_state

MERGES = ("replace", "add")

# The integer types a default dtype is chosen from, smallest first.
_UNSIGNED = (np.uint8, np.uint16, np.uint32, np.uint64)
_SIGNED = (np.int8, np.int16, np.int32, np.int64)


@dataclass(frozen=True)
class BurnPlan:
    """What to burn, in the output's type: `values` (one per feature) and `fill` (one value,
    None to keep the output's contents) as arrays of `native` (the output's dtype, bool as
    uint8), and the rule and merge."""

    dtype: np.dtype[Any]
    native: np.dtype[Any]
    values: NDArray[Any]
    fill: NDArray[Any] | None
    touched: bool
    add: bool

    def __setstate__(self, state: dict[str, Any]) -> None:
        set_aligned_state(self, state)


def _numbers(name: str, value: object) -> NDArray[Any]:
    array = np.asarray(value)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name}: expected real numbers, got {array.dtype} ({value!r:.60})")
    return array


def merge_mode(merge: object) -> bool:
    """True for "add", False for "replace"; rasterio's MergeAlg members are taken by name."""
    name = getattr(merge, "name", merge)
    if not isinstance(name, str) or name.lower() not in MERGES:
        raise ValueError(f"merge: expected one of {MERGES}, got {merge!r}")
    return name.lower() == "add"


def _default_dtype(values: NDArray[Any], fill: NDArray[Any] | None, given: object) -> np.dtype[Any]:
    """`values`' own dtype when they came as an array; otherwise the smallest integer type
    holding every value and the fill (unsigned when none is negative), float64 for other
    numbers."""
    if isinstance(given, np.ndarray):
        return values.dtype
    every = values.ravel() if fill is None else np.concatenate([values.ravel(), fill.ravel()])
    if every.dtype.kind == "b":
        return np.dtype(np.uint8)
    if every.dtype.kind == "f":
        if not np.all(np.isfinite(every)) or np.any(every != np.round(every)):
            return np.dtype(np.float64)
    if every.size == 0:
        return np.dtype(np.uint8)
    low, high = every.min(), every.max()
    for kind in _UNSIGNED if low >= 0 else _SIGNED:
        if _within(every.dtype, low, high, np.iinfo(kind)):
            return np.dtype(kind)
    return np.dtype(np.float64)


def _within(kind: np.dtype[Any], low: Any, high: Any, info: np.iinfo[Any]) -> bool:
    """Whether [low, high] of numbers of dtype `kind` fits the integer range of `info`.
    Floats are compared with the range's ends as floats and the top end open, since
    float(info.max) rounds up to a power of two that the type cannot hold."""
    if kind.kind == "f":
        return bool(low >= float(info.min) and high < float(info.max) + 1.0)
    return bool(info.min <= low and high <= info.max)


def _held(name: str, array: NDArray[Any], dtype: np.dtype[Any]) -> NDArray[Any]:
    """`array` in `dtype`, which must hold every value: integers exactly (no fraction, no
    NaN, within range), floats without overflow (rounded to the nearest)."""
    if dtype.kind == "b":
        if not np.all((array == 0) | (array == 1)):
            raise ValueError(f"{name}: a bool raster holds 0 and 1 only")
        return array.astype(np.uint8)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        if array.dtype.kind == "f":
            ok = np.isfinite(array) & (array == np.round(array))
            ok &= (array >= float(info.min)) & (array < float(info.max) + 1.0)
        else:
            ok = (array >= info.min) & (array <= info.max)
        if not np.all(ok):
            bad = array[~ok].ravel()[0].item()
            raise ValueError(f"{name}: {bad!r} cannot be held by dtype {dtype}")
        return array.astype(dtype)
    with np.errstate(over="ignore"):
        cast = array.astype(dtype)
    if not np.array_equal(np.isfinite(cast), np.isfinite(array)):
        bad = array[np.isfinite(array) & ~np.isfinite(cast)].ravel()[0].item()
        raise ValueError(f"{name}: {bad!r} overflows dtype {dtype}")
    return cast


def burn_plan(
    count: int,
    values: object,
    fill: object,
    dtype: object,
    out_dtype: np.dtype[Any] | None,
    merge: object,
    all_touched: object,
) -> BurnPlan:
    """The checked arguments for `count` features; `out_dtype` is the dtype of the caller's
    output array, if one was given."""
    add = merge_mode(merge)
    if not isinstance(all_touched, (bool, np.bool_)):
        raise TypeError(f"all_touched: expected a bool, got {type(all_touched).__name__}")
    v = _numbers("values", values)
    if v.ndim == 0:
        v = np.broadcast_to(v, (count,))
    elif v.shape != (count,):
        raise ValueError(
            f"values: expected one value per feature ({count}) or one for all, got shape {v.shape}"
        )
    f = None if fill is None else _numbers("fill", fill)
    if f is not None and f.ndim != 0:
        raise ValueError(f"fill: expected one number, got shape {f.shape}")
    if dtype is not None:
        chosen = np.dtype(dtype)  # type: ignore[call-overload]
        if out_dtype is not None and chosen != out_dtype:
            raise ValueError(f"dtype: {chosen} differs from out's dtype {out_dtype}")
    elif out_dtype is not None:
        chosen = out_dtype
    else:
        chosen = _default_dtype(v, f, values)
    native = np.dtype(np.uint8) if chosen.kind == "b" else chosen.newbyteorder("=")
    if native not in VALUE_TYPES:
        raise TypeError(
            f"dtype: expected a real number type numpy stores natively "
            f"(float64, float32, int8-64, uint8-64 or bool), got {chosen}"
        )
    held_values = np.ascontiguousarray(_held("values", v, chosen), dtype=native)
    held_fill = None if f is None else np.ascontiguousarray(_held("fill", f, chosen), dtype=native)
    return BurnPlan(chosen, native, held_values, held_fill, bool(all_touched), add)


def settle_bools(plan: BurnPlan, raw: NDArray[Any]) -> None:
    """A bool raster burned with merge="add" is burned as bytes, which add up past 1 where
    features overlap: bring them back to 1 (True), the only byte numpy's bool may hold
    besides 0."""
    if plan.add and plan.dtype.kind == "b":
        np.minimum(raw, 1, out=raw)
