"""Integer arguments, read one way by every layer (the thread setting included, which the
argument checks themselves depend on)."""

from __future__ import annotations

import operator


def whole(name: str, value: object, kind: str = "an integer") -> int:
    """`value` as a Python int, from any integer (int, numpy integer, anything with
    ``__index__``). bool is an int subclass, but True is a mistake, not a number (numpy's
    bool has no ``__index__``). `kind` names what was expected in the TypeError."""
    if isinstance(value, bool):
        raise TypeError(f"{name}: expected {kind}, got bool")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name}: expected {kind}, got {type(value).__name__}") from None
