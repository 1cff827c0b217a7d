"""Exact, fast plane-geometry kernels for images and apertures."""

__version__ = "0.1.0"
