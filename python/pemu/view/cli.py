"""Options and entry points of ``pemu show``, ``pemu export`` and ``pemu serve``."""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import sys

EXIT_ERROR = 1
EXIT_USAGE = 2


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 1, got {text!r}")
    return value


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"expected a port number 0-65535, got {text!r}")
    return value


def configure_show(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("trace_id", nargs="?", metavar="TRACE_ID", help="default: the newest")
    parser.add_argument("--db", metavar="PATH", help="database to read")
    parser.add_argument("--depth", metavar="N", type=_positive_int, help="show N levels of calls")
    parser.add_argument(
        "--thread",
        metavar="NAME",
        action="append",
        help="only this thread (name or native id; repeatable)",
    )
    parser.add_argument("--locals", action="store_true", help="show arguments and locals")
    parser.add_argument(
        "--all-locals",
        action="store_true",
        help="with --locals, also the module attributes __loader__, __spec__, __cached__ "
        "and __builtins__",
    )
    parser.add_argument(
        "--width", metavar="N", type=_positive_int, help="line width (default: the terminal's)"
    )


def configure_export(parser: argparse.ArgumentParser) -> None:
    from .export import FORMATS

    parser.add_argument("trace_id", nargs="?", metavar="TRACE_ID", help="default: the newest")
    parser.add_argument("--db", metavar="PATH", help="database to read")
    parser.add_argument(
        "--format",
        choices=FORMATS,
        default="chrome",
        help="chrome: Trace Event JSON (Perfetto, chrome://tracing); "
        "speedscope: speedscope's JSON (default: chrome)",
    )
    parser.add_argument(
        "-o", "--output", metavar="FILE", default="-", help="file to write (default: stdout)"
    )


def configure_serve(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--db", metavar="PATH", help="database to read")
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        help="address to listen on (default: 127.0.0.1, this machine only)",
    )
    parser.add_argument(
        "--port", type=_port, default=8377, help="port (default: 8377; 0 picks a free one)"
    )
    parser.add_argument(
        "--allow-remote",
        metavar="NAME",
        action="append",
        help="needed for a --host other than this machine: a name or address other "
        "machines reach the viewer by (repeatable); only requests naming one are answered. "
        "Traces hold the program's locals: whoever reaches the viewer reads them",
    )


def _error(message: str) -> None:
    from ..utils import inert

    print(f"pemu: error: {inert(message)}", file=sys.stderr)


def _db_path(args: argparse.Namespace) -> str | None:
    from .. import config

    try:
        return config.load_settings({"db": args.db}).db_path
    except config.ConfigError as problem:
        _error(str(problem))
        return None


def _load(args: argparse.Namespace):
    """(Trace, None) or (None, exit status) after printing why."""
    from . import store
    from .model import Trace, TraceError

    db_path = _db_path(args)
    if db_path is None:
        return None, EXIT_USAGE
    try:
        trace_id = args.trace_id or store.latest_trace_id(db_path)
        row = store.trace_row(db_path, trace_id)
        return Trace(row["data"], trace_id=row["id"]), None
    except store.StoreError as problem:
        _error(str(problem))
    except TraceError as problem:
        _error(f"cannot read trace {args.trace_id or ''}: {problem}".replace("  ", " "))
    return None, EXIT_ERROR


def show_command(args: argparse.Namespace) -> int:
    from ..utils import inert
    from .show import fit, render

    trace, status = _load(args)
    if trace is None:
        return status
    threads = None
    if args.thread:
        wanted = set(args.thread)
        threads = [t for t in trace.threads if t.name in wanted or str(t.native_id) in wanted]
        if not threads:
            names = ", ".join(f"{t.name} ({t.native_id})" for t in trace.threads) or "none"
            _error(f"no thread {', '.join(args.thread)} in this trace; its threads: {names}")
            return EXIT_ERROR
    width = args.width or shutil.get_terminal_size((100, 24)).columns
    # Piped, nothing wraps a long header and nobody reads it cut.
    whole_header = args.width is None and not sys.stdout.isatty()
    try:
        lines = render(
            trace,
            width=width,
            max_depth=args.depth,
            threads=threads,
            show_locals=args.locals or args.all_locals,
            all_locals=args.all_locals,
            fit_header=not whole_header,
        )
        for index, line in enumerate(lines):
            # Recorded text is the program's: shown, never obeyed by the terminal.
            # Made visible, it may grow past the width, so it is fitted again.
            shown = inert(line)
            print(shown if index == 0 and whole_header else fit(shown, width))
    except BrokenPipeError:
        _pipe_closed()
    return 0


def _pipe_closed() -> None:
    # `pemu show | head` closed the pipe: not an error, and nothing more to say.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())


def export_command(args: argparse.Namespace) -> int:
    from .export import write

    trace, status = _load(args)
    if trace is None:
        return status
    if args.output == "-":
        try:
            write(trace, args.format, sys.stdout)
        except BrokenPipeError:
            _pipe_closed()
        return 0
    temporary = f"{args.output}.tmp{os.getpid()}"
    try:
        with open(temporary, "w", encoding="utf-8") as out:
            write(trace, args.format, out)
        os.replace(temporary, args.output)
    except OSError as error:
        _error(f"cannot write {args.output}: {error.strerror or error}")
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        return EXIT_ERROR
    print(f"pemu: wrote trace {trace.trace_id} as {args.format} to {args.output}", file=sys.stderr)
    return 0


def serve_command(args: argparse.Namespace) -> int:
    from .server import RemoteNotAllowed, serve

    db_path = _db_path(args)
    if db_path is None:
        return EXIT_USAGE
    try:
        return serve(db_path, host=args.host, port=args.port, allow_remote=args.allow_remote)
    except RemoteNotAllowed:
        _error(
            f"--host {args.host} is reachable from other machines, and traces hold the "
            "program's locals; to serve them there anyway, add --allow-remote NAME with the "
            "name or address those machines use"
        )
        return EXIT_USAGE
    except OSError as error:
        _error(f"cannot listen on {args.host}:{args.port}: {error.strerror or error}")
        return EXIT_ERROR


COMMANDS = {"show": show_command, "export": export_command, "serve": serve_command}


def run(args: argparse.Namespace) -> int:
    return COMMANDS[args.command](args)
