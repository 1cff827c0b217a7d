"""Value types that make calls readable: lines, struts and mapped pixels."""

from __future__ import annotations

import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass, fields
from typing import Any, ClassVar, NamedTuple

import numpy as np

from ._checks import (
    COORDINATE_LIMIT,
    F64,
    INT32_MAX,
    NativeArrays,
    all_finite,
    as_f64,
    coordinate,
    coordinate_point,
    finite,
    first_bad,
    integer,
    parse_size,
    point,
    require_coordinates,
    require_finite,
)
from ._deprecations import renamed

__all__ = ["AffineMap", "Line", "Lines", "MappedPixels", "Strut"]

# Edge directions of a strut count as unit and equal within this distance, the tolerance
# of the triangle clipping's crossing parameter as well.
UNIT_TOLERANCE = 1e-12

# Elements per block of the singular-matrix check: the temporaries stay in cache.
_BLOCK = 1 << 16


@dataclass(frozen=True)
class Line:
    """A directed line through ``(px, py)`` with direction ``(dir_x, dir_y)``.

    Coverage functions count the part of a pixel on the *right* of the direction, where
    ``dir_x * (Y - py) - dir_y * (X - px) < 0``. The length of the direction does not
    matter, but it must not be zero.

    Parameters
    ----------
    px, py : float
        A point on the line.
    dir_x, dir_y : float
        The direction; finite and not both zero.

    Examples
    --------
    >>> Line(0.0, 0.0, 0.0, 1.0)  # the y axis, pointing up: its right side is x > 0
    Line(px=0.0, py=0.0, dir_x=0.0, dir_y=1.0)
    >>> Line.through((0, 0), (2, 2)).dir_x
    2.0
    """

    px: float
    py: float
    dir_x: float
    dir_y: float

    def __post_init__(self) -> None:
        for field in fields(self):
            check = finite if field.name.startswith("dir") else coordinate
            object.__setattr__(self, field.name, check(field.name, getattr(self, field.name)))
        if self.dir_x == 0.0 and self.dir_y == 0.0:
            raise ValueError("Line: the direction (dir_x, dir_y) is zero; a line needs one")

    @classmethod
    def through(cls, start: object, end: object) -> Line:
        """The line through `start` towards `end` (two distinct points)."""
        x0, y0 = point("start", start)
        x1, y1 = point("end", end)
        return cls(x0, y0, x1 - x0, y1 - y0)


class Lines:
    """One directed line per pixel, as four arrays of one shape (see `Line`).

    The arrays are converted to C-contiguous float64 once and kept as read-only views;
    every point must be finite and no direction zero.

    Parameters
    ----------
    px, py, dir_x, dir_y : array_like
        Points and directions; broadcast to one shape.

    Examples
    --------
    >>> lines = Lines([0.0, 0.25], 0.0, 0.0, 1.0)
    >>> lines.shape
    (2,)
    """

    __slots__ = ("_arrays", "_native")
    FIELDS: ClassVar[tuple[str, ...]] = ("px", "py", "dir_x", "dir_y")

    def __init__(self, px: object, py: object, dir_x: object, dir_y: object) -> None:
        arrays = _broadcast("Lines", dict(zip(self.FIELDS, (px, py, dir_x, dir_y))))
        for name, array in arrays.items():
            if name.startswith("dir"):
                require_finite(f"Lines.{name}", array)
            else:
                require_coordinates(f"Lines.{name}", array)
        zero = (arrays["dir_x"] == 0.0) & (arrays["dir_y"] == 0.0)
        if zero.any():
            raise ValueError(f"Lines: the direction of line {first_bad(zero)} is zero")
        _LINE_ARRAYS.__set__(self, {name: _frozen(array) for name, array in arrays.items()})
        _LINE_NATIVE.__set__(self, None)

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return _lines_from_arrays, (dict(line_arrays(self)),)

    @property
    def px(self) -> F64:
        return line_arrays(self)["px"]

    @property
    def py(self) -> F64:
        return line_arrays(self)["py"]

    @property
    def dir_x(self) -> F64:
        return line_arrays(self)["dir_x"]

    @property
    def dir_y(self) -> F64:
        return line_arrays(self)["dir_y"]

    @property
    def shape(self) -> tuple[int, ...]:
        return line_arrays(self)["px"].shape

    def __repr__(self) -> str:
        return f"Lines(shape={self.shape})"


_LINE_ARRAYS = Lines.__dict__["_arrays"]
_LINE_NATIVE = Lines.__dict__["_native"]


def line_arrays(lines: Lines) -> dict[str, F64]:
    """The four read-only arrays of `lines`, read from its own slots."""
    try:
        arrays: dict[str, F64] = _LINE_ARRAYS.__get__(lines)
    except AttributeError:
        raise ValueError(
            "line: this Lines was never initialised; build it with Lines(...)"
        ) from None
    return arrays


def native_lines(lines: Lines) -> NativeArrays:
    """Addresses and byte ranges of the arrays of `lines`."""
    return _cached(lines, _LINE_NATIVE, line_arrays(lines))


def _cached(owner: object, slot: Any, arrays: dict[str, F64]) -> NativeArrays:
    """The addresses of `arrays`, which `owner` holds, taken once and kept in its `slot`."""
    cached: NativeArrays | None = slot.__get__(owner)
    if cached is None:
        cached = NativeArrays(arrays)
        slot.__set__(owner, cached)
    return cached


def _lines_from_arrays(arrays: dict[str, F64]) -> Lines:
    lines = Lines.__new__(Lines)
    _LINE_ARRAYS.__set__(lines, {n: _frozen(as_f64(f"Lines.{n}", arrays[n])) for n in Lines.FIELDS})
    _LINE_NATIVE.__set__(lines, None)
    return lines


@dataclass(frozen=True)
class Strut:
    """A straight band between two parallel edges, bounded along its length.

    Two edges with one unit direction ``(dir_x, dir_y)`` through ``(px1, py1)`` and
    ``(px2, py2)``, the second on the right of the first. The same description serves both
    kernels that know struts:

    * coverage (`enclosed_strut`) limits the band by the open disc of `diameter` around the
      midpoint of the two edge points, tested at pixel centres only;
    * clipping (`clip_triangles_to_strut`) closes it by two end lines across its axis,
      `length` apart around ``(mid_x, mid_y)``.

    Constructed field by field, the fields are checked: finite, `diameter` and `length` not
    negative, both directions of unit length and equal (within 1e-12), and the second edge
    point strictly on the right of the first edge. `from_centerline` and `between` build
    struts that pass.

    Examples
    --------
    >>> s = Strut.from_centerline((0.0, 0.0), (0.0, 2.0), width=2.0, length=4.0)
    >>> (s.px1, s.px2, s.dir_x1, s.dir_y1, s.diameter)
    (-1.0, 1.0, 0.0, 1.0, 4.0)
    >>> Strut.between((0, -2), (0, 2), width=2.0) == s
    True
    """

    px1: float
    py1: float
    dir_x1: float
    dir_y1: float
    px2: float
    py2: float
    dir_x2: float
    dir_y2: float
    diameter: float
    mid_x: float
    mid_y: float
    length: float

    def __post_init__(self) -> None:
        for field in fields(self):
            object.__setattr__(self, field.name, coordinate(field.name, getattr(self, field.name)))
        for name in ("diameter", "length"):
            if getattr(self, name) < 0.0:
                raise ValueError(f"Strut: {name} must not be negative, got {getattr(self, name)!r}")
        for k in ("1", "2"):
            norm = math.hypot(getattr(self, "dir_x" + k), getattr(self, "dir_y" + k))
            if abs(norm - 1.0) > UNIT_TOLERANCE:
                raise ValueError(
                    f"Strut: edge {k} direction must have unit length (within 1e-12), "
                    f"got length {norm!r}; Strut.from_centerline normalises it"
                )
        if (
            abs(self.dir_x1 - self.dir_x2) > UNIT_TOLERANCE
            or abs(self.dir_y1 - self.dir_y2) > UNIT_TOLERANCE
        ):
            raise ValueError(
                "Strut: both edges must have the same direction, got "
                f"({self.dir_x1!r}, {self.dir_y1!r}) and ({self.dir_x2!r}, {self.dir_y2!r})"
            )
        side = self.dir_x1 * (self.py2 - self.py1) - self.dir_y1 * (self.px2 - self.px1)
        if not side < 0.0:
            raise ValueError(
                "Strut: the second edge must lie strictly on the right of the first "
                f"(side value {side!r}, expected < 0); swap the edges or reverse the direction"
            )

    @classmethod
    def from_centerline(
        cls,
        center: object,
        direction: object,
        width: float,
        length: float,
        *,
        diameter: float | None = None,
    ) -> Strut:
        """The strut of `width` and `length` centred on `center` along `direction`.

        Parameters
        ----------
        center : (float, float)
            Midpoint of the strut, on its axis.
        direction : (float, float)
            Direction of the axis, any non-zero length; it is normalised.
        width : float
            Distance between the edges, greater than 0.
        length : float
            Length along the axis, not negative.
        diameter : float, optional
            Diameter of the coverage disc; defaults to `length`, so that coverage never
            reaches past the end lines of clipping (its ends are round, not square).

        Examples
        --------
        >>> Strut.from_centerline((0, 0), (1, 0), 0.5, 3.0).py1  # first edge on the left
        0.25
        """
        cx, cy = point("center", center)
        dx, dy = point("direction", direction)
        norm = math.hypot(dx, dy)
        if norm == 0.0:
            raise ValueError("direction: must not be the zero vector")
        dx, dy = dx / norm, dy / norm
        half = finite("width", width) * 0.5
        if not half > 0.0:
            raise ValueError(f"width: must be greater than 0, got {width!r}")
        length = finite("length", length, minimum=0.0)
        disc = length if diameter is None else diameter
        # Left normal (-dy, dx): the first edge on the left of the axis, the second on its
        # right, both with the axis direction.
        return cls(
            cx - half * dy, cy + half * dx, dx, dy,
            cx + half * dy, cy - half * dx, dx, dy,
            disc, cx, cy, length,
        )  # fmt: skip

    @classmethod
    def between(cls, start: object, end: object, width: float) -> Strut:
        """The strut of `width` whose axis runs from `start` to `end`.

        Examples
        --------
        >>> Strut.between((1, 0), (3, 0), 0.5).length
        2.0
        """
        x0, y0 = point("start", start)
        x1, y1 = point("end", end)
        length = math.hypot(x1 - x0, y1 - y0)
        return cls.from_centerline(
            ((x0 + x1) * 0.5, (y0 + y1) * 0.5), (x1 - x0, y1 - y0), width, length
        )

    def corners(self) -> F64:
        """The rectangle that clipping removes, as four (x, y) rows in boundary order.

        Examples
        --------
        >>> Strut.between((0, -2), (0, 2), 2.0).corners()
        array([[-1., -2.],
               [-1.,  2.],
               [ 1.,  2.],
               [ 1., -2.]])
        """
        ux, uy = self.dir_x1, self.dir_y1
        # Offsets across the axis of the two edge points, measured from the mid point.
        a1 = ux * (self.py1 - self.mid_y) - uy * (self.px1 - self.mid_x)
        a2 = ux * (self.py2 - self.mid_y) - uy * (self.px2 - self.mid_x)
        h = self.length * 0.5
        rows = [(a1, -h), (a1, h), (a2, h), (a2, -h)]
        # Point = mid + along * U + across * left normal (-uy, ux).
        return np.array(
            [[self.mid_x + t * ux - a * uy, self.mid_y + t * uy + a * ux] for a, t in rows]
        )


class AffineMap(NamedTuple):
    """The one affine map of a grid: row r, column c is centred on ``matrix @ (c, r) + offset``.

    Attributes
    ----------
    shape : (int, int)
        (rows, cols).
    matrix : ((float, float), (float, float))
        ``((dxdu, dxdv), (dydu, dydv))``, finite and non-singular.
    offset : (float, float)
        Plane centre of row 0, column 0.
    """

    shape: tuple[int, int]
    matrix: tuple[tuple[float, float], tuple[float, float]]
    offset: tuple[float, float]


class MappedPixels:
    """Pixels of a source grid, each placed in the plane by a 2x2 matrix of its own.

    Pixel k is the unit square of pixel space centred on ``(u[k], v[k])``; the pixel-space
    offset ``(a, b)`` lands on the plane point ``(x + dxdu*a + dxdv*b, y + dydu*a + dydv*b)``,
    so the pixel covers a parallelogram centred on ``(x[k], y[k])``. ``u`` and ``v`` only
    take part in one rounding step; the geometry is fixed by the other six arrays.

    The eight arrays broadcast to one shape, which is also the shape of every coverage
    result. They are converted to C-contiguous float64 once (float64 C-contiguous arrays
    are kept without a copy) and held as read-only views, so repeated calls pay nothing
    for conversion. Changing the original arrays afterwards bypasses the checks below.

    Grids under one affine map (`from_affine`, `centered_grid`) keep only the map: building
    one costs nothing, coverage is computed from the map without per-pixel fields, and the
    fields are materialised (once) only when one of them is read.

    Copies and pickles carry the arrays (or the map), never anything tied to this process.

    Parameters
    ----------
    u, v, x, y, dxdu, dxdv, dydu, dydv : array_like
        The fields, element k of each belonging to pixel k.
    check : bool, default True
        Verify that every value is finite and within the accepted coordinate range
        (magnitude at most 1e150) and every matrix non-singular (a finite determinant
        of magnitude at least 2.2250738585072014e-308, the smallest normal number):
        coverage of a singular pixel is 0 or 1 without geometric meaning. The check costs
        about half of one coverage call; pass False for data known to be sound.

    Examples
    --------
    >>> pixels = MappedPixels.from_affine((2, 3), [[1.0, 0.0], [0.0, 1.0]], offset=(-1.0, -0.5))
    >>> pixels.shape
    (2, 3)
    >>> pixels.x
    array([[-1.,  0.,  1.],
           [-1.,  0.,  1.]])
    >>> pixels.y[:, 0]
    array([-0.5,  0.5])
    """

    __slots__ = ("_shape", "_map", "_fields", "_native", "_size_bound")
    FIELDS: ClassVar[tuple[str, ...]] = ("u", "v", "x", "y", "dxdu", "dxdv", "dydu", "dydv")

    def __init__(
        self,
        u: object,
        v: object,
        x: object,
        y: object,
        dxdu: object,
        dxdv: object,
        dydu: object,
        dydv: object,
        *,
        check: bool = True,
    ) -> None:
        given = dict(zip(self.FIELDS, (u, v, x, y, dxdu, dxdv, dydu, dydv)))
        arrays = _broadcast("MappedPixels", given)
        if check:
            for name, array in arrays.items():
                require_coordinates(f"MappedPixels.{name}", array, "pixel")
            _require_regular(arrays["dxdu"], arrays["dxdv"], arrays["dydu"], arrays["dydv"])
        _init_fields(self, arrays)

    @classmethod
    def from_affine(
        cls, shape: object, matrix: object, offset: object = (0.0, 0.0)
    ) -> MappedPixels:
        """A whole grid of `shape` = (rows, cols) under one affine map.

        The pixel in row r and column c has pixel-space centre ``(u, v) = (c, r)`` and plane
        centre ``matrix @ (c, r) + offset``, every pixel the same `matrix`
        ``[[dxdu, dxdv], [dydu, dydv]]``. The matrix must be finite and non-singular, and
        every plane centre within the accepted coordinate range (magnitude at most 1e150).
        Building the grid takes constant time and memory, whatever its shape.

        Examples
        --------
        >>> p = MappedPixels.from_affine((1, 2), [[0.5, 0.0], [0.0, 0.5]], (1.0, 2.0))
        >>> p.x, p.y, p.dxdu
        (array([[1. , 1.5]]), array([[2., 2.]]), array([[0.5, 0.5]]))
        >>> p.affine
        AffineMap(shape=(1, 2), matrix=((0.5, 0.0), (0.0, 0.5)), offset=(1.0, 2.0))
        """
        return _from_map(*affine_map(shape, matrix, offset))

    @classmethod
    def from_transform(cls, transform: object, shape: object) -> MappedPixels:
        """The grid of a georeferenced raster of `shape` = (rows, cols).

        `transform` places the raster's pixel corners in the plane: an ``affine.Affine``
        (rasterio's ``dataset.transform``), whose corner (col, row) is ``(a col + b row + c,
        d col + e row + f)``, or a GDAL geotransform ``(x0, dx_col, dx_row, y0, dy_col,
        dy_row)``, whose corner is ``(x0 + dx_col col + dx_row row, y0 + dy_col col + dy_row
        row)``. Corner (0, 0) is the top-left corner of row 0, column 0, and rows go down
        for a north-up raster (negative ``e``). Pixel (r, c) is the parallelogram between
        corners (c, r) and (c + 1, r + 1), centred on corner (c + 0.5, r + 0.5): what
        rasterio's ``xy(r, c)`` returns, and ``rowcol(x, y)`` (flooring) finds the pixel
        that contains a point.

        Examples
        --------
        >>> p = MappedPixels.from_transform((100.0, 30.0, 0.0, 500.0, 0.0, -30.0), (2, 3))
        >>> p.x[0], p.y[:, 0]
        (array([115., 145., 175.]), array([485., 455.]))
        """
        return _from_map(*transform_map(transform, shape))

    @classmethod
    def from_bounds(cls, bounds: object, shape: object) -> MappedPixels:
        """The north-up grid of `shape` = (rows, cols) that tiles `bounds` = (left, bottom,
        right, top): row 0 along the top edge, columns going right.

        Examples
        --------
        >>> p = MappedPixels.from_bounds((0.0, 0.0, 4.0, 2.0), (2, 4))
        >>> p.x[0], p.y[:, 0]
        (array([0.5, 1.5, 2.5, 3.5]), array([1.5, 0.5]))
        """
        left, bottom, right, top = _bounds(bounds)
        rows, cols = _grid_shape(shape)
        if rows == 0 or cols == 0:
            raise ValueError(f"shape: expected at least one row and one column, got {(rows, cols)}")
        return _from_map(
            *transform_map(
                (left, (right - left) / cols, 0.0, top, 0.0, -(top - bottom) / rows), (rows, cols)
            )
        )

    @classmethod
    def centered_grid(cls, size: int) -> MappedPixels:
        """Unit pixels laid out as the image of `accumulate_triangles` of that `size`.

        Row r, column c is the unit square centered on ``(c - h, r - h)`` with
        ``h = (size - 1) // 2``, so coverage and deposition images line up element for
        element. Pixel (h, h) sits on the axis, so an even size reaches one pixel further
        towards +x and +y; `pupil_grid` is the grid symmetric about the axis, in any unit.

        Examples
        --------
        >>> MappedPixels.centered_grid(3).x[0]
        array([-1.,  0.,  1.])
        """
        return _from_map(*centered_map(size))

    @classmethod
    def centred_grid(cls, size: int) -> MappedPixels:
        """Deprecated spelling of `centered_grid`, removed in the next release."""
        renamed("MappedPixels.centred_grid", "MappedPixels.centered_grid")
        return cls.centered_grid(size)

    @classmethod
    def pupil_grid(cls, n: int, diameter: float) -> MappedPixels:
        """`n` x `n` square pixels of side ``diameter / n`` centred on the optical axis.

        The grid spans ``[-diameter / 2, diameter / 2]`` on both axes: row r, column c is
        centred on ``(s * c - s * h, s * r - s * h)`` with ``s = diameter / n`` and
        ``h = (n - 1) / 2``, so the centres are placed symmetrically about ``(0, 0)`` for
        even and odd `n` alike (an even `n` has no pixel on the axis). Rows run from low y
        to high y: show images with ``origin="lower"``. Unlike `centered_grid`, whose pixel
        (h, h) sits on the axis and whose even sizes reach one pixel further on the
        positive side, a disc of the grid's diameter fills it evenly.

        Each centre is rounded twice (the product, then the sum), so a centre and its
        mirror image are exact negatives of each other where ``s * c`` is exact, as for
        any `diameter` that is `n` times a power of two; elsewhere they agree to within a
        few units in the last place of ``diameter / 2``.

        Parameters
        ----------
        n : int
            Pixels per side, 1 to 2**31 - 1.
        diameter : float
            Side of the whole grid in plane units (metres, millimetres, pixels), greater
            than 0 and at most 1e150.

        Examples
        --------
        >>> p = MappedPixels.pupil_grid(4, 8.0)
        >>> p.x[0], p.y[:, 0]
        (array([-3., -1.,  1.,  3.]), array([-3., -1.,  1.,  3.]))
        >>> MappedPixels.pupil_grid(3, 1.5).x[0]
        array([-0.5,  0. ,  0.5])
        """
        return _from_map(*pupil_map(n, diameter))

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # Rebuilt from the map or the arrays: anything derived from this process's memory
        # is left behind and made again by the copy.
        the_map = _MAP.__get__(self)
        if the_map is not None:
            return _from_map, tuple(the_map)
        return _from_fields, (dict(pixel_fields(self)),)

    @property
    def shape(self) -> tuple[int, ...]:
        return _shape_of(self)

    @property
    def size(self) -> int:
        return math.prod(_shape_of(self))

    @property
    def affine(self) -> AffineMap | None:
        """The grid's one affine map when `from_affine` or `centered_grid` built it, else None."""
        return pixels_map(self)

    @property
    def u(self) -> F64:
        return pixel_fields(self)["u"]

    @property
    def v(self) -> F64:
        return pixel_fields(self)["v"]

    @property
    def x(self) -> F64:
        return pixel_fields(self)["x"]

    @property
    def y(self) -> F64:
        return pixel_fields(self)["y"]

    @property
    def dxdu(self) -> F64:
        return pixel_fields(self)["dxdu"]

    @property
    def dxdv(self) -> F64:
        return pixel_fields(self)["dxdv"]

    @property
    def dydu(self) -> F64:
        return pixel_fields(self)["dydu"]

    @property
    def dydv(self) -> F64:
        return pixel_fields(self)["dydv"]

    def __repr__(self) -> str:
        kind = ", affine" if _MAP.__get__(self) is not None else ""
        return f"MappedPixels(shape={_shape_of(self)}{kind})"


# State is read through the base class's own slot descriptors, so a subclass cannot stand
# in other values with properties of the same names.
_SHAPE = MappedPixels.__dict__["_shape"]
_MAP = MappedPixels.__dict__["_map"]
_FIELDS = MappedPixels.__dict__["_fields"]
_NATIVE = MappedPixels.__dict__["_native"]
_SIZE_BOUND = MappedPixels.__dict__["_size_bound"]


def _shape_of(pixels: MappedPixels) -> tuple[int, ...]:
    try:
        shape: tuple[int, ...] = _SHAPE.__get__(pixels)
    except AttributeError:
        raise ValueError(
            "pixels: this MappedPixels was never initialised; build it with MappedPixels(...), "
            "from_affine or centered_grid"
        ) from None
    return shape


def pixel_shape(pixels: MappedPixels) -> tuple[int, ...]:
    """The shape of `pixels`, read from its own slot."""
    return _shape_of(pixels)


def exact_line(name: str, line: Line) -> tuple[float, float, float, float]:
    """(px, py, dir_x, dir_y) of `line` as stored; a subclass is checked again as a Line."""
    if type(line) is not Line:
        stored = object.__getattribute__(line, "__dict__")
        line = Line(*(stored[f] for f in ("px", "py", "dir_x", "dir_y")))
    return line.px, line.py, line.dir_x, line.dir_y


def exact_strut(name: str, strut: object) -> Strut:
    """`strut` as a `Strut` of its stored fields; a subclass is checked again as a Strut."""
    if type(strut) is Strut:
        return strut
    if not isinstance(strut, Strut):
        raise TypeError(f"{name}: expected a tovela.Strut, got {type(strut).__name__}")
    stored = object.__getattribute__(strut, "__dict__")
    return Strut(**{f.name: stored[f.name] for f in fields(Strut)})


def pixels_map(pixels: MappedPixels) -> AffineMap | None:
    """The affine map of `pixels`, or None for per-pixel fields."""
    _shape_of(pixels)
    the_map: AffineMap | None = _MAP.__get__(pixels)
    return the_map


def pixel_fields(pixels: MappedPixels) -> dict[str, F64]:
    """The eight read-only fields of `pixels`, materialised from the map on first use."""
    _shape_of(pixels)
    fields: dict[str, F64] | None = _FIELDS.__get__(pixels)
    if fields is None:
        fields = _materialise(_MAP.__get__(pixels))
        _FIELDS.__set__(pixels, fields)
    return fields


def native_fields(pixels: MappedPixels) -> NativeArrays:
    """Addresses and byte ranges of the fields, in `MappedPixels.FIELDS` order."""
    return _cached(pixels, _NATIVE, pixel_fields(pixels))


def held_fields(pixels: MappedPixels) -> tuple[NativeArrays, ...]:
    """The fields' addresses and byte ranges if `pixels` holds fields (always, unless it is
    an affine grid whose fields were never read): what an output must not overlap."""
    return (native_fields(pixels),) if _FIELDS.__get__(pixels) is not None else ()


def size_bound(pixels: MappedPixels) -> float:
    """The largest pixel size bound (spectral norm of the matrix) over `pixels`, formed as
    the coverage kernels form it; 0 for an empty grid."""
    bound: float | None = _SIZE_BOUND.__get__(pixels)
    if bound is None:
        the_map = pixels_map(pixels)
        if the_map is not None:
            (a, b), (c, d) = the_map.matrix
            bound = spectral_norm(a, b, c, d) if math.prod(the_map.shape) else 0.0
        else:
            f = pixel_fields(pixels)
            bound = _largest_norm(f["dxdu"], f["dxdv"], f["dydu"], f["dydv"])
        _SIZE_BOUND.__set__(pixels, bound)
    return bound


def spectral_norm(a: float, b: float, c: float, d: float) -> float:
    return 0.5 * (math.sqrt((a + d) ** 2 + (b - c) ** 2) + math.sqrt((a - d) ** 2 + (b + c) ** 2))


def _largest_norm(a: F64, b: F64, c: F64, d: F64) -> float:
    best = 0.0
    ra, rb, rc, rd = (m.reshape(-1) for m in (a, b, c, d))
    for start in range(0, ra.size, _BLOCK):
        block = slice(start, start + _BLOCK)
        wa, wb, wc, wd = ra[block], rb[block], rc[block], rd[block]
        s = 0.5 * (
            np.sqrt((wa + wd) ** 2 + (wb - wc) ** 2) + np.sqrt((wa - wd) ** 2 + (wb + wc) ** 2)
        )
        best = max(best, float(s.max()))
    return best


def _init_fields(pixels: MappedPixels, arrays: dict[str, F64]) -> None:
    frozen = _shared_frozen(arrays)
    _SHAPE.__set__(pixels, frozen["u"].shape)
    _MAP.__set__(pixels, None)
    _FIELDS.__set__(pixels, frozen)
    _NATIVE.__set__(pixels, None)
    _SIZE_BOUND.__set__(pixels, None)


def _from_fields(arrays: dict[str, F64]) -> MappedPixels:
    """Unpickling and copying: fields that were checked when the original was built."""
    pixels = MappedPixels.__new__(MappedPixels)
    _init_fields(
        pixels, {name: as_f64(f"MappedPixels.{name}", arrays[name]) for name in MappedPixels.FIELDS}
    )
    return pixels


def _from_map(
    shape: tuple[int, int],
    matrix: tuple[tuple[float, float], tuple[float, float]],
    offset: tuple[float, float],
) -> MappedPixels:
    pixels = MappedPixels.__new__(MappedPixels)
    _SHAPE.__set__(pixels, shape)
    _MAP.__set__(pixels, AffineMap(shape, matrix, offset))
    _FIELDS.__set__(pixels, None)
    _NATIVE.__set__(pixels, None)
    _SIZE_BOUND.__set__(pixels, None)
    return pixels


def affine_map(shape: object, matrix: object, offset: object) -> AffineMap:
    """Checks the arguments of `MappedPixels.from_affine` and returns the map they make."""
    rows, cols = _grid_shape(shape)
    m = as_f64("matrix", matrix)
    if m.shape != (2, 2):
        raise ValueError(f"matrix: expected shape (2, 2), got {m.shape}")
    require_coordinates("matrix", m.ravel(), "entry")
    (dxdu, dxdv), (dydu, dydv) = (float(a) for a in m[0]), (float(a) for a in m[1])
    det = dxdu * dydv - dxdv * dydu
    if not (math.isfinite(det) and det != 0.0):
        raise ValueError(f"matrix: must be non-singular, got determinant {det!r}")
    if abs(det) < sys.float_info.min:
        raise ValueError(
            f"matrix: the determinant {det!r} is subnormal (below {sys.float_info.min!r}); "
            "the pixels' inverse map would lose its precision"
        )
    ox, oy = coordinate_point("offset", offset)
    if rows and cols:
        _require_corners((rows, cols), ((dxdu, dxdv), (dydu, dydv)), (ox, oy))
    return AffineMap((rows, cols), ((dxdu, dxdv), (dydu, dydv)), (ox, oy))


def transform_map(transform: object, shape: object) -> AffineMap:
    """The map of `MappedPixels.from_transform`: the pixel centres, half a pixel in from
    the corners."""
    a, b, c, d, e, f = _affine_terms(transform)
    # Centre of pixel (0, 0): corner (0.5, 0.5).
    return affine_map(shape, ((a, b), (d, e)), (c + 0.5 * a + 0.5 * b, f + 0.5 * d + 0.5 * e))


def _affine_terms(transform: object) -> tuple[float, float, float, float, float, float]:
    """(a, b, c, d, e, f) of an affine.Affine-like object, or of a GDAL geotransform."""
    names = ("a", "b", "c", "d", "e", "f")
    if all(hasattr(transform, n) for n in names):
        terms = [getattr(transform, n) for n in names]
    elif isinstance(transform, (Sequence, np.ndarray)) and not isinstance(transform, (str, bytes)):
        if len(transform) != 6:
            raise ValueError(
                "transform: expected an affine.Affine or a GDAL geotransform of 6 numbers, "
                f"got {len(transform)} values"
            )
        x0, dx_col, dx_row, y0, dy_col, dy_row = transform
        terms = [dx_col, dx_row, x0, dy_col, dy_row, y0]
    else:
        raise TypeError(
            "transform: expected an affine.Affine or a GDAL geotransform (6 numbers), got "
            f"{type(transform).__name__}"
        )
    values = tuple(coordinate(f"transform.{n}", t) for n, t in zip(names, terms))
    return values  # type: ignore[return-value]


def _bounds(bounds: object) -> tuple[float, float, float, float]:
    if isinstance(bounds, (str, bytes)) or not isinstance(bounds, (Sequence, np.ndarray)):
        raise TypeError(f"bounds: expected (left, bottom, right, top), got {bounds!r}")
    if len(bounds) != 4:
        raise ValueError(f"bounds: expected (left, bottom, right, top), got {len(bounds)} values")
    left, bottom, right, top = (coordinate(f"bounds[{i}]", v) for i, v in enumerate(bounds))
    if not (left < right and bottom < top):
        raise ValueError(
            f"bounds: expected left < right and bottom < top, got {(left, bottom, right, top)}"
        )
    return left, bottom, right, top


def centered_map(size: object) -> AffineMap:
    """The map of `MappedPixels.centered_grid`: unit pixels, (c - h, r - h) at row r, column c."""
    side = parse_size(size)
    h = float((side - 1) // 2)
    return affine_map((side, side), ((1.0, 0.0), (0.0, 1.0)), (-h, -h))


def pupil_map(n: object, diameter: object) -> AffineMap:
    """The map of `MappedPixels.pupil_grid`: pixels of side diameter / n, centres symmetric
    about the origin."""
    side = integer("n", n, 1, INT32_MAX)
    extent = coordinate("diameter", diameter)
    if not extent > 0.0:
        raise ValueError(f"diameter: must be greater than 0, got {extent!r}")
    step = extent / side
    if not step * step >= sys.float_info.min:
        raise ValueError(
            f"diameter: {extent!r} over {side} pixels makes pixels of side {step!r}, whose "
            f"area is below the smallest normal number ({sys.float_info.min!r})"
        )
    start = -(((side - 1) * 0.5) * step)
    return affine_map((side, side), ((step, 0.0), (0.0, step)), (start, start))


def _grid_shape(shape: object) -> tuple[int, int]:
    if (
        isinstance(shape, (str, bytes))
        or not isinstance(shape, Sequence)
        and not (isinstance(shape, np.ndarray) and shape.ndim == 1)
    ):
        raise TypeError(f"shape: expected (rows, cols), got {shape!r}")
    if len(shape) != 2:
        raise ValueError(f"shape: expected (rows, cols), got {len(shape)} values")
    return integer("shape[0]", shape[0], 0, 2**62), integer("shape[1]", shape[1], 0, 2**62)


def _require_corners(
    shape: tuple[int, int],
    matrix: tuple[tuple[float, float], tuple[float, float]],
    offset: tuple[float, float],
) -> None:
    """Every plane centre in range, decided at the four corners: each centre is formed by
    rounded products and sums that are monotonic in the row and the column."""
    (dxdu, dxdv), (dydu, dydv) = matrix
    rows, cols = shape
    for r in (0.0, float(rows - 1)):
        for c in (0.0, float(cols - 1)):
            for name, value in (
                ("x", dxdu * c + dxdv * r + offset[0]),
                ("y", dydu * c + dydv * r + offset[1]),
            ):
                where = (int(r), int(c))
                if not math.isfinite(value):
                    raise ValueError(
                        f"MappedPixels.{name}: pixel {where} is not finite ({value!r})"
                    )
                if abs(value) > COORDINATE_LIMIT:
                    raise ValueError(
                        f"MappedPixels.{name}: pixel {where} lies at {value!r}, beyond the "
                        f"accepted coordinate range (magnitude at most {COORDINATE_LIMIT:g})"
                    )


def _materialise(the_map: AffineMap) -> dict[str, F64]:
    grid = the_map.shape
    rows, cols = grid
    (dxdu, dxdv), (dydu, dydv) = the_map.matrix
    ox, oy = the_map.offset
    if rows == 0 or cols == 0:
        empty = np.empty(grid)
        fields = dict.fromkeys(MappedPixels.FIELDS, empty)
    else:
        u = np.broadcast_to(np.arange(cols, dtype=np.float64), grid).copy()
        v = np.broadcast_to(np.arange(rows, dtype=np.float64)[:, None], grid).copy()
        # Products rounded one by one, then the sums, as a host would write them; the map
        # entries and the corners were checked, so nothing overflows.
        fields = {"u": u, "v": v, "x": dxdu * u + dxdv * v + ox, "y": dydu * u + dydv * v + oy}
        constants: dict[str, F64] = {}
        for name, value in zip(("dxdu", "dxdv", "dydu", "dydv"), (dxdu, dxdv, dydu, dydv)):
            key = value.hex()  # -0.0 and 0.0 kept apart: the kernels may tell them apart
            if key not in constants:
                constants[key] = np.full(grid, value)
            fields[name] = constants[key]
    return _shared_frozen(fields)


def _shared_frozen(arrays: dict[str, F64]) -> dict[str, F64]:
    """Read-only views of the fields; fields given as the same array share one view."""
    frozen: dict[str, F64] = {}
    for name in MappedPixels.FIELDS:
        same = next((f for f in frozen if arrays[f] is arrays[name]), None)
        frozen[name] = frozen[same] if same is not None else _frozen(arrays[name])
    return frozen


def broadcast_shape(owner: str, shapes: dict[str, tuple[int, ...]]) -> tuple[int, ...]:
    """The shape that arrays of `shapes` (by field name) broadcast to."""
    try:
        return np.broadcast_shapes(*shapes.values())
    except ValueError:
        given = ", ".join(f"{name} {shape}" for name, shape in shapes.items())
        raise ValueError(
            f"{owner}: the arrays must have one shape or broadcast to one; got {given}"
        ) from None


def _broadcast(owner: str, given: dict[str, object]) -> dict[str, F64]:
    arrays = {name: as_f64(f"{owner}.{name}", value) for name, value in given.items()}
    shape = broadcast_shape(owner, {name: a.shape for name, a in arrays.items()})
    for name, array in arrays.items():
        if array.shape != shape:
            arrays[name] = np.broadcast_to(array, shape).copy(order="C")
    return arrays


def _frozen(array: F64) -> F64:
    view = array.view()
    view.flags.writeable = False
    return view


def _require_regular(dxdu: F64, dxdv: F64, dydu: F64, dydv: F64) -> None:
    """Rejects the first pixel whose determinant (formed as the kernels form it) is 0, not
    finite, or subnormal."""
    a, b, c, d = (m.reshape(-1) for m in (dxdu, dxdv, dydu, dydv))
    det = np.empty(min(_BLOCK, a.size))
    other = np.empty_like(det)
    tiny = sys.float_info.min
    for start in range(0, a.size, _BLOCK):
        stop = min(start + _BLOCK, a.size)
        n = stop - start
        with np.errstate(over="ignore", invalid="ignore"):  # reported below, as an error
            np.multiply(a[start:stop], d[start:stop], out=det[:n])
            np.multiply(b[start:stop], c[start:stop], out=other[:n])
            np.subtract(det[:n], other[:n], out=det[:n])
        np.abs(det[:n], out=other[:n])
        if all_finite(det[:n]) and not bool((other[:n] < tiny).any()):
            continue
        bad = ~np.isfinite(det[:n]) | (other[:n] < tiny)
        flat = start + int(np.flatnonzero(bad)[0])
        index = np.unravel_index(flat, dxdu.shape) if dxdu.ndim != 1 else (flat,)
        where = tuple(int(k) for k in index) if dxdu.ndim != 1 else flat
        value = float(det[flat - start])
        if math.isfinite(value) and value != 0.0:
            raise ValueError(
                f"MappedPixels: pixel {where} has a matrix with the subnormal determinant "
                f"{value!r} (below {tiny!r}); its inverse would lose its precision"
            )
        raise ValueError(
            f"MappedPixels: pixel {where} has a singular matrix (determinant "
            f"{value!r}); its coverage would have no meaning"
        )
