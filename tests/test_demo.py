"""The pupil demo: its command line, its three pipelines and their errors, and its FITS file.

The tested claims: on a 128 x 128 grid with mesh triangles of side 1 pixel, the exact image
(shapes + enclosed_polygon) has the analytic area within its flattening bound; no pixel of
the mesh or coverage pipeline is further from it than its own bound (chords; tangents and
junctions), nor from each other than their agreement bound, which is below 0.025 of a
pixel; the FITS file holds the exact image bit for bit.
"""

import re
import sys

import numpy as np
import pytest

from tovela import demo
from tovela.__main__ import main

TESTED_BOUND = 0.025  # of one pixel's area, at size 128 with a mesh edge of 1 pixel


@pytest.fixture(scope="module")
def small():
    return demo.run(128, edge=1.0)


def _off_the_circles(result):
    a, h = result.aperture, demo.half(result.size)
    pixels = np.mgrid[0 : result.size, 0 : result.size].astype(float) - h
    radius = np.hypot(pixels[1], pixels[0])
    return (np.abs(radius - a.radius) > 1.5) & (np.abs(radius - a.obstruction) > 1.5)


def test_pipelines_agree_within_the_stated_bound(small):
    assert small.bound.total <= TESTED_BOUND
    assert small.agrees and small.max_difference <= small.bound.total
    # The difference is the chords' and tangents' and lies on the circles: nowhere else
    # may a pixel differ by more than rounding.
    far = _off_the_circles(small)
    assert np.abs(small.mesh_image - small.coverage_image)[far].max() < 1e-12


def test_each_pipeline_is_within_its_bound_of_the_exact_image(small):
    r = small
    assert np.array_equal(r.exact_image, demo.run(128).exact_image)  # the bits are fixed
    assert r.mesh_error == np.abs(r.mesh_image - r.exact_image).max()
    assert r.coverage_error == np.abs(r.coverage_image - r.exact_image).max()
    assert 0 < r.mesh_error <= r.mesh_bound and 0 < r.coverage_error <= r.coverage_bound
    # Off the circles all three render the same straight strut edges: the exact image
    # places the spiders where the other pipelines' struts are.
    far = _off_the_circles(r)
    assert np.abs(r.exact_image - r.coverage_image)[far].max() < 1e-12
    assert np.count_nonzero((r.exact_image[far] > 0) & (r.exact_image[far] < 1)) > 100


def test_areas_match_the_analytic_pupil(small):
    r = small
    assert 0 < abs(r.exact_area - r.analytic_area) <= r.exact_area_bound
    assert r.exact_area_bound / r.analytic_area < 1e-7
    assert abs(r.coverage_area / r.analytic_area - 1) < 1e-6
    # The mesh inscribes the rim and chords the obstruction: a little less area, by about
    # the chords' share.
    assert abs(r.mesh_area / r.analytic_area - 1) < 1e-4


def test_segments_exact_coverage_and_its_mask(small):
    r = small
    assert r.segments == 36
    assert abs(r.segments_coverage_area / r.segments_area - 1) < 1e-12
    assert abs(r.segments_count / r.segments_area - 1) < 1e-2
    # Where no edge enters a pixel the mask of its centre is its exact coverage.
    whole = (r.segments_exact == 0.0) | (r.segments_exact == 1.0)
    assert np.array_equal(r.segments_mask[whole], r.segments_exact[whole] == 1.0)
    assert 0.5 <= r.segments_mask_error < 1.0


def _row(text, label):
    (line,) = [line for line in text.splitlines() if line.strip().startswith(label)]
    return line[len("  ") + len(label) :].split()


def test_table_shows_the_three_pipelines_and_their_errors(small):
    text = demo.table(small)
    assert _row(text, "exact: shapes + enclosed_polygon")[2:] == [
        "reference",
        "1e-06",
        "vs",
        "the",
        "true",
        "pupil",
    ]
    value, relative, error, bound, _ = _row(text, "mesh pipeline")
    assert float(value) == pytest.approx(small.mesh_area, abs=1e-6)
    assert (error, bound) == (f"{small.mesh_error:.3e}", f"{small.mesh_bound:.3e}")
    value, relative, error, bound, *_ = _row(text, "coverage pipeline")
    assert (error, bound) == (f"{small.coverage_error:.3e}", f"{small.coverage_bound:.3e}")
    assert float(relative) == pytest.approx(small.coverage_area / small.analytic_area - 1, rel=1e-2)
    assert _row(text, "mask of pixel centres")[2] == f"{small.segments_mask_error:.3e}"
    assert "agreement: within the bound" in text
    off = re.search(r"its area is off by (\S+), within (\S+)", text)
    assert float(off[1]) <= float(off[2]) == float(f"{small.exact_area_bound:.3e}")


def test_command_writes_the_png_and_prints_the_table(tmp_path, capsys):
    target = tmp_path / "pupil.png"
    assert main(["demo", "--size", "128", "--output", str(target)]) == 0
    printed = capsys.readouterr().out
    for text in (
        "analytic",
        "exact: shapes + enclosed_polygon",
        "mesh pipeline",
        "coverage pipeline",
        "max |Δ| vs exact",
        "mask of pixel centres",
        "largest per-pixel",
        "within the bound",
        "accumulate_triangles",
        "enclosed_polygon on MappedPixels.centered_grid",
        f"wrote {target}",
    ):
        assert text in printed
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    from matplotlib.image import imread

    height, width, _ = imread(target).shape
    assert width > 1200 and height > 700


def test_fits_holds_the_exact_image_bit_for_bit(tmp_path, capsys):
    from astropy.io import fits
    from astropy.wcs import WCS

    target = tmp_path / "pupil.fits"
    assert main(["demo", "--size", "64", "--no-plot", "--fits", str(target)]) == 0
    assert f"wrote {target}" in capsys.readouterr().out
    with fits.open(target) as hdus:
        stored = hdus[0].data
        header = hdus[0].header
        expected = demo.run(64).exact_image
        assert stored.dtype.kind == "f" and stored.dtype.itemsize == 8
        assert np.array_equal(stored.astype(np.float64), expected)
        assert stored.sum() == pytest.approx(header["AREA"], rel=1e-15)
        # Row and column of the plane's origin, 1-based.
        origin = WCS(header).all_world2pix([[0.0, 0.0]], 1)
        assert np.array_equal(origin, [[demo.half(64) + 1, demo.half(64) + 1]])
    # Written again, the file is replaced.
    assert main(["demo", "--size", "64", "--no-plot", "--fits", str(target)]) == 0


def test_no_plot_writes_nothing(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert main(["demo", "--size", "64", "--no-plot"]) == 0
    assert "pupil area" in capsys.readouterr().out
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("module", "argv", "extra"),
    [
        pytest.param("matplotlib", ["demo", "--size", "64"], "plot", id="matplotlib"),
        pytest.param(
            "astropy.io.fits",
            ["demo", "--size", "64", "--no-plot", "--fits", "p.fits"],
            "fits",
            id="astropy",
        ),
    ],
)
def test_missing_optional_dependency_is_explained(
    module, argv, extra, tmp_path, monkeypatch, capsys
):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, module, None)
    assert main(argv) == 2
    assert f"pip install 'tovela[{extra}]'" in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


def test_help_documents_every_option(capsys):
    with pytest.raises(SystemExit) as exit_:
        main(["demo", "--help"])
    assert exit_.value.code == 0
    text = capsys.readouterr().out
    for option in (
        "--size",
        "--mesh",
        "--output",
        "--no-plot",
        "--fits",
        "default: 1024",
        "pupil.png",
        "tovela[fits]",
    ):
        assert option in text


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        ([], "required: COMMAND"),
        (["paint"], "invalid choice: 'paint'"),
        (["demo", "--size", "big"], "expected an integer, got 'big'"),
        (["demo", "--size", "16"], "expected 32 to 8192 pixels, got 16"),
        (["demo", "--mesh", "0"], "expected 0.25 to 64 pixels, got 0"),
        (["demo", "--mesh", "fine"], "expected a number, got 'fine'"),
        (["demo", "--colour", "red"], "unrecognized arguments: --colour red"),
        (["demo", "--fits"], "--fits: expected one argument"),
    ],
    ids=[
        "no command",
        "unknown command",
        "size not a number",
        "size too small",
        "mesh zero",
        "mesh not a number",
        "unknown option",
        "fits without a path",
    ],
)
def test_bad_options_exit_with_a_message(argv, message, capsys):
    with pytest.raises(SystemExit) as exit_:
        main(argv)
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err
