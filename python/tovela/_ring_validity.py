"""Whether rings wind 0 or 1 around every point, decided natively per feature, and the
size and face windings of the arrangement of rings that do not.

The fast path of polygon coverage sums the signed coverages of oriented rings: exact for
the region when those rings wind 0 or 1 everywhere. `decide` says for which features that
holds (see src/ring_validity.hpp for what is accepted); features it leaves undecided
(rings that touch, or beyond its work bound) are for a slower test.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

from . import _native
from ._checks import F64, address
from ._threads import resolve

I64 = NDArray[np.int64]
U8 = NDArray[np.uint8]

# The verdicts of `decide`.
DISJOINT, CROSSING, NESTED, TOUCHING, TOO_MUCH_WORK = 0, 1, 2, 3, 4
UNDECIDED = (TOUCHING, TOO_MUCH_WORK)

# What one edge costs the decision, in the units `resolve` counts.
_EDGE_WORK = 8


def decide(
    coords: F64,
    offsets: I64,
    exterior: U8 | None,
    feature_offsets: I64 | None = None,
    *,
    nonzero: bool = False,
    threads: object = None,
) -> tuple[U8, U8]:
    """One verdict per feature, and the rings' roles when `exterior` is None.

    `coords` is (n, 2) float64 (C-contiguous), `offsets` the ring offsets into it
    (int64, rings closed implicitly), `exterior` 1 per exterior ring and 0 per hole, or None
    for rings that keep their own orientation (roles then found by nesting, under the
    even-odd rule or, with `nonzero`, the nonzero rule), `feature_offsets` the ring offsets
    of the features (int64; one feature of every ring by default). Returns the verdicts
    (uint8 per feature: DISJOINT, CROSSING, NESTED, TOUCHING, TOO_MUCH_WORK) and the roles
    (uint8 per ring, 1 for an exterior; for rings given without roles, zeros otherwise).
    """
    xy = np.require(coords, np.float64, ["C", "A"])
    ring_offsets = np.require(offsets, np.int64, ["C", "A"])
    n_rings = ring_offsets.size - 1
    if feature_offsets is None:
        feature_offsets = np.array([0, n_rings], dtype=np.int64)
    features = np.require(feature_offsets, np.int64, ["C", "A"])
    verdicts = np.zeros(features.size - 1, dtype=np.uint8)
    roles = np.zeros(max(n_rings, 1), dtype=np.uint8)
    held = None if exterior is None else np.require(exterior, np.uint8, ["C", "A"])
    roles_in = 0 if held is None else address(held)
    count = resolve(threads, _EDGE_WORK * xy.shape[0])
    _native.decide_ring_validity(
        address(xy), xy.shape[0], address(ring_offsets), n_rings, roles_in, int(nonzero),
        address(features), features.size - 1, address(verdicts), address(roles), count,
    )  # fmt: skip
    return verdicts, roles[:n_rings]


def fast_features(
    coords: F64,
    offsets: I64,
    exterior: U8,
    feature_offsets: I64 | None,
    valid: Callable[[I64], NDArray[np.bool_]],
    threads: object = None,
) -> NDArray[np.bool_]:
    """Per feature of polygon rings (with roles), whether its rings are its region with no
    Boolean operation first (the fast path): the one place that decides it, for one
    polygon and for every feature of a batch alike.

    `decide` settles every feature it can in one call; `valid` is asked only about the
    features it leaves undecided (their indices, int64, ascending) and returns one bool
    each: shapely's validity of the feature, which for rings that touch says whether they
    still wind 0 or 1 everywhere. A vertex that is not finite may be passed: `decide`
    reads no such vertex and answers "touching" for its feature (undecided), so that
    feature goes to `valid`, which is where the caller refuses it (or judges it)."""
    verdicts, _ = decide(coords, offsets, exterior, feature_offsets, threads=threads)
    fast = verdicts == DISJOINT
    undecided = np.flatnonzero(np.isin(verdicts, UNDECIDED))
    if undecided.size:
        fast[undecided] = valid(undecided)
    return fast


def count_meetings(coords: F64, offsets: I64, limit: int, work: int) -> int:
    """The points where the rings' edges meet, up to limit + 1; -1 past `work` pairs."""
    xy = np.require(coords, np.float64, ["C", "A"])
    ring_offsets = np.require(offsets, np.int64, ["C", "A"])
    return int(
        _native.count_ring_meetings(
            address(xy), xy.shape[0], address(ring_offsets), ring_offsets.size - 1, limit, work
        )
    )


def windings(coords: F64, offsets: I64, px: F64, py: F64, threads: object = None) -> I64:
    """The summed winding number of the rings (as given) around each point (px, py)."""
    xy = np.require(coords, np.float64, ["C", "A"])
    ring_offsets = np.require(offsets, np.int64, ["C", "A"])
    x = np.require(px, np.float64, ["C", "A"])
    y = np.require(py, np.float64, ["C", "A"])
    out = np.zeros(x.size, dtype=np.int64)
    count = resolve(threads, _EDGE_WORK * x.size, x.size)
    _native.ring_windings(
        address(xy), xy.shape[0], address(ring_offsets), ring_offsets.size - 1, address(x),
        address(y), x.size, address(out), count,
    )  # fmt: skip
    return out
