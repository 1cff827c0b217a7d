"""The entrance pupil of a telescope-like aperture, rendered by three pipelines of tovela.

The aperture (`Aperture`) is a primary circle with a central obstruction and
four radial struts. The exact pipeline flattens its circles to shapely polygons within a
tolerance (`tovela.shapes`) and gives every pixel its exact share of the polygons
(`tovela.enclosed_polygon`): each pixel is within 1e-6 of the true pupil's coverage, and
that image is the reference the other two are measured against. The mesh pipeline
triangulates an annulus, cuts the obstruction and the struts out of the triangle list and
deposits the pieces with their exact pixel overlaps; the coverage pipeline evaluates the
same shapes on mapped pixels in closed form. A hexagonally segmented variant of the
aperture gets its exact coverage the same way, beside a polygon mask of pixel centres.

The mesh and coverage pipelines agree to within a bound that follows from the geometry:
chords of the mesh stand in for arcs, the coverage of a circle uses the tangent nearest
each pixel centre, and pixels where a strut edge meets a circle are resolved on sub-pixels
(see `agreement_bound`); against the exact image the chords bound the mesh,
the tangents and junctions the coverage.
"""

from __future__ import annotations

import math
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Literal, TextIO, overload

import numpy as np
import shapely
from numpy.typing import NDArray

from . import io as files
from ._checks import COORDINATE_LIMIT, F64, TINY_SPACING, direction_angles, finite, integer
from .clip import clip_triangles_to_circle, clip_triangles_to_strut
from .coverage import enclosed_circle, enclosed_strut
from .deposition import accumulate_triangles
from .geometry import MappedPixels, Strut
from .mesh import annulus_mesh, longest_edge, triangle_areas
from .polygon import enclosed_polygon
from .polygon_mask import poly_grid_contains
from .shapes import (
    DEFAULT_TOLERANCE,
    MAX_VERTICES,
    Segments,
    hexagonal_segments,
    pupil,
    spiders,
)

__all__ = [
    "AgreementBound",
    "Aperture",
    "DemoResult",
    "agreement_bound",
    "run",
]

_SQRT3 = math.sqrt(3.0)

# Where `Aperture.struts` end, as fractions of the obstruction's and the primary's radii:
# halfway into the obstruction and 8 % past the rim, so that their ends (round in coverage,
# square in clipping) lie where nothing is covered.
_STRUT_INNER, _STRUT_OUTER = 0.5, 1.08

# `Aperture.segments`' gaps of 1 % of the radius leave no room for segments in 100 rings.
_MOST_RINGS = 99


@dataclass(frozen=True)
class Aperture:
    """A telescope pupil: a primary disc less a concentric obstruction and radial struts.

    One description serves every pipeline of tovela: `geometry` is the shapely pupil for
    `tovela.enclosed_polygon`, `struts` the bands for `tovela.enclosed_strut` and
    `tovela.clip_triangles_to_strut`, `area` the exact area they approximate, and
    `segments` a hexagonally segmented primary of the same size. The center is the origin.

    Parameters
    ----------
    radius : float
        Radius of the primary, greater than 0.
    obstruction : float
        Radius of the central obstruction, greater than 0 and below `radius`.
    strut_width : float
        Width of each strut; 0 for none. Struts must not meet outside the obstruction
        (every point where two of them overlap lies within it), which is what `area`
        assumes.
    strut_angles : sequence of float
        Directions of the struts from the center, in degrees counter-clockwise from +x,
        all different; stored as a tuple. An int n gives n struts 360 / n degrees apart.

    Raises
    ------
    ValueError
        A radius or width out of range (the struts' ends, at ``1.08 radius``, must lie
        within the coordinate range, 1e150), or struts that meet outside the obstruction.

    Examples
    --------
    >>> a = Aperture.for_grid(1024)
    >>> round(a.radius, 1), round(a.obstruction, 1), a.strut_angles
    (460.8, 152.1, (20.0, 110.0, 200.0, 290.0))
    >>> p = Aperture(10.0, 3.0, 0.5, (0.0, 90.0, 180.0, 270.0))
    >>> bool(abs(p.geometry(tolerance=1e-6).area - p.area()) < 1e-6 * 2 * math.pi * 13)
    True
    """

    radius: float
    obstruction: float
    strut_width: float
    strut_angles: tuple[float, ...]

    def __post_init__(self) -> None:
        r = finite("radius", self.radius)
        if not r > 0.0:
            raise ValueError(f"radius: must be greater than 0, got {r!r}")
        o = finite("obstruction", self.obstruction)
        if not 0.0 < o < r:
            raise ValueError(f"obstruction: must be in (0, radius = {r!r}), got {o!r}")
        w = finite("strut_width", self.strut_width, minimum=0.0)
        # The struts and spiders end 8 % past the rim; the segments and the pupil's vanes
        # stay within that.
        if not math.hypot(_STRUT_OUTER * r, 0.5 * w) <= COORDINATE_LIMIT:
            raise ValueError(
                f"radius: {r!r} puts the struts' ends, {_STRUT_OUTER:g} radius out, beyond "
                f"the accepted coordinate range (magnitude at most {COORDINATE_LIMIT:g})"
            )
        angles = tuple(
            float(t) for t in direction_angles("strut_angles", self.strut_angles, MAX_VERTICES)
        )
        if w > 0.0 and angles:
            # Two bands of half-width a from the center, d degrees apart, overlap out to
            # a / sin(d / 2) from it; one band alone reaches the obstruction's rim only if
            # it is narrower than the obstruction.
            turns = np.sort(np.mod(angles, 360.0))
            if len(turns) > 1:
                gaps = np.diff(turns, append=turns[:1] + 360.0)
            else:
                gaps = np.array([180.0])
            if not gaps.min() > 0.0:
                raise ValueError(f"strut_angles: two struts share a direction, got {angles}")
            reach = 0.5 * w / float(np.sin(np.radians(0.5 * gaps)).min())
            if not reach < o:
                raise ValueError(
                    f"strut_width: struts of width {w!r} at angles {angles} meet {reach!r} "
                    f"from the center, outside the obstruction of radius {o!r}"
                )
        for name, value in (("radius", r), ("obstruction", o), ("strut_width", w)):
            object.__setattr__(self, name, value)
        object.__setattr__(self, "strut_angles", angles)

    @classmethod
    def for_grid(cls, size: int) -> Aperture:
        """The demo's pupil on the centered grid of `size` unit pixels: radius 0.45 size, an
        obstruction of a third of it and four struts 2 % of the radius wide, tilted 20
        degrees off the grid axes so that their edges cut pixels at every phase.

        Examples
        --------
        >>> a = Aperture.for_grid(100)
        >>> a.radius, round(a.obstruction, 12), round(a.strut_width, 12), a.strut_angles
        (45.0, 14.85, 0.9, (20.0, 110.0, 200.0, 290.0))
        """
        n = integer("size", size, 1, 2**31 - 1)
        radius = 0.45 * n
        return cls(radius, 0.33 * radius, 0.02 * radius, tuple(20.0 + 90.0 * k for k in range(4)))

    def geometry(
        self, *, tolerance: float | None = None, pixel_size: object = None
    ) -> shapely.Geometry:
        """The pupil as shapely geometry (see `pupil`), its circles flattened to `tolerance`.

        With the default tolerance, ``DEFAULT_TOLERANCE * pixel_size`` (`pixel_size` 1 by
        default), every pixel's `tovela.enclosed_polygon` coverage is within 1e-6 of the
        exact pupil's (see `circle`).

        Examples
        --------
        >>> Aperture.for_grid(64).geometry().geom_type
        'MultiPolygon'
        """
        return pupil(
            2.0 * self.radius,
            obstruction_diameter=2.0 * self.obstruction,
            spider_width=self.strut_width,
            spider_angles=list(self.strut_angles),
            tolerance=tolerance,
            pixel_size=pixel_size,
        )

    def struts(self) -> tuple[Strut, ...]:
        """The struts as `tovela.Strut` bands, from halfway into the obstruction to 8 % past
        the rim, so that their ends are hidden; none when `strut_width` is 0.

        Primary coverage less obstruction coverage less the struts' coverages, floored at 0,
        is then the pupil's coverage wherever no strut edge crosses a circle in one pixel.

        Examples
        --------
        >>> s = Aperture(10.0, 4.0, 1.0, (0.0,)).struts()[0]
        >>> s.corners()
        array([[ 2. ,  0.5],
               [10.8,  0.5],
               [10.8, -0.5],
               [ 2. , -0.5]])
        """
        if self.strut_width == 0.0:
            return ()
        inner, outer = _STRUT_INNER * self.obstruction, _STRUT_OUTER * self.radius
        ends = []
        for t in self.strut_angles:
            c, s = math.cos(math.radians(t)), math.sin(math.radians(t))
            ends.append(((inner * c, inner * s), (outer * c, outer * s)))
        return tuple(Strut.between(start, end, self.strut_width) for start, end in ends)

    def area(self) -> float:
        """The exact area of the primary less the obstruction less the struts.

        Examples
        --------
        >>> Aperture(2.0, 1.0, 0.0, ()).area() == 3 * math.pi
        True
        """
        a = 0.5 * self.strut_width

        def band(rho: float) -> float:
            # Area of the band |t| <= a inside the disc of radius rho, on one side of the
            # center: the integral of sqrt(rho**2 - t**2) over t from -a to a.
            return a * math.sqrt(rho * rho - a * a) + rho * rho * math.asin(a / rho)

        one_strut = band(self.radius) - band(self.obstruction)
        count = len(self.strut_angles) if a > 0.0 else 0
        return math.pi * (self.radius**2 - self.obstruction**2) - count * one_strut

    @overload
    def segments(
        self, rings: int = ..., *, missing: object = ..., return_centers: Literal[False] = ...
    ) -> shapely.MultiPolygon: ...

    @overload
    def segments(
        self, rings: int = ..., *, missing: object = ..., return_centers: Literal[True]
    ) -> Segments: ...

    def segments(
        self, rings: int = 3, *, missing: object = None, return_centers: bool = False
    ) -> shapely.MultiPolygon | Segments:
        """A segmented primary: `hexagonal_segments` in `rings` rings around a missing center
        segment, gaps 1 % of the radius wide, sized so that `rings` pitches plus one
        segment's circumradius make the primary's radius: the outermost corners lie just
        inside the rim (at 0.982 of it for 3 rings). The struts are not cut out: subtract
        ``spiders()`` for that.

        `rings` runs from 1 to 99: 100 rings of such gaps would fill the radius with gaps
        alone. A ValueError names `rings` beyond that, and `radius` where it is so small
        (below about 1e-144) that the segments' areas would underflow. `missing` and
        `return_centers` are those of `hexagonal_segments` (segment numbers, and a
        `Segments` result with each segment's center); the layout is turned by 30 degrees,
        so ring 1 starts at 60 degrees.

        Examples
        --------
        >>> hexes = Aperture.for_grid(100).segments()
        >>> reach = max(math.hypot(*v) for v in shapely.get_coordinates(hexes))
        >>> len(hexes.geoms), round(reach / 45.0, 3)
        (36, 0.982)
        >>> Aperture.for_grid(100).segments(missing=[1, 2], return_centers=True).indices[:3]
        array([3, 4, 5])
        """
        # k pitches of f + gap and a circumradius f / sqrt(3) make R, so f = (R - k gap) /
        # (k + 1 / sqrt(3)): gaps of R / 100 leave room for segments in at most 99 rings.
        k = integer("rings", rings, 1, 2**31 - 1)
        if k > _MOST_RINGS:
            raise ValueError(
                f"rings: expected at most {_MOST_RINGS}, got {k}: gaps of 1 % of the radius "
                f"leave no room for segments in {_MOST_RINGS + 1} rings or more"
            )
        gap = 0.01 * self.radius
        pitch = (self.radius + gap / _SQRT3) / (k + 1.0 / _SQRT3)
        f = pitch - gap
        if not min(f / _SQRT3, gap) >= TINY_SPACING:
            raise ValueError(
                f"radius: {self.radius!r} is too small for segments in {k} rings: their width "
                f"{f!r} or gap {gap!r} falls below 2**-490, where areas underflow"
            )
        if return_centers:
            return hexagonal_segments(k, f, gap, angle=30.0, missing=missing, return_centers=True)
        return hexagonal_segments(k, f, gap, angle=30.0, missing=missing)

    def spiders(self) -> shapely.Polygon:
        """The struts as one shapely polygon, from the center to 8 % past the rim (see
        `spiders`); empty when `strut_width` is 0.

        Examples
        --------
        >>> round(Aperture(10.0, 4.0, 1.0, (0.0, 180.0)).spiders().area, 9)
        21.6
        """
        return spiders(list(self.strut_angles), self.strut_width, _STRUT_OUTER * self.radius)


def _sagitta(chord: float, radius: float) -> float:
    return radius - math.sqrt(radius * radius - chord * chord / 4.0)


def _tangent_gap(radius: float) -> float:
    """Area between a circle and a tangent over the lateral window |t| <= sqrt(2)/2."""
    w = math.sqrt(0.5)
    return 2.0 * w * radius - (
        w * math.sqrt(radius * radius - w * w) + radius**2 * math.asin(w / radius)
    )


@dataclass(frozen=True)
class AgreementBound:
    """Per-pixel bound on ``|mesh - coverage|`` and its parts, in units of one pixel's area.

    Examples
    --------
    >>> AgreementBound(chords=1e-3, tangents=5e-4, junctions=2.5e-4).total
    0.00175
    """

    chords: float
    tangents: float
    junctions: float

    @property
    def total(self) -> float:
        """The sum of the three parts."""
        return self.chords + self.tangents + self.junctions


def agreement_bound(
    radius: float, obstruction: float, rim_chord: float, cut_chord: float, subpixels: int
) -> AgreementBound:
    """How far the mesh and coverage images of an annulus with struts may differ in one
    unit pixel.

    * Chords: the mesh's outer rim is an inscribed polygon with chords of `rim_chord`, and
      clipping replaces the obstruction's arc by chords no longer than the longest mesh
      edge, `cut_chord`. The gap between an arc and its chord is at most the sagitta
      ``c**2 / (8 r)`` thick, and a unit pixel holds at most sqrt(2) of its length.
    * Tangents: coverage takes the tangent at the circle point nearest a pixel centre; over
      a unit pixel (within sqrt(2)/2 of its centre along the tangent) the circle departs
      from it by ``t**2 / (2 r)``, and that gap integrates to about ``0.118 / r``.
    * Junctions: where a strut edge crosses a circle in one pixel, coverage subtracts the
      overlap of strut and obstruction (or of strut and the outside) twice; on k x k
      sub-pixels only the 2 x 2 around the crossing keep that error, at most 4 / k**2.

    Chord and tangent errors have opposite signs on the two sides, so at one circle they
    add; the two circles are far apart, so the larger circle term applies.

    Parameters
    ----------
    radius, obstruction : float
        Radii of the outer rim and of the central obstruction, in pixels.
    rim_chord, cut_chord : float
        Chord of the mesh's outer ring, and the longest mesh edge.
    subpixels : int
        Sub-pixels per side where a strut edge meets a circle.

    Examples
    --------
    >>> b = agreement_bound(460.8, 152.064, 1.0, 1.2, 128)
    >>> round(b.junctions * 128**2, 12), bool(b.chords < 2e-3), bool(b.tangents < 8e-4)
    (4.0, True, True)
    """
    margin = 1.0 + 1e-3  # the curvature of the circles within one pixel
    chords = max(
        math.sqrt(2.0) * _sagitta(rim_chord, radius),
        math.sqrt(2.0) * _sagitta(cut_chord, obstruction),
    )
    tangents = max(_tangent_gap(radius), _tangent_gap(obstruction))
    return AgreementBound(chords * margin, tangents * margin, 4.0 / subpixels**2)


# Sub-pixels per side for pixels where a strut edge meets a circle: there the subtracted
# coverages overlap, and resolving them on k x k sub-pixels leaves at most the 2 x 2
# sub-pixels around the crossing point in error.
JUNCTION_SUBPIXELS = 128

# What circles flattened to `DEFAULT_TOLERANCE` leave in any unit pixel's coverage, for
# radii up to 5000 pixels (see `tovela.shapes.circle`): the exact image's own error. The
# largest grid the command takes, 8192, has a primary radius of 3686.4.
EXACT_PIXEL_BOUND = 1e-6

# Pieces per accumulate call, so that a long deposition can report progress; splitting the
# triangle list in order changes no bit of the image.
_CHUNK = 1 << 18


def half(size: int) -> int:
    """h of the centred grid of `size`: pixel (0, 0) is row and column h."""
    return (size - 1) // 2


@dataclass
class DemoResult:
    """The images, areas, errors and timings of one run.

    Errors are largest per-pixel absolute differences, in units of one pixel's area; those
    "vs exact" are against `exact_image`, the reference.
    """

    size: int
    aperture: Aperture
    tolerance: float
    exact_image: F64
    mesh_image: F64
    coverage_image: F64
    exact_area: float
    mesh_area: float
    coverage_area: float
    analytic_area: float
    exact_area_bound: float
    mesh_error: float
    coverage_error: float
    max_difference: float
    bound: AgreementBound
    segments: int
    segments_exact: F64
    segments_mask: NDArray[np.bool_]
    segments_area: float
    segments_coverage_area: float
    segments_count: int
    segments_mask_error: float
    triangles: int
    junction_pixels: int
    timings: list[tuple[str, float, str]]

    @property
    def mesh_bound(self) -> float:
        """What the mesh may differ from the exact image by: its chords, and the exact
        image's own error."""
        return self.bound.chords + EXACT_PIXEL_BOUND

    @property
    def coverage_bound(self) -> float:
        """What the coverage may differ from the exact image by: its tangents and junction
        sub-pixels, and the exact image's own error."""
        return self.bound.tangents + self.bound.junctions + EXACT_PIXEL_BOUND

    @property
    def agrees(self) -> bool:
        """Whether mesh and coverage differ nowhere by more than the bound."""
        return self.max_difference <= self.bound.total


class _Reporter:
    """Prints one line per step with its time; long steps show a percentage on a TTY."""

    def __init__(self, stream: TextIO | None) -> None:
        self.stream = stream
        self.timings: list[tuple[str, float, str]] = []
        self.tty = bool(stream is not None and stream.isatty())
        self._label = ""

    def _write(self, text: str) -> None:
        if self.stream is not None:
            self.stream.write(text)
            self.stream.flush()

    @contextmanager
    def step(self, label: str) -> Iterator[list[str]]:
        note: list[str] = []
        self._label = f"  {label:<52}"
        # The label goes out first, so a slow step shows what is running.
        self._write(self._label + (" ..." if self.tty else ""))
        start = time.perf_counter()
        yield note
        elapsed = time.perf_counter() - start
        self.timings.append((label, elapsed, " ".join(note)))
        extra = f"  {' '.join(note)}" if note else ""
        self._write(("\r" + self._label if self.tty else "") + f" {elapsed:7.3f} s{extra}\n")

    def progress(self, fraction: float) -> None:
        if self.tty:
            self._write(f"\r{self._label} {100.0 * fraction:5.1f} %")


def _exact_pipeline(a: Aperture, size: int, tolerance: float, report: _Reporter) -> F64:
    with report.step("shapes: Aperture.geometry (pupil)") as note:
        geometry = a.geometry(tolerance=tolerance)
        note.append(f"{shapely.get_num_coordinates(geometry):,} vertices")
    with report.step("enclosed_polygon on MappedPixels.centered_grid"):
        return enclosed_polygon(MappedPixels.centered_grid(size), geometry)


def _mesh_pipeline(
    a: Aperture, size: int, edge: float, report: _Reporter
) -> tuple[F64, int, float, float]:
    struts = a.struts()
    with report.step("annulus mesh") as note:
        mesh = annulus_mesh(0.5 * a.obstruction, a.radius, edge, progress=report.progress)
        note.append(f"{len(mesh):,} triangles")
    cut_chord = longest_edge(mesh)
    outer_count = max(6, math.ceil(2.0 * math.pi * a.radius / edge))
    rim_chord = 2.0 * a.radius * math.sin(math.pi / outer_count)
    with report.step("clip_triangles_to_circle: obstruction (keep outside)") as note:
        res = clip_triangles_to_circle(mesh, (0.0, 0.0), a.obstruction, keep_inside=False)
        tris = res.triangles
        note.append(f"{res.dropped:,} dropped, {res.cut:,} cut")
    del mesh
    with report.step(f"clip_triangles_to_strut: {len(struts)} struts") as note:
        dropped = cut = 0
        for k, strut in enumerate(struts):
            res = clip_triangles_to_strut(tris, strut)
            tris, dropped, cut = res.triangles, dropped + res.dropped, cut + res.cut
            report.progress((k + 1) / len(struts))
        note.append(f"{dropped:,} dropped, {cut:,} cut, {len(tris):,} left")
    with report.step("accumulate_triangles (weight = area / area)"):
        area = triangle_areas(tris)
        image = np.zeros((size, size))
        for start in range(0, len(tris), _CHUNK):
            stop = start + _CHUNK
            accumulate_triangles(tris[start:stop], area[start:stop], area[start:stop], image)
            report.progress(min(stop, len(tris)) / len(tris))
    return image, len(tris), rim_chord, cut_chord


def _pupil(pixels: MappedPixels, a: Aperture) -> F64:
    """Primary less obstruction less struts, floored at 0: the struts reach into the
    obstruction and beyond the primary, where the subtraction would go below 0."""
    pupil = enclosed_circle(pixels, (0.0, 0.0), a.radius)
    pupil -= enclosed_circle(pixels, (0.0, 0.0), a.obstruction)
    scratch = np.empty(pixels.shape)
    for strut in a.struts():
        pupil -= enclosed_strut(pixels, strut, out=scratch)
    return np.maximum(pupil, 0.0, out=pupil)


def _coverage_pipeline(
    a: Aperture, size: int, report: _Reporter, subpixels: int
) -> tuple[F64, int]:
    with report.step("MappedPixels.centered_grid"):
        pixels = MappedPixels.centered_grid(size)
    n_struts = len(a.struts())
    with report.step(f"enclosed_circle x 2, enclosed_strut x {n_struts}"):
        primary = enclosed_circle(pixels, (0.0, 0.0), a.radius)
        hole = enclosed_circle(pixels, (0.0, 0.0), a.obstruction)
        struts = [enclosed_strut(pixels, strut) for strut in a.struts()]
        image = np.maximum(primary - hole - sum(struts), 0.0)
        # Junctions: a strut edge and a circle both cut the pixel.
        strut_cut = np.logical_or.reduce([(s > 0.0) & (s < 1.0) for s in struts])
        circle_cut = ((primary > 0.0) & (primary < 1.0)) | ((hole > 0.0) & (hole < 1.0))
        rows, cols = np.nonzero(strut_cut & circle_cut)
    with report.step(f"junction pixels on {subpixels} x {subpixels} sub-pixels") as note:
        note.append(f"{len(rows)} pixels")
        k = subpixels
        offsets = (np.arange(k) + 0.5) / k - 0.5
        # Each junction pixel becomes k x k mapped pixels of side 1/k: shape (n, k, k).
        h = half(size)
        xc = (cols - h).astype(np.float64)[:, None, None]
        yc = (rows - h).astype(np.float64)[:, None, None]
        sub = MappedPixels(
            offsets[None, None, :] * k, offsets[None, :, None] * k,
            xc + offsets[None, None, :], yc + offsets[None, :, None],
            1.0 / k, 0.0, 0.0, 1.0 / k,
        )  # fmt: skip
        values = _pupil(sub, a)
        image[rows, cols] = values.sum(axis=(1, 2)) / (k * k)
    return image, len(rows)


def hexagon_segments(a: Aperture, rings: int = 3) -> list[F64]:
    """The vertices of `Aperture.segments`, one (6, 2) array per hexagon."""
    return [shapely.get_coordinates(h.exterior)[:-1] for h in a.segments(rings).geoms]


def _segments(
    a: Aperture, size: int, report: _Reporter
) -> tuple[F64, NDArray[np.bool_], float, int]:
    with report.step("shapes: hexagonal_segments less spiders"):
        hexes = a.segments()
        spider = a.spiders()
        geometry = shapely.difference(hexes, spider)
    with report.step("enclosed_polygon: exact coverage of the segments"):
        exact = enclosed_polygon(MappedPixels.centered_grid(size), geometry)
    with report.step("poly_grid_contains: mask of segments less spiders"):
        grid = np.arange(size, dtype=np.float64) - half(size)
        mask = np.zeros((size, size), dtype=bool)
        part = np.empty_like(mask)
        for hexagon in hexagon_segments(a):
            mask |= poly_grid_contains(hexagon[:, 0], hexagon[:, 1], grid, grid, out=part)
        ring = shapely.get_coordinates(spider.exterior)
        mask &= ~poly_grid_contains(ring[:, 0], ring[:, 1], grid, grid, out=part)
    return exact, mask, float(geometry.area), len(hexes.geoms)


def run(
    size: int = 1024,
    *,
    edge: float = 1.0,
    subpixels: int = JUNCTION_SUBPIXELS,
    stream: TextIO | None = None,
) -> DemoResult:
    """Renders the pupil by the three pipelines and the segmented variant; reports to
    `stream`.

    Parameters
    ----------
    size : int
        Side of the pixel grid.
    edge : float
        Side of the mesh triangles, in pixels.
    subpixels : int
        Sub-pixels per side where a strut edge meets a circle.
    stream : text stream, optional
        Where progress lines go; None keeps quiet.

    Examples
    --------
    >>> r = run(64)
    >>> r.agrees, bool(abs(r.exact_area - r.analytic_area) <= r.exact_area_bound)
    (True, True)
    """
    a = Aperture.for_grid(size)
    tolerance = DEFAULT_TOLERANCE
    report = _Reporter(stream)
    exact = _exact_pipeline(a, size, tolerance, report)
    mesh_image, count, rim_chord, cut_chord = _mesh_pipeline(a, size, edge, report)
    coverage_image, junctions = _coverage_pipeline(a, size, report, subpixels)
    segments_exact, mask, segments_area, segments = _segments(a, size, report)
    bound = agreement_bound(a.radius, a.obstruction, rim_chord, cut_chord, subpixels)
    return DemoResult(
        size=size,
        aperture=a,
        tolerance=tolerance,
        exact_image=exact,
        mesh_image=mesh_image,
        coverage_image=coverage_image,
        exact_area=float(exact.sum()),
        mesh_area=float(mesh_image.sum()),
        coverage_area=float(coverage_image.sum()),
        analytic_area=a.area(),
        # The flattened rings stay within the tolerance of both circles.
        exact_area_bound=tolerance * 2.0 * math.pi * (a.radius + a.obstruction),
        mesh_error=_largest(mesh_image - exact),
        coverage_error=_largest(coverage_image - exact),
        max_difference=_largest(mesh_image - coverage_image),
        bound=bound,
        segments=segments,
        segments_exact=segments_exact,
        segments_mask=mask,
        segments_area=segments_area,
        segments_coverage_area=float(segments_exact.sum()),
        segments_count=int(np.count_nonzero(mask)),
        segments_mask_error=_largest(mask - segments_exact),
        triangles=count,
        junction_pixels=junctions,
        timings=report.timings,
    )


def _largest(difference: F64) -> float:
    return float(np.max(np.abs(difference)))


def table(result: DemoResult) -> str:
    """The summary a reader compares: areas against the analytic one, per-pixel errors
    against the exact image, and the agreement of mesh and coverage."""
    r = result

    def rel(value: float, ref: float) -> str:
        return f"{(value - ref) / ref:+.2e}"

    def row(label: str, value: str, relative: str = "", error: str = "", bound: str = "") -> str:
        return f"  {label:<36}{value:>16}{relative:>14}{error:>18}  {bound}".rstrip()

    b = r.bound
    lines = [
        "",
        row("pupil area (pixels)", "value", "vs analytic", "max |Δ| vs exact", "its bound"),
        row("analytic", f"{r.analytic_area:.6f}"),
        row("exact: shapes + enclosed_polygon", f"{r.exact_area:.6f}",
            rel(r.exact_area, r.analytic_area), "reference",
            f"{EXACT_PIXEL_BOUND:.0e} vs the true pupil"),
        row("mesh pipeline", f"{r.mesh_area:.6f}", rel(r.mesh_area, r.analytic_area),
            f"{r.mesh_error:.3e}", f"{r.mesh_bound:.3e} (chords)"),
        row("coverage pipeline", f"{r.coverage_area:.6f}",
            rel(r.coverage_area, r.analytic_area), f"{r.coverage_error:.3e}",
            f"{r.coverage_bound:.3e} (tangents + junctions)"),
        "",
        f"  exact image: circles flattened within {r.tolerance:.2g} px; its area is off by "
        f"{abs(r.exact_area - r.analytic_area):.3e}, within {r.exact_area_bound:.3e}",
        f"  largest per-pixel |mesh - coverage|: {r.max_difference:.3e}"
        f"  (bound {b.total:.3e} = chords {b.chords:.2e} + tangents {b.tangents:.2e}"
        f" + junctions {b.junctions:.2e})",
        "  agreement: " + ("within the bound" if r.agrees else "BOUND EXCEEDED"),
        "",
        row(f"{r.segments} hexagonal segments less struts", "value", "vs polygon",
            "max |Δ| vs exact"),
        row("polygon area (shapely)", f"{r.segments_area:.6f}"),
        row("exact coverage: enclosed_polygon", f"{r.segments_coverage_area:.6f}",
            rel(r.segments_coverage_area, r.segments_area), "reference"),
        row("mask of pixel centres", f"{r.segments_count:d}",
            rel(r.segments_count, r.segments_area), f"{r.segments_mask_error:.3e}"),
    ]  # fmt: skip
    return "\n".join(lines)


def _block_extreme(values: F64, block: int) -> F64:
    """The value of largest magnitude in each block x block tile, so that differences one
    pixel wide stay visible when the image is shown smaller than it is."""
    n = -(-values.shape[0] // block) * block
    padded = np.zeros((n, n))
    padded[: values.shape[0], : values.shape[1]] = values
    m = n // block
    tiles = padded.reshape(m, block, m, block).transpose(0, 2, 1, 3).reshape(m, m, block * block)
    pick = np.argmax(np.abs(tiles), axis=2)
    return np.take_along_axis(tiles, pick[..., None], axis=2)[..., 0]


def write_png(result: DemoResult, path: str) -> None:
    """The exact image, the other pipelines' errors against it, their difference, and the
    segmented variant's exact coverage and mask error, with colour bars."""
    from matplotlib.figure import Figure

    r = result
    h = half(r.size)
    lo, hi = -h - 0.5, r.size - h - 0.5
    extent = (lo, hi, lo, hi)
    block = max(1, r.size // 256)
    fraction = "covered fraction of each pixel"
    difference = "difference (fraction of a pixel)"

    def signed(values: F64, largest: float) -> tuple[F64, str, float, float]:
        scale = max(largest, 1e-300)
        return _block_extreme(values, block), "RdBu_r", -scale, scale

    fig = Figure(figsize=(15.0, 9.6), layout="constrained")
    axes = fig.subplots(2, 3)
    panels = [
        (axes[0, 0], (r.exact_image, "gray", 0.0, 1.0), fraction,
         "Exact pipeline, the reference\nshapes polygons → enclosed_polygon\n"
         f"within {EXACT_PIXEL_BOUND:.0e} of the true pupil"),
        (axes[0, 1], signed(r.mesh_image - r.exact_image, r.mesh_error), difference,
         "Mesh − exact\ntriangles clipped, deposited by overlap\n"
         f"largest |Δ| {r.mesh_error:.2e}, bound {r.mesh_bound:.2e}"),
        (axes[0, 2], signed(r.coverage_image - r.exact_image, r.coverage_error), difference,
         "Coverage − exact\nclosed form, junctions on sub-pixels\n"
         f"largest |Δ| {r.coverage_error:.2e}, bound {r.coverage_bound:.2e}"),
        (axes[1, 0], signed(r.mesh_image - r.coverage_image, r.max_difference), difference,
         f"Mesh − coverage\nlargest |Δ| {r.max_difference:.2e}, bound {r.bound.total:.2e}"),
        (axes[1, 1], (r.segments_exact, "gray", 0.0, 1.0), fraction,
         f"Segmented: {r.segments} hexagons less struts\nexact coverage (enclosed_polygon)"),
        (axes[1, 2], signed(r.segments_mask - r.segments_exact, r.segments_mask_error),
         difference,
         "Segmented: mask of pixel centres − exact\n"
         f"mask area off by {(r.segments_count - r.segments_area) / r.segments_area:+.2e}"),
    ]  # fmt: skip
    for ax, (data, cmap, vmin, vmax), label, title in panels:
        image = ax.imshow(
            data,
            origin="lower",
            extent=extent,
            cmap=cmap,
            vmin=vmin,
            vmax=vmax,
            interpolation="nearest",
        )
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("x (pixels)")
        ax.set_ylabel("y (pixels)")
        fig.colorbar(image, ax=ax, shrink=0.85, label=label)
    fig.suptitle(
        f"Entrance pupil on a {r.size} × {r.size} grid, by three pipelines of tovela"
        + (f"\n(differences: the largest of each {block} × {block} block)" if block > 1 else "")
    )
    fig.savefig(path, dpi=90)


def write_fits(result: DemoResult, path: str) -> None:
    """The exact pupil image as a FITS primary array (float64), rows as y, columns as x.

    The WCS places the centred grid (`tovela.io.write_fits`): FITS pixel (h + 1, h + 1)
    is the plane's origin, pixels of unit side. The aperture's parameters go in cards of
    their own. Needs astropy (``pip install 'tovela[fits]'``).
    """
    r = result
    a = r.aperture
    cards: dict[str, object] = {
        "ORIGIN": ("tovela demo", "exact pupil: shapes + enclosed_polygon"),
        "BUNIT": ("", "covered fraction of each pixel"),
        "RADIUS": (a.radius, "primary radius (pixels)"),
        "OBSCURAD": (a.obstruction, "obstruction radius (pixels)"),
        "STRUTW": (a.strut_width, "strut width (pixels)"),
        "NSTRUTS": (len(a.strut_angles), "struts, their directions in STRUTA1..."),
        **{
            f"STRUTA{k + 1}": (t, "strut direction (deg, from +x)")
            for k, t in enumerate(a.strut_angles)
        },
        "FLATTOL": (r.tolerance, "circle flattening tolerance (pixels)"),
        "AREA": (r.exact_area, "sum of the image (pixels)"),
    }
    files.write_fits(
        path, r.exact_image, MappedPixels.centered_grid(r.size), overwrite=True, header=cards
    )


def main(
    size: int,
    edge: float,
    output: str | None,
    stream: TextIO | None = None,
    *,
    fits: str | None = None,
) -> int:
    """Runs the demo, prints the table, writes the PNG (unless `output` is None) and the
    exact image as FITS (if `fits` is given). Exit status 1 if mesh and coverage disagree
    beyond their bound."""
    stream = sys.stdout if stream is None else stream
    a = Aperture.for_grid(size)
    stream.write(
        f"tovela demo: entrance pupil on a {size} x {size} grid\n"
        f"  primary radius {a.radius:.2f} px, obstruction radius {a.obstruction:.2f} px, "
        f"{len(a.strut_angles)} struts {a.strut_width:.2f} px wide, mesh edge {edge:g} px\n\n"
    )
    result = run(size, edge=edge, stream=stream)
    stream.write(table(result) + "\n")
    if output is not None:
        start = time.perf_counter()
        write_png(result, output)
        stream.write(f"\n  wrote {output} in {time.perf_counter() - start:.2f} s\n")
    if fits is not None:
        write_fits(result, fits)
        stream.write(f"  wrote {fits} (the exact image, FITS)\n")
    return 0 if result.agrees else 1
