"""Command line: ``python -m tovela demo``."""

import argparse
import math
import sys
import time

import numpy as np

import _tovela


def disc_mesh(radius: float, rings: int, sectors: int) -> np.ndarray:
    """Triangulates the polygon inscribed in a disc: a fan at the centre, quads outside it."""
    r = np.linspace(0.0, radius, rings + 1)
    a = np.linspace(0.0, 2 * math.pi, sectors + 1)
    x = r[:, None] * np.cos(a)[None, :]
    y = r[:, None] * np.sin(a)[None, :]
    p00 = np.stack([x[:-1, :-1], y[:-1, :-1]], -1)
    p10 = np.stack([x[1:, :-1], y[1:, :-1]], -1)
    p11 = np.stack([x[1:, 1:], y[1:, 1:]], -1)
    p01 = np.stack([x[:-1, 1:], y[:-1, 1:]], -1)
    tris = np.concatenate([np.stack([p00, p10, p11], -2)[1:],
                           np.stack([p00, p11, p01], -2)[1:],
                           np.stack([p00[:1], p10[:1], p11[:1]], -2)])
    return np.ascontiguousarray(tris.reshape(-1, 6))


def demo(size: int) -> int:
    radius = 0.45 * size
    tris = disc_mesh(radius, 64, 512)
    area = 0.5 * np.abs((tris[:, 2] - tris[:, 0]) * (tris[:, 5] - tris[:, 1])
                        - (tris[:, 4] - tris[:, 0]) * (tris[:, 3] - tris[:, 1]))
    image = np.zeros((size, size))
    start = time.perf_counter()
    _tovela.accumulate_triangles(tris.ctypes.data, area.ctypes.data, area.ctypes.data,
                                 image.ctypes.data, len(tris), size)
    elapsed = time.perf_counter() - start
    print(f"{len(tris)} triangles onto {size} x {size} pixels in {elapsed:.3f} s")
    print(f"deposited area   {image.sum():.10f}")
    print(f"mesh area        {area.sum():.10f}")
    print(f"disc area        {math.pi * radius**2:.10f}  (the mesh is inscribed)")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tovela")
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("demo", help="deposit a triangulated disc onto a grid")
    run.add_argument("--size", type=int, default=1025, help="grid size in pixels")
    args = parser.parse_args(argv)
    return demo(args.size)


if __name__ == "__main__":
    sys.exit(main())
