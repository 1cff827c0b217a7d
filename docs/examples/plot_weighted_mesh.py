"""
Weighted triangles: an illuminated annulus
==========================================

The mesh pipeline deposits ``numerator / denominator`` times the exact overlap area of
each triangle with each pixel. Here a polar mesh of an annulus carries a Gaussian
illumination (the value at each triangle's centroid), a strut is cut out of it exactly, and
:func:`tovela.accumulate_triangles` turns the pieces into an image. Because the
deposition is exact, the image sums to the illumination integrated over the mesh.
"""

import matplotlib.pyplot as plt
import numpy as np

import tovela

size = 129
inner, outer = 12.0, 56.0

# A polar mesh: rings x sectors cells, two triangles per cell, small next to the pixels
# so that the circles' chords stay close to the arcs.
rings, sectors = 60, 480
r = np.linspace(inner, outer, rings + 1)
t = np.linspace(0.0, 2.0 * np.pi, sectors + 1)
R, T = np.meshgrid(r, t, indexing="ij")
P = np.stack([R * np.cos(T), R * np.sin(T)], axis=-1)
a, b, c, d = P[:-1, :-1], P[1:, :-1], P[1:, 1:], P[:-1, 1:]
triangles = np.concatenate([np.stack([a, b, c], -2), np.stack([a, c, d], -2)]).reshape(-1, 3, 2)

# One strut, removed exactly from the triangle list.
strut = tovela.Strut.between((-60.0, -30.0), (60.0, 30.0), width=3.0)
kept = tovela.clip_triangles_to_strut(triangles, strut)

# The illumination at each piece's centroid: a Gaussian beam off the axis.
centroid = kept.triangles.mean(axis=1)
illumination = np.exp(-((centroid[:, 0] - 10.0) ** 2 + centroid[:, 1] ** 2) / (2 * 30.0**2))

image = tovela.accumulate_triangles(kept.triangles, illumination, 1.0, size=size)

# The image holds every weighted area once: its sum is the sum of weight x area.
x0, y0, x1, y1, x2, y2 = kept.triangles.reshape(-1, 6).T
areas = 0.5 * np.abs((x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0))
print(f"{len(triangles)} triangles, {kept.cut} cut by the strut, {kept.dropped} dropped")
print(f"image sum {image.sum():.9f}, weighted area {np.dot(illumination, areas):.9f}")

h = (size - 1) // 2
fig, ax = plt.subplots(figsize=(6, 5.2), layout="constrained")
shown = ax.imshow(image, origin="lower", extent=(-h - 0.5, h + 0.5, -h - 0.5, h + 0.5),
                  cmap="magma")
ax.set(title="illumination deposited per pixel", xlabel="x (pixels)", ylabel="y (pixels)")
fig.colorbar(shown, ax=ax, label="weight x covered area")
plt.show()
