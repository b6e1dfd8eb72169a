"""Command line entry point: ``pemu`` / ``python -m pemu``."""

from __future__ import annotations

import argparse
import sys

from .version import __version__


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pemu",
        description="Record what a running Python program does.",
    )
    parser.add_argument("--version", action="version", version=f"pemu {__version__}")
    parser.add_subparsers(dest="command", metavar="COMMAND")
    return parser


def main(argv: list[str] | None = None) -> int:
    """Run the command line; returns the exit status (0 ok, 2 usage error)."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        # argparse exits for --help, --version and usage errors; report the code instead.
        return exc.code if isinstance(exc.code, int) else 2
    if args.command is None:
        parser.print_help()
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
