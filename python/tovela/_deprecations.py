"""Old spellings kept for one release: each call through one warns once per call site."""

from __future__ import annotations

import warnings


def renamed(old: str, new: str, *, stacklevel: int = 3) -> None:
    """Warns that `old` is now `new`; `stacklevel` 3 points at the caller of the public
    function that calls this."""
    warnings.warn(
        f"{old} is deprecated and will be removed in the next release; use {new}",
        DeprecationWarning,
        stacklevel=stacklevel,
    )
