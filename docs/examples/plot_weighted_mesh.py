"""
Weighted triangles: an illuminated annulus
==========================================

The mesh pipeline deposits ``numerator / denominator`` times the exact overlap area of
each triangle with each pixel. Here a polar mesh of an annulus
(:func:`tovela.mesh.polar_mesh`) carries a Gaussian illumination (the value at each
triangle's centroid), a strut is cut out of it exactly, and
:func:`tovela.accumulate_triangles` turns the pieces into an image. Because the
deposition is exact, the image sums to the illumination integrated over the mesh.
"""

import matplotlib.pyplot as plt
import numpy as np

import tovela

size = 129
inner, outer = 12.0, 56.0

# A polar mesh: two triangles per cell, small next to the pixels so that the circles'
# chords stay close to the arcs.
triangles = tovela.mesh.polar_mesh(inner, outer, rings=60, sectors=480)

# One strut, removed exactly from the triangle list.
strut = tovela.Strut.between((-60.0, -30.0), (60.0, 30.0), width=3.0)
kept = tovela.clip_triangles_to_strut(triangles, strut)

# The illumination at each piece's centroid: a Gaussian beam off the axis.
centroid = kept.triangles.mean(axis=1)
illumination = np.exp(-((centroid[:, 0] - 10.0) ** 2 + centroid[:, 1] ** 2) / (2 * 30.0**2))

image = tovela.accumulate_triangles(kept.triangles, illumination, 1.0, size=size)

# The image holds every weighted area once: its sum is the sum of weight x area.
areas = tovela.mesh.triangle_areas(kept.triangles)
print(f"{len(triangles)} triangles, {kept.cut} cut by the strut, {kept.dropped} dropped")
print(f"image sum {image.sum():.9f}, weighted area {np.dot(illumination, areas):.9f}")

h = (size - 1) // 2
fig, ax = plt.subplots(figsize=(6, 5.2), layout="constrained")
shown = ax.imshow(
    image, origin="lower", extent=(-h - 0.5, h + 0.5, -h - 0.5, h + 0.5), cmap="magma"
)
ax.set(title="illumination deposited per pixel", xlabel="x (pixels)", ylabel="y (pixels)")
fig.colorbar(shown, ax=ax, label="weight x covered area")
plt.show()
