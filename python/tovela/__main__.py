"""Command line: ``python -m tovela demo [--size N] [--mesh EDGE] [--output PNG] [--fits PATH]``."""

from __future__ import annotations

import argparse
import sys

MAX_SIZE = 8192


def _size(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if not 32 <= value <= MAX_SIZE:
        raise argparse.ArgumentTypeError(f"expected 32 to {MAX_SIZE} pixels, got {value}")
    return value


def _edge(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not 0.25 <= value <= 64.0:
        raise argparse.ArgumentTypeError(f"expected 0.25 to 64 pixels, got {value:g}")
    return value


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="python -m tovela",
        description="Exact, fast plane-geometry kernels for images and apertures.",
    )
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    demo = commands.add_parser(
        "demo",
        help="render a telescope entrance pupil by three pipelines and compare them",
        description=(
            "Renders the entrance pupil of a telescope-like aperture (a primary circle, a "
            "central obstruction and four struts) three times: exactly, as polygons within "
            "1e-6 of the circles covering each pixel (tovela.shapes, enclosed_polygon), by "
            "clipping a triangulated annulus and depositing the pieces, and by closed-form "
            "coverage of mapped pixels. Prints the areas against the analytic one, each "
            "pipeline's largest per-pixel error against the exact image, the largest "
            "difference of mesh and coverage against the bound the geometry implies, and "
            "the time of each step; writes a PNG with the exact image, the errors of the "
            "others and a hexagonally segmented variant (needs matplotlib: pip install "
            "'tovela[plot]'), and with --fits the exact image as FITS (needs astropy: pip "
            "install 'tovela[fits]'). Exits with 1 if mesh and coverage disagree beyond "
            "the bound."
        ),
    )
    demo.add_argument(
        "--size", type=_size, default=1024, metavar="N",
        help=f"side of the pixel grid, 32 to {MAX_SIZE} (default: 1024)",
    )  # fmt: skip
    demo.add_argument(
        "--mesh", type=_edge, default=1.0, metavar="EDGE",
        help="side of the mesh triangles in pixels, 0.25 to 64; smaller is finer and slower, "
        "and tightens the chord error (default: 1)",
    )  # fmt: skip
    demo.add_argument(
        "--output", default="pupil.png", metavar="PNG",
        help="where to write the image (default: pupil.png in the current directory)",
    )  # fmt: skip
    demo.add_argument("--no-plot", action="store_true", help="print the table only; write no PNG")
    demo.add_argument(
        "--fits", metavar="PATH",
        help="also write the exact pupil image as FITS to PATH (default: no FITS file)",
    )  # fmt: skip
    return top


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    from . import demo

    if not args.no_plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print(
                "python -m tovela demo: the image needs matplotlib; install it with\n"
                "    pip install 'tovela[plot]'\n"
                "or pass --no-plot for the table alone.",
                file=sys.stderr,
            )
            return 2
    if args.fits is not None:
        try:
            import astropy.io.fits  # noqa: F401
        except ImportError:
            print(
                "python -m tovela demo: --fits needs astropy; install it with\n"
                "    pip install 'tovela[fits]'",
                file=sys.stderr,
            )
            return 2
    return demo.main(args.size, args.mesh, None if args.no_plot else args.output, fits=args.fits)


if __name__ == "__main__":
    sys.exit(main())
