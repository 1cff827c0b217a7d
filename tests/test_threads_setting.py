"""The thread count of the native entry points: keyword, process default, environment, CPUs,
in that order; any integer as a count, bool refused; and the small calls that stay on one
thread."""

import doctest
import os

import numpy as np
import pytest

import tovela
from tovela import MappedPixels, _threads
from tovela._threads import (
    ENVIRONMENT,
    WORK_PER_THREAD,
    check_threads,
    get_threads,
    resolve,
    set_threads,
)

BIG = 1 << 30  # work enough for any thread count


@pytest.fixture(autouse=True)
def clean(monkeypatch):
    monkeypatch.delenv(ENVIRONMENT, raising=False)
    set_threads(None)
    yield
    set_threads(None)


CPUS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


@pytest.mark.parametrize(
    ("keyword", "chosen", "environment", "expected"),
    [
        pytest.param(5, 3, "2", 5, id="keyword-first"),
        pytest.param(None, 3, "2", 3, id="then-set_threads"),
        pytest.param(None, None, "2", 2, id="then-environment"),
        pytest.param(None, None, " 6\n", 6, id="environment-with-spaces"),
        pytest.param(None, None, None, CPUS, id="then-cpus"),
        pytest.param(None, None, "", CPUS, id="empty-environment-is-unset"),
        pytest.param(4, None, "not a number", 4, id="keyword-hides-a-bad-environment"),
        pytest.param(None, 7, "0", 7, id="set_threads-hides-a-bad-environment"),
    ],
)
def test_precedence(monkeypatch, keyword, chosen, environment, expected):
    if environment is not None:
        monkeypatch.setenv(ENVIRONMENT, environment)
    set_threads(chosen)
    assert resolve(keyword, BIG) == expected
    if keyword is None:
        assert get_threads() == expected


def test_the_environment_is_read_again_when_it_changes(monkeypatch):
    monkeypatch.setenv(ENVIRONMENT, "2")
    assert get_threads() == 2
    monkeypatch.setenv(ENVIRONMENT, "9")
    assert get_threads() == 9
    monkeypatch.delenv(ENVIRONMENT)
    assert get_threads() == CPUS


def test_set_threads_none_returns_to_the_environment(monkeypatch):
    monkeypatch.setenv(ENVIRONMENT, "2")
    set_threads(11)
    assert get_threads() == 11
    set_threads(None)
    assert get_threads() == 2


class Index:
    """An integer by __index__ only, as operator.index takes it."""

    def __index__(self):
        return 6


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param(np.int64(4), 4, id="int64"),
        pytest.param(np.int32(3), 3, id="int32"),
        pytest.param(np.uint8(2), 2, id="uint8"),
        pytest.param(np.intp(1), 1, id="intp-one"),
        pytest.param(Index(), 6, id="__index__"),
    ],
)
def test_any_integer_is_a_count(value, expected):
    for count in (resolve(value, BIG), check_threads(value)):
        assert count == expected and type(count) is int
    set_threads(value)
    assert get_threads() == expected and type(get_threads()) is int


def test_numpy_counts_give_the_bits_of_int_counts_in_public_and_dask_calls():
    pixels = MappedPixels.centred_grid(601)  # work enough for three threads
    one = tovela.enclosed_circle(pixels, (0.3, -0.2), 250.0, threads=1)
    for count in (np.int64(3), np.int32(2), np.uint16(4)):
        assert np.array_equal(
            tovela.enclosed_circle(pixels, (0.3, -0.2), 250.0, threads=count), one
        )
    td = pytest.importorskip("tovela.dask")
    lazy = td.DaskMappedPixels.centred_grid(601, chunks=300)
    cover = td.enclosed_circle(lazy, (0.3, -0.2), 250.0, threads=np.int64(3))
    assert np.array_equal(cover.compute(scheduler="synchronous"), one)


BAD_COUNTS = [
    pytest.param(True, TypeError, "expected an int, got bool", id="bool"),
    pytest.param(np.True_, TypeError, "expected an int, got bool", id="numpy-bool"),
    pytest.param(2.0, TypeError, "expected an int, got float", id="float"),
    pytest.param(np.float64(2.0), TypeError, "expected an int, got float64", id="float64"),
    pytest.param("4", TypeError, "expected an int, got str", id="str"),
    pytest.param(0, ValueError, "must be at least 1, got 0", id="zero"),
    pytest.param(-3, ValueError, "must be at least 1, got -3", id="negative"),
]


@pytest.mark.parametrize(("value", "error", "message"), BAD_COUNTS)
def test_bad_counts_are_refused_naming_the_argument(value, error, message):
    with pytest.raises(error, match=f"^threads: {message}"):
        resolve(value, 10)  # refused even where the work would stay on one thread
    with pytest.raises(error, match=f"^n: {message}"):
        set_threads(value)
    assert get_threads() == CPUS  # a refused count changes nothing


@pytest.mark.parametrize("text", ["0", "-2", "four", "2.5", "1e3", "3 threads"])
def test_bad_environment_values_are_refused_naming_the_variable(monkeypatch, text):
    monkeypatch.setenv(ENVIRONMENT, text)
    with pytest.raises(ValueError, match=f"^{ENVIRONMENT}: .*{text!r}"):
        get_threads()
    with pytest.raises(ValueError, match=f"^{ENVIRONMENT}"):
        resolve(None, BIG)
    assert resolve(None, 10) == 1  # a call too small for threads never reads it


def test_a_valid_value_after_a_bad_one_is_taken(monkeypatch):
    monkeypatch.setenv(ENVIRONMENT, "zero")
    with pytest.raises(ValueError, match=ENVIRONMENT):
        get_threads()
    monkeypatch.setenv(ENVIRONMENT, "3")
    assert get_threads() == 3


@pytest.mark.parametrize(
    ("work", "units", "expected"),
    [
        pytest.param(0, None, 1, id="no-work"),
        pytest.param(10, None, 1, id="ten-elements"),
        pytest.param(2 * WORK_PER_THREAD - 1, None, 1, id="just-below-two-threads"),
        pytest.param(2 * WORK_PER_THREAD, None, 2, id="two-threads"),
        pytest.param(5 * WORK_PER_THREAD + 7, None, 5, id="five-threads"),
        pytest.param(BIG, None, 16, id="all-requested"),
        pytest.param(BIG, 3, 3, id="no-more-than-the-units"),
        pytest.param(BIG, 1, 1, id="one-row"),
    ],
)
def test_small_work_uses_fewer_threads(work, units, expected):
    assert resolve(16, work, units) == expected
    set_threads(16)
    assert resolve(None, work, units) == expected


def test_the_cpu_count_is_cached(monkeypatch):
    get_threads()
    monkeypatch.setattr(os, "sched_getaffinity", None, raising=False)
    assert _threads._available_cpus() == CPUS


def test_docstring_examples_run():
    result = doctest.testmod(_threads, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0
    assert result.failed == 0
