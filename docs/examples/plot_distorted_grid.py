"""
Coverage on a rotated and a distorted grid
==========================================

:class:`tovela.MappedPixels` places every pixel in the plane by a 2 x 2 matrix of its own:
one affine map for a rotated, scaled grid (:meth:`~tovela.MappedPixels.from_affine`), or a
Jacobian per pixel for a distorted one. Coverage is computed in the plane, so the same
circle and strut come out on both grids, each pixel getting the fraction of its own
parallelogram. The pixel outlines are drawn in the plane, coloured by their coverage.
"""

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.collections import PolyCollection

import tovela

rows = cols = 24
circle = dict(center=(0.0, 0.0), radius=7.0)
strut = tovela.Strut.between((-9.0, -6.0), (9.0, 6.0), width=1.2)


def shape_of(pixels):
    """Disc less strut, both in closed form."""
    return np.maximum(
        tovela.enclosed_circle(pixels, **circle) - tovela.enclosed_strut(pixels, strut), 0.0
    )


def outlines(x, y, dxdu, dxdv, dydu, dydv):
    """The parallelogram of every pixel: its centre plus the images of the square's corners."""
    corners = np.array([(-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)])
    px = x[..., None] + dxdu[..., None] * corners[:, 0] + dxdv[..., None] * corners[:, 1]
    py = y[..., None] + dydu[..., None] * corners[:, 0] + dydv[..., None] * corners[:, 1]
    return np.stack([px, py], axis=-1).reshape(-1, 4, 2)


# A grid rotated by 25 degrees, pixels 0.8 plane units wide, centred on the origin.
angle, scale = np.radians(25.0), 0.8
m = scale * np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
offset = -m @ np.array([(cols - 1) / 2, (rows - 1) / 2])
rotated = tovela.MappedPixels.from_affine((rows, cols), m, offset)

# A pincushion distortion, pixel by pixel: centres and Jacobians of x = a (1 + k |a|^2).
v, u = np.mgrid[0:rows, 0:cols].astype(float)
a, b = scale * (u - (cols - 1) / 2), scale * (v - (rows - 1) / 2)
k = 2.5e-3
s = 1.0 + k * (a * a + b * b)
distorted = tovela.MappedPixels(
    u, v, a * s, b * s,
    scale * (s + 2 * k * a * a), scale * 2 * k * a * b,
    scale * 2 * k * a * b, scale * (s + 2 * k * b * b),
)  # fmt: skip

fig, axes = plt.subplots(1, 2, figsize=(10, 5.2), layout="constrained", sharey=True)
for ax, pixels, title in zip(
    axes, (rotated, distorted), ("rotated, one affine map", "distorted, one matrix per pixel")
):
    fields = (pixels.x, pixels.y, pixels.dxdu, pixels.dxdv, pixels.dydu, pixels.dydv)
    cells = PolyCollection(
        outlines(*fields),
        array=shape_of(pixels).ravel(),
        cmap="viridis",
        edgecolors="white",
        linewidths=0.3,
        clim=(0.0, 1.0),
    )
    ax.add_collection(cells)
    ax.add_patch(plt.Circle(circle["center"], circle["radius"], fill=False, color="red"))
    ax.add_patch(plt.Polygon(strut.corners(), fill=False, color="red"))
    ax.set(title=title, aspect="equal", xlim=(-14, 14), ylim=(-14, 14), xlabel="x")
axes[0].set_ylabel("y")
fig.colorbar(cells, ax=axes, label="covered fraction", shrink=0.8)
plt.show()
