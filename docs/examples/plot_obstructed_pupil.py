"""
An obstructed pupil with spiders
================================

A telescope pupil from :mod:`tovela.shapes`: the primary's disc less a central obstruction
and four spider vanes, built as one shapely geometry by :func:`tovela.shapes.pupil` and
covered exactly by :func:`tovela.enclosed_polygon`. The close-up shows the fractions where
a vane meets the obstruction: one call, no pixel counted twice.
"""

import matplotlib.pyplot as plt
import shapely

import tovela
from tovela import shapes

size = 257
pixels = tovela.MappedPixels.centered_grid(size)
aperture = shapes.pupil(240.0, obstruction_diameter=80.0, spider_width=3.0, spider_angles=4)
aperture = shapely.affinity.rotate(aperture, 20.0, origin=(0, 0))  # off the grid axes

image = tovela.enclosed_polygon(pixels, aperture)
print(
    f"{aperture.geom_type} of {len(aperture.geoms)} parts, "
    f"area {aperture.area:.6f}, image sum {image.sum():.6f}"
)

h = (size - 1) // 2
extent = (-h - 0.5, h + 0.5, -h - 0.5, h + 0.5)
fig, (whole, close) = plt.subplots(1, 2, figsize=(10, 4.8), layout="constrained")
whole.imshow(image, origin="lower", extent=extent, cmap="gray", vmin=0, vmax=1)
whole.set(title="pupil, 257 x 257 pixels", xlabel="x (pixels)", ylabel="y (pixels)")

# Close-up of the junction of a vane and the obstruction, with the polygon drawn over it.
x0, y0, span = 37.0, 14.0, 8
rows = slice(int(y0) - span + h, int(y0) + span + h + 1)
cols = slice(int(x0) - span + h, int(x0) + span + h + 1)
lo_x, lo_y = int(x0) - span - 0.5, int(y0) - span - 0.5
shown = close.imshow(
    image[rows, cols],
    origin="lower",
    cmap="gray",
    vmin=0,
    vmax=1,
    extent=(lo_x, lo_x + 2 * span + 1, lo_y, lo_y + 2 * span + 1),
)
for part in aperture.geoms:
    for ring in (part.exterior, *part.interiors):
        close.plot(*ring.xy, color="tab:orange", linewidth=1.0)
close.set(
    title="where a vane meets the obstruction",
    xlim=(lo_x, lo_x + 2 * span + 1),
    ylim=(lo_y, lo_y + 2 * span + 1),
    xlabel="x (pixels)",
)
fig.colorbar(shown, ax=close, label="covered fraction")
plt.show()
