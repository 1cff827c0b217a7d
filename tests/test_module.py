"""The module's face to the interpreter: registration, argument conversion, import checks."""

import importlib.util
import os
import shutil
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import _tovela
from helpers import addr, f64, run_python

REGISTRATION_ORDER = [
    "poly_grid_contains",
    "pixel_frac",
    "enclosed_circle",
    "enclosed_strut",
    "clip_triangles_to_circle",
    "clip_triangles_to_strut",
    "accumulate_triangles",
    "clip_area",
]

INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"


def test_functions_are_registered_in_order():
    names = [n for n in vars(_tovela) if not n.startswith("__")]
    assert names == REGISTRATION_ORDER


def test_pixel_frac_carries_both_overloads_per_pixel_first():
    doc = _tovela.pixel_frac.__doc__
    first, second = doc.index("1. pixel_frac("), doc.index("2. pixel_frac(")
    assert first < second
    assert doc[first:second].count(INT) == 14
    assert doc[second:].count(FLOAT) == 4 and doc[second:].count(INT) == 10


@pytest.mark.parametrize(
    ("name", "params", "result"),
    [
        ("clip_area", [INT] * 3, "float"),
        ("accumulate_triangles", [INT] * 6, "None"),
        (
            "clip_triangles_to_circle",
            [INT, INT, FLOAT, FLOAT, FLOAT, INT, FLOAT] + [INT] * 3,
            "int",
        ),
        ("clip_triangles_to_strut", [INT, INT] + [FLOAT] * 12 + [INT] * 3, "int"),
        ("enclosed_circle", [INT] * 4 + [FLOAT] * 3 + [INT] * 6, "None"),
        ("enclosed_strut", [INT] * 4 + [FLOAT] * 9 + [INT] * 6, "None"),
        ("poly_grid_contains", [INT] * 8, "None"),
    ],
)
def test_rendered_signatures(name, params, result):
    rendered = ", ".join(f"arg{k}: {p}" for k, p in enumerate(params))
    assert getattr(_tovela, name).__doc__.strip() == f"{name}({rendered}) -> {result}"


@pytest.fixture
def unit_triangle():
    tri = f64([0, 0, 1, 0, 0, 1])
    return tri


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param((0, 0), {}, id="too-few"),
        pytest.param((0, 0, 0, 0), {}, id="too-many"),
        pytest.param((0, 0), {"arg2": 0}, id="keyword"),
        pytest.param((0, 0.0, 0), {}, id="float-for-int"),
        pytest.param((0, 2**31, 0), {}, id="int-above-int32"),
        pytest.param((0, -(2**31) - 1, 0), {}, id="int-below-int32"),
        pytest.param((-1, 0, 0), {}, id="negative-size_t"),
        pytest.param((2**64, 0, 0), {}, id="size_t-above-64-bit"),
        pytest.param((0.0, 0, 0), {}, id="float-for-size_t"),
        pytest.param(("0", 0, 0), {}, id="str-for-size_t"),
    ],
)
def test_bad_arguments_raise_type_error_before_any_kernel_runs(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _tovela.clip_area(*args, **kwargs)


def test_double_parameter_takes_ints_and_bools_and_rejects_huge_ints():
    tris, out, counters = f64([0, 0, 0.5, 0, 0, 0.5]), f64(np.zeros(24)), np.zeros(2, np.int32)
    base = (addr(tris), 1)
    tail = (addr(out), addr(counters), addr(counters[1:]))
    assert _tovela.clip_triangles_to_circle(*base, 0, 0, True, 1, False, *tail) == 1
    assert _tovela.clip_triangles_to_circle(*base, 0, 0, 1, 1, 0, *tail) == 1
    with pytest.raises(TypeError):
        _tovela.clip_triangles_to_circle(*base, 0, 0, 10**400, 1, 0, *tail)


def test_bool_is_an_integer(unit_triangle):
    assert _tovela.clip_area(addr(unit_triangle), True, False) == 0.125


def test_results_are_python_objects(unit_triangle):
    area = _tovela.clip_area(addr(unit_triangle), 0, 0)
    assert type(area) is float
    image, w = f64(np.zeros(1)), f64([1.0])
    assert (
        _tovela.accumulate_triangles(addr(unit_triangle), addr(w), addr(w), addr(image), 1, 1)
        is None
    )
    counters = np.zeros(2, np.int32)
    out = f64(np.zeros(6 * 7))
    n = _tovela.clip_triangles_to_strut(
        addr(unit_triangle),
        1,
        -1,
        0,
        1,
        0,
        1,
        0,
        1,
        0,
        0,
        0,
        4,
        0,
        addr(out),
        addr(counters),
        addr(counters[1:]),
    )
    assert type(n) is int


def test_second_initialisation_hands_back_the_completed_module():
    code = (
        "import sys, _tovela\n"
        "first = _tovela\n"
        "del sys.modules['_tovela']\n"
        "import _tovela\n"
        "assert _tovela is first\n"
        "print(sorted(n for n in vars(_tovela) if not n.startswith('__')))\n"
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(sorted(REGISTRATION_ORDER))


# The minor version this build was compiled for, which its import check compares with.
BUILT_FOR = sysconfig.get_python_version()


def other_interpreters():
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    for minor in sorted({"3.11", "3.12", "3.13"} - {BUILT_FOR}):
        # A free-threaded build (3.13t) is another ABI: its loader refuses the file by name.
        found = [
            p
            for p in sorted(root.glob(f"versions/{minor}.*/bin/python3"))
            if not p.parent.parent.name.endswith("t")
        ]
        reason = f"no pyenv CPython {minor} under {root}"
        yield pytest.param(
            found[-1] if found else None,
            id=minor,
            marks=[] if found else pytest.mark.skip(reason=reason),
        )


# Both native modules check the interpreter before anything else, each with its own name.
@pytest.mark.parametrize("module", ["_tovela", "tovela._native"])
@pytest.mark.parametrize("python", list(other_interpreters()))
def test_other_interpreter_versions_are_refused_at_import(python, module, tmp_path):
    suffix = run_python(
        "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))",
        python=python,
        cwd=tmp_path,
    ).stdout.strip()
    built = importlib.util.find_spec(module).origin
    # Renamed for the other interpreter, which would not look at this one's file name; a
    # package of only the module, so that nothing else of tovela is imported.
    *package, name = module.split(".")
    folder = tmp_path.joinpath(*package)
    if package:
        folder.mkdir()
        (folder / "__init__.py").touch()
    shutil.copy(built, folder / f"{name}{suffix}")
    code = (
        "import sys\n"
        "try:\n"
        f"    import {module}\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(sys.version)\n"
    )
    done = run_python(code, python=python, cwd=tmp_path)
    message, version = done.stdout.rstrip("\n").split("\n")
    assert message == (
        f"Python version mismatch: module was compiled for Python {BUILT_FOR}, but the "
        f"interpreter version is incompatible: {version}."
    )


def test_module_is_built_for_this_interpreter():
    assert _tovela.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
