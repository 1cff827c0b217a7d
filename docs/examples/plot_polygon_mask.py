"""
The polygon mask and its boundary rule
======================================

:func:`tovela.poly_grid_contains` marks the grid points inside a polygon by even-odd
containment (a self-intersecting star leaves its core empty). Points exactly on the
boundary follow a fixed rule, so that polygons sharing an edge never both claim a point:
on a left-hand boundary a point is outside, on a right-hand boundary inside, and a row
through the lowest vertex is empty. Here the polygons' vertices and edges run through grid
points on purpose.
"""

import matplotlib.pyplot as plt
import numpy as np

import tovela

grid = np.arange(0.0, 11.0)

# Two squares sharing the edge x = 5, and a five-pointed star drawn in one stroke.
left = np.array([(1, 1), (5, 1), (5, 5), (1, 5)], dtype=float)
right = np.array([(5, 1), (9, 1), (9, 5), (5, 5)], dtype=float)
k = np.arange(5) * 4 * np.pi / 5 + np.pi / 2
star = np.stack([5 + 3.6 * np.cos(k), 6.6 + 3.6 * np.sin(k)], axis=1)

fig, axes = plt.subplots(1, 2, figsize=(10, 5), layout="constrained")
X, Y = np.meshgrid(grid, grid)
for ax, polygons, title in zip(
    axes, ((left, right), (star,)), ("two squares sharing an edge", "a star, even-odd")
):
    for polygon, colour in zip(polygons, ("tab:blue", "tab:orange")):
        mask = tovela.poly_grid_contains(polygon[:, 0], polygon[:, 1], grid, grid)
        ax.add_patch(plt.Polygon(polygon, fill=False, color=colour, linewidth=1.5))
        ax.scatter(X[mask], Y[mask], color=colour, s=40, zorder=3)
    ax.scatter(X, Y, color="0.8", s=8, zorder=2)
    ax.set(title=title, aspect="equal", xlim=(-0.5, 10.5), ylim=(-0.5, 10.5))
fig.suptitle("grid points inside: left edges and the lowest row out, right edges in")
plt.show()
