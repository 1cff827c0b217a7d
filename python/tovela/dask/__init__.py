"""The kernels on Dask: one task per chunk, band of rows or partition, on worker processes.

One process computes tovela's kernels on the threads of one machine. This package builds
Dask task graphs that call the same kernels on pieces of the input; run them on worker
processes (``dask.distributed.LocalCluster`` on one machine, a scheduler address for many)
to use more machines, or more processes than one. Nothing here schedules work: it only
describes it.

What the pieces give back, bit for bit what one single-process call gives:

* Coverage (`pixel_frac`, `enclosed_circle`, `enclosed_strut`) and masks
  (`poly_grid_contains`) are per element, so every chunk is computed exactly as the same
  elements of one call, whatever the chunking.
* Polygon coverage (`enclosed_polygon`) goes by bands of rows: each band walks every edge
  of the rings into its own rows, as one call does for every row.
* Clipping (`clip_triangles_to_circle`, `clip_triangles_to_strut`) treats triangles one at
  a time: the pieces of the partitions, concatenated in partition order, are those of one
  call, and the counts are the sums of the partitions' counts.
* Deposition (`accumulate_triangles`) goes by bands of rows of the image: each band
  receives, in triangle order, every triangle of every partition (in partition order)
  that reaches its rows, so every pixel gets the terms of one call in the order of one
  call, whatever the partitions and the bands.

Burning features (`rasterize`) goes by bands of rows: each band burns every feature into
its rows, in feature order, as one call does for every row.

Zonal statistics (`zonal_stats`) go by the bands of the raster's row chunks: a feature
whose rows fit one task (4 Mi cells, or the largest band) gets the one-process bits; a
taller one is combined band by band, within a few units in the last place.

Arguments that can be checked without the data (centres, radii, struts, lines, grid
sizes, polygons, the shape of an affine map) are checked when the graph is built, by the
code and with the messages of the single-process functions. Checks of the data that
travel in pieces (finite coordinates, non-singular matrices) run in the tasks and raise
when the result is computed.

Threads: each task's kernel call runs on as many threads as ``threads=`` of these
functions says, else as `tovela.get_threads` says in the worker process
(``TOVELA_NUM_THREADS`` or `tovela.set_threads` there, else the CPUs the worker may run
on). Keep workers times threads within the cores.

Examples
--------
>>> import tovela
>>> import tovela.dask as td
>>> pixels = td.DaskMappedPixels.centered_grid(5, chunks=2)
>>> pixels.chunks
((2, 2, 1), (2, 2, 1))
>>> coverage = td.enclosed_circle(pixels, (0.0, 0.0), 2.0)
>>> whole = tovela.enclosed_circle(tovela.MappedPixels.centered_grid(5), (0.0, 0.0), 2.0)
>>> bool((coverage.compute(scheduler="sync") == whole).all())
True
"""

try:
    import dask  # noqa: F401
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        "tovela.dask needs Dask: install it with  pip install 'tovela[dask]'"
    ) from exc

from ._burn import rasterize
from ._grids import (
    DaskMappedPixels,
    enclosed_circle,
    enclosed_strut,
    map_pixels,
    pixel_frac,
)
from ._masks import poly_grid_contains
from ._polygon import enclosed_polygon
from ._triangles import (
    DaskClipResult,
    accumulate_triangles,
    clip_triangles_to_circle,
    clip_triangles_to_strut,
)
from ._zonal import zonal_stats

__all__ = [
    "DaskClipResult",
    "DaskMappedPixels",
    "accumulate_triangles",
    "clip_triangles_to_circle",
    "clip_triangles_to_strut",
    "enclosed_circle",
    "enclosed_polygon",
    "enclosed_strut",
    "map_pixels",
    "pixel_frac",
    "poly_grid_contains",
    "rasterize",
    "zonal_stats",
]
