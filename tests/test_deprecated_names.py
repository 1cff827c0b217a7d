"""Old spellings stay for one release: each warns, naming its replacement, and gives the
same bits as the new name."""

import numpy as np
import pytest
import shapely

import tovela
from tovela import demo, shapes


def _grid_fields(pixels):
    return [np.asarray(getattr(pixels, name)) for name in tovela.MappedPixels.FIELDS]


def _dask_fields(pixels):
    return [getattr(pixels, name).compute(scheduler="sync") for name in pixels.FIELDS]


def _dask():
    td = pytest.importorskip("tovela.dask")
    return td.DaskMappedPixels


CASES = [
    pytest.param(
        lambda: tovela.MappedPixels.centred_grid(6),
        lambda: tovela.MappedPixels.centered_grid(6),
        _grid_fields, "MappedPixels.centered_grid", id="centred_grid",
    ),
    pytest.param(
        lambda: tovela.enclosed_polygon(
            tovela.MappedPixels.centred_grid(9), shapes.circle((0.2, 0.1), 3.0)
        ),
        lambda: tovela.enclosed_polygon(
            tovela.MappedPixels.centered_grid(9), shapes.circle((0.2, 0.1), 3.0)
        ),
        lambda image: [image], "MappedPixels.centered_grid", id="centred_grid-coverage",
    ),
    pytest.param(
        lambda: _dask().centred_grid(7, chunks=3),
        lambda: _dask().centered_grid(7, chunks=3),
        _dask_fields, "DaskMappedPixels.centered_grid", id="dask-centred_grid",
    ),
    pytest.param(
        lambda: shapes.hexagonal_segments(2, 1.0, 0.1, missing_centre=False),
        lambda: shapes.hexagonal_segments(2, 1.0, 0.1, missing_center=False),
        lambda g: [shapely.get_coordinates(g)], "missing_center", id="missing_centre",
    ),
    pytest.param(
        lambda: shapes.pupil(10.0, obstruction=3.0, spider_width=0.2),
        lambda: shapes.pupil(10.0, obstruction_diameter=3.0, spider_width=0.2),
        lambda g: [shapely.get_coordinates(g)], "obstruction_diameter", id="pupil-obstruction",
    ),
    pytest.param(
        lambda: shapes.Aperture.for_grid(64).geometry(),
        lambda: demo.Aperture.for_grid(64).geometry(),
        lambda g: [shapely.get_coordinates(g)], "tovela.demo.Aperture", id="shapes-Aperture",
    ),
    pytest.param(
        lambda: tovela.mesh.agreement_bound(460.8, 152.064, 1.0, 1.2, 128),
        lambda: demo.agreement_bound(460.8, 152.064, 1.0, 1.2, 128),
        lambda b: [np.array([b.chords, b.tangents, b.junctions])], "tovela.demo.agreement_bound",
        id="mesh-agreement_bound",
    ),
    pytest.param(
        lambda: tovela.mesh.AgreementBound(1e-3, 5e-4, 2.5e-4).total,
        lambda: demo.AgreementBound(1e-3, 5e-4, 2.5e-4).total,
        lambda t: [np.array(t)], "tovela.demo.AgreementBound", id="mesh-AgreementBound",
    ),
]  # fmt: skip


def test_moved_names_are_gone_from_the_library_modules_lists():
    assert "Aperture" not in shapes.__all__
    assert not {"agreement_bound", "AgreementBound"} & set(tovela.mesh.__all__)
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        shapes.nothing  # noqa: B018


@pytest.mark.parametrize(("old", "new", "bits", "replacement"), CASES)
def test_old_names_warn_and_give_the_same_bits(old, new, bits, replacement):
    with pytest.warns(DeprecationWarning, match=replacement) as caught:
        before = old()
    # The warning points at the caller's line, not at tovela's internals.
    assert all(w.filename == __file__ for w in caught)
    after = new()
    for a, b in zip(bits(before), bits(after), strict=True):
        assert a.dtype == b.dtype and np.array_equal(a, b)


def test_old_segment_flag_is_still_checked_under_its_own_name():
    with (
        pytest.warns(DeprecationWarning, match="missing_center"),
        pytest.raises(TypeError, match="^missing_centre: "),
    ):
        shapes.hexagonal_segments(1, 1.0, 0.1, missing_centre=1)
