"""The entrance pupil of a telescope-like aperture, rendered by both pipelines of tovela.

The aperture is a primary circle with a central obstruction and four radial struts. The
mesh pipeline triangulates an annulus, cuts the obstruction and the struts out of the
triangle list and deposits the pieces with their exact pixel overlaps; the coverage
pipeline evaluates the same shapes on mapped pixels in closed form. A third image masks
a hexagonally segmented variant of the aperture by polygon containment.

The two pipelines agree to within a bound that follows from the geometry: chords of the
mesh stand in for arcs, the coverage of a circle uses the tangent nearest each pixel
centre, and pixels where a strut edge meets a circle are resolved on sub-pixels (see
`tovela.mesh.agreement_bound`).
"""

from __future__ import annotations

import math
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import TextIO

import numpy as np
from numpy.typing import NDArray

from ._checks import F64
from .clip import clip_triangles_to_circle, clip_triangles_to_strut
from .coverage import enclosed_circle, enclosed_strut, poly_grid_contains
from .geometry import MappedPixels, Strut
from .mesh import AgreementBound, agreement_bound, annulus_mesh, longest_edge, triangle_areas
from .rasterize import accumulate_triangles

__all__ = [
    "Aperture",
    "DemoResult",
    "run",
]

# Sub-pixels per side for pixels where a strut edge meets a circle: there the subtracted
# coverages overlap, and resolving them on k x k sub-pixels leaves at most the 2 x 2
# sub-pixels around the crossing point in error.
JUNCTION_SUBPIXELS = 128

# Pieces per accumulate call, so that a long deposition can report progress; splitting the
# triangle list in order changes no bit of the image.
_CHUNK = 1 << 18


@dataclass(frozen=True)
class Aperture:
    """The pupil's geometry, in pixels of the centred grid of `size`.

    Examples
    --------
    >>> a = Aperture.for_grid(1024)
    >>> round(a.radius, 1), round(a.obstruction, 1), len(a.struts)
    (460.8, 152.1, 4)
    """

    size: int
    radius: float
    obstruction: float
    strut_width: float
    angles: tuple[float, ...]
    struts: tuple[Strut, ...] = field(repr=False)

    @classmethod
    def for_grid(cls, size: int) -> Aperture:
        radius = 0.45 * size
        obstruction = 0.33 * radius
        width = 0.02 * radius
        # Tilted off the grid axes so that strut edges cut pixels at every phase.
        angles = tuple(math.radians(20.0 + 90.0 * k) for k in range(4))
        # Each strut starts well inside the obstruction and ends well outside the primary,
        # so its ends (round in coverage, square in clipping) lie where nothing is covered.
        inner, outer = 0.5 * obstruction, 1.08 * radius
        struts = tuple(
            Strut.between(
                (inner * math.cos(t), inner * math.sin(t)),
                (outer * math.cos(t), outer * math.sin(t)),
                width,
            )
            for t in angles
        )
        return cls(size, radius, obstruction, width, angles, struts)

    @property
    def half(self) -> int:
        """h of the centred grid: pixel (0, 0) is row and column h."""
        return (self.size - 1) // 2

    def area(self) -> float:
        """The exact area of primary less obstruction less the struts inside the annulus."""
        a = self.strut_width * 0.5

        def band(rho: float) -> float:
            # Area of the band |t| <= a inside the disc of radius rho, on one side of the
            # centre: the integral of sqrt(rho**2 - t**2) over t from -a to a.
            return a * math.sqrt(rho * rho - a * a) + rho * rho * math.asin(a / rho)

        one_strut = band(self.radius) - band(self.obstruction)
        return math.pi * (self.radius**2 - self.obstruction**2) - len(self.struts) * one_strut


@dataclass
class DemoResult:
    """The images, areas and timings of one run."""

    aperture: Aperture
    mesh_image: F64
    coverage_image: F64
    segments_mask: NDArray[np.bool_]
    mesh_area: float
    coverage_area: float
    analytic_area: float
    segments_count: int
    segments_area: float
    max_difference: float
    bound: AgreementBound
    triangles: int
    junction_pixels: int
    timings: list[tuple[str, float, str]]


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


def _mesh_pipeline(a: Aperture, edge: float, report: _Reporter) -> tuple[F64, int, float, float]:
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
    with report.step(f"clip_triangles_to_strut: {len(a.struts)} struts") as note:
        dropped = cut = 0
        for k, strut in enumerate(a.struts):
            res = clip_triangles_to_strut(tris, strut)
            tris, dropped, cut = res.triangles, dropped + res.dropped, cut + res.cut
            report.progress((k + 1) / len(a.struts))
        note.append(f"{dropped:,} dropped, {cut:,} cut, {len(tris):,} left")
    with report.step("accumulate_triangles (weight = area / area)"):
        area = triangle_areas(tris)
        image = np.zeros((a.size, a.size))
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
    for strut in a.struts:
        pupil -= enclosed_strut(pixels, strut, out=scratch)
    return np.maximum(pupil, 0.0, out=pupil)


def _coverage_pipeline(a: Aperture, report: _Reporter, subpixels: int) -> tuple[F64, int]:
    with report.step("MappedPixels.centred_grid"):
        pixels = MappedPixels.centred_grid(a.size)
    with report.step("enclosed_circle x 2, enclosed_strut x 4"):
        primary = enclosed_circle(pixels, (0.0, 0.0), a.radius)
        hole = enclosed_circle(pixels, (0.0, 0.0), a.obstruction)
        struts = [enclosed_strut(pixels, strut) for strut in a.struts]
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
        xc = (cols - a.half).astype(np.float64)[:, None, None]
        yc = (rows - a.half).astype(np.float64)[:, None, None]
        sub = MappedPixels(
            offsets[None, None, :] * k, offsets[None, :, None] * k,
            xc + offsets[None, None, :], yc + offsets[None, :, None],
            1.0 / k, 0.0, 0.0, 1.0 / k,
        )  # fmt: skip
        values = _pupil(sub, a)
        image[rows, cols] = values.sum(axis=(1, 2)) / (k * k)
    return image, len(rows)


def hexagon_segments(a: Aperture, rings: int = 3) -> list[F64]:
    """Hexagonal mirror segments in `rings` rings around a missing central one, with gaps,
    reaching out to the primary radius. Each is a (6, 2) array of vertices."""
    gap = 0.01 * a.radius
    root3 = math.sqrt(3.0)
    # Flat-to-flat d, pitch d + gap; the outermost corner lies at the primary radius.
    pitch = (a.radius + gap / root3) / (rings + 1.0 / root3)
    circum = (pitch - gap) / root3
    corner = np.radians(30.0 + 60.0 * np.arange(6))
    shape = np.stack([circum * np.cos(corner), circum * np.sin(corner)], axis=-1)
    hexes = []
    for q in range(-rings, rings + 1):
        for r in range(-rings, rings + 1):
            distance = max(abs(q), abs(r), abs(q + r))
            if 1 <= distance <= rings:
                centre = np.array([pitch * (q + r / 2.0), pitch * (root3 / 2.0) * r])
                hexes.append(shape + centre)
    return hexes


def _segments(a: Aperture) -> tuple[NDArray[np.bool_], float]:
    grid = np.arange(a.size, dtype=np.float64) - a.half
    mask = np.zeros((a.size, a.size), dtype=bool)
    part = np.empty_like(mask)
    hexes = hexagon_segments(a)
    # Struts of the same angles and width, from the centre (inside the missing central
    # segment) to beyond the primary.
    outer = 1.08 * a.radius
    struts = [
        Strut.between((0.0, 0.0), (outer * math.cos(t), outer * math.sin(t)), a.strut_width)
        for t in a.angles
    ]
    for hexagon in hexes:
        mask |= poly_grid_contains(hexagon[:, 0], hexagon[:, 1], grid, grid, out=part)
    for strut in struts:
        corners = strut.corners()
        mask &= ~poly_grid_contains(corners[:, 0], corners[:, 1], grid, grid, out=part)
    # The exact area of the segments less the struts: fan each hexagon into triangles and
    # let strut clipping (exact for polygons) remove the struts.
    fans = np.concatenate([np.stack([h[[0, k, k + 1]] for k in range(1, 5)]) for h in hexes])
    for strut in struts:
        fans = clip_triangles_to_strut(fans, strut).triangles
    return mask, float(triangle_areas(fans).sum())


def run(
    size: int = 1024,
    *,
    edge: float = 1.0,
    subpixels: int = JUNCTION_SUBPIXELS,
    stream: TextIO | None = None,
) -> DemoResult:
    """Renders the pupil by both pipelines and the segmented mask; reports to `stream`.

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
    """
    a = Aperture.for_grid(size)
    report = _Reporter(stream)
    mesh_image, count, rim_chord, cut_chord = _mesh_pipeline(a, edge, report)
    coverage_image, junctions = _coverage_pipeline(a, report, subpixels)
    with report.step("poly_grid_contains: hexagonal segments less struts"):
        mask, segments_area = _segments(a)
    bound = agreement_bound(a.radius, a.obstruction, rim_chord, cut_chord, subpixels)
    return DemoResult(
        aperture=a,
        mesh_image=mesh_image,
        coverage_image=coverage_image,
        segments_mask=mask,
        mesh_area=float(mesh_image.sum()),
        coverage_area=float(coverage_image.sum()),
        analytic_area=a.area(),
        segments_count=int(np.count_nonzero(mask)),
        segments_area=segments_area,
        max_difference=float(np.max(np.abs(mesh_image - coverage_image))),
        bound=bound,
        triangles=count,
        junction_pixels=junctions,
        timings=report.timings,
    )


def table(result: DemoResult) -> str:
    """The summary a reader compares: areas against the analytic one, and the agreement."""
    r = result

    def rel(value: float, ref: float) -> str:
        return f"{(value - ref) / ref:+.2e}"

    b = r.bound
    lines = [
        "",
        f"  {'pupil area (pixels)':<34}{'value':>18}{'relative to exact':>20}",
        f"  {'exact (analytic)':<34}{r.analytic_area:>18.6f}",
        f"  {'mesh pipeline':<34}{r.mesh_area:>18.6f}{rel(r.mesh_area, r.analytic_area):>20}",
        f"  {'coverage pipeline':<34}{r.coverage_area:>18.6f}"
        f"{rel(r.coverage_area, r.analytic_area):>20}",
        f"  {'hexagonal segments, exact':<34}{r.segments_area:>18.6f}",
        f"  {'hexagonal segments, mask':<34}{r.segments_count:>18d}"
        f"{rel(r.segments_count, r.segments_area):>20}",
        "",
        f"  largest per-pixel |mesh - coverage|: {r.max_difference:.3e}"
        f"  (bound {b.total:.3e} = chords {b.chords:.2e} + tangents {b.tangents:.2e}"
        f" + junctions {b.junctions:.2e})",
        "  agreement: " + ("within the bound" if r.max_difference <= b.total else "BOUND EXCEEDED"),
    ]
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
    """The two images, their difference and the segmented mask, with colour bars."""
    from matplotlib.figure import Figure

    r = result
    a = r.aperture
    lo, hi = -a.half - 0.5, a.size - a.half - 0.5
    extent = (lo, hi, lo, hi)
    scale = max(r.max_difference, 1e-300)
    block = max(1, a.size // 256)
    fig = Figure(figsize=(11.0, 9.6), layout="constrained")
    axes = fig.subplots(2, 2)
    panels = [
        (axes[0, 0], r.mesh_image, "Mesh pipeline\nannulus triangles, obstruction and struts clipped,\n"
         "deposited by exact pixel overlap", "gray", 0.0, 1.0, "covered fraction of each pixel"),
        (axes[0, 1], r.coverage_image, "Coverage pipeline\nprimary − obstruction − struts,\n"
         "closed-form coverage of mapped pixels", "gray", 0.0, 1.0, "covered fraction of each pixel"),
        (axes[1, 0], _block_extreme(r.mesh_image - r.coverage_image, block),
         f"Difference mesh − coverage (largest of each {block} × {block} block)\n"
         f"largest |Δ| = {r.max_difference:.2e}, bound {r.bound.total:.2e}",
         "RdBu_r", -scale, scale,
         "difference (fraction of a pixel)"),
        (axes[1, 1], r.segments_mask.astype(np.float64),
         f"Segmented variant: {len(hexagon_segments(a))} hexagons less struts\n"
         "polygon mask of pixel centres", "gray", 0.0, 1.0, "pixel centre inside (1) or not (0)"),
    ]
    for ax, data, title, cmap, vmin, vmax, label in panels:
        shown = ax.imshow(data, origin="lower", extent=extent, cmap=cmap, vmin=vmin, vmax=vmax,
                          interpolation="nearest")
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("x (pixels)")
        ax.set_ylabel("y (pixels)")
        fig.colorbar(shown, ax=ax, shrink=0.85, label=label)
    fig.suptitle(f"Entrance pupil on a {a.size} × {a.size} grid, by both pipelines of tovela")
    fig.savefig(path, dpi=90)


def main(size: int, edge: float, output: str | None, stream: TextIO | None = None) -> int:
    """Runs the demo, prints the table and writes the PNG (unless `output` is None)."""
    stream = sys.stdout if stream is None else stream
    a = Aperture.for_grid(size)
    stream.write(
        f"tovela demo: entrance pupil on a {size} x {size} grid\n"
        f"  primary radius {a.radius:.2f} px, obstruction radius {a.obstruction:.2f} px, "
        f"{len(a.struts)} struts {a.strut_width:.2f} px wide, mesh edge {edge:g} px\n\n"
    )
    result = run(size, edge=edge, stream=stream)
    stream.write(table(result) + "\n")
    if output is not None:
        start = time.perf_counter()
        write_png(result, output)
        stream.write(f"\n  wrote {output} in {time.perf_counter() - start:.2f} s\n")
    return 0 if result.max_difference <= result.bound.total else 1
