"""Exact coverage of an affine grid by many features at once."""

from __future__ import annotations

import operator
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._arguments import require_pixels
from ._checks import F64, as_f64
from ._features import feature_cells, prepare_features
from ._regions import affine_grid
from .geometry import MappedPixels, pixels_map

__all__ = ["FeatureCoverage", "coverage_fractions"]

I64 = NDArray[np.int64]


class FeatureCoverage:
    """The cells each feature covers, with their fractions, in compressed-row form.

    Feature k's cells are ``rows[s:e]``, ``cols[s:e]`` and ``fractions[s:e]`` with
    ``s, e = offsets[k], offsets[k + 1]``, row by row and column by column within a row;
    every cell of the grid that a feature does not list has a fraction of exactly 0 for it.

    Attributes
    ----------
    offsets : ndarray of int64
        ``len(self) + 1`` offsets, from 0 to the number of listed cells.
    rows, cols : ndarray of int32 or int64
        Grid row and column of each listed cell (int32 when the grid's sides fit).
    fractions : ndarray of float64
        The fraction of each listed cell covered by its feature, in (0, 1].
    shape : (int, int)
        The grid's (rows, cols).

    Examples
    --------
    >>> import shapely
    >>> pixels = MappedPixels.from_affine((2, 3), [[1.0, 0.0], [0.0, 1.0]])
    >>> cover = coverage_fractions(pixels, [shapely.box(-0.5, -0.5, 1.0, 0.25),
    ...                                     shapely.box(1.5, 0.5, 2.5, 1.5)])
    >>> len(cover)
    2
    >>> cover[0]
    (array([0, 0], dtype=int32), array([0, 1], dtype=int32), array([0.75 , 0.375]))
    >>> cover.index_map()
    array([[ 0,  0, -1],
           [-1, -1,  1]])
    """

    __slots__ = ("offsets", "rows", "cols", "fractions", "shape")

    def __init__(
        self,
        offsets: I64,
        rows: NDArray[np.integer[Any]],
        cols: NDArray[np.integer[Any]],
        fractions: F64,
        shape: tuple[int, int],
    ) -> None:
        self.offsets = offsets
        self.rows = rows
        self.cols = cols
        self.fractions = fractions
        self.shape = shape

    def __len__(self) -> int:
        return int(self.offsets.size - 1)

    def __getitem__(self, k: int) -> tuple[NDArray[np.integer[Any]], NDArray[np.integer[Any]], F64]:
        n = len(self)
        i = operator.index(k)
        if not -n <= i < n:
            raise IndexError(f"feature {k} out of range for {n} features")
        i %= n
        s, e = int(self.offsets[i]), int(self.offsets[i + 1])
        return self.rows[s:e], self.cols[s:e], self.fractions[s:e]

    def __repr__(self) -> str:
        return (
            f"FeatureCoverage({len(self)} features, {self.fractions.size} cells, "
            f"shape={self.shape})"
        )

    def _flat(self) -> I64:
        flat: I64 = self.rows.astype(np.int64) * self.shape[1] + self.cols
        return flat

    def _owners(self) -> I64:
        return np.repeat(np.arange(len(self), dtype=np.int64), np.diff(self.offsets))

    def to_scipy(self) -> Any:
        """A ``scipy.sparse.csr_array`` of shape (features, rows * cols): row k holds
        feature k's fractions at the flat (row-major) cell indices. Needs scipy."""
        try:
            from scipy import sparse  # type: ignore[import-untyped]
        except ImportError as error:  # pragma: no cover - depends on the environment
            raise ImportError("FeatureCoverage.to_scipy needs scipy (pip install scipy)") from error
        size = self.shape[0] * self.shape[1]
        return sparse.csr_array(
            (self.fractions, self._flat(), self.offsets), shape=(len(self), size)
        )

    def image(self, values: object = 1.0) -> F64:
        """The dense image sum over k of ``values[k] * coverage_k``: a transmission map of
        the features (``values=1.0``), or a piston map (one value per feature). Features are
        added in order, each cell's terms in feature order."""
        per_feature = np.broadcast_to(as_f64("values", values), (len(self),))
        weights = self.fractions * np.repeat(per_feature, np.diff(self.offsets))
        size = self.shape[0] * self.shape[1]
        return np.bincount(self._flat(), weights, minlength=size).reshape(self.shape)

    def index_map(self) -> I64:
        """The feature with the largest fraction of each cell (ties go to the lower index),
        -1 where no feature covers the cell."""
        flat = self._flat()
        owners = self._owners()
        order = np.lexsort((owners, -self.fractions, flat))
        sorted_flat = flat[order]
        first = order[np.r_[True, sorted_flat[1:] != sorted_flat[:-1]]] if order.size else order
        result = np.full(self.shape[0] * self.shape[1], -1, dtype=np.int64)
        result[flat[first]] = owners[first]
        return result.reshape(self.shape)


def coverage_fractions(
    pixels: MappedPixels, geometries: object, *, threads: int | None = None
) -> FeatureCoverage:
    """Exact fractions of the cells of an affine grid covered by each of many features.

    For each feature k, every cell it covers (fraction above 0) with the bits that
    ``enclosed_polygon(pixels, geometries[k])`` gives that cell; every cell not listed is
    exactly 0 there. Each feature is computed on its own window of the grid (its vertices
    mapped by the whole grid's map, so the window changes no bit), all features in one
    native call without the interpreter lock, spread over threads; large features are
    split by rows. Overlapping features are each counted in full.

    Parameters
    ----------
    pixels : MappedPixels
        The grid: from `MappedPixels.from_affine`, `MappedPixels.from_transform`,
        `MappedPixels.from_bounds` or `MappedPixels.centered_grid` (one affine map).
    geometries : sequence
        Features: shapely Polygons, MultiPolygons or collections of them, or anything else
        `enclosed_polygon` takes as one geometry (a list of rings, say). None and empty
        geometries cover nothing. Polygons and MultiPolygons whose rings are their region
        (decided as `enclosed_polygon` decides it, for all of them in one native call) are
        read together in one pass; others go `enclosed_polygon`'s way one by one (crossing
        or overlapping rings are noded into faces under the even-odd rule).
    threads : int, optional
        Threads to spread the features (and the rows of large ones) over; the bits never
        depend on it.

    Returns
    -------
    FeatureCoverage

    Raises
    ------
    TypeError
        `geometries` not a sequence, or a feature that is not areal (``geometries[k]: ...``).
    ValueError
        Pixels without one affine map; a feature with a vertex that is not finite or that
        maps outside the range of float64 (``geometries[k]: ...``).

    Examples
    --------
    >>> import shapely
    >>> pixels = MappedPixels.from_affine((1, 4), [[1.0, 0.0], [0.0, 1.0]])
    >>> cover = coverage_fractions(pixels, [shapely.box(-0.5, -0.5, 1.5, 0.5),
    ...                                     shapely.box(1.0, -0.5, 3.5, 0.5)])
    >>> cover.offsets
    array([0, 2, 5])
    >>> cover.image()
    array([[1. , 1.5, 1. , 1. ]])
    """
    p = require_pixels(pixels)
    grid = affine_grid(pixels_map(p), "MappedPixels")
    prepared = prepare_features(geometries, threads)
    offsets, rows, cols, fractions = feature_cells(prepared, grid, threads)
    return FeatureCoverage(offsets, rows, cols, fractions, grid.shape)
