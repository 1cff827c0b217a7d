"""The arrays that calls without ``out=`` (or ``image=``) return.

Large ones are mappings of their own, placed on a 2 MiB boundary. numpy takes arrays of
more than 32 MiB from glibc's malloc, which maps them fresh and unmaps them when they are
freed whatever its state (32 MiB is the most its adaptive threshold rises to on 64-bit
Linux), with its 16-byte header in front: the array then starts 16 bytes past a page and
off any 2 MiB boundary, and the pieces of 2 MiB blocks at its two ends come as faults of
4 KiB each instead of transparent huge pages, each taken by the thread that writes there
while the others wait for it. A 4096 x 4096 ``enclosed_circle`` took 576 faults a call that way, 64
from an aligned mapping, and 18 to 20 ms instead of 23 to 26 on one thread where these
were measured (on 8 threads the zeroing of fresh pages bounds both by memory bandwidth).
Smaller arrays come from numpy as before: glibc hands the pages of a freed block back to
the next call of that size without a fault (2000 x 2000: 1.7 ms a call, 6.7 ms from
fresh mappings).

Where the environment fixes glibc's thresholds, as Dask's nanny does for its workers
(``MALLOC_TRIM_THRESHOLD_=65536``; setting any of ``MALLOC_MMAP_THRESHOLD_``,
``MALLOC_TRIM_THRESHOLD_``, ``MALLOC_TOP_PAD_`` or ``MALLOC_MMAP_MAX_`` stops the threshold
from adapting), every block above the mmap threshold (128 KiB unless
``MALLOC_MMAP_THRESHOLD_`` says otherwise) is a fresh mapping on every call, faulted in 4 KiB
at a time: a 1024 x 1024 chunk's result took 2048 faults a call. Results of 2 MiB and more
above that threshold then get an aligned mapping of their own as well (a fault per 2 MiB);
the pupil of the Dask benchmark on one worker process took 4.0 s that way against 1.6 s in
the benchmark's own process.

The result is an ordinary numpy array: writable, C-contiguous, aligned, its memory kept
alive by its base (a private anonymous mapping) for as long as any view of it lives, and
unmapped after.
"""

from __future__ import annotations

import math
import mmap
import os
from typing import Any

import numpy as np
from numpy.typing import DTypeLike, NDArray

# Arrays of at least this many bytes get a mapping of their own (see above).
MAPPED_BYTES = 32 << 20
HUGE_PAGE = 2 << 20


def mapped_bytes(environ: dict[str, str] | os._Environ[str]) -> int:
    """The size from which results get a mapping of their own, under glibc's thresholds as
    `environ` sets them (read once, at import, as glibc reads them at start-up)."""
    fixed = ("MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_")
    if not any(environ.get(name, "").strip() for name in (*fixed, "MALLOC_MMAP_MAX_")):
        return MAPPED_BYTES
    try:
        threshold = int(environ.get("MALLOC_MMAP_THRESHOLD_", "").strip() or 128 << 10)
    except ValueError:
        threshold = 128 << 10
    if environ.get("MALLOC_MMAP_MAX_", "").strip() == "0":
        return MAPPED_BYTES  # malloc never maps: its heap reuses freed blocks
    return min(MAPPED_BYTES, max(HUGE_PAGE, threshold))


_MAPPED_FROM = mapped_bytes(os.environ)
_CAN_MAP = all(hasattr(mmap, name) for name in ("MAP_PRIVATE", "MAP_ANONYMOUS", "MADV_HUGEPAGE"))


def _mapped(shape: tuple[int, ...], dtype: np.dtype[Any]) -> NDArray[Any] | None:
    """A zero-filled array of a mapping of its own, or None where it is not worth it or
    cannot be had (numpy's allocation then raises the MemoryError, if any)."""
    nbytes = math.prod(shape) * dtype.itemsize
    if not _CAN_MAP or nbytes < _MAPPED_FROM:
        return None
    try:
        # 2 MiB more than the array, so that it can start on a huge-page boundary whatever
        # address the kernel picks; the pages it never touches cost nothing.
        mapping = mmap.mmap(-1, nbytes + HUGE_PAGE, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    except OSError:
        return None
    start = np.frombuffer(mapping, np.uint8, count=1).ctypes.data
    offset = -start % HUGE_PAGE
    try:
        # As numpy asks for its own large arrays: huge pages where the system gives them
        # on request.
        mapping.madvise(mmap.MADV_HUGEPAGE, offset, nbytes)
    except OSError:
        pass
    return np.ndarray(shape, dtype, buffer=mapping, offset=offset)


def fresh_array(shape: tuple[int, ...], dtype: DTypeLike = np.float64) -> NDArray[Any]:
    """An array that the call overwrites entirely: its contents are unspecified."""
    d = np.dtype(dtype)
    mapped = _mapped(shape, d)
    return mapped if mapped is not None else np.empty(shape, d)


def zeroed_array(shape: tuple[int, ...], dtype: DTypeLike = np.float64) -> NDArray[Any]:
    """An array of zeros, for calls that add into it."""
    d = np.dtype(dtype)
    mapped = _mapped(shape, d)
    return mapped if mapped is not None else np.zeros(shape, d)
