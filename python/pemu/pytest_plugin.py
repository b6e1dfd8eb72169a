"""pytest integration: one trace per test.

Off unless asked for, by any of::

    pytest --pemu [--pemu-db PATH] [--pemu-repr PATTERN ...] [--pemu-engine ENGINE]
    [tool.pytest.ini_options] pemu = true        (or pemu = true under [pytest])
    PEMU_PYTEST=1 pytest

When on, a :class:`pemu.Profiler` with ``one_trace_per_test`` records each
test, from the start of its protocol to its end, on the thread that runs the
tests (and every other thread the whole session).  The plain hooks ``pytest_runtest_logstart`` and
``pytest_runtest_logfinish`` of :class:`_Recorder` are the frames that pemu's
plugin entries (see :mod:`pemu.plugins`) turn into "start_test" and "end_test"
records: the first drops whatever was recorded before the test and starts a new
trace, the second saves that trace with the test's node id and outcome.

The recording takes the monitoring engine from Python 3.12 unless a setting
names the engine: pytest's own code then costs nothing after its first event.
On the profile hook, :mod:`pemu.pytest_switch` takes the hook off the tests'
thread between tests.

This module is loaded by pytest through its ``pytest11`` entry point and by
:mod:`pemu.plugins` for the record callbacks below, so it must import without
pytest, Django or the native module.  Its code runs while the hook is
installed; the recorder skips this file.
"""

from __future__ import annotations

import logging
import os
import shlex
import sys
from typing import Any

from .pytest_switch import switch
from .utils import frame_local, inert, is_database_url, shown_database

__all__ = ["end_test_record", "start_test_record"]

ENV_VAR = "PEMU_PYTEST"
_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off", "")
_MESSAGE_CHARS = 500


# --- hooks of the plugin module ----------------------------------------------


def pytest_addoption(parser: Any) -> None:
    group = parser.getgroup("pemu", "pemu: record what each test runs")
    group.addoption(
        "--pemu",
        action="store_true",
        default=False,
        help="record every test into its own pemu trace",
    )
    group.addoption(
        "--pemu-db",
        metavar="PATH",
        default=None,
        help="SQLite database the traces are saved to (default: pemu's setting, "
        "else .pemu/db.sqlite3 under the project root)",
    )
    group.addoption(
        "--pemu-engine",
        choices=("profile", "monitoring"),
        default=None,
        help="how the interpreter hands events to pemu: 'monitoring' (sys.monitoring, "
        "the default from Python 3.12) or 'profile' (the profile hook, the only one before "
        "3.12); default: pemu's setting",
    )
    group.addoption(
        "--pemu-repr",
        metavar="PATTERN",
        action="append",
        default=None,
        help="let the __repr__ of types matching PATTERN run, e.g. 'myapp.models.*' "
        "(repeatable or comma-separated; 'all' for every type; default: pemu's setting, else none)",
    )
    parser.addini("pemu", type="bool", default=False, help="record every test (like --pemu)")


def _env_flag() -> bool:
    text = os.environ.get(ENV_VAR, "").strip().lower()
    if text in _TRUE:
        return True
    if text in _FALSE:
        return False
    import pytest

    raise pytest.UsageError(
        f"{ENV_VAR}={os.environ[ENV_VAR]!r}: expected one of {'/'.join(_TRUE)} or "
        f"{'/'.join(f for f in _FALSE if f)}"
    )


def _enabled(config: Any) -> bool:
    from_env = _env_flag()  # checked first: a wrong value is an error whatever else is set
    if config.getoption("pemu") or config.getini("pemu") or from_env:
        return True
    return _enabled_in_project(str(config.invocation_params.dir))


def _enabled_in_project(cwd: str) -> bool:
    """``pytest = true`` under ``[tool.pemu]`` in the project's pyproject.toml."""
    from . import config as pemu_config

    try:
        return pemu_config.from_pyproject(
            os.path.join(pemu_config.find_project_root(cwd), "pyproject.toml")
        ).get("pytest", False)
    except pemu_config.ConfigError as error:
        raise _usage_error(str(error)) from None


def _is_xdist_controller(config: Any) -> bool:
    # The controller only relays the workers' reports; the workers run the tests.
    if hasattr(config, "workerinput"):
        return False
    return getattr(config.option, "dist", "no") not in (None, "no")


def pytest_configure(config: Any) -> None:
    if not _enabled(config):
        return
    db_path = config.getoption("pemu_db")
    if db_path and not is_database_url(db_path):
        db_path = os.path.join(str(config.invocation_params.dir), os.path.expanduser(db_path))
    settings = _option_settings(config)
    if _is_xdist_controller(config):
        config.pluginmanager.register(_ControllerSummary(db_path), "pemu-recorder")
        return
    recorder = _Recorder(db_path, settings)
    config.pluginmanager.register(recorder, "pemu-recorder")
    config.pluginmanager.register(switch(recorder.resume, recorder.pause), "pemu-switch")


def _option_settings(config: Any) -> dict[str, Any]:
    """Settings given as --pemu-* options, in the shape ``Profiler(config=...)``
    takes; they win over pyproject.toml and the environment."""
    from . import config as pemu_config

    settings: dict[str, Any] = {}
    engine = config.getoption("pemu_engine")
    if engine is not None:
        try:
            settings["engine"] = pemu_config.check_engine(engine, "--pemu-engine")
        except (TypeError, ValueError, RuntimeError) as error:
            raise _usage_error(str(error)) from None
    patterns = config.getoption("pemu_repr")
    if patterns is not None:
        try:
            allowed = pemu_config.check_repr(pemu_config.repr_from_words(patterns), "--pemu-repr")
        except (TypeError, ValueError) as error:
            raise _usage_error(str(error)) from None
        settings["repr"] = allowed
    return settings


# --- the recording ---------------------------------------------------------------


def _usage_error(message: str) -> Exception:
    import pytest

    return pytest.UsageError(f"pemu: {message}")


def _new_profiler(db_path: str | None, settings: dict[str, Any]) -> Any:
    from . import config as pemu_config
    from .profiler import Profiler

    try:
        # Plugins are what split the session into tests: they stay on.
        return Profiler(
            config={**settings, "plugins": True},
            one_trace_per_test=True,
            db_path=db_path,
            source="pytest",
            _engine=pemu_config.default_engine(),
        )
    except (pemu_config.ConfigError, TypeError, ValueError, RuntimeError) as error:
        raise _usage_error(str(error)) from None


def _check_database(db_path: str) -> None:
    from . import db

    try:
        db.check_database(db_path)
    except db.UnusableDatabase as error:
        raise _usage_error(str(error)) from None


def _phase_outcome(report: Any) -> str:
    outcome = str(report.outcome)
    if hasattr(report, "wasxfail"):
        return "xfailed" if outcome == "skipped" else "xpassed"
    if report.when != "call" and outcome == "failed":
        return "error"
    return outcome


def _test_outcome(phases: dict[str, str]) -> str:
    setup = phases.get("setup")
    if setup in ("error", "skipped", "xfailed"):
        return setup
    call = phases.get("call", "passed" if setup else "unknown")
    if phases.get("teardown") == "error" and call in ("passed", "xpassed"):
        return "error"
    return call


def _crash_message(report: Any) -> str | None:
    crash = getattr(getattr(report, "longrepr", None), "reprcrash", None)
    message = getattr(crash, "message", None)
    if isinstance(message, str):
        return message[:_MESSAGE_CHARS]
    return None


class _LossWatcher(logging.Handler):
    """Keeps the exception text of the warnings the recorder logs on "pemu":
    a trace that could not be built or handed over is reported that way."""

    def __init__(self) -> None:
        from . import db

        super().__init__(logging.WARNING)
        self.describe, self.counted = db.describe_error, db.COUNTED
        self.at_save: dict[str, int] = {}  # raised where a test's trace is saved
        self.elsewhere: dict[str, int] = {}

    def emit(self, record: logging.LogRecord) -> None:
        error = record.exc_info[1] if record.exc_info else None
        if error is None or getattr(error, self.counted, False):
            return  # not an exception, or one the saves counted already
        reason = self.describe(error)
        # The recorder's warning names the code at whose event it failed.
        args = record.args if isinstance(record.args, tuple) else ()
        where = self.at_save if _SAVE_POINT in args[:3] else self.elsewhere
        where[reason] = where.get(reason, 0) + 1


_SAVE_POINT = "pytest_runtest_logfinish"


def _new_result() -> dict[str, Any]:
    return {"phases": {}, "duration": 0.0, "message": None}


class _Recorder:
    """Records the session; registered as a pytest plugin when recording is on."""

    def __init__(self, db_path: str | None, settings: dict[str, Any]) -> None:
        from . import db

        self.settings = settings  # from the command line, for every profiler of the session
        self.profiler = _new_profiler(db_path, settings)
        self.db_path = self.profiler.db_path
        _check_database(self.db_path)
        self.expected = 0  # tests whose trace the recorder was to save
        self.results: dict[str, dict[str, Any]] = {}
        self.counts_before = db.save_counts(self.db_path)
        self.watcher = _LossWatcher()
        self.paused = False  # the hook taken off between tests by pause()

    @property
    def _monitoring(self) -> bool:
        return self.profiler.config["engine"] == "monitoring"

    def _hooked(self) -> bool:
        native = self.profiler.native_profiler
        if native is None:
            return False
        if self._monitoring:
            return native.holds_monitoring()
        return sys.getprofile() is native

    def _restart(self) -> None:
        # A test that ran a recording of its own removed our hook when it
        # stopped: later tests get a new one.
        self.profiler = _new_profiler(self.db_path, self.settings)
        self.profiler.start()

    def pytest_sessionstart(self, session: Any) -> None:
        logging.getLogger("pemu").addHandler(self.watcher)
        try:
            self.profiler.start()
        except ImportError as error:
            raise _usage_error(f"the native module can't be loaded: {error}") from None
        from . import db

        # One commit per batch of tests, not per test; each finished test's
        # trace waits in a journal until then (see pemu.db.batch).
        db.batch_saves(self.db_path)
        self.pause()  # collection comes first: nothing of it is kept

    def resume(self) -> None:
        """Puts the hook back on the tests' thread as a test starts."""
        if self._monitoring:
            # The engine stays on between tests: what it skips costs nothing
            # after its first event. A test that started a recording on the
            # engine of its own took it: later tests get a new one.
            if self.profiler.running and not self._hooked():
                self._restart()
            return
        if not self.profiler.running or sys.getprofile() is not None:
            return  # stopped, still on, or someone else's hook: left as it is
        if self.paused:
            self.paused = False
            # The native profiler's own way onto a thread (what threading's
            # profile function calls); its arguments are not read.
            self.profiler.native_profiler.register_threading_profiler(None, None, None)
        else:
            self._restart()

    def pause(self) -> None:
        """Takes the hook off the tests' thread once a test's trace is saved.

        What runs between two tests (reporting, the next test's protocol
        wrappers, collection before the first) would only be discarded at the
        next "start_test", yet under a profile hook every call of it is slower.
        Other threads stay hooked: their records are discarded the same way.
        The monitoring engine stays on.
        """
        if not self._monitoring and self._hooked():
            sys.setprofile(None)
            self.paused = True

    # The next two are the markers: keep them plain functions (not
    # hookwrappers, not generators), so each makes exactly one call and one
    # return event.

    def pytest_runtest_logstart(self, nodeid: str, location: Any) -> None:
        self.results[nodeid] = _new_result()

    def pytest_runtest_logreport(self, report: Any) -> None:
        # Runs three times a test under the hook: the result is made only when
        # missing (a report of no test of ours), not made and dropped each time.
        result = self.results.get(report.nodeid)
        if result is None:
            result = self.results[report.nodeid] = _new_result()
        result["phases"][report.when] = _phase_outcome(report)
        duration = getattr(report, "duration", 0.0)
        if isinstance(duration, (int, float)):
            result["duration"] += duration
        if report.failed and result["message"] is None:
            result["message"] = _crash_message(report)

    def pytest_runtest_logfinish(self, nodeid: str, location: Any) -> None:
        # Read by end_test_record from this frame's locals at its return.
        result = self.results.pop(nodeid, None)
        if result is not None:
            result["outcome"] = _test_outcome(result["phases"])
        if self._hooked():
            self.expected += 1

    def pytest_sessionfinish(self, session: Any, exitstatus: Any) -> None:
        from . import db

        # What ran after the last test is dropped, never saved.
        self.profiler.stop()
        try:
            db.end_batch(self.db_path)  # counted as stored from here on
        except Exception as error:  # counted as failed by the batch itself
            logging.getLogger("pemu").warning("could not store the last test traces: %s", error)
        logging.getLogger("pemu").removeHandler(self.watcher)
        workeroutput = getattr(session.config, "workeroutput", None)
        if workeroutput is not None:  # a pytest-xdist worker: the controller reports
            workeroutput[_WORKER_KEY] = self.tally().as_dict()

    def tally(self) -> _Tally:
        from . import db

        counts = db.save_counts(self.db_path) - self.counts_before
        reasons = self.watcher.at_save or self.watcher.elsewhere
        return _Tally(self.expected, counts.as_dict(), dict(reasons))

    def pytest_terminal_summary(self, terminalreporter: Any, exitstatus: Any, config: Any) -> None:
        if hasattr(config, "workerinput"):
            return
        _print_summary(self.tally(), self.db_path)


_WORKER_KEY = "pemu_tally"


class _Tally:
    """What became of a session's (or a worker's) test traces."""

    def __init__(
        self, expected: int = 0, counts: dict[str, Any] | None = None, reasons: Any = None
    ) -> None:
        from . import db

        self.expected = expected
        self.counts = db.SaveCounts.from_dict(counts or {})
        self.reasons: dict[str, int] = dict(reasons or {})  # from the recorder's warnings

    def as_dict(self) -> dict[str, Any]:
        return {"expected": self.expected, "counts": self.counts.as_dict(), "reasons": self.reasons}

    @classmethod
    def from_dict(cls, values: dict[str, Any]) -> _Tally:
        return cls(values.get("expected", 0), values.get("counts"), values.get("reasons"))

    def __add__(self, other: _Tally) -> _Tally:
        reasons = dict(self.reasons)
        for reason, n in other.reasons.items():
            reasons[reason] = reasons.get(reason, 0) + n
        total = _Tally(self.expected + other.expected, None, reasons)
        total.counts = self.counts + other.counts
        return total

    def lost(self) -> int:
        c = self.counts
        return max(self.expected - c.stored - c.pending - c.set_aside, 0)

    def loss_reasons(self) -> dict[str, int]:
        reasons = dict(self.counts.failed_reasons)
        for reason, n in self.reasons.items():
            reasons[reason] = reasons.get(reason, 0) + n
        return reasons


def _tests(count: int) -> str:
    return f"{count} test trace" if count == 1 else f"{count} test traces"


def _verb(count: int, verb: str) -> str:
    return verb + "s" if count == 1 else verb


def _reasons(reasons: dict[str, int]) -> str:
    return "; ".join(
        f"{reason} ({n})" for reason, n in sorted(reasons.items(), key=lambda r: -r[1])
    )


def _print_summary(tally: _Tally, db_path: str, workers: str = "") -> None:
    """The session's lines on stderr: stored, waiting, set aside, lost, cut."""
    from . import db
    from .__main__ import pemu_command

    counts = tally.counts
    shown = shown_database(db_path)
    traces = shlex.join([*pemu_command(), "traces", "--db", shown])
    lines = [f"pemu: {_tests(counts.stored)} stored in {shown}{workers} (list them: {traces})"]
    waiting = len(db.pending_traces(db_path))
    if counts.pending or waiting:
        older = waiting - counts.pending
        more = f"; {older} older ones too" if older > 0 else ""
        why = f" ({_reasons(counts.pending_reasons)})" if counts.pending_reasons else ""
        lines.append(
            f"pemu: {_tests(counts.pending)} {_verb(counts.pending, 'wait')} in "
            f"{db.pending_dir(db_path)}{why}{more}; pending traces move in at a later save "
            f"or `{traces}`"
        )
    if counts.set_aside:
        lines.append(
            f"pemu: {_tests(counts.set_aside)} set aside in {db.pending_dir(db_path)}, "
            f"not tried again: {_reasons(counts.set_aside_reasons)}"
        )
    lost = tally.lost()
    if lost:
        reasons = tally.loss_reasons()
        why = _reasons(reasons) if reasons else 'unknown (see the warnings of the logger "pemu")'
        lines.append(f"pemu: {_tests(lost)} lost: {why}")
    if counts.cut:
        lines.append(
            f"pemu: {_tests(counts.cut)} cut at the recorder's size limit "
            f"({counts.dropped_records:,} records left out in all)"
        )
    for line in lines:
        print(inert(line), file=sys.stderr, flush=True)


class _ControllerSummary:
    """Under pytest-xdist's controller: the workers record, this adds up their counts."""

    def __init__(self, db_path: str | None) -> None:
        if db_path is None:
            from .config import ConfigError, load_settings

            try:
                db_path = load_settings().db_path
            except ConfigError as error:
                raise _usage_error(str(error)) from None
        self.db_path = db_path
        _check_database(db_path)
        self.tally = _Tally()
        self.workers = 0
        self.silent = 0  # workers that ended without their counts (crashed)

    def pytest_testnodedown(self, node: Any, error: Any) -> None:
        self.workers += 1
        found = getattr(node, "workeroutput", {}).get(_WORKER_KEY)
        if found is None:
            self.silent += 1
        else:
            self.tally = self.tally + _Tally.from_dict(found)

    def pytest_terminal_summary(self, terminalreporter: Any, exitstatus: Any, config: Any) -> None:
        workers = f" by {self.workers} worker{'s' if self.workers != 1 else ''}"
        if self.silent:
            workers += f" ({self.silent} of them ended without reporting: not counted)"
        _print_summary(self.tally, self.db_path, workers)


# --- record callbacks (run inside the recorder's hook) ---------------------------


def _text(value: Any) -> str | None:
    return value if type(value) is str else None


def start_test_record(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """The "start_test" record made at the call of ``pytest_runtest_logstart``."""
    record: dict[str, Any] = {"nodeid": _text(frame_local(frame, "nodeid"))}
    location = frame_local(frame, "location")
    if type(location) is tuple and len(location) == 3:
        path, line, domain = location
        record["location"] = {
            "path": _text(path),
            "line": line + 1 if type(line) is int else None,  # pytest counts from 0
            "name": _text(domain),
        }
    return record


def end_test_record(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """The "end_test" record made at the return of ``pytest_runtest_logfinish``."""
    record: dict[str, Any] = {"nodeid": _text(frame_local(frame, "nodeid")), "outcome": "unknown"}
    result = frame_local(frame, "result")
    if type(result) is dict:
        for key in ("outcome", "phases", "duration", "message"):
            if key in result:
                record[key] = result[key]
    return record
