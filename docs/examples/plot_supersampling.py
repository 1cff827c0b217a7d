"""
Against supersampling: error maps
=================================

The usual way to a coverage image is to sample each pixel on a k x k grid of points and
count the hits. Its error falls only like 1/k, at k^2 the cost. Here the disc of radius 20
on unit pixels, against a reference from shapely (each pixel box on the circle intersected
with an inscribed 65536-gon, within 3e-8 of the circle): by 4 x 4 and 16 x 16
supersampling, by :func:`tovela.enclosed_circle`, whose tangents stay within 0.118 / radius
of a pixel, and by :func:`tovela.enclosed_polygon` of :func:`tovela.shapes.circle`, within
1e-6.
"""

import matplotlib.pyplot as plt
import numpy as np
import shapely

import tovela
from tovela import shapes

size, radius, center = 49, 20.0, (0.3, 0.2)
h = (size - 1) // 2
pixels = tovela.MappedPixels.centered_grid(size)

# Reference: the area of every pixel box inside a very fine polygon; boxes that miss its
# boundary are wholly inside or outside.
disc = shapely.Point(center).buffer(radius, quad_segs=16384)
cx, cy = pixels.x.ravel(), pixels.y.ravel()
boxes = shapely.box(cx - 0.5, cy - 0.5, cx + 0.5, cy + 0.5)
on_circle = shapely.intersects(boxes, disc.boundary)
reference = shapely.contains(disc, boxes).astype(float)
reference[on_circle] = shapely.area(shapely.intersection(boxes[on_circle], disc))
reference = reference.reshape(size, size)


def supersampled(k):
    """Fraction of k x k sample points per pixel inside the circle."""
    offsets = (np.arange(k) + 0.5) / k - 0.5
    sx = pixels.x[..., None, None] + offsets[None, :]
    sy = pixels.y[..., None, None] + offsets[:, None]
    inside = (sx - center[0]) ** 2 + (sy - center[1]) ** 2 < radius**2
    return inside.mean(axis=(-2, -1))


methods = {
    "4 x 4 samples": supersampled(4),
    "16 x 16 samples": supersampled(16),
    "enclosed_circle": tovela.enclosed_circle(pixels, center, radius),
    "enclosed_polygon(shapes.circle)": tovela.enclosed_polygon(
        pixels, shapes.circle(center, radius)
    ),
}

fig, axes = plt.subplots(1, len(methods), figsize=(14, 4.2), layout="constrained")
for ax, (name, image) in zip(axes, methods.items()):
    error = image - reference
    limit = np.abs(error).max()
    shown = ax.imshow(
        error,
        origin="lower",
        cmap="RdBu_r",
        vmin=-limit,
        vmax=limit,
        extent=(-h - 0.5, h + 0.5, -h - 0.5, h + 0.5),
    )
    ax.set_title(f"{name}\nmax |error| {limit:.1e}, total {error.sum():+.1e}", fontsize=10)
    ax.set_xticks([])
    ax.set_yticks([])
    fig.colorbar(shown, ax=ax, shrink=0.8)
fig.suptitle("coverage minus reference, per pixel")
plt.show()
