"""
Pinholes and a slit array
=========================

Shapes smaller than a pixel: a row of pinholes of radius 0.15 to 1.2 pixels
(:func:`tovela.shapes.circle`) and an array of slits 0.25 to 2 pixels wide, tilted by 5
degrees. :func:`tovela.enclosed_circle` needs circles at least a pixel in radius; the
polygon path has no such limit, and each shape deposits its area, to about 1e-6 per pixel.
"""

import matplotlib.pyplot as plt
import numpy as np
import shapely

import tovela
from tovela import shapes

rows, cols = 40, 96
pixels = tovela.MappedPixels.from_affine((rows, cols), [[1.0, 0.0], [0.0, 1.0]], (0.0, 0.0))

radii = np.linspace(0.15, 1.2, 8)
pinholes = [shapes.circle((6.3 + 12 * k, 29.6), r) for k, r in enumerate(radii)]
widths = np.linspace(0.25, 2.0, 8)
slits = [
    shapely.affinity.rotate(shapely.box(6 + 12 * k - w / 2, 3, 6 + 12 * k + w / 2, 19), 5.0)
    for k, w in enumerate(widths)
]

image = tovela.enclosed_polygon(pixels, shapely.union_all(pinholes + slits))
for r, hole in zip(radii, pinholes):
    window = image[24:36, int(hole.centroid.x) - 5 : int(hole.centroid.x) + 6]
    print(f"pinhole r = {r:.2f}: area {np.pi * r * r:.6f}, pixels sum {window.sum():.6f}")

fig, ax = plt.subplots(figsize=(10, 4.6), layout="constrained")
shown = ax.imshow(
    image,
    origin="lower",
    cmap="inferno",
    vmin=0,
    vmax=1,
    extent=(-0.5, cols - 0.5, -0.5, rows - 0.5),
)
for k, (r, w) in enumerate(zip(radii, widths)):
    ax.annotate(f"r {r:.2f}", (6 + 12 * k, 33.5), ha="center", color="white", fontsize=8)
    ax.annotate(f"w {w:.2f}", (6 + 12 * k, 21.0), ha="center", color="white", fontsize=8)
ax.set(title="pinholes and slits on unit pixels", xlabel="column", ylabel="row")
fig.colorbar(shown, ax=ax, label="covered fraction", shrink=0.8)
plt.show()
