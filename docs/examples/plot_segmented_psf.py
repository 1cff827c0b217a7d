"""
The PSF of a segmented mirror with gray segments
================================================

An ELT-class primary: 798 hexagonal segments 1.45 m from corner to corner with 4 mm gaps,
trimmed to a round layout by :func:`tovela.shapes.hexagonal_segments`'s radii, less six
spiders 0.4 m wide that :meth:`tovela.shapes.Segments.difference` cuts out of the segments
they cross. Every segment gets a reflectivity of its own (a few percent apart, as coatings
age unevenly): :func:`tovela.coverage_fractions` covers all segments in one call and
:meth:`tovela.FeatureCoverage.image` weighs each segment's exact coverage by its value,
the gray pupil (left). The point spread function is the squared modulus of the pupil's
Fourier transform, here by numpy's FFT with the pupil zero-padded four times, shown on a
log scale in units of lambda / D (right): the hexagonal pattern of the segments, the six
spikes of the spiders, and the halo of the segments' differing reflectivities.
"""

import matplotlib.pyplot as plt
import numpy as np

import tovela
from tovela import shapes

size, side = 512, 40.0  # pixels across, metres across
flat, gap = 1.45 * np.sqrt(3) / 2, 0.004
pitch = flat + gap
segments = shapes.hexagonal_segments(
    17, flat, gap, inner_radius=2.5 * pitch, outer_radius=14.95 * pitch, return_centers=True
)
vanes = shapes.spiders([30.0 + 60.0 * k for k in range(6)], 0.4, 20.0)
segments = segments.difference(vanes)

pixels = tovela.MappedPixels.pupil_grid(size, side)
cover = tovela.coverage_fractions(pixels, list(segments))
reflectivity = np.random.default_rng(7).uniform(0.9, 1.0, len(segments))
pupil = cover.image(reflectivity)
print(f"{len(segments)} segments, {cover.fractions.size} covered pixels")

pad = 4
field = np.zeros((pad * size, pad * size))
field[:size, :size] = pupil
psf = np.abs(np.fft.fftshift(np.fft.fft2(field))) ** 2
psf /= psf.max()
# One PSF pixel is lambda / (pad * side): 1 / pad in units of lambda / D with D = side.
reach = pad * size // 2 / pad
fig, axes = plt.subplots(1, 2, figsize=(10, 4.6), layout="constrained")
half = side / 2
shown = axes[0].imshow(pupil, origin="lower", extent=(-half, half, -half, half), cmap="gray")
axes[0].set(title="gray pupil (reflectivity x coverage)", xlabel="x (m)", ylabel="y (m)")
fig.colorbar(shown, ax=axes[0], shrink=0.8)
lit = axes[1].imshow(
    np.log10(np.maximum(psf, 1e-9)), origin="lower", extent=(-reach, reach, -reach, reach),
    cmap="inferno", vmin=-7, vmax=0,
)  # fmt: skip
axes[1].set(title="PSF, log10 of peak", xlabel="lambda / D", ylabel="lambda / D",
            xlim=(-40, 40), ylim=(-40, 40))  # fmt: skip
fig.colorbar(lit, ax=axes[1], shrink=0.8)
plt.show()
