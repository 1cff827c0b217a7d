"""Exact, fast plane-geometry kernels for images and apertures.

Every function takes and returns numpy arrays and checks its arguments before the native
kernel sees an address; see the README for the exactness guarantees and limits.
"""

from . import io, mesh, shapes
from ._scratch import release_scratch
from ._threads import get_threads, set_threads
from .burn import rasterize
from .clip import ClipResult, clip_triangles_to_circle, clip_triangles_to_strut
from .coverage import enclosed_circle, enclosed_strut, pixel_frac
from .deposition import accumulate_triangles, clip_area
from .features import FeatureCoverage, coverage_fractions
from .geometry import AffineMap, Line, Lines, MappedPixels, Strut
from .io import to_xarray
from .polygon import enclosed_polygon
from .polygon_mask import poly_grid_contains
from .zonal import zonal_stats

__version__ = "0.1.0"

__all__ = [
    "AffineMap",
    "ClipResult",
    "FeatureCoverage",
    "Line",
    "Lines",
    "MappedPixels",
    "Strut",
    "accumulate_triangles",
    "clip_area",
    "clip_triangles_to_circle",
    "clip_triangles_to_strut",
    "coverage_fractions",
    "enclosed_circle",
    "enclosed_polygon",
    "enclosed_strut",
    "get_threads",
    "io",
    "mesh",
    "pixel_frac",
    "poly_grid_contains",
    "rasterize",
    "release_scratch",
    "set_threads",
    "shapes",
    "to_xarray",
    "zonal_stats",
]
