"""The scratch memory that calling threads keep between calls, and how to hand it back."""

from __future__ import annotations

from . import _native

__all__ = ["release_scratch"]


def release_scratch() -> int:
    """Return to the system the scratch memory that threads keep between calls.

    The threaded kernels (polygon coverage, the clipping functions) keep a few scratch
    buffers per calling thread, 16 MiB at most, so that a call like the last one maps no
    new pages; a thread's buffers are returned to the system when the thread ends. This
    returns those of every thread of the process now, for a process that has finished its
    tovela work while its threads live on (a web server's workers, Dask's threaded
    scheduler). Buffers in use by a call running on another thread are left alone; the
    next call of each thread maps its buffers anew. Results never depend on it.

    Returns
    -------
    int
        The bytes returned to the system.

    Examples
    --------
    >>> import tovela
    >>> pixels = tovela.MappedPixels.centred_grid(101)
    >>> square = [(-20.0, -20.0), (20.0, -20.0), (20.0, 20.0), (-20.0, 20.0)]
    >>> float(tovela.enclosed_polygon(pixels, [square]).sum())
    1600.0
    >>> release_scratch() >= 0
    True
    >>> release_scratch()  # nothing is kept any more
    0
    """
    return int(_native.release_scratch())
