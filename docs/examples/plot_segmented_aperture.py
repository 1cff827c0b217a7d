"""
A hexagonally segmented aperture
================================

A segmented primary as :func:`tovela.shapes.hexagonal_segments` builds it: two rings of
hexagonal segments around an empty centre, with gaps between them, less three spider vanes
(:func:`tovela.shapes.spiders`) at 120 degrees. The gaps are 0.6 pixels wide, so a mask of
pixel centres mostly loses them; the exact coverage keeps each gap's area in the pixels it
crosses, as the close-up of a junction of three segments shows.
"""

import matplotlib.pyplot as plt
import numpy as np

import tovela
from tovela import shapes

size = 201
pixels = tovela.MappedPixels.centered_grid(size)
segments = shapes.hexagonal_segments(2, 38.0, 0.6, angle=0.0)
vanes = shapes.spiders([90.0, 210.0, 330.0], 1.5, 110.0)
aperture = segments - vanes

image = tovela.enclosed_polygon(pixels, aperture)
grid = np.arange(size) - (size - 1) // 2
centres = np.zeros((size, size), dtype=bool)
for part in aperture.geoms:  # centre-point mask, for contrast
    x, y = np.asarray(part.exterior.coords).T
    centres ^= tovela.poly_grid_contains(x, y, grid, grid)
print(
    f"{len(segments.geoms)} segments; exact area {aperture.area:.4f}, "
    f"coverage sum {image.sum():.4f}, centre mask {centres.sum()}"
)

h = (size - 1) // 2
extent = (-h - 0.5, h + 0.5, -h - 0.5, h + 0.5)
fig, axes = plt.subplots(1, 2, figsize=(10, 4.8), layout="constrained")
axes[0].imshow(image, origin="lower", extent=extent, cmap="gray", vmin=0, vmax=1)
axes[0].set(title="exact coverage", xlabel="x (pixels)", ylabel="y (pixels)")
shown = axes[1].imshow(image, origin="lower", extent=extent, cmap="magma", vmin=0, vmax=1)
for part in aperture.geoms:
    axes[1].plot(*part.exterior.xy, color="tab:cyan", linewidth=0.8)
axes[1].set(
    title="a junction of three segments", xlim=(12.5, 32.5), ylim=(28.5, 48.5), xlabel="x (pixels)"
)
fig.colorbar(shown, ax=axes[1], label="covered fraction")
plt.show()
