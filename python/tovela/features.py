"""Exact coverage of an affine grid by many features at once."""

from __future__ import annotations

import operator
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _native
from ._arguments import require_pixels
from ._checks import F64, address, as_f64
from ._features import feature_cells, prepare_features
from ._outputs import fresh_array, zeroed_array
from ._regions import affine_grid
from ._threads import resolve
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

    def image(self, values: object = 1.0, *, threads: int | None = None) -> F64:
        """The dense image sum over k of ``values[k] * coverage_k``: a transmission map of
        the features (``values=1.0``), or a piston map (one value per feature). Features are
        added in order, each cell's terms in feature order; the bits never depend on
        `threads` (see `tovela.set_threads`)."""
        image, _ = self._maps(self._per_feature(values), True, False, threads)
        assert image is not None
        return image

    def index_map(self, *, threads: int | None = None) -> I64:
        """The feature with the largest fraction of each cell (ties go to the lower index),
        -1 where no feature covers the cell; the bits never depend on `threads`."""
        _, index = self._maps(None, False, True, threads)
        assert index is not None
        return index

    def image_and_index_map(
        self, values: object = 1.0, *, threads: int | None = None
    ) -> tuple[F64, I64]:
        """``(self.image(values), self.index_map())``, the bits of both, from one reading of
        the cells instead of two: faster than the two calls when the cells are many. The
        bits never depend on `threads`.

        Examples
        --------
        >>> import shapely
        >>> pixels = MappedPixels.from_affine((1, 3), [[1.0, 0.0], [0.0, 1.0]])
        >>> cover = coverage_fractions(pixels, [shapely.box(-0.5, -0.5, 1.0, 0.5),
        ...                                     shapely.box(1.0, -0.5, 1.5, 0.5)])
        >>> image, index = cover.image_and_index_map([1.0, 2.0])
        >>> image
        array([[1. , 1.5, 0. ]])
        >>> index
        array([[ 0,  0, -1]])
        """
        image, index = self._maps(self._per_feature(values), True, True, threads)
        assert image is not None and index is not None
        return image, index

    def _per_feature(self, values: object) -> F64:
        given = as_f64("values", values)
        if given.ndim > 1 or given.size not in (1, len(self)):
            raise ValueError(
                f"values: expected one value, or one per feature ({len(self)}), got shape "
                f"{given.shape}"
            )
        per_feature: F64 = np.ascontiguousarray(np.broadcast_to(given.reshape(-1), (len(self),)))
        return per_feature

    def _maps(
        self, values: F64 | None, want_image: bool, want_index: bool, threads: int | None
    ) -> tuple[F64 | None, I64 | None]:
        cells, _held = self._native_cells()
        # Zeroed images start at 0.0 already (fresh pages), so the pass adds into them
        # without filling them first; both land on huge pages of their own when large.
        image = zeroed_array(self.shape) if want_image else None
        index = fresh_array(self.shape, np.int64) if want_index else None
        size = self.shape[0] * self.shape[1] * (int(want_image) + int(want_index))
        count = resolve(threads, cells[6] + size, self.shape[0])
        bad = _native.feature_maps(
            *cells, 0 if values is None else address(values),
            0 if image is None else address(image), True,
            0 if index is None else address(index), count,
        )  # fmt: skip
        self._require_listed(bad)
        return image, index

    def _native_cells(
        self,
    ) -> tuple[tuple[int, int, int, int, bool, int, int, int, int], tuple[Any, ...]]:
        """The cell arrays' addresses as the native image calls read them (checked there
        against the grid, feature by feature), and the arrays, to hold during the call."""
        n = len(self)
        offsets = np.require(self.offsets, np.int64, ["C", "A"])
        arrays = (self.rows, self.cols)
        if any(a.dtype.kind not in "iu" for a in arrays):
            raise TypeError("rows, cols: expected integer cell indices")
        wide = not all(a.dtype == np.int32 for a in arrays)
        rows, cols = (np.require(a, np.int64 if wide else np.int32, ["C", "A"]) for a in arrays)
        fractions = np.require(self.fractions, np.float64, ["C", "A"])
        if offsets.shape != (n + 1,) or not (
            rows.ndim == cols.ndim == fractions.ndim == 1
            and rows.size == cols.size == fractions.size
        ):
            raise ValueError("offsets, rows, cols, fractions: shapes do not fit together")
        grid_rows, grid_cols = (int(v) for v in self.shape)
        cells = (address(offsets), n, address(rows), address(cols), wide, address(fractions),
                 fractions.size, grid_rows, grid_cols)  # fmt: skip
        return cells, (offsets, rows, cols, fractions)

    def _require_listed(self, bad: int) -> None:
        size = int(self.fractions.size)
        if bad == size + 1:
            raise ValueError("offsets: expected 0 to the number of cells, non-decreasing")
        if bad < size:
            raise ValueError(
                f"rows, cols: cell {bad} ({int(self.rows[bad])}, {int(self.cols[bad])}) is "
                f"outside the grid {self.shape} or not after the cell before it in its feature"
            )


def coverage_fractions(
    pixels: MappedPixels,
    geometries: object,
    *,
    fill_rule: str = "union",
    threads: int | None = None,
) -> FeatureCoverage:
    """Exact fractions of the cells of an affine grid covered by each of many features.

    For each feature k, every cell it covers (fraction above 0) with the bits that
    ``enclosed_polygon(pixels, geometries[k], fill_rule=fill_rule)`` gives that cell;
    every cell not listed is exactly 0 there. Each feature is computed on its own window of
    the grid (its vertices mapped by the whole grid's map, so the window changes no bit),
    all features in one native call without the interpreter lock, spread over threads;
    large features are split by rows. Overlapping features are each counted in full.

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
        or overlapping rings are noded into faces that `fill_rule` keeps).
    fill_rule : {"union", "evenodd", "nonzero"}
        How each feature's overlapping parts or crossing rings combine, as for
        `enclosed_polygon`: by default a feature covers the union of its parts.
    threads : int, optional
        Threads to spread the features (and the rows of large ones) over; the bits never
        depend on it.

    Returns
    -------
    FeatureCoverage

    Raises
    ------
    MemoryError
        A feature whose crossing rings would make an arrangement beyond
        ``tovela.polygon.ARRANGEMENT_LIMIT`` segments (``geometries[k]: ...``).
    TypeError
        `geometries` not a sequence, or a feature that is not areal (``geometries[k]: ...``).
    ValueError
        Pixels without one affine map; an unknown `fill_rule`; a feature with a vertex
        that is not finite or that maps outside the range of float64
        (``geometries[k]: ...``).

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
    prepared = prepare_features(geometries, threads, fill_rule)
    offsets, rows, cols, fractions = feature_cells(prepared, grid, threads)
    return FeatureCoverage(offsets, rows, cols, fractions, grid.shape)
