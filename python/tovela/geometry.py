"""Value types that make calls readable: lines, struts and mapped pixels."""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass, fields
from typing import ClassVar, NamedTuple

import numpy as np

from ._checks import (
    F64,
    address,
    all_finite,
    as_f64,
    finite,
    first_bad,
    integer,
    point,
    require_finite,
)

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
            object.__setattr__(self, field.name, finite(field.name, getattr(self, field.name)))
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

    __slots__ = ("_arrays", "_addresses", "_bounds")
    FIELDS: ClassVar[tuple[str, ...]] = ("px", "py", "dir_x", "dir_y")

    def __init__(self, px: object, py: object, dir_x: object, dir_y: object) -> None:
        arrays = _broadcast("Lines", dict(zip(self.FIELDS, (px, py, dir_x, dir_y))))
        for name, array in arrays.items():
            require_finite(f"Lines.{name}", array)
        zero = (arrays["dir_x"] == 0.0) & (arrays["dir_y"] == 0.0)
        if zero.any():
            raise ValueError(f"Lines: the direction of line {first_bad(zero)} is zero")
        self._arrays = {name: _frozen(array) for name, array in arrays.items()}
        self._addresses = {name: address(array) for name, array in self._arrays.items()}
        self._bounds = _bounds(self._arrays, self._addresses)

    @property
    def px(self) -> F64:
        return self._arrays["px"]

    @property
    def py(self) -> F64:
        return self._arrays["py"]

    @property
    def dir_x(self) -> F64:
        return self._arrays["dir_x"]

    @property
    def dir_y(self) -> F64:
        return self._arrays["dir_y"]

    @property
    def shape(self) -> tuple[int, ...]:
        return self._arrays["px"].shape

    def __repr__(self) -> str:
        return f"Lines(shape={self.shape})"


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
            object.__setattr__(self, field.name, finite(field.name, getattr(self, field.name)))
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

    Parameters
    ----------
    u, v, x, y, dxdu, dxdv, dydu, dydv : array_like
        The fields, element k of each belonging to pixel k.
    check : bool, default True
        Verify that every value is finite and every matrix non-singular (finite, non-zero
        determinant): coverage of a singular pixel is 0 or 1 without geometric meaning. The
        check costs about half of one coverage call; pass False for data known to be sound.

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

    __slots__ = ("_arrays", "_addresses", "_bounds", "_map")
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
                require_finite(f"MappedPixels.{name}", array, "pixel")
            _require_regular(arrays["dxdu"], arrays["dxdv"], arrays["dydu"], arrays["dydv"])
        self._set(arrays)
        self._map: AffineMap | None = None

    def _set(self, arrays: dict[str, F64]) -> None:
        frozen: dict[str, F64] = {}
        for name in self.FIELDS:
            array = arrays[name]
            # Fields given as the same array share one read-only view.
            same = next((f for f in frozen if arrays[f] is array), None)
            frozen[name] = frozen[same] if same is not None else _frozen(array)
        self._arrays = frozen
        self._addresses = {name: address(array) for name, array in frozen.items()}
        self._bounds = _bounds(frozen, self._addresses)

    @classmethod
    def from_affine(
        cls, shape: tuple[int, int], matrix: object, offset: object = (0.0, 0.0)
    ) -> MappedPixels:
        """A whole grid of `shape` = (rows, cols) under one affine map.

        The pixel in row r and column c has pixel-space centre ``(u, v) = (c, r)`` and plane
        centre ``matrix @ (c, r) + offset``, every pixel the same `matrix`
        ``[[dxdu, dxdv], [dydu, dydv]]``. The matrix must be finite and non-singular.

        Examples
        --------
        >>> p = MappedPixels.from_affine((1, 2), [[0.5, 0.0], [0.0, 0.5]], (1.0, 2.0))
        >>> p.x, p.y, p.dxdu
        (array([[1. , 1.5]]), array([[2., 2.]]), array([[0.5, 0.5]]))
        """
        if not isinstance(shape, tuple) or len(shape) != 2:
            raise TypeError(f"shape: expected (rows, cols), got {shape!r}")
        rows = integer("shape[0]", shape[0], 0, 2**62)
        cols = integer("shape[1]", shape[1], 0, 2**62)
        m = as_f64("matrix", matrix)
        if m.shape != (2, 2):
            raise ValueError(f"matrix: expected shape (2, 2), got {m.shape}")
        require_finite("matrix", m.ravel(), "entry")
        (dxdu, dxdv), (dydu, dydv) = (float(a) for a in m[0]), (float(a) for a in m[1])
        det = dxdu * dydv - dxdv * dydu
        if not (math.isfinite(det) and det != 0.0):
            raise ValueError(f"matrix: must be non-singular, got determinant {det!r}")
        ox, oy = point("offset", offset)
        grid = (rows, cols)
        u = np.broadcast_to(np.arange(cols, dtype=np.float64), grid).copy()
        v = np.broadcast_to(np.arange(rows, dtype=np.float64)[:, None], grid).copy()
        # Products rounded one by one, then the sums, as a host would write them. Overflow is
        # reported below as a ValueError naming the first pixel, not as a warning.
        with np.errstate(over="ignore", invalid="ignore"):
            x = dxdu * u + dxdv * v + ox
            y = dydu * u + dydv * v + oy
        require_finite("MappedPixels.x", x, "pixel")
        require_finite("MappedPixels.y", y, "pixel")
        constants: dict[str, F64] = {}
        arrays = {"u": u, "v": v, "x": x, "y": y}
        for name, value in zip(("dxdu", "dxdv", "dydu", "dydv"), (dxdu, dxdv, dydu, dydv)):
            key = value.hex()  # -0.0 and 0.0 kept apart: the kernels may tell them apart
            if key not in constants:
                constants[key] = np.full(grid, value)
            arrays[name] = constants[key]
        pixels = cls.__new__(cls)
        pixels._set(arrays)
        pixels._map = AffineMap(grid, ((dxdu, dxdv), (dydu, dydv)), (ox, oy))
        return pixels

    @classmethod
    def centred_grid(cls, size: int) -> MappedPixels:
        """Unit pixels laid out as the image of `accumulate_triangles` of that `size`.

        Row r, column c is the unit square centred on ``(c - h, r - h)`` with
        ``h = (size - 1) // 2``, so coverage and deposition images line up element for
        element.

        Examples
        --------
        >>> MappedPixels.centred_grid(3).x[0]
        array([-1.,  0.,  1.])
        """
        size = integer("size", size, 1, 2**31 - 1)
        h = float((size - 1) // 2)
        return cls.from_affine((size, size), [[1.0, 0.0], [0.0, 1.0]], (-h, -h))

    @property
    def shape(self) -> tuple[int, ...]:
        return self._arrays["u"].shape

    @property
    def affine(self) -> AffineMap | None:
        """The grid's one affine map when `from_affine` or `centred_grid` built it, else None."""
        return self._map

    @property
    def size(self) -> int:
        return self._arrays["u"].size

    @property
    def u(self) -> F64:
        return self._arrays["u"]

    @property
    def v(self) -> F64:
        return self._arrays["v"]

    @property
    def x(self) -> F64:
        return self._arrays["x"]

    @property
    def y(self) -> F64:
        return self._arrays["y"]

    @property
    def dxdu(self) -> F64:
        return self._arrays["dxdu"]

    @property
    def dxdv(self) -> F64:
        return self._arrays["dxdv"]

    @property
    def dydu(self) -> F64:
        return self._arrays["dydu"]

    @property
    def dydv(self) -> F64:
        return self._arrays["dydv"]

    def __repr__(self) -> str:
        return f"MappedPixels(shape={self.shape})"


def _broadcast(owner: str, given: dict[str, object]) -> dict[str, F64]:
    arrays = {name: as_f64(f"{owner}.{name}", value) for name, value in given.items()}
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays.values()))
    except ValueError:
        shapes = ", ".join(f"{name} {a.shape}" for name, a in arrays.items())
        raise ValueError(f"{owner}: the arrays must have one shape or broadcast to one; got {shapes}") from None
    for name, array in arrays.items():
        if array.shape != shape:
            arrays[name] = np.broadcast_to(array, shape).copy(order="C")
    return arrays


def _bounds(arrays: dict[str, F64], addresses: dict[str, int]) -> list[tuple[str, int, int]]:
    """Byte range of each (contiguous) array, for overlap tests without numpy calls."""
    return [(name, addresses[name], addresses[name] + a.nbytes) for name, a in arrays.items()]


def _frozen(array: F64) -> F64:
    view = array.view()
    view.flags.writeable = False
    return view


def _require_regular(dxdu: F64, dxdv: F64, dydu: F64, dydv: F64) -> None:
    """Rejects the first pixel whose determinant (formed as the kernels form it) is 0 or
    not finite."""
    a, b, c, d = (m.reshape(-1) for m in (dxdu, dxdv, dydu, dydv))
    det = np.empty(min(_BLOCK, a.size))
    other = np.empty_like(det)
    for start in range(0, a.size, _BLOCK):
        stop = min(start + _BLOCK, a.size)
        n = stop - start
        np.multiply(a[start:stop], d[start:stop], out=det[:n])
        np.multiply(b[start:stop], c[start:stop], out=other[:n])
        np.subtract(det[:n], other[:n], out=det[:n])
        if np.count_nonzero(det[:n]) != n or not all_finite(det[:n]):
            bad = ~np.isfinite(det[:n]) | (det[:n] == 0.0)
            flat = start + int(np.flatnonzero(bad)[0])
            index = np.unravel_index(flat, dxdu.shape) if dxdu.ndim != 1 else (flat,)
            where = tuple(int(k) for k in index) if dxdu.ndim != 1 else flat
            raise ValueError(
                f"MappedPixels: pixel {where} has a singular matrix (determinant "
                f"{float(det[flat - start])!r}); its coverage would have no meaning"
            )
