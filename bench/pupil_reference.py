"""The W5 pupil and its exact per-pixel coverage, built without tovela's coverage code.

The pupil is the demo's for a grid of `size`: a primary of radius 0.45 size, a central
obstruction of 0.33 of that, and four spiders 0.02 radius wide at 20, 110, 200 and 290
degrees (off the axes, so spider edges cut pixels at every phase), each a band from the
centre outward. Pixel (r, c) is the unit square centred on (c - h, r - h), h = (size - 1) // 2.

The reference fraction of a pixel is its area inside the pupil. Pixels whose square lies
certainly inside or outside get 1 or 0 from a test of the centre; every pixel that a
boundary may cross is a shapely Boolean of its square with the pupil built locally: each
circle near the pixel is a sector (apex at the centre) spanning the pixel's directions,
whose arc is flattened by vertices on the circle with a chord sagitta of at most
`SAGITTA`, and the spiders are exact rectangles. The inscribed chords make the reference
short of the true area by at most 2/3 of the sagitta per unit of arc length, under 1e-10
of a pixel; shapely's own rounding is far smaller.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import shapely

SAGITTA = 1e-10  # largest gap between a flattened arc and its circle, in pixels

# Every point of a unit pixel lies within this of its centre (sqrt(2)/2 and some room).
REACH = 0.7072

_BATCH = 512  # pixels per shapely call: bounds the memory of the sector arrays


@dataclasses.dataclass(frozen=True)
class Pupil:
    size: int
    radius: float
    obstruction: float  # radius of the central obstruction
    width: float  # of each spider
    angles: tuple[float, ...]  # spider directions, degrees counter-clockwise from +x

    @classmethod
    def for_grid(cls, size: int) -> Pupil:
        radius = 0.45 * size
        return cls(
            size, radius, 0.33 * radius, 0.02 * radius, tuple(20.0 + 90.0 * k for k in range(4))
        )

    @property
    def half(self) -> int:
        return (self.size - 1) // 2

    def area(self) -> float:
        """Primary less obstruction less the four bands inside the annulus, in closed form."""
        a = self.width * 0.5

        def band(rho: float) -> float:  # area of |t| <= a inside the disc, one side
            return a * math.sqrt(rho * rho - a * a) + rho * rho * math.asin(a / rho)

        one = band(self.radius) - band(self.obstruction)
        return math.pi * (self.radius**2 - self.obstruction**2) - len(self.angles) * one

    def centres(self) -> tuple[np.ndarray, np.ndarray]:
        idx = np.arange(self.size, dtype=np.float64) - self.half
        return np.meshgrid(idx, idx)  # x by column, y by row

    def spider_frames(self, x: np.ndarray, y: np.ndarray):
        """Per spider: the coordinate along its direction and the one across it."""
        for t in np.radians(self.angles):
            c, s = math.cos(t), math.sin(t)
            yield x * c + y * s, y * c - x * s

    def spider_polygon(self) -> shapely.Geometry:
        """The spiders as exact rectangles from the centre to well past the primary."""
        length = 2.0 * self.radius + 2.0
        parts = []
        for t in np.radians(self.angles):
            c, s = math.cos(t), math.sin(t)
            nx, ny = -s * self.width * 0.5, c * self.width * 0.5
            parts.append(
                shapely.Polygon(
                    [
                        (nx, ny),
                        (-nx, -ny),
                        (length * c - nx, length * s - ny),
                        (length * c + nx, length * s + ny),
                    ]
                )
            )
        return shapely.union_all(parts)


def _sectors(cx: np.ndarray, cy: np.ndarray, rho: float) -> np.ndarray:
    """Per pixel centre, the sector of the disc of radius `rho` spanning every direction of
    the pixel's square, its arc's vertices on the circle."""
    phi = np.arctan2(cy, cx)
    half_span = 1.02 * math.asin(min(1.0, REACH / (rho - REACH))) + 1e-9
    step = math.sqrt(8.0 * SAGITTA / rho)  # chord whose sagitta is SAGITTA
    k = math.ceil(2.0 * half_span / step) + 1
    theta = phi[:, None] + np.linspace(-half_span, half_span, k)[None, :]
    ring = np.empty((phi.size, k + 1, 2))
    ring[:, 0] = 0.0
    ring[:, 1:, 0] = rho * np.cos(theta)
    ring[:, 1:, 1] = rho * np.sin(theta)
    return shapely.polygons(ring)


def exact_coverage(p: Pupil) -> tuple[np.ndarray, int]:
    """The reference image (rows by y) and the number of pixels resolved by shapely."""
    x, y = p.centres()
    d = np.hypot(x, y)
    half_w = p.width * 0.5
    in_spider = np.zeros(d.shape, dtype=bool)
    near_spider = np.zeros(d.shape, dtype=bool)
    for along, across in p.spider_frames(x, y):
        in_spider |= (along > 0) & (np.abs(across) < half_w)
        near_spider |= (along > -REACH) & (np.abs(across) < half_w + REACH)
    image = ((d < p.radius) & (d > p.obstruction) & ~in_spider).astype(np.float64)

    near_outer = np.abs(d - p.radius) < REACH
    near_inner = np.abs(d - p.obstruction) < REACH
    in_annulus = (d < p.radius + REACH) & (d > p.obstruction - REACH)
    edge = near_outer | near_inner | (near_spider & in_annulus)
    rows, cols = np.nonzero(edge)
    spiders = p.spider_polygon()
    shapely.prepare(spiders)
    for lo in range(0, rows.size, _BATCH):
        r, c = rows[lo : lo + _BATCH], cols[lo : lo + _BATCH]
        cx, cy = x[r, c], y[r, c]
        piece = shapely.box(cx - 0.5, cy - 0.5, cx + 0.5, cy + 0.5)
        outer, inner = near_outer[r, c], near_inner[r, c]
        if outer.any():
            piece[outer] = shapely.intersection(
                piece[outer], _sectors(cx[outer], cy[outer], p.radius)
            )
        if inner.any():
            piece[inner] = shapely.difference(
                piece[inner], _sectors(cx[inner], cy[inner], p.obstruction)
            )
        spider = near_spider[r, c]
        if spider.any():
            piece[spider] = shapely.difference(piece[spider], spiders)
        image[r, c] = shapely.area(piece)
    return image, int(rows.size)
