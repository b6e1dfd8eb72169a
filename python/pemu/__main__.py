"""Command line entry point: ``pemu`` / ``python -m pemu``.

``pemu run [options] [--] script.py [args...]`` and ``pemu run [options] -m
module [args...]`` run a program as ``python`` would, record it and save the
trace, also when the program raises, calls ``sys.exit``, is interrupted with
Ctrl-C or stopped with SIGTERM.  A program that ends with ``os._exit`` (or is
killed with SIGKILL) leaves no trace: nothing runs after it.

The commands that read stored traces (``pemu traces``, ``show``, ``export``,
``serve``) live in :mod:`pemu.view.cli`, imported only when one of them runs.

Everything the recorder could see while its hook is installed lives in this
module or in other modules the recorder skips, so pemu never records itself.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import os
import shlex
import signal
import sys
import threading
from typing import Any, Callable

from .utils import display_path, inert, print_error, shown_database
from .version import __version__

# Exit statuses of pemu itself (the program's own status is passed through).
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

_RUN_DESCRIPTION = """\
Run a Python program as `python script.py` or `python -m module` would, record
every call and return of its code, and save the trace (also when the program
raises, calls sys.exit, is interrupted with Ctrl-C or gets SIGTERM).

The exit status is the program's own, also when its trace could not be kept;
2 when pemu could not start it.
"""

_RUN_EPILOG = """\
A program that ends with os._exit() (or is killed with SIGKILL) loses its
trace: nothing runs after it to save it. Settings not given here come from
PEMU_* environment variables, then [tool.pemu] in pyproject.toml.
"""

# Options of `pemu run` that take a value, so that the program's own arguments
# can be told apart from pemu's without argparse guessing.
_RUN_VALUE_OPTIONS = (
    "--db",
    "--include",
    "--ignore",
    "--repr",
    "--source",
    "--max-trace-size",
    "--engine",
)


class _CannotRun(Exception):
    """The program could not be started (no such module, no recorder): nothing is saved."""


def _exit_code(exc: SystemExit) -> int:
    return exc.code if isinstance(exc.code, int) else EXIT_USAGE


# --- parsers --------------------------------------------------------------------


def _add_run_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--db", metavar="PATH", help="database to save the trace in")
    parser.add_argument("--quiet", action="store_true", help="print no summary line")
    parser.add_argument(
        "--threads",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="also record threads the program starts (default: on)",
    )
    parser.add_argument(
        "--lightweight-repr",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="describe objects by type and address only, not by their attributes",
    )
    parser.add_argument(
        "--redact",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="write [redacted] for values under secret-looking names (default: on)",
    )
    parser.add_argument(
        "--include",
        metavar="FRAGMENT",
        action="append",
        help="record files whose path contains FRAGMENT, even inside libraries (repeatable)",
    )
    parser.add_argument(
        "--ignore",
        metavar="FRAGMENT",
        action="append",
        help="do not record files whose path contains FRAGMENT (repeatable)",
    )
    parser.add_argument(
        "--repr",
        metavar="PATTERN",
        action="append",
        help="let the __repr__ of types matching PATTERN run, e.g. 'myapp.models.*' "
        "(repeatable or comma-separated; 'all' for every type; default: none)",
    )
    parser.add_argument(
        "--max-trace-size",
        metavar="SIZE",
        help="bytes of records the trace keeps at most, e.g. 512MB (0: no cap); a longer run "
        "keeps its beginning and its latest records (default: 128MB)",
    )
    parser.add_argument(
        "--engine",
        choices=("profile", "monitoring"),
        help="how the interpreter hands events to pemu: 'monitoring' (sys.monitoring, the "
        "default from Python 3.12) or 'profile' (the profile hook, the only one before 3.12)",
    )
    parser.add_argument(
        "--source", metavar="LABEL", help="label stored with the trace (default: the command)"
    )


def _configure_run_parser(parser: argparse.ArgumentParser) -> None:
    parser.usage = (
        "pemu run [options] [--] script.py [args ...]\n"
        "       pemu run [options] -m module [args ...]"
    )
    parser.description = _RUN_DESCRIPTION
    parser.epilog = _RUN_EPILOG
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    _add_run_options(parser)


def _run_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="pemu run", allow_abbrev=False)
    _configure_run_parser(parser)
    return parser


def _viewer(name: str) -> Callable[[argparse.ArgumentParser], None]:
    # The viewers live in pemu.view, imported only when one of them is used.
    return lambda parser: getattr(importlib.import_module("pemu.view.cli"), name)(parser)


# Subcommand -> (help, function adding its options).
_COMMANDS: dict[str, tuple[str, Callable[[argparse.ArgumentParser], None]]] = {
    "run": ("run a Python program and record it", _configure_run_parser),
    "traces": ("list the saved traces, newest first", _viewer("configure_traces")),
    "show": ("print a trace's call tree", _viewer("configure_show")),
    "export": ("write a trace for Perfetto or speedscope", _viewer("configure_export")),
    "serve": ("browse the traces in a local web viewer", _viewer("configure_serve")),
    "copy": ("copy traces from one store to another", _viewer("configure_copy")),
}


# The commands that read stored traces, run by pemu.view.cli.
_VIEWERS = ("traces", "show", "export", "serve", "copy")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pemu",
        description="Record what a running Python program does.",
    )
    parser.add_argument("--version", action="version", version=f"pemu {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name, (text, configure) in _COMMANDS.items():
        # `pemu run` is parsed by _run_command; its entry here serves the help.
        configure(commands.add_parser(name, help=text, allow_abbrev=False))
    return parser


def main(argv: list[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    if argv is None:
        argv = sys.argv[1:]
    if argv and argv[0] == "run":
        return _run_command(list(argv[1:]))
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        # argparse exits for --help, --version and usage errors; report the code instead.
        return _exit_code(exc)
    if args.command in _VIEWERS:
        from .view import cli

        return cli.run(args)
    parser.print_help()
    return 0


# --- pemu run --------------------------------------------------------------------


def _split_run_argv(argv: list[str]) -> tuple[list[str], str | None, list[str]]:
    """(pemu's options, "script" / "module" / None, the program's name and arguments).

    pemu's options end at the first argument that is not one, at "--" or at
    "-m"; everything after belongs to the program.
    """
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            return argv[:i], "script", argv[i + 1 :]
        if arg == "-m":
            return argv[:i], "module", argv[i + 1 :]
        if arg.startswith("-m") and not arg.startswith("--"):
            return argv[:i], "module", [arg[2:], *argv[i + 1 :]]
        if arg.startswith("-") and arg != "-":
            i += 2 if arg in _RUN_VALUE_OPTIONS else 1
            continue
        return argv[:i], "script", argv[i:]
    return argv, None, []


def _run_command(argv: list[str]) -> int:
    from . import config, db

    options, kind, target = _split_run_argv(argv)
    parser = _run_parser()
    try:
        args = parser.parse_args(options)
    except SystemExit as exc:
        return _exit_code(exc)
    if kind is None or not target:
        what = "a module name after -m" if kind == "module" else "a script or -m module to run"
        print_error(f"missing {what} (see pemu run --help)")
        return EXIT_USAGE

    try:
        settings = config.load_settings(
            {
                "db": args.db,
                "threading": args.threads,
                "lightweight_repr": args.lightweight_repr,
                "redact": args.redact,
                "include_frames": args.include,
                "ignore_frames": args.ignore,
                "repr": args.repr,
                "max_trace_size": args.max_trace_size,
                "engine": args.engine,
            }
        )
        db.check_database(settings.db_path)
    except (config.ConfigError, db.UnusableDatabase) as problem:
        print_error(str(problem))
        return EXIT_USAGE

    name, program_args = target[0], target[1:]
    if kind == "script":
        problem = _check_script(name)
        if problem:
            print_error(problem)
            return EXIT_USAGE
    try:
        from .profiler import Profiler

        profiler = Profiler(
            settings.config,
            db_path=settings.db_path,
            source=args.source,
            _engine=config.default_engine(),
        )
    except (config.ConfigError, TypeError, ValueError) as problem:
        print_error(str(problem))
        return EXIT_USAGE
    if args.source is None:
        # Its words, not their text: the value after an option such as --token
        # is then redacted in the label as in the trace's command_line_args.
        profiler._label_with_command(target if kind == "script" else ["-m", *target])

    run = _Run(profiler, kind, name, program_args, quiet=args.quiet, db_option=args.db)
    return run.execute()


def _flush(stream: Any) -> None:
    """Writes out what the program left in one of its streams, as the interpreter
    does at exit: a stream the program closed (``python -m json.tool`` closes
    stdout) or took away is left alone, and its exit status stays the program's."""
    if stream is None or getattr(stream, "closed", False):
        return
    with contextlib.suppress(OSError, ValueError):
        stream.flush()


def _check_script(path: str) -> str | None:
    """Why `path` can't be run as a script, or None."""
    if path == "-":
        return "reading the program from standard input is not supported; give a file"
    if not os.path.exists(path):
        return f"can't open file {path!r}: no such file"
    if os.path.isdir(path):
        if not os.path.isfile(os.path.join(path, "__main__.py")):
            return f"can't find '__main__' module in {path!r}"
        return None
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        return f"can't open file {path!r}: {error.strerror or error}"
    return None


class _Termination:
    """SIGTERM handler: ends the program with SystemExit(143) so its trace is saved.

    Once the program has ended the signal is only noted, so that it can't cut a
    save short.
    """

    def __init__(self) -> None:
        self.received = False
        self.program_running = True
        self._installed = False
        self._previous: Any = None

    def install(self) -> None:
        try:
            self._previous = signal.signal(signal.SIGTERM, self._handle)
            self._installed = True
        except (ValueError, OSError, AttributeError):
            pass  # not the main thread, or no SIGTERM on this platform

    def _handle(self, signum: int, frame: Any) -> None:
        self.received = True
        if self.program_running:
            raise SystemExit(128 + signum)

    def restore(self) -> None:
        if self._installed:
            previous = self._previous if self._previous is not None else signal.SIG_DFL
            signal.signal(signal.SIGTERM, previous)
            self._installed = False


def _other_live_threads(
    before: frozenset[threading.Thread] = frozenset(),
) -> list[threading.Thread]:
    current = threading.current_thread()
    return [
        t
        for t in threading.enumerate()
        if t is not current and t not in before and not t.daemon and t.is_alive()
    ]


def _wait_for_threads(before: frozenset[threading.Thread]) -> None:
    # Python waits for non-daemon threads before a program ends; they are
    # part of the run, so the recording goes on until they are done. Threads
    # that were already running when the run began (pemu's main called from a
    # process that has its own, such as a worker pool) are not the program's:
    # waiting for them could wait forever.
    while True:
        waiting = _other_live_threads(before)
        if not waiting:
            return
        for thread in waiting:
            thread.join()


def _find_module(name: str) -> str:
    """File of the code `python -m name` runs; raises _CannotRun if there is none.

    Importing the parent packages runs their code: it is called while recording.
    """
    if name.startswith("."):
        raise _CannotRun(f"relative module names are not supported: {name!r}")
    try:
        spec = importlib.util.find_spec(name)
    except ModuleNotFoundError as error:
        missing = error.name or ""
        if missing and (name == missing or name.startswith(missing + ".")):
            raise _CannotRun(f"no module named {name!r}") from None
        raise
    except ValueError as error:
        raise _CannotRun(f"bad module name {name!r}: {error}") from None
    if spec is None:
        raise _CannotRun(f"no module named {name!r}")
    if spec.submodule_search_locations is not None:
        if name.endswith(".__main__"):
            raise _CannotRun(f"{name!r} is a package and cannot be run")
        try:
            return _find_module(name + ".__main__")
        except _CannotRun:
            raise _CannotRun(
                f"no module named {name + '.__main__'!r}; {name!r} is a package and "
                "cannot be directly executed"
            ) from None
    if spec.loader is None or not spec.origin:
        raise _CannotRun(f"{name!r} has no code to run")
    return spec.origin


def _own_frame(filename: str) -> bool:
    import runpy

    return (
        filename == __file__
        or filename == runpy.__file__
        or filename.startswith("<frozen ")  # runpy and importlib are frozen from 3.11
        or os.path.dirname(filename) == os.path.dirname(importlib.util.__file__)
    )


def _print_exception(error: BaseException) -> None:
    """Prints the program's exception as Python would, without pemu's own frames."""
    tb = error.__traceback__
    while tb is not None and _own_frame(tb.tb_frame.f_code.co_filename):
        tb = tb.tb_next
    # The default hook prints the exception's own traceback from 3.11 on.
    error.__traceback__ = tb
    try:
        sys.excepthook(type(error), error, tb)
    except Exception:
        import traceback

        traceback.print_exception(type(error), error, tb)


def _exit_status(error: BaseException | None) -> int:
    """The status `python` would exit with after `error`, printing what it would print."""
    if error is None:
        return 0
    if isinstance(error, SystemExit):
        code = error.code
        if code is None:
            return 0
        if isinstance(code, int):
            return code
        print(code, file=sys.stderr)
        return 1
    _print_exception(error)
    return EXIT_INTERRUPTED if isinstance(error, KeyboardInterrupt) else 1


def _retag(data: bytes, trace_id: str) -> bytes:
    """The document with another trace id, for the trace of a forked child."""
    import msgpack

    try:
        document = msgpack.unpackb(data, raw=False, strict_map_key=False)
        document["trace_id"] = trace_id
        return msgpack.packb(document, use_bin_type=True)
    except Exception:
        return data


def _set_first_path(entry: str) -> None:
    if sys.path:
        sys.path[0] = entry
    else:
        sys.path.insert(0, entry)


def pemu_command(cwd: str | None = None) -> list[str]:
    """The words that run pemu from where the user is: "pemu" when that is on
    PATH and belongs to this interpreter, else the path of this interpreter's
    own pemu script (often not on PATH after `.venv/bin/pip install`), else
    `python -m pemu` with this interpreter."""
    import shutil
    import sysconfig

    scripts = sysconfig.get_path("scripts")
    own = os.path.join(scripts, "pemu") if scripts else None
    found = shutil.which("pemu")
    if found and own and os.path.realpath(found) == os.path.realpath(own):
        return ["pemu"]
    cwd = cwd or os.getcwd()
    if own and os.access(own, os.X_OK):
        shown = display_path(own, cwd)
        return [shown if os.sep in shown else os.path.join(os.curdir, shown)]
    return [display_path(sys.executable, cwd) if sys.executable else "python", "-m", "pemu"]


class _Run:
    """One `pemu run`: sets the program's sys.argv and sys.path, records, saves."""

    def __init__(
        self,
        profiler: Any,
        kind: str,
        name: str,
        args: list[str],
        *,
        quiet: bool,
        db_option: str | None,
    ) -> None:
        self.profiler = profiler
        self.kind = kind
        self.name = name
        self.args = args
        self.quiet = quiet
        self.db_option = db_option
        self.cwd = os.getcwd()
        self.pid = os.getpid()

    def _prepare(self) -> Callable[[], Any]:
        """Sets sys.argv and sys.path[0] as `python` would; returns what runs the program.

        sys.path[0] is pemu's own entry (the working directory for `python -m
        pemu`, the scripts folder for `pemu`): the program's takes its place.
        """
        import pkgutil
        import runpy

        if self.kind == "module":
            sys.argv[:] = ["-m", *self.args]
            _set_first_path(self.cwd)

            def run_module() -> Any:
                sys.argv[0] = _find_module(self.name)
                return runpy.run_module(self.name, run_name="__main__", alter_sys=True)

            return run_module
        sys.argv[:] = [self.name, *self.args]
        if pkgutil.get_importer(self.name) is None:
            _set_first_path(os.path.dirname(os.path.realpath(self.name)))
        elif sys.path:
            # A folder or zip file: runpy puts it first on the path itself.
            del sys.path[0]
        return lambda: runpy.run_path(self.name, run_name="__main__")

    def execute(self) -> int:
        saved_argv, saved_path = list(sys.argv), list(sys.path)
        termination = _Termination()
        try:
            runner = self._prepare()
            termination.install()
            error = self._record(runner, termination)
            if isinstance(error, _CannotRun):
                print_error(str(error))
                return EXIT_USAGE
            _flush(sys.stdout)
            status = _exit_status(error)
            status = self._save(status)
        finally:
            termination.restore()
            sys.argv[:] = saved_argv
            sys.path[:] = saved_path
        if termination.received and _other_live_threads():
            # Python would have died on SIGTERM; leftover threads must not keep it alive.
            _flush(sys.stdout)
            _flush(sys.stderr)
            os._exit(status)
        return status

    def _record(self, runner: Callable[[], Any], termination: _Termination) -> BaseException | None:
        try:
            self.profiler.start()
        except Exception as exc:
            return _CannotRun(f"cannot start recording: {exc}")
        error = None
        before = frozenset(threading.enumerate())
        try:
            try:
                runner()
            finally:
                if not termination.received:
                    _wait_for_threads(before)
        except BaseException as exc:
            error = exc
        finally:
            # First thing once the program is over: nothing after it is recorded.
            termination.program_running = False
            self.profiler.stop()
        return error

    def _save(self, status: int) -> int:
        from . import db
        from .utils import new_trace_id

        profiler = self.profiler
        trace_id = profiler.trace_id
        try:
            data = profiler.build_trace()
        except Exception as error:
            # The status stays the program's: a CI job must pass or fail by what
            # the program did, not by whether its trace could be kept.
            print_error(f"trace {trace_id} lost: could not build it: {error}")
            return status
        forked = os.getpid() != self.pid
        if forked:
            # A forked child that ran to the end: its own trace, not the parent's.
            trace_id = new_trace_id()
            data = _retag(data, trace_id)
        try:
            saved = db.store_trace(
                profiler.db_path,
                trace_id,
                data,
                profiler.config["sqlite_busy_timeout"],
                warn=self.quiet,  # else the summary says it
            )
        except KeyboardInterrupt:
            print_error(f"interrupted while saving: trace {trace_id} lost")
            return EXIT_INTERRUPTED
        except Exception as error:
            print_error(f"trace {trace_id} lost: could not store it: {error}")
            return status
        if not self.quiet and not forked:
            for line in self._summary(saved):
                print(inert(line), file=sys.stderr)
        return status

    def _summary(self, saved: Any) -> list[str]:
        """The summary lines: where the trace went, whether it was cut, and what
        else waits in the pending folder."""
        from . import db
        from .view.cli import traces_count
        from .view.model import left_out

        db_path = self.profiler.db_path
        db_shown = display_path(db_path, self.cwd)
        count = "?" if saved.records is None else f"{saved.records:,}"
        noun = "record" if saved.records == 1 else "records"
        if saved.pending is None:
            look = self._look_command(saved.trace_id)
            lines = [
                f"pemu: trace {saved.trace_id} stored ({count} {noun}) in {db_shown}; "
                f"see it with: {look}"
            ]
        else:
            lines = [
                f"pemu: trace {saved.trace_id} ({count} {noun}) could not be stored in "
                f"{db_shown} ({saved.reason}); it waits in "
                f"{display_path(saved.pending, self.cwd)} and moves in at a later save or "
                f"`{self._traces_command()}`"
            ]
        if saved.dropped_records is not None:
            lines.append(
                f"pemu: the trace was cut at its size limit: "
                f"{left_out(saved.dropped_records, saved.dropped_bytes)}"
            )
        others = [p for p in db.pending_traces(db_path) if p != saved.pending]
        if others:
            verb = "waits" if len(others) == 1 else "wait"
            lines.append(
                f"pemu: {traces_count(len(others))} from earlier runs {verb} in "
                f"{display_path(db.pending_dir(db_path), self.cwd)} "
                f"(`{self._traces_command()}` says why and moves them in)"
            )
        return lines

    def _traces_command(self) -> str:
        command = [*pemu_command(self.cwd), "traces"]
        if self.db_option is not None:
            command += ["--db", shown_database(self.db_option)]
        return shlex.join(command)

    def _look_command(self, trace_id: str) -> str:
        words = ["show", trace_id] if "show" in _COMMANDS else ["traces"]
        command = [*pemu_command(self.cwd), *words]
        if self.db_option is not None:
            command += ["--db", shown_database(self.db_option)]
        return shlex.join(command)


if __name__ == "__main__":
    sys.exit(main())
