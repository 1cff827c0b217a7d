"""
Segment pistons of a hexagonal mirror
=====================================

Each segment of a segmented primary as a feature of its own: :func:`tovela.coverage_fractions`
covers all of them in one call, and :meth:`tovela.FeatureCoverage.image` adds them up with one
value per segment, a piston map (left). :meth:`tovela.FeatureCoverage.index_map` labels every
pixel with the segment that covers most of it (right): the gaps between segments stay
unlabelled where no segment reaches. :meth:`tovela.FeatureCoverage.image_and_index_map`
makes both from one reading of the cells.
"""

import matplotlib.pyplot as plt
import numpy as np

import tovela
from tovela import shapes

size = 257
pixels = tovela.MappedPixels.centered_grid(size)
segments = list(shapes.hexagonal_segments(3, 34.0, 1.5).geoms)
cover = tovela.coverage_fractions(pixels, segments)
pistons = np.random.default_rng(4).normal(0.0, 20.0, len(segments))  # nanometres
piston_map, labels = cover.image_and_index_map(pistons)
print(f"{len(cover)} segments, {cover.fractions.size} covered cells")

h = (size - 1) // 2
extent = (-h - 0.5, h + 0.5, -h - 0.5, h + 0.5)
fig, axes = plt.subplots(1, 2, figsize=(10, 4.6), layout="constrained")
shown = axes[0].imshow(piston_map, origin="lower", extent=extent, cmap="RdBu_r")
axes[0].set(title="piston map (nm)", xlabel="x (pixels)", ylabel="y (pixels)")
fig.colorbar(shown, ax=axes[0], shrink=0.8)
# Segments numbered in a shuffled order, so that neighbours get colours far apart.
shuffled = np.random.default_rng(0).permutation(len(cover))[labels]
masked = np.ma.masked_where(labels < 0, shuffled)
axes[1].imshow(masked, origin="lower", extent=extent, cmap="nipy_spectral")
axes[1].set(title="segment of each pixel", xlabel="x (pixels)")
plt.show()
