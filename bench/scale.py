"""pemu at scale: real projects' test suites under ``pytest --pemu``, and a long program.

    python bench/scale.py                          # everything: 10-20 minutes
    python bench/scale.py --quick                  # small subsets, a few minutes
    python bench/scale.py --projects attrs --skip-long-run
    python bench/scale.py --pytest-args "more-itertools=-k chunked" --max-rss-gib 6

It prepares (once, under --cache) a virtual environment with pemu built from
this checkout, the pinned sdists of attrs and more-itertools installed editable
(so that pemu sees their code as user code) and their test tools at pinned
versions. Then each test suite runs twice in a fresh process, plain and with
``pytest --pemu --pemu-db <new database>``, and bench/workloads/long_run.py
runs plain and under ``pemu run``.

Each run reports its wall time (and CPU time), its peak RSS, and the traced
run's traces: expected (one per test that ran, skipped ones included), stored in
the database, pending in ``<db>.pending/``, lost (the difference), the database's
size with its -wal file and the largest trace. Tests whose outcome differs from
the plain run are listed. A run past --timeout or above --max-rss-gib is killed
and reported as such. Results go to bench/results/scale-<python>.json.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import sqlite3
import subprocess
import sys
import tarfile
import threading
import time
from dataclasses import dataclass, field
from typing import Any

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
RESULTS_DIR = os.path.join(BENCH_DIR, "results")
DEFAULT_CACHE = os.path.join(BENCH_DIR, ".scale-cache")
LONG_RUN = os.path.join(BENCH_DIR, "workloads", "long_run.py")
PY_VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"

OUTCOMES_PLUGIN_SOURCE = os.path.join(BENCH_DIR, "scale_outcomes.py")
OUTCOMES_PLUGIN = "pemu_bench_outcomes"
OUTCOMES_ENV = "PEMU_BENCH_OUTCOMES"

DEFAULT_TIMEOUT = 1800.0
DEFAULT_MAX_RSS_GIB = 8.0
QUICK_LONG_RUN_SCALE = 0.01
# 19 million calls, 3 s untraced: a few minutes under pemu run, and far past the trace cap.
DEFAULT_LONG_RUN_SCALE = 0.1
POLL_SECONDS = 0.25

# Test tools at the versions attrs 25.4.0's own lock file names, so that runs on
# different days compare; every one of them still supports CPython 3.9.
PINS = {
    "cloudpickle": "3.1.1",
    "exceptiongroup": "1.3.0",
    "hypothesis": "6.140.3",
    "iniconfig": "2.1.0",
    "msgpack": "1.1.1",
    "packaging": "25.0",
    "pluggy": "1.6.0",
    "pygments": "2.19.2",
    "pympler": "1.1",
    "pytest": "8.4.2",
    "sortedcontainers": "2.4.0",
    "tomli": "2.2.1",
    "typing-extensions": "4.15.0",
}


@dataclass(frozen=True)
class Project:
    name: str
    version: str
    test_requirements: tuple[str, ...]
    min_python: tuple[int, int]
    quick_args: tuple[str, ...]  # the small part of the suite --quick runs

    @property
    def requirement(self) -> str:
        return f"{self.name}=={self.version}"


PROJECTS = {
    # attrs' "tests" dependency group, less pytest-xdist: the suites run on one core.
    "attrs": Project(
        "attrs",
        "25.4.0",
        ("pytest", "hypothesis", "pympler", "cloudpickle"),
        (3, 9),
        ("tests/test_funcs.py",),
    ),
    # Its tests are unittest cases, which pytest runs as they are.
    "more-itertools": Project(
        "more-itertools",
        "11.2.1",
        ("pytest",),
        (3, 11),
        tuple(
            f"tests/test_more.py::{name}"
            for name in (
                "ChunkedTests",
                "PeekableTests",
                "WindowedTests",
                "BucketTests",
                "SpyTests",
                "InterleaveTests",
                "TestCollapse",
                "SplitAtTests",
                "SeekableTest",
                "IchunkedTests",
            )
        ),
    ),
}


def log(text: str = "") -> None:
    print(text, flush=True)


# --- the environment ------------------------------------------------------------------


def run_checked(command: list[str], **kwargs: Any) -> subprocess.CompletedProcess:
    """Runs a setup step; on failure shows its output and stops the benchmark."""
    proc = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if proc.returncode != 0:
        log(proc.stdout[-3000:])
        log(proc.stderr[-3000:])
        raise SystemExit(f"setup step failed (status {proc.returncode}): {shlex.join(command)}")
    return proc


def source_digest(root: str) -> str:
    """Digest of what a pemu build is made of, to rebuild only when it changed."""
    digest = hashlib.sha256()
    paths = [os.path.join(root, name) for name in ("pyproject.toml", "CMakeLists.txt")]
    for folder in ("src", os.path.join("python", "pemu")):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
            paths += [os.path.join(dirpath, name) for name in sorted(filenames)]
    for path in paths:
        if os.path.isfile(path):
            digest.update(os.path.relpath(path, root).encode())
            with open(path, "rb") as f:
                digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


class Stamps:
    """Remembers which setup steps are done, and with what inputs."""

    def __init__(self, folder: str):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def _path(self, step: str) -> str:
        return os.path.join(self.folder, step)

    def done(self, step: str, key: str) -> bool:
        try:
            with open(self._path(step), encoding="utf-8") as f:
                return f.read() == key
        except OSError:
            return False

    def mark(self, step: str, key: str) -> None:
        with open(self._path(step), "w", encoding="utf-8") as f:
            f.write(key)


def pip(python: str, *args: str) -> None:
    run_checked([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", *args])


def write_constraints(cache: str) -> str:
    path = os.path.join(cache, "constraints.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(f"{name}=={version}\n" for name, version in sorted(PINS.items()))
    return path


def interpreter_paths(python: str) -> dict[str, str]:
    code = "import json, sysconfig; print(json.dumps(sysconfig.get_paths()))"
    return json.loads(run_checked([python, "-c", code]).stdout)


def prepare_python(cache: str, current_env: bool) -> tuple[str, Stamps]:
    """The interpreter the runs use, with pemu, the test tools and the outcome plugin."""
    constraints = write_constraints(cache)
    if current_env:
        python = sys.executable
        run_checked([python, "-c", "import pemu._pemu"])
        log(f"using this interpreter's pemu ({python}); test tools are installed here")
        prefix = hashlib.sha256(sys.prefix.encode()).hexdigest()[:12]
        stamps = Stamps(os.path.join(cache, f"stamps-{PY_VERSION}-{prefix}"))
    else:
        venv = os.path.join(cache, f"venv-{PY_VERSION}")
        python = os.path.join(venv, "bin", "python")
        if not os.path.exists(python):
            log(f"creating {venv}")
            run_checked([sys.executable, "-m", "venv", venv])
        stamps = Stamps(os.path.join(venv, "bench-stamps"))
        key = source_digest(REPO_DIR)
        if not stamps.done("pemu", key):
            log(f"installing pemu from {REPO_DIR} (builds the extension: a minute or two)")
            pip(python, "-c", constraints, REPO_DIR)
            stamps.mark("pemu", key)
    tools = sorted({req for p in PROJECTS.values() for req in p.test_requirements})
    key = json.dumps([tools, PINS])
    if not stamps.done("tools", key):
        pip(python, "-c", constraints, *tools)
        stamps.mark("tools", key)
    shutil.copyfile(
        OUTCOMES_PLUGIN_SOURCE,
        os.path.join(interpreter_paths(python)["purelib"], OUTCOMES_PLUGIN + ".py"),
    )
    return python, stamps


def find_sdist(folder: str, project: Project) -> str | None:
    # Sdists name the project with dashes or, newer ones, with underscores.
    for name in {project.name, project.name.replace("-", "_")}:
        found = glob.glob(os.path.join(folder, f"{name}-{project.version}.tar.gz"))
        if found:
            return found[0]
    return None


def unpack(archive: str, into: str) -> str:
    top = os.path.join(into, os.path.basename(archive)[: -len(".tar.gz")])
    if os.path.isdir(top):
        return top
    os.makedirs(into, exist_ok=True)
    with tarfile.open(archive) as tar:
        if hasattr(tarfile, "data_filter"):
            tar.extractall(into, filter="data")
        else:  # before 3.11.4 / 3.12; the archive comes from PyPI by pinned version
            tar.extractall(into)  # noqa: S202
    if not os.path.isdir(top):
        raise SystemExit(f"{archive} did not unpack into {top}")
    return top


def prepare_project(python: str, stamps: Stamps, cache: str, project: Project) -> str:
    """Downloads, unpacks and installs the project editable; returns its folder."""
    sdists = os.path.join(cache, "sdists")
    archive = find_sdist(sdists, project)
    if archive is None:
        log(f"downloading the sdist of {project.requirement}")
        run_checked(
            [python, "-m", "pip", "download", "-q", "--disable-pip-version-check"]
            + ["--no-binary", ":all:", "--no-deps", "-d", sdists, project.requirement]
        )
        archive = find_sdist(sdists, project)
        if archive is None:
            raise SystemExit(f"pip downloaded no sdist of {project.requirement} into {sdists}")
    folder = unpack(archive, os.path.join(cache, "src"))
    key = json.dumps([folder, project.test_requirements, PINS])
    if not stamps.done(project.name, key):
        log(f"installing {project.requirement} editable from {folder}")
        constraints = os.path.join(cache, "constraints.txt")
        pip(python, "-c", constraints, "-e", folder, *project.test_requirements)
        stamps.mark(project.name, key)
    return folder


def installed_versions(python: str, names: list[str]) -> dict[str, str | None]:
    code = (
        "import json, sys\nfrom importlib import metadata\nout = {}\n"
        "for name in sys.argv[1:]:\n"
        "    try: out[name] = metadata.version(name)\n"
        "    except metadata.PackageNotFoundError: out[name] = None\n"
        "print(json.dumps(out))"
    )
    return json.loads(run_checked([python, "-c", code, *names]).stdout)


# --- one measured run -------------------------------------------------------------------


def child_environment() -> dict[str, str]:
    """This environment less what would change what is recorded or which tests run."""
    dropped = ("PYTHONPATH", "PYTEST_ADDOPTS", "PYTEST_PLUGINS", OUTCOMES_ENV)
    return {
        key: value
        for key, value in os.environ.items()
        if not key.startswith("PEMU_") and key not in dropped
    }


def resident_bytes(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return None


class _Reaper(threading.Thread):
    """Waits for the child in wait4, which also hands back its resource usage."""

    def __init__(self, pid: int):
        super().__init__(daemon=True)
        self.pid = pid
        self.status = 0
        self.rusage: Any = None
        self.ended = 0.0
        self.done = threading.Event()

    def run(self) -> None:
        try:
            _, self.status, self.rusage = os.wait4(self.pid, 0)
        finally:
            self.ended = time.perf_counter()
            self.done.set()


def _watch(pid: int, reaper: _Reaper, started: float, timeout: float, max_rss: int | None) -> str:
    while not reaper.done.wait(POLL_SECONDS):
        if time.perf_counter() - started > timeout:
            return "timed out"
        if max_rss and (resident_bytes(pid) or 0) > max_rss:
            return "over RSS limit"
    return "finished"


def _end_session(session: int) -> None:
    # The process group of the session is the child and whatever it started:
    # ours to end. Its id stays taken while any of them lives.
    with contextlib.suppress(ProcessLookupError):
        os.killpg(session, signal.SIGKILL)


@dataclass
class Measured:
    status: str  # "finished", "timed out", "over RSS limit"
    returncode: int | None
    wall_s: float
    cpu_s: float
    peak_rss: int  # bytes
    load_before: float
    log: str = field(repr=False, default="")


def measure(
    command: list[str],
    *,
    cwd: str,
    env: dict[str, str],
    timeout: float,
    max_rss: int | None,
    log_path: str,
) -> Measured:
    """Runs `command` in a new session, killing the session past the timeout or RSS limit."""
    load = os.getloadavg()[0]
    with open(log_path, "wb") as out:
        started = time.perf_counter()
        proc = subprocess.Popen(
            command, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True
        )
        reaper = _Reaper(proc.pid)
        reaper.start()
        try:
            verdict = _watch(proc.pid, reaper, started, timeout, max_rss)
        finally:
            # Also on Ctrl-C, which the child's new session doesn't get, and for
            # anything a finished run left behind.
            _end_session(proc.pid)
            reaper.done.wait()
            # Popen must not wait for a child the reaper already collected.
            proc.returncode = os.waitstatus_to_exitcode(reaper.status)
    usage = reaper.rusage
    with open(log_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return Measured(
        status=verdict,
        returncode=proc.returncode,
        wall_s=reaper.ended - started,
        cpu_s=usage.ru_utime + usage.ru_stime,
        # Linux gives KiB: the largest resident set of the child or of any
        # descendant it waited for (a maximum, not a sum over processes).
        peak_rss=usage.ru_maxrss * 1024,
        load_before=load,
        log=text,
    )


# --- what a traced run left behind --------------------------------------------------------


def file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def stored_traces(db_path: str) -> tuple[int, int, int]:
    """(count, total bytes, largest) of the rows of ``traces``; zeros without the table.

    Only ``size`` is read: the documents may be stored compressed in later schemas.
    """
    if not os.path.isfile(db_path):
        return 0, 0, 0
    uri = "file:" + os.path.abspath(db_path) + "?mode=ro"
    conn = sqlite3.connect(uri, uri=True, timeout=10)
    try:
        row = conn.execute(
            "SELECT COUNT(*), COALESCE(SUM(size), 0), COALESCE(MAX(size), 0) FROM traces"
        ).fetchone()
    except sqlite3.OperationalError as error:
        if "no such table" in str(error):
            return 0, 0, 0
        raise
    finally:
        conn.close()
    return int(row[0]), int(row[1]), int(row[2])


def pending_traces(db_path: str) -> list[int]:
    """Sizes of the traces waiting in ``<db>.pending/``."""
    folder = os.path.abspath(db_path) + ".pending"
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return [
        file_size(os.path.join(folder, name))
        for name in sorted(names)
        if name.endswith(".msgpack") and not name.startswith(".")
    ]


def lost_traces(expected: int, stored: int, pending: int) -> int:
    """Traces that should be there and are in neither place.

    Negative when there are more traces than expected (a test saved two).
    """
    return expected - stored - pending


def inspect_database(db_path: str, expected: int) -> dict[str, Any]:
    # Sizes first: reading must not change them (a read-only connection never
    # checkpoints the -wal file).
    sizes = {"db_bytes": file_size(db_path), "wal_bytes": file_size(db_path + "-wal")}
    try:
        count, total, largest = stored_traces(db_path)
        error = None
    except sqlite3.Error as exc:
        count = total = largest = 0
        error = f"{type(exc).__name__}: {exc}"
    pending = pending_traces(db_path)
    return {
        "expected": expected,
        "stored": count,
        "pending": len(pending),
        "lost": lost_traces(expected, count, len(pending)),
        "stored_bytes": total,
        "pending_bytes": sum(pending),
        "largest_trace_bytes": max([largest, *pending]),
        **sizes,
        "db_with_wal_bytes": sizes["db_bytes"] + sizes["wal_bytes"],
        "db_error": error,
    }


# --- test outcomes ----------------------------------------------------------------------


def read_outcome_events(path: str) -> list[dict[str, Any]]:
    """The plugin's lines; a line cut short by a kill is dropped."""
    events = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    events.append(json.loads(line))
                except ValueError:
                    continue
    except OSError:
        pass
    return events


def _phase_outcome(event: dict[str, Any]) -> str:
    outcome = event.get("outcome")
    if event.get("xfail"):
        return "xfailed" if outcome == "skipped" else "xpassed"
    if event.get("when") != "call" and outcome == "failed":
        return "error"
    return str(outcome)


def combine_phases(phases: dict[str, str], finished: bool) -> str:
    """A test's outcome from its setup, call and teardown, as pytest's summary counts it."""
    setup = phases.get("setup")
    if setup in ("error", "skipped", "xfailed"):
        outcome = setup
    else:
        outcome = phases.get("call", "passed" if setup else "not run")
        if phases.get("teardown") == "error" and outcome in ("passed", "xpassed"):
            outcome = "error"
    if not finished and outcome != "not run":
        return "interrupted"  # the run was killed during this test
    return outcome


def outcomes_by_test(events: list[dict[str, Any]]) -> dict[str, str]:
    """Node id -> outcome, for every test the plugin heard of."""
    phases: dict[str, dict[str, str]] = {}
    finished: set[str] = set()
    for event in events:
        nodeid = event.get("nodeid")
        if not isinstance(nodeid, str):
            continue
        tests = phases.setdefault(nodeid, {})
        if event.get("finished"):
            finished.add(nodeid)
        elif "when" in event:
            tests[str(event["when"])] = _phase_outcome(event)
    return {nodeid: combine_phases(p, nodeid in finished) for nodeid, p in phases.items()}


def finished_tests(events: list[dict[str, Any]]) -> int:
    """Tests that ran to their end: each of them gets a trace, skipped ones too."""
    return len({e["nodeid"] for e in events if e.get("finished") and "nodeid" in e})


def outcome_differences(plain: dict[str, str], traced: dict[str, str]) -> list[list[str]]:
    """[node id, plain outcome, traced outcome] for every test where they differ."""
    return [
        [nodeid, plain.get(nodeid, "not run"), traced.get(nodeid, "not run")]
        for nodeid in sorted(set(plain) | set(traced))
        if plain.get(nodeid, "not run") != traced.get(nodeid, "not run")
    ]


def outcome_counts(outcomes: dict[str, str]) -> dict[str, int]:
    counts: dict[str, int] = {}
    for outcome in outcomes.values():
        counts[outcome] = counts.get(outcome, 0) + 1
    return dict(sorted(counts.items()))


def count_differences(differences: list[list[str]]) -> tuple[int, int]:
    """(tests whose outcome changed, tests that ran in one run only)."""
    one_sided = sum(1 for _, plain, traced in differences if "not run" in (plain, traced))
    return len(differences) - one_sided, one_sided


# --- what pemu said ---------------------------------------------------------------------

# "stored" from the release that counts pending and lost traces apart; "saved" before it.
_SAVED_LINE = re.compile(r"^pemu: (\d+) test traces? (?:stored|saved)", re.MULTILINE)


def pemu_lines(output: str, limit: int = 20) -> list[str]:
    lines = [line for line in output.splitlines() if line.startswith("pemu:")]
    return lines[-limit:]


def reported_saved(output: str) -> int | None:
    """The count in pytest's closing "pemu: N test traces stored" line, if there is one."""
    found = _SAVED_LINE.findall(output)
    return int(found[-1]) if found else None


def checksum_line(output: str) -> str | None:
    found = [line for line in output.splitlines() if line.startswith("checksum ")]
    return found[-1] if found else None


# --- the runs ---------------------------------------------------------------------------


@dataclass
class Settings:
    python: str
    stamps: Stamps
    cache: str
    timeout: float
    max_rss: int | None
    quick: bool
    keep_traces: bool


def run_record(measured: Measured) -> dict[str, Any]:
    record = {
        "status": measured.status,
        "returncode": measured.returncode,
        "wall_s": round(measured.wall_s, 3),
        "cpu_s": round(measured.cpu_s, 3),
        "peak_rss_bytes": measured.peak_rss,
        "load_before": round(measured.load_before, 2),
    }
    if measured.status != "finished" or measured.returncode != 0:
        record["output_tail"] = measured.log[-2000:]
    return record


def ratio(traced: dict[str, Any], plain: dict[str, Any], key: str) -> float | None:
    if traced.get("status") != "finished" or plain.get("status") != "finished":
        return None
    if not plain.get(key):
        return None
    return round(traced[key] / plain[key], 2)


def fresh_folder(settings: Settings, name: str) -> str:
    # One folder per interpreter too: runs on two interpreters at once must not
    # share a database or an outcomes file.
    folder = os.path.join(settings.cache, "runs", f"{name}-{PY_VERSION}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def pytest_command(python: str, folder: str, args: list[str]) -> list[str]:
    # The project's own configuration, even when it has no pytest section:
    # pytest would otherwise look further up and, with the cache inside this
    # repository, take pemu's own settings and root folder.
    config = ["--rootdir", folder]
    if os.path.isfile(os.path.join(folder, "pyproject.toml")):
        config += ["-c", os.path.join(folder, "pyproject.toml")]
    return [python, "-m", "pytest", *config, "-p", "no:cacheprovider", "-p", OUTCOMES_PLUGIN, *args]


def run_suite(settings: Settings, project: Project, folder: str, mode: str, args: list[str]):
    """One run of the suite; its record and the outcomes of its tests."""
    run_dir = fresh_folder(settings, f"{project.name}-{mode}")
    outcomes_path = os.path.join(run_dir, "outcomes.jsonl")
    db_path = os.path.join(run_dir, "traces.sqlite3")
    env = child_environment()
    env[OUTCOMES_ENV] = outcomes_path
    extra = ["--pemu", "--pemu-db", db_path] if mode == "traced" else []
    log(f"{project.name}: {mode} run")
    measured = measure(
        pytest_command(settings.python, folder, [*extra, *args]),
        cwd=folder,
        env=env,
        timeout=settings.timeout,
        max_rss=settings.max_rss,
        log_path=os.path.join(run_dir, "output.log"),
    )
    events = read_outcome_events(outcomes_path)
    outcomes = outcomes_by_test(events)
    record = run_record(measured)
    record["tests"] = outcome_counts(outcomes)
    record["log"] = os.path.join(run_dir, "output.log")
    if mode == "traced":
        record["traces"] = inspect_database(db_path, finished_tests(events))
        record["pemu_reported_saved"] = reported_saved(measured.log)
        record["pemu_said"] = pemu_lines(measured.log)
        if not settings.keep_traces:
            remove_database(db_path)
    log("  " + run_line(record))
    return record, outcomes


def remove_database(db_path: str) -> None:
    for path in (db_path, db_path + "-wal", db_path + "-shm"):
        if os.path.exists(path):
            os.remove(path)
    shutil.rmtree(db_path + ".pending", ignore_errors=True)


def warm_up(settings: Settings, folder: str, args: list[str]) -> None:
    """One untimed plain run, so that the timed ones start alike: tests compiled,
    caches made (Hypothesis builds its own on a project's first run)."""
    with contextlib.suppress(subprocess.TimeoutExpired):
        subprocess.run(
            pytest_command(settings.python, folder, ["-q", *args]),
            cwd=folder,
            env=child_environment(),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=settings.timeout,
        )


def bench_project(settings: Settings, project: Project, user_args: list[str]) -> dict[str, Any]:
    folder = prepare_project(settings.python, settings.stamps, settings.cache, project)
    args = [*(project.quick_args if settings.quick else ()), *user_args]
    log(f"{project.name}: warm-up run (pytest {shlex.join(args) or 'everything'})")
    warm_up(settings, folder, args)
    plain, plain_outcomes = run_suite(settings, project, folder, "plain", args)
    traced, traced_outcomes = run_suite(settings, project, folder, "traced", args)
    return {
        "project": project.requirement,
        "pytest_args": args,
        "plain": plain,
        "traced": traced,
        "wall_ratio": ratio(traced, plain, "wall_s"),
        "cpu_ratio": ratio(traced, plain, "cpu_s"),
        "outcome_differences": outcome_differences(plain_outcomes, traced_outcomes),
    }


def run_program(settings: Settings, mode: str, scale: float) -> dict[str, Any]:
    run_dir = fresh_folder(settings, f"long_run-{mode}")
    db_path = os.path.join(run_dir, "traces.sqlite3")
    program = [LONG_RUN, "--scale", str(scale)]
    if mode == "traced":
        command = [settings.python, "-m", "pemu", "run", "--db", db_path, "--", *program]
    else:
        command = [settings.python, *program]
    log(f"long_run: {mode} run")
    measured = measure(
        command,
        cwd=run_dir,
        env=child_environment(),
        timeout=settings.timeout,
        max_rss=settings.max_rss,
        log_path=os.path.join(run_dir, "output.log"),
    )
    record = run_record(measured)
    record["output"] = checksum_line(measured.log)
    record["log"] = os.path.join(run_dir, "output.log")
    if mode == "traced":
        record["traces"] = inspect_database(db_path, expected=1)
        record["pemu_said"] = pemu_lines(measured.log)
        if not settings.keep_traces:
            remove_database(db_path)
    log("  " + run_line(record))
    return record


def bench_long_run(settings: Settings, scale: float) -> dict[str, Any]:
    plain = run_program(settings, "plain", scale)
    traced = run_program(settings, "traced", scale)
    same = None  # unknown unless both ran to their end
    if plain["status"] == traced["status"] == "finished":
        same = plain["output"] is not None and plain["output"] == traced["output"]
    return {
        "program": os.path.relpath(LONG_RUN, REPO_DIR),
        "scale": scale,
        "plain": plain,
        "traced": traced,
        "wall_ratio": ratio(traced, plain, "wall_s"),
        "cpu_ratio": ratio(traced, plain, "cpu_s"),
        "same_output": same,
    }


# --- reporting ----------------------------------------------------------------------------


def human_bytes(size: int | None) -> str:
    if size is None:
        return "-"
    value = float(size)
    for unit in ("B", "KB", "MB", "GB"):
        if value < 1000 or unit == "GB":
            return f"{size} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1000
    return f"{size} B"  # pragma: no cover - the loop always returns


def run_line(record: dict[str, Any]) -> str:
    text = (
        f"{record['status']}, exit {record['returncode']}, {record['wall_s']:.1f} s wall, "
        f"{record['cpu_s']:.1f} s CPU, peak RSS {human_bytes(record['peak_rss_bytes'])}"
    )
    traces = record.get("traces")
    if traces:
        text += (
            f"; traces {traces['stored']} stored, {traces['pending']} pending, "
            f"{traces['lost']} lost of {traces['expected']}"
        )
    return text


TABLE_COLUMNS = (
    "run",
    "status",
    "wall s",
    "×",
    "CPU s",
    "CPU ×",
    "peak RSS",
    "tests",
    "differ",
    "traces exp/stored/pend/lost",
    "pemu said",
    "db+wal",
    "largest",
)


def table_rows(results: dict[str, Any]) -> list[list[str]]:
    rows = []
    entries = [(name, entry) for name, entry in results.get("projects", {}).items()]
    if results.get("long_run"):
        entries.append(("long_run", results["long_run"]))
    for name, entry in entries:
        if entry.get("skipped"):
            rows.append([name, "skipped: " + entry["skipped"]] + [""] * (len(TABLE_COLUMNS) - 2))
            continue
        for mode in ("plain", "traced"):
            rows.append(table_row(name, mode, entry))
    return rows


def table_row(name: str, mode: str, entry: dict[str, Any]) -> list[str]:
    run = entry[mode]
    traces = run.get("traces")
    tests = run.get("tests")
    if tests is not None:
        shown_tests = str(sum(tests.values()))
        changed, one_sided = count_differences(entry["outcome_differences"])
        differ = f"{changed}" + (f" (+{one_sided} not run)" if one_sided else "")
        differ = differ if mode == "traced" else ""
    else:
        shown_tests = "-"
        same = entry.get("same_output")
        differ = "" if mode == "plain" or same is None else ("no" if same else "YES")
    traced = mode == "traced"
    wall_ratio = entry.get("wall_ratio") if traced else None
    cpu_ratio = entry.get("cpu_ratio") if traced else None
    said = run.get("pemu_reported_saved")
    return [
        f"{name} {mode}",
        run["status"] if run["returncode"] == 0 else f"{run['status']} ({run['returncode']})",
        f"{run['wall_s']:.1f}",
        "" if wall_ratio is None else f"{wall_ratio:.1f}",
        f"{run['cpu_s']:.1f}",
        "" if cpu_ratio is None else f"{cpu_ratio:.1f}",
        human_bytes(run["peak_rss_bytes"]),
        shown_tests,
        differ,
        (
            f"{traces['expected']}/{traces['stored']}/{traces['pending']}/{traces['lost']}"
            if traces
            else ""
        ),
        "" if said is None else f"{said} saved",
        human_bytes(traces["db_with_wal_bytes"]) if traces else "",
        human_bytes(traces["largest_trace_bytes"]) if traces else "",
    ]


def format_table(rows: list[list[str]]) -> str:
    widths = [len(c) for c in TABLE_COLUMNS]
    for row in rows:
        widths = [max(w, len(cell)) for w, cell in zip(widths, row)]

    def line(cells: list[str] | tuple[str, ...]) -> str:
        return "  ".join(cell.ljust(width) for cell, width in zip(cells, widths)).rstrip()

    return "\n".join(
        [line(TABLE_COLUMNS), line(["-" * w for w in widths])] + [line(r) for r in rows]
    )


def print_differences(results: dict[str, Any], limit: int = 10) -> None:
    for name, entry in results.get("projects", {}).items():
        differences = entry.get("outcome_differences") or []
        changed = [d for d in differences if "not run" not in d[1:]]
        _, one_sided = count_differences(differences)
        if one_sided:
            log(f"\n{name}: {one_sided} tests ran in one of the two runs only")
        if not changed:
            continue
        log(f"\n{name}: {len(changed)} tests ended otherwise than plain (plain -> traced):")
        for nodeid, plain, traced in changed[:limit]:
            log(f"  {nodeid}: {plain} -> {traced}")
        if len(changed) > limit:
            log(f"  ... and {len(changed) - limit} more (all of them in the JSON)")


def load_warning(load: float) -> str | None:
    if load > 1:
        return (
            f"warning: the 1-minute load average is {load:.2f}: something else is running, "
            "so the timings are noisy (CPU times less so)"
        )
    return None


def git_commit() -> str | None:
    try:
        sha = subprocess.run(
            ["git", "-C", REPO_DIR, "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", REPO_DIR, "status", "--porcelain", "--", "src", "python"],
            capture_output=True,
            text=True,
        ).stdout.strip()
        return sha + ("+dirty" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return None


# --- the command --------------------------------------------------------------------------


def split_project_args(values: list[str], known: dict[str, Project]) -> dict[str, list[str]]:
    """``PROJECT=ARGS`` options, the arguments split as a shell would."""
    out: dict[str, list[str]] = {}
    for value in values:
        name, sep, args = value.partition("=")
        if not sep or name not in known:
            raise ValueError(f"--pytest-args wants PROJECT=ARGS with a project of {sorted(known)}")
        out.setdefault(name, []).extend(shlex.split(args))
    return out


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--projects",
        default=",".join(PROJECTS),
        help=f"comma-separated, of {', '.join(PROJECTS)}; empty for none (default: all)",
    )
    parser.add_argument("--skip-long-run", action="store_true", help="leave out the long program")
    parser.add_argument(
        "--long-run-scale",
        type=float,
        default=None,
        help="work of the long program (default 0.1, about 3 s untraced; 1.0 is 30 s; "
        f"{QUICK_LONG_RUN_SCALE} with --quick)",
    )
    parser.add_argument(
        "--pytest-args",
        action="append",
        default=[],
        metavar="PROJECT=ARGS",
        help='more pytest arguments for one project, e.g. "more-itertools=-k chunked" (repeatable)',
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=DEFAULT_TIMEOUT,
        help=f"seconds after which a run is killed (default {DEFAULT_TIMEOUT:.0f})",
    )
    parser.add_argument(
        "--max-rss-gib",
        type=float,
        default=DEFAULT_MAX_RSS_GIB,
        help="kill a run whose RSS passes this many GiB; 0 for no limit "
        f"(default {DEFAULT_MAX_RSS_GIB:g})",
    )
    parser.add_argument(
        "--quick", action="store_true", help="a test file or two per project, a short long program"
    )
    parser.add_argument("--cache", default=DEFAULT_CACHE, help="venv, sdists and run folders")
    parser.add_argument(
        "--current-env",
        action="store_true",
        help="use this interpreter's pemu instead of a venv built from the checkout "
        "(installs the projects and pinned test tools into this environment)",
    )
    parser.add_argument(
        "--keep-traces", action="store_true", help="keep the databases (in --cache/runs/)"
    )
    parser.add_argument("--output", help="JSON file (default: bench/results/scale-<python>.json)")
    args = parser.parse_args(argv)
    args.project_names = [name for name in args.projects.split(",") if name]
    unknown = [name for name in args.project_names if name not in PROJECTS]
    if unknown:
        parser.error(f"unknown project(s) {', '.join(unknown)}; known: {', '.join(PROJECTS)}")
    try:
        args.extra_args = split_project_args(args.pytest_args, PROJECTS)
    except ValueError as error:
        parser.error(str(error))
    if not args.timeout > 0:
        parser.error("--timeout must be above 0")
    if args.max_rss_gib < 0:
        parser.error("--max-rss-gib must be 0 (no limit) or more")
    if args.long_run_scale is None:
        args.long_run_scale = QUICK_LONG_RUN_SCALE if args.quick else DEFAULT_LONG_RUN_SCALE
    elif not args.long_run_scale > 0:
        parser.error("--long-run-scale must be above 0")
    if args.output is None:
        suffix = "-quick" if args.quick else ""
        args.output = os.path.join(RESULTS_DIR, f"scale-{PY_VERSION}{suffix}.json")
    return args


def metadata(args: argparse.Namespace, python: str) -> dict[str, Any]:
    names = ["pemu", *PINS, *(PROJECTS[n].name for n in args.project_names)]
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "commit": git_commit(),
        "python": sys.version.split()[0],
        "interpreter": python,
        "versions": installed_versions(python, names),
        "cpus": os.cpu_count(),
        "load_at_start": round(os.getloadavg()[0], 2),
        "timeout_s": args.timeout,
        "max_rss_bytes": int(args.max_rss_gib * 2**30) or None,
        "quick": args.quick,
        "peak_rss_means": "ru_maxrss from wait4: the largest resident set of the run's process "
        "or of any child it waited for, not a sum",
    }


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    warning = load_warning(os.getloadavg()[0])
    if warning:
        log(warning)
    cache = os.path.abspath(args.cache)
    os.makedirs(cache, exist_ok=True)
    python, stamps = prepare_python(cache, args.current_env)
    settings = Settings(
        python=python,
        stamps=stamps,
        cache=cache,
        timeout=args.timeout,
        max_rss=int(args.max_rss_gib * 2**30) or None,
        quick=args.quick,
        keep_traces=args.keep_traces,
    )
    results: dict[str, Any] = {"meta": metadata(args, python), "projects": {}}
    for name in args.project_names:
        project = PROJECTS[name]
        if sys.version_info[:2] < project.min_python:
            needed = ".".join(map(str, project.min_python))
            log(f"{name}: skipped, its {project.version} needs CPython {needed} or newer")
            results["projects"][name] = {"skipped": f"needs CPython {needed}+"}
            continue
        results["projects"][name] = bench_project(settings, project, args.extra_args.get(name, []))
    if not args.skip_long_run:
        results["long_run"] = bench_long_run(settings, args.long_run_scale)
    results["meta"]["load_at_end"] = round(os.getloadavg()[0], 2)

    log("\n" + format_table(table_rows(results)))
    print_differences(results)
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1)
        f.write("\n")
    log(f"\nwritten: {args.output}")
    warning = load_warning(max(results["meta"]["load_at_start"], results["meta"]["load_at_end"]))
    if warning:
        log(warning)
    return 0


if __name__ == "__main__":
    sys.exit(main())
