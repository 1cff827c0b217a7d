"""The pupil demo: its command line, its geometry, and the agreement of its two pipelines.

The tested claim: on a 128 x 128 grid with mesh triangles of side 1 pixel, no pixel of the
mesh pipeline differs from the coverage pipeline by more than the bound that chords,
tangents and junction sub-pixels imply, and that bound is below 0.025 of a pixel.
"""

import numpy as np
import pytest
import shapely

from tovela import demo
from tovela.__main__ import main

TESTED_BOUND = 0.025  # of one pixel's area, at size 128 with a mesh edge of 1 pixel


@pytest.fixture(scope="module")
def small():
    return demo.run(128, edge=1.0)


def test_pipelines_agree_within_the_stated_bound(small):
    assert small.bound.total <= TESTED_BOUND
    assert small.max_difference <= small.bound.total
    # The difference is the chords' and tangents' and lies on the circles: nowhere else
    # may a pixel differ by more than rounding.
    a = small.aperture
    pixels = np.mgrid[0:a.size, 0:a.size].astype(float) - a.half
    radius = np.hypot(pixels[1], pixels[0])
    far = (np.abs(radius - a.radius) > 1.5) & (np.abs(radius - a.obstruction) > 1.5)
    assert np.abs(small.mesh_image - small.coverage_image)[far].max() < 1e-12


def test_areas_match_the_analytic_pupil(small):
    assert abs(small.coverage_area / small.analytic_area - 1) < 1e-6
    # The mesh inscribes the rim and chords the obstruction: a little less area, by about
    # the chords' share.
    assert abs(small.mesh_area / small.analytic_area - 1) < 1e-4
    assert abs(small.segments_count / small.segments_area - 1) < 1e-2


def test_analytic_area_agrees_with_polygons():
    a = demo.Aperture.for_grid(300)
    ring = shapely.Point(0, 0).buffer(a.radius, quad_segs=2048).difference(
        shapely.Point(0, 0).buffer(a.obstruction, quad_segs=2048))
    for strut in a.struts:
        ring = ring.difference(shapely.Polygon(strut.corners()))
    assert abs(ring.area / a.area() - 1) < 1e-6


def test_command_writes_the_png_and_prints_the_table(tmp_path, capsys):
    target = tmp_path / "pupil.png"
    assert main(["demo", "--size", "128", "--output", str(target)]) == 0
    printed = capsys.readouterr().out
    for text in ("exact (analytic)", "mesh pipeline", "coverage pipeline",
                 "hexagonal segments, mask", "largest per-pixel", "within the bound",
                 "accumulate_triangles", f"wrote {target}"):
        assert text in printed
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    from matplotlib.image import imread

    height, width, _ = imread(target).shape
    assert width > 800 and height > 700


def test_no_plot_writes_nothing(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert main(["demo", "--size", "64", "--no-plot"]) == 0
    assert "pupil area" in capsys.readouterr().out
    assert list(tmp_path.iterdir()) == []


def test_missing_matplotlib_is_explained(monkeypatch, capsys):
    monkeypatch.setitem(__import__("sys").modules, "matplotlib", None)
    assert main(["demo", "--size", "64"]) == 2
    assert "pip install 'tovela[plot]'" in capsys.readouterr().err


def test_help_documents_every_option(capsys):
    with pytest.raises(SystemExit) as exit_:
        main(["demo", "--help"])
    assert exit_.value.code == 0
    text = capsys.readouterr().out
    for option in ("--size", "--mesh", "--output", "--no-plot", "default: 1024", "pupil.png"):
        assert option in text


@pytest.mark.parametrize(
    "argv, message",
    [
        ([], "required: COMMAND"),
        (["paint"], "invalid choice: 'paint'"),
        (["demo", "--size", "big"], "expected an integer, got 'big'"),
        (["demo", "--size", "16"], "expected 32 to 8192 pixels, got 16"),
        (["demo", "--mesh", "0"], "expected 0.25 to 64 pixels, got 0"),
        (["demo", "--mesh", "fine"], "expected a number, got 'fine'"),
        (["demo", "--colour", "red"], "unrecognized arguments: --colour red"),
    ],
    ids=["no command", "unknown command", "size not a number", "size too small",
         "mesh zero", "mesh not a number", "unknown option"],
)
def test_bad_options_exit_with_a_message(argv, message, capsys):
    with pytest.raises(SystemExit) as exit_:
        main(argv)
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err
