"""MappedPixels.pupil_grid: pixels of a physical side placed symmetrically about the optical
axis, checked against exact rational centres and against the coverage of centred shapes."""

import math
from fractions import Fraction

import numpy as np
import pytest
import shapely

from tovela import MappedPixels, enclosed_polygon, shapes


def exact_centres(n, diameter):
    """The centres (c - (n - 1) / 2) * diameter / n, as rationals."""
    return [(Fraction(c) - Fraction(n - 1, 2)) * Fraction(diameter) / n for c in range(n)]


@pytest.mark.parametrize(
    ("n", "diameter"),
    [(1, 1.0), (2, 2.0), (3, 0.75), (4, 8.0), (7, 7.0 / 16), (2048, 2048.0), (2047, 2047.0)],
)
def test_centres_are_exact_mirror_images_where_the_products_are_exact(n, diameter):
    p = MappedPixels.pupil_grid(n, diameter)
    x, y = p.x[0], p.y[:, 0]
    assert [Fraction(v) for v in x] == exact_centres(n, diameter)
    assert np.array_equal(x[::-1], -x) and np.array_equal(y, x)
    # Rows run towards +y, columns towards +x, every pixel alike.
    assert np.array_equal(p.y, np.broadcast_to(y[:, None], p.shape))
    assert np.array_equal(p.x, np.broadcast_to(x, p.shape))


@pytest.mark.parametrize(
    ("n", "diameter"), [(2048, 39.146), (1000, 6.5), (2047, 8.2), (6, 0.1), (999, 1e-3)]
)
def test_centres_stay_within_a_few_ulps_of_symmetric(n, diameter):
    x = MappedPixels.pupil_grid(n, diameter).x[0]
    ulp = math.ulp(diameter / 2)
    errors = [abs(Fraction(v) - e) for v, e in zip(x, exact_centres(n, diameter))]
    assert max(errors) <= 2 * ulp
    assert np.abs(x + x[::-1]).max() <= 4 * ulp


@pytest.mark.parametrize(("n", "diameter"), [(8, 8.0), (9, 2.25), (6, 39.146), (5, 1e-3)])
def test_pixels_have_side_diameter_over_n(n, diameter):
    p = MappedPixels.pupil_grid(n, diameter)
    side = diameter / n
    assert p.affine.matrix == ((side, 0.0), (0.0, side))
    # A square a quarter of a pixel inside the grid's edges: edge pixels three quarters
    # covered, corners 9/16, the inside whole.
    h = diameter / 2 - side / 4
    frac = enclosed_polygon(p, shapely.box(-h, -h, h, h))
    expected = np.ones((n, n))
    expected[[0, -1], :] *= 0.75
    expected[:, [0, -1]] *= 0.75
    assert np.allclose(frac, expected, rtol=0, atol=1e-12)


@pytest.mark.parametrize(("n", "diameter"), [(2048, 39.146), (64, 64.0), (65, 8.0)])
def test_a_centred_disc_of_the_grid_diameter_fills_each_half_alike(n, diameter):
    p = MappedPixels.pupil_grid(n, diameter)
    side = diameter / n
    disc = shapes.circle((0.0, 0.0), diameter / 2, tolerance=1e-6 * side)
    frac = enclosed_polygon(p, disc)
    # The polygon's vertices lie just outside the circle, so a sliver of it passes the
    # grid's edges at the four extreme points.
    r = diameter / 2
    area = shapely.intersection(disc, shapely.box(-r, -r, r, r)).area / side**2  # in pixels
    assert frac.sum() == pytest.approx(area, rel=1e-12)
    half = n // 2
    # Columns and rows each side of the axis (the middle one of an odd grid left out).
    for lower, upper in ((frac[:, :half], frac[:, -half:]), (frac[:half], frac[-half:])):
        assert abs(lower.sum() - upper.sum()) <= 1e-9 * area
    # The edges of the grid touch the disc: the middle edge pixels are covered.
    assert frac[half, 0] > 0 and frac[half, -1] > 0 and frac[0, half] > 0


@pytest.mark.parametrize(
    ("args", "error", "match"),
    [
        ((0, 1.0), ValueError, r"n: expected an integer in \[1, 2147483647\], got 0"),
        ((2.5, 1.0), TypeError, "n: expected an integer, got float"),
        ((True, 1.0), TypeError, "n: expected an integer, got bool"),
        ((4, 0.0), ValueError, "diameter: must be greater than 0, got 0.0"),
        ((4, -2.0), ValueError, "diameter: must be greater than 0, got -2.0"),
        ((4, math.nan), ValueError, "diameter: expected a finite number, got nan"),
        ((4, math.inf), ValueError, "diameter: expected a finite number, got inf"),
        ((4, 1e200), ValueError, "diameter: 1e[+]?200 is beyond the accepted coordinate range"),
        ((4, "1"), TypeError, "diameter: expected a real number, got str"),
        ((1, 1e-160), ValueError, "diameter: 1e-160 over 1 pixels makes pixels of side"),
    ],
)
def test_bad_arguments_are_named(args, error, match):
    with pytest.raises(error, match=match):
        MappedPixels.pupil_grid(*args)
