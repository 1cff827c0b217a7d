"""Shared helpers for calling the native module with numpy buffers."""

import os

import numpy as np
from hypothesis import HealthCheck, settings

settings.register_profile(
    "default", max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.register_profile("ci", max_examples=1000, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


def f64(values) -> np.ndarray:
    """A fresh C-contiguous float64 copy; keep it bound while its address is in use."""
    return np.array(values, dtype=np.float64, order="C", copy=True)


def addr(array: np.ndarray) -> int:
    """The address of the first element, as the native functions take it."""
    assert array.flags.c_contiguous
    return array.ctypes.data
