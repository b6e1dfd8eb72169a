"""Options and entry points of the commands that read stored traces: ``pemu traces``,
``pemu show``, ``pemu export`` and ``pemu serve``."""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import sys
import tempfile
import time
from typing import Any

from ..utils import display_path, inert, print_error

EXIT_ERROR = 1
EXIT_USAGE = 2


def _at_least(low: int):
    """An argparse type: a whole number >= `low`."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if value < low:
            raise argparse.ArgumentTypeError(f"expected a whole number >= {low}, got {text!r}")
        return value

    return parse


_positive_int = _at_least(1)
_non_negative_int = _at_least(0)


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"expected a port number 0-65535, got {text!r}")
    return value


def configure_traces(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--db", metavar="PATH", help="database to list")
    parser.add_argument(
        "--limit",
        metavar="N",
        type=_non_negative_int,
        default=20,
        help="show at most N traces, newest first (default: 20; 0 shows all)",
    )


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


def _db_path(args: argparse.Namespace) -> str | None:
    from .. import config

    try:
        return config.load_settings({"db": args.db}).db_path
    except config.ConfigError as problem:
        print_error(str(problem))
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
        print_error(str(problem))
    except TraceError as problem:
        print_error(f"cannot read trace {args.trace_id or ''}: {problem}".replace("  ", " "))
    return None, EXIT_ERROR


def show_command(args: argparse.Namespace) -> int:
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
            print_error(f"no thread {', '.join(args.thread)} in this trace; its threads: {names}")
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


# An export holds the same locals as the database: only its owner may read it.
_PRIVATE_FILE = 0o600


def _private_temporary(output: str) -> tuple[int, str]:
    """A new file beside `output` (so that it can replace it), readable by its
    owner only whatever the umask, as the database is. Created exclusively under
    a name of its own: nothing found at that name (a symbolic link) is followed."""
    folder = os.path.dirname(os.path.abspath(output))
    fd, path = tempfile.mkstemp(prefix=f".{os.path.basename(output)}.", suffix=".tmp", dir=folder)
    try:
        os.fchmod(fd, _PRIVATE_FILE)
    except BaseException:
        os.close(fd)
        os.unlink(path)
        raise
    return fd, path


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
    temporary = None
    try:
        fd, temporary = _private_temporary(args.output)
        with open(fd, "w", encoding="utf-8") as out:
            write(trace, args.format, out)
        # A file already there is replaced, not written through: it never keeps
        # a wider mode, and a reader never sees half an export.
        os.replace(temporary, args.output)
    except OSError as error:
        print_error(f"cannot write {args.output}: {error.strerror or error}")
        if temporary is not None:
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
        print_error(
            f"--host {args.host} is reachable from other machines, and traces hold the "
            "program's locals; to serve them there anyway, add --allow-remote NAME with the "
            "name or address those machines use"
        )
        return EXIT_USAGE
    except OSError as error:
        print_error(f"cannot listen on {args.host}:{args.port}: {error.strerror or error}")
        return EXIT_ERROR


# --- pemu traces -------------------------------------------------------------------


def traces_count(count: int) -> str:
    return f"{count} trace" if count == 1 else f"{count} traces"


def _size(size: int | None) -> str:
    from .model import size_text

    return "?" if size is None else size_text(size)


def _local_time(created: float | None) -> str:
    if created is None:
        return "?"
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(created))
    except (OverflowError, OSError, ValueError):
        return "?"


def traces_command(args: argparse.Namespace) -> int:
    from .. import db
    from ..utils import is_database_url

    path = _db_path(args)
    if path is None:
        return EXIT_USAGE
    shown = display_path(path, os.getcwd())
    is_url = is_database_url(path)
    if not is_url and os.path.exists(path) and not os.path.isfile(path):
        print_error(f"cannot read {shown}: not a file")
        return EXIT_ERROR
    if is_url:
        try:
            db.check_database(path)  # the driver is there, the URL well-formed
        except db.UnusableDatabase as error:
            print_error(str(error))
            return EXIT_ERROR
    limit = args.limit or None
    # Everything that waits moves in first, each trace on its own.
    moved = db.move_pending(path)
    try:
        traces = db.list_traces(path, limit=None if limit is None else limit + 1)
    except db.database_errors() as error:
        print_error(f"cannot read {shown}: {db.store_for(path).describe(error)}")
        return EXIT_ERROR
    if not traces:
        there = is_url or os.path.exists(path)
        where = f"No traces in {shown}" if there else f"No database at {shown}"
        print(f"{where} yet. Record a program with: pemu run script.py")
    else:
        more = limit is not None and len(traces) > limit
        _print_table(traces[:limit] if limit is not None else traces)
        if more:
            print(f"(only the newest {limit} shown; --limit 0 shows all)")
    _print_pending(path, moved)
    return 0


def _print_table(traces: list[dict[str, Any]]) -> None:
    # Ids and sources are recorded text: made inert before the widths are measured.
    header = (
        "ID",
        "TIME",
        "RECORDS",
        "SIZE",
        "STORED",
        "CUT",
        "RESULT",
        "DURATION",
        "QUERIES",
        "SOURCE",
    )
    rows = [
        (
            inert(t["id"]),
            _local_time(t["created"]),
            "?" if t["records"] is None else str(t["records"]),
            _size(t["size"]),
            _size(t["stored"]),
            "" if t["dropped_records"] is None else str(t["dropped_records"]),
            *_story_cells(t.get("outline") or {}),
            inert(t["source"] or ""),
        )
        for t in traces
    ]
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header) - 1)]
    for row in [header, *rows]:
        cells = [
            cell.ljust(w) if i < 2 else cell.rjust(w)
            for i, (cell, w) in enumerate(zip(row, widths))
        ]
        print(inert("  ".join([*cells, row[-1]]).rstrip()))


def _story_cells(outline: dict[str, Any]) -> tuple[str, str, str]:
    """RESULT (a test's outcome, a request's status, "raised" for a program
    ended by an exception; "✗" marks a failure), DURATION and QUERIES."""
    from .model import duration

    kind = outline.get("kind")
    result = ""
    if kind == "test":
        result = outline.get("outcome") or ""
    elif kind == "request" and outline.get("status") is not None:
        result = str(outline["status"])
    elif outline.get("failed"):
        result = "raised"
    if result and outline.get("failed"):
        result = f"✗{result}"
    seconds = outline.get("duration")
    shown = duration(seconds).replace(" ", "") if isinstance(seconds, (int, float)) else ""
    queries = str(outline["queries"]) if outline.get("queries") else ""
    if outline.get("n_plus_one"):
        queries += "(N+1)"
    return result, shown, queries


def _print_pending(path: str, moved: Any) -> None:
    """What the pending folder holds, and why each trace is there."""
    from .. import db

    report = db.pending_report(path)
    folder = display_path(db.pending_dir(path), os.getcwd())
    waiting = [p for p in report if not p.set_aside]
    aside = [p for p in report if p.set_aside]
    if waiting:
        verb = "waits" if len(waiting) == 1 else "wait"
        print(f"{traces_count(len(waiting))} {verb} in {folder} to move into the database:")
        for item in waiting:
            print(f"  {_pending_line(item)}")
        if moved.error:
            print(f"  (moving them in now failed too: {moved.error})")
    if aside:
        print(
            f"{traces_count(len(aside))} set aside in {folder}, not tried again "
            "(rename a file back to *.msgpack to try it again):"
        )
        for item in aside:
            print(f"  {_pending_line(item)}")


def _pending_line(item: Any) -> str:
    name = item.trace_id or os.path.basename(item.path)
    if item.set_aside:
        name = os.path.basename(item.path)
    size = f" ({_size(item.size)})" if item.size is not None else ""
    return inert(f"{name}{size}: {item.reason or 'no reason recorded'}")


# --- pemu copy -------------------------------------------------------------------


def configure_copy(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("source", metavar="SRC", help="store to copy from (a file or a URL)")
    parser.add_argument("target", metavar="DST", help="store to copy into (a file or a URL)")
    parser.add_argument(
        "--id", metavar="TRACE_ID", action="append", help="only this trace (repeatable)"
    )
    parser.add_argument(
        "--source",
        dest="source_pattern",
        metavar="PATTERN",
        help="only traces whose source matches PATTERN ('*' and '?' as in the shell)",
    )
    parser.add_argument(
        "--since", metavar="TIME", type=_time, help="only traces created at or after TIME"
    )
    parser.add_argument(
        "--until", metavar="TIME", type=_time, help="only traces created before TIME"
    )


def _time(text: str) -> float:
    """An argparse type: "2026-12-16", "2026-12-16T10:30" (local time) or an age
    such as "30m", "2h", "7d" (that long ago); seconds since the epoch."""
    import datetime
    import re

    age = re.fullmatch(r"(\d+(?:\.\d+)?)([smhd])", text.strip())
    if age:
        unit = {"s": 1, "m": 60, "h": 3600, "d": 86400}[age.group(2)]
        return time.time() - float(age.group(1)) * unit
    try:
        return datetime.datetime.fromisoformat(text.strip()).timestamp()
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a date and time (2026-12-16T10:30) or an age (30m, 2h, 7d), got {text!r}"
        ) from None


def _selected(rows: list[dict[str, Any]], args: argparse.Namespace) -> list[dict[str, Any]]:
    import fnmatch

    wanted = set(args.id or ())
    chosen = []
    for row in rows:
        if wanted and row["id"] not in wanted:
            continue
        if args.source_pattern is not None and not fnmatch.fnmatchcase(
            row["source"] or "", args.source_pattern
        ):
            continue
        created = row["created"]
        if args.since is not None and not (created is not None and created >= args.since):
            continue
        if args.until is not None and not (created is not None and created < args.until):
            continue
        chosen.append(row)
    chosen.reverse()  # oldest first, as they were recorded
    return chosen


def copy_command(args: argparse.Namespace) -> int:
    from .. import config, db

    try:
        source = config.load_settings({"db": args.source}).db_path
        target = config.load_settings({"db": args.target}).db_path
        db.check_database(target)
        reader = db.open_reader(source)
    except (config.ConfigError, db.UnusableDatabase) as problem:
        print_error(str(problem))
        return EXIT_ERROR
    except db.database_errors() as error:
        shown = display_path(source, os.getcwd())
        print_error(f"cannot read {shown}: {db.store_for(source).describe(error)}")
        return EXIT_ERROR
    with reader:
        try:
            rows = _selected(reader.listing(), args)
            there = _ids_in(target)
        except db.database_errors() as error:
            print_error(f"cannot copy: {error}")
            return EXIT_ERROR
        todo = [row for row in rows if row["id"] not in there]
        return _copy(reader, target, todo, skipped=len(rows) - len(todo))


def _ids_in(target: str) -> set[str]:
    from .. import db

    try:
        with db.open_reader(target) as reader:
            return reader.ids()
    except db.NoDatabase:
        return set()


def _copy(reader: Any, target: str, todo: list[dict[str, Any]], skipped: int) -> int:
    """Copies the traces of `todo`, each in a transaction of its own, as stored
    (compressed bytes are not decoded, but checked as a reader checks them). Stops
    at the first error of the target itself (busy, unreachable); a trace it
    refuses, or one damaged in the source, is counted and passed."""
    from .. import db

    store = db.store_for(target)
    shown = display_path(target, os.getcwd())
    progress = _Progress(len(todo))
    copied, refused = 0, []
    try:
        store.prepare()
        with store.writer(5.0) as writer:
            for row in todo:
                try:
                    entry = reader.entry(row["id"])
                except db.DamagedTrace as error:
                    # Damage in the source stops neither the copy nor the target.
                    refused.append(f"{inert(row['id'])}: {error}")
                    continue
                if entry is None:  # removed from the source meanwhile
                    continue
                writer.begin()
                try:
                    writer.write(entry)
                except store.errors as error:
                    if store.busy(error):
                        raise
                    refused.append(f"{inert(row['id'])}: {store.describe(error)}")
                    continue
                copied += 1
                progress.step(copied + len(refused))
    except (*store.errors, *db.database_errors()) as error:
        progress.end()
        print_error(f"copying into {shown} stopped: {store.describe(error)}")
        _copy_summary(copied, skipped, refused, shown)
        return EXIT_ERROR
    progress.end()
    _copy_summary(copied, skipped, refused, shown)
    return EXIT_ERROR if refused else 0


def _copy_summary(copied: int, skipped: int, refused: list[str], shown: str) -> None:
    line = f"pemu: {traces_count(copied)} copied into {shown}"
    if skipped:
        line += f"; {skipped} already there, skipped"
    if refused:
        line += f"; {len(refused)} refused:"
    print(line, file=sys.stderr)
    for reason in refused:
        print(f"  {reason}", file=sys.stderr)


class _Progress:
    """ "copied 12/40" on stderr: one line rewritten on a terminal, else a line
    every tenth of the way."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.tty = sys.stderr.isatty()
        self.shown = 0

    def step(self, done: int) -> None:
        if self.tty:
            print(f"\rpemu: copying {done}/{self.total}", end="", file=sys.stderr, flush=True)
        elif self.total >= 10 and done * 10 // self.total > self.shown:
            self.shown = done * 10 // self.total
            print(f"pemu: copying {done}/{self.total}", file=sys.stderr, flush=True)

    def end(self) -> None:
        if self.tty and self.total:
            print(file=sys.stderr)


COMMANDS = {
    "copy": copy_command,
    "traces": traces_command,
    "show": show_command,
    "export": export_command,
    "serve": serve_command,
}


def run(args: argparse.Namespace) -> int:
    return COMMANDS[args.command](args)
