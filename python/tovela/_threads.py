"""How many threads the native entry points split a call over.

The count is, first to last: the ``threads=`` keyword of the call, the process default set
by `set_threads`, the environment variable ``TOVELA_NUM_THREADS``, and the CPUs this process
may run on. Small calls stay on the calling thread whatever the count: starting a thread
costs tens of microseconds, more than a pixel kernel spends on tens of thousands of pixels.
"""

from __future__ import annotations

import os

from ._integers import whole

__all__ = ["get_threads", "set_threads"]

ENVIRONMENT = "TOVELA_NUM_THREADS"

# Elements of pixel-kernel work that pay for one more thread. Starting and joining a thread
# took 30 to 50 microseconds where this was measured, and the coverage kernels spend 1 to 3
# ns a pixel, so a second thread first broke even near 2**17 pixels: each thread gets at
# least this many elements.
WORK_PER_THREAD = 1 << 16

_chosen: int | None = None  # by set_threads
_environment: tuple[str, int] | None = None  # the variable's last text and its value
_cpus: int | None = None


def _count(name: str, value: object) -> int:
    """A count of at least 1 from any integer, as a Python int (see `whole`)."""
    count = whole(name, value, "an int")
    if count < 1:
        raise ValueError(f"{name}: must be at least 1, got {count}")
    return count


def _from_environment() -> int | None:
    global _environment
    text = os.environ.get(ENVIRONMENT)
    if text is None or not text.strip():
        return None
    if _environment is not None and _environment[0] == text:
        return _environment[1]
    try:
        value = int(text.strip())
    except ValueError:
        value = 0
    if value < 1:
        raise ValueError(f"{ENVIRONMENT}: expected a whole number of at least 1, got {text!r}")
    _environment = (text, value)
    return value


def _available_cpus() -> int:
    global _cpus
    if _cpus is None:
        try:
            _cpus = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):  # no affinity on this platform
            _cpus = os.cpu_count() or 1
        _cpus = max(_cpus, 1)
    return _cpus


def set_threads(n: int | None) -> None:
    """Set how many threads calls without ``threads=`` may use, for the whole process.

    Parameters
    ----------
    n : int or None
        At least 1 (any integer: int, numpy integer); None returns to the environment
        variable ``TOVELA_NUM_THREADS``, or, without it, to the CPUs the process may run on.

    Examples
    --------
    >>> set_threads(2)
    >>> get_threads()
    2
    >>> set_threads(None)
    """
    global _chosen
    _chosen = None if n is None else _count("n", n)


def get_threads() -> int:
    """The thread count for calls without ``threads=``.

    The count given to `set_threads`, else ``TOVELA_NUM_THREADS``, else the number of CPUs
    this process may run on. A call splits its work over fewer threads when it is small.

    Returns
    -------
    int
        At least 1.

    Raises
    ------
    ValueError
        ``TOVELA_NUM_THREADS`` decides and is not a whole number of at least 1.

    Examples
    --------
    >>> set_threads(3)
    >>> get_threads()
    3
    >>> set_threads(None)
    """
    if _chosen is not None:
        return _chosen
    environment = _from_environment()
    return environment if environment is not None else _available_cpus()


def check_threads(threads: object) -> int | None:
    """`threads=` as a call takes it, checked: None (the default) or a count of at least 1.

    Examples
    --------
    >>> check_threads(None), check_threads(4)
    (None, 4)
    """
    return None if threads is None else _count("threads", threads)


def resolve(threads: object, work: int, units: int | None = None) -> int:
    """The thread count for one call: ``threads=`` (None when not given) or the default,
    reduced so that every thread has `WORK_PER_THREAD` elements of `work` and at least one
    of `units`, the pieces the work divides into (rows for row bands; `work` by default).

    A bad ``threads`` is refused whatever the work; the default, and so a bad
    ``TOVELA_NUM_THREADS``, is only looked at for work that could use a second thread.

    Examples
    --------
    >>> resolve(8, 10)
    1
    >>> resolve(8, 1 << 20)
    8
    >>> resolve(8, 1 << 20, units=3)
    3
    """
    if threads is not None:
        count = _count("threads", threads)
    elif work < 2 * WORK_PER_THREAD:
        return 1  # before the environment is read: that read is most of a small call's cost
    else:
        count = get_threads()
    if count == 1 or work < 2 * WORK_PER_THREAD:
        return 1
    return max(1, min(count, work // WORK_PER_THREAD, work if units is None else units))
