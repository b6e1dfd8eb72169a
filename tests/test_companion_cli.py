import json
import os
import shlex
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest
import viewer_traces as v
from pemu import __version__, db
from pemu.__main__ import _split_run_argv, main, pemu_command

msgpack = pytest.importorskip("msgpack")

TIMEOUT = 60


def pemu_words(cwd):
    """How pemu's hints name pemu for a process working in `cwd`."""
    return shlex.join(pemu_command(cwd=str(cwd)))


TRACES_HEADER = [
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
]


@pytest.mark.parametrize(
    ("argv", "code", "stream", "text"),
    [
        ([], 0, "out", "usage: pemu"),
        (["--help"], 0, "out", "usage: pemu"),
        (["--version"], 0, "out", f"pemu {__version__}"),
        (["--bogus"], 2, "err", "unrecognized arguments"),
        (["nosuchcommand"], 2, "err", "invalid choice"),
        (["run", "--help"], 0, "out", "os._exit"),
        (["run", "--bogus", "x.py"], 2, "err", "unrecognized arguments: --bogus"),
        (["traces", "--limit", "-1"], 2, "err", "expected a whole number"),
    ],
)
def test_main(capsys, argv, code, stream, text):
    assert main(argv) == code
    captured = capsys.readouterr()
    assert text in (captured.out if stream == "out" else captured.err)


def test_run_in_process_waits_for_the_programs_threads_only(tmp_path, monkeypatch):
    # A process calling pemu's main may have threads of its own (a worker pool
    # left running): they are not the program's, and waiting for them would
    # never end. The program's own non-daemon threads are waited for.
    import threading

    release = threading.Event()
    elder = threading.Thread(target=release.wait, name="elder")
    elder.start()
    try:
        program = tmp_path / "prog.py"
        program.write_text(
            textwrap.dedent(
                """
                import threading, time

                def late():
                    time.sleep(0.2)
                    open("done.txt", "w").write("done")

                threading.Thread(target=late).start()
                """
            )
        )
        monkeypatch.chdir(tmp_path)
        assert main(["run", "--quiet", "--db", str(tmp_path / "t.db"), str(program)]) == 0
        assert (tmp_path / "done.txt").read_text() == "done"
        assert elder.is_alive()
    finally:
        release.set()
        elder.join()


def test_python_dash_m():
    result = subprocess.run(
        [sys.executable, "-m", "pemu", "--version"],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert result.returncode == 0
    assert result.stdout.strip() == f"pemu {__version__}"


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        (["prog.py", "--quiet", "-m", "x"], ([], "script", ["prog.py", "--quiet", "-m", "x"])),
        (
            ["--quiet", "--db", "t.db", "prog.py"],
            (["--quiet", "--db", "t.db"], "script", ["prog.py"]),
        ),
        (["--db=t.db", "--", "-odd.py", "-v"], (["--db=t.db"], "script", ["-odd.py", "-v"])),
        (["--include", "-m", "-m", "pkg", "-v"], (["--include", "-m"], "module", ["pkg", "-v"])),
        (["-mpkg.mod", "a"], ([], "module", ["pkg.mod", "a"])),
        (["--quiet"], (["--quiet"], None, [])),
        (["-m"], ([], "module", [])),
    ],
)
def test_program_arguments_are_not_pemus(argv, expected):
    assert _split_run_argv(argv) == expected


# --- pemu run in a subprocess ----------------------------------------------------------


@pytest.fixture
def project(tmp_path):
    """A project folder (its own root) outside any library path."""
    (tmp_path / "pyproject.toml").write_text("")
    return tmp_path


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PEMU_")}
    env.update(extra)
    return env


def pemu(*args, cwd, env=None, timeout=TIMEOUT):
    return subprocess.run(
        [sys.executable, "-m", "pemu", *map(str, args)],
        cwd=cwd,
        env=env or clean_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


def traces(db_path):
    """Saved documents, oldest first."""
    return [
        msgpack.unpackb(db.load_trace(db_path, t["id"]), raw=False, strict_map_key=False)
        for t in reversed(db.list_traces(db_path))
    ]


def only_trace(db_path):
    (document,) = traces(db_path)
    return document


def called(document, thread_records=False):
    records = list(document["frames_of_interest"])
    if thread_records:
        records = [r for rs in document["frames"].values() for r in rs]
    return [r["co_name"] for r in records if r.get("event") == "call"]


PROGRAM = """
    import json, sys, threading

    class Greeter:
        def __init__(self, name):
            self.name = name

        def greet(self):
            return "hello " + self.name

    def in_thread(out):
        out.append(Greeter("thread").greet())

    def main():
        out = [Greeter(sys.argv[1]).greet()]
        t = threading.Thread(target=in_thread, args=(out,))
        t.start()
        t.join()
        print(json.dumps({"argv": sys.argv, "path0": sys.path[0], "out": out}))

    main()
"""


def test_run_records_the_program(project):
    script = write(project / "app" / "prog.py", PROGRAM)
    db_path = project / "db.sqlite3"
    result = pemu("run", "--db", db_path, "app/prog.py", "world", "-v", cwd=project)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    # As `python app/prog.py world -v` would set them.
    assert seen["argv"] == ["app/prog.py", "world", "-v"]
    assert seen["path0"] == str(script.parent)
    assert seen["out"] == ["hello world", "hello thread"]

    document = only_trace(db_path)
    assert called(document) == ["<module>", "Greeter", "main", "__init__", "greet"]
    assert called(document, thread_records=True) == ["in_thread", "__init__", "greet"]
    greet = next(r for r in document["frames_of_interest"] if r["co_name"] == "greet")
    assert greet["path"].startswith("app/prog.py:")
    assert document["command_line_args"] == ["app/prog.py", "world", "-v"]
    assert document["meta"]["source"] == "app/prog.py world -v"

    # One summary line naming the trace, its size, the database and what to run next.
    (line,) = result.stderr.splitlines()
    assert document["trace_id"] in line
    records = len(document["frames_of_interest"]) + sum(map(len, document["frames"].values()))
    assert records == 16
    assert f"({records} records) in db.sqlite3" in line
    assert f"pemu show {document['trace_id']} --db" in line


def test_run_options(project):
    write(project / "prog.py", PROGRAM)
    write(project / "lib" / "python3" / "helper.py", "def helper():\n    return 1\n")
    write(
        project / "other.py",
        """
        import sys, threading
        sys.path.insert(0, "lib/python3")
        import helper
        import prog
        helper.helper()
        """,
    )
    db_path = project / "db.sqlite3"
    result = pemu(
        "run", "--quiet", "--db", db_path, "--no-threads", "--include", "helper.py",
        "--ignore", "prog.py", "--source", "my label", "other.py", "x",
        cwd=project,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    document = only_trace(db_path)
    # prog.py ignored; helper.py recorded although it lies in a library-looking path.
    assert called(document) == ["<module>", "<module>", "helper"]
    assert document["frames"] == {}  # no thread recorded
    assert document["meta"]["source"] == "my label"


ENGINE_PROBE = """
import sys

def engine():
    monitoring = getattr(sys, "monitoring", None)
    held = monitoring and any(monitoring.get_tool(i) == "pemu" for i in range(6))
    return "monitoring" if held else "profile"

print("engine:", engine())
"""
HAS_MONITORING = sys.version_info >= (3, 12)


@pytest.mark.parametrize(
    ("args", "env", "expected"),
    [
        ((), {}, "monitoring" if HAS_MONITORING else "profile"),
        (("--engine", "profile"), {}, "profile"),
        ((), {"PEMU_ENGINE": "profile"}, "profile"),
        (("--engine", "monitoring"), {"PEMU_ENGINE": "profile"}, "monitoring"),
    ],
    ids=["default", "option", "environment", "option-over-environment"],
)
def test_run_takes_the_monitoring_engine_from_312_unless_a_setting_says(
    project, args, env, expected
):
    write(project / "prog.py", ENGINE_PROBE)
    db_path = project / "db.sqlite3"
    result = pemu(
        "run", "--quiet", "--db", db_path, *args, "prog.py", cwd=project, env=clean_env(**env)
    )
    if expected == "monitoring" and not HAS_MONITORING:
        assert result.returncode == 2
        assert "needs sys.monitoring" in result.stderr
        return
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"engine: {expected}\n"
    assert "engine" in called(only_trace(db_path))


@pytest.mark.parametrize(
    ("body", "status", "stderr_has", "recorded"),
    [
        ("def work():\n    return 1\nwork()\n", 0, [], "work"),
        ("import sys\ndef work():\n    sys.exit(3)\nwork()\n", 3, [], "work"),
        ("import sys\ndef work():\n    sys.exit('bye')\nwork()\n", 1, ["bye"], "work"),
        (
            "def work():\n    raise ValueError('boom')\nwork()\n",
            1,
            ["Traceback (most recent call last)", 'prog.py", line 2, in work', "ValueError: boom"],
            "work",
        ),
        (
            "def work():\n    raise KeyboardInterrupt\nwork()\n",
            130,
            ["Traceback (most recent call last)", "KeyboardInterrupt"],
            "work",
        ),
        # As python -m json.tool does once it has written its output.
        ("import sys\ndef work():\n    sys.stdout.close()\nwork()\n", 0, [], "work"),
    ],
    ids=[
        "normal",
        "sys.exit(3)",
        "sys.exit(msg)",
        "exception",
        "KeyboardInterrupt",
        "stdout-closed",
    ],
)
def test_exit_status_is_the_programs_and_the_trace_is_saved(
    project, body, status, stderr_has, recorded
):
    write(project / "prog.py", body)
    db_path = project / "db.sqlite3"
    result = pemu("run", "--db", db_path, "prog.py", cwd=project)
    assert result.returncode == status, result.stderr
    for text in stderr_has:
        assert text in result.stderr
    # The traceback shows the program's frames only, as python would.
    assert "pemu" + os.sep not in result.stderr.split("pemu: trace")[0]
    assert "runpy" not in result.stderr
    document = only_trace(db_path)
    assert recorded in called(document)
    assert document["trace_id"] in result.stderr.splitlines()[-1]


def fail_to_build(monkeypatch):
    from pemu.profiler import Profiler

    def build_trace(self):
        raise RuntimeError("no memory\nfor the document")

    monkeypatch.setattr(Profiler, "build_trace", build_trace)


def fail_to_store(monkeypatch):
    def store_trace(*args, **kwargs):
        raise OSError(28, "No space left on device")  # not even a pending file

    monkeypatch.setattr(db, "store_trace", store_trace)


@pytest.mark.parametrize(
    ("fail", "reason"),
    [
        (fail_to_build, "could not build it: no memory\\nfor the document"),
        (fail_to_store, "could not store it: [Errno 28] No space left on device"),
    ],
    ids=["build", "store"],
)
@pytest.mark.parametrize(
    ("body", "status"), [("pass\n", 0), ("import sys\nsys.exit(3)\n", 3)], ids=["0", "3"]
)
def test_a_lost_trace_leaves_the_programs_exit_status(
    project, monkeypatch, capsys, fail, reason, body, status
):
    # A CI job passes or fails by what its program did, not by its trace.
    write(project / "prog.py", body)
    monkeypatch.chdir(project)
    fail(monkeypatch)
    assert main(["run", "--db", str(project / "t.db"), "prog.py"]) == status
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("pemu: error: trace trc_") and line.endswith(f" lost: {reason}")


def test_sigterm_saves_the_trace(project):
    write(
        project / "prog.py",
        """
        import pathlib, sys, time

        def wait(ready):
            pathlib.Path(ready).write_text("ready")
            time.sleep(60)

        wait(sys.argv[1])
        """,
    )
    db_path, ready = project / "db.sqlite3", project / "ready"
    proc = subprocess.Popen(
        [sys.executable, "-m", "pemu", "run", "--db", str(db_path), "prog.py", str(ready)],
        cwd=project,
        env=clean_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + TIMEOUT
        while not ready.exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert ready.exists(), proc.communicate(timeout=TIMEOUT)
        proc.send_signal(signal.SIGTERM)
        _, stderr = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=TIMEOUT)
    assert proc.returncode == 143, stderr
    document = only_trace(db_path)
    assert called(document) == ["<module>", "wait"]
    assert document["trace_id"] in stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_child_saves_its_own_trace(project):
    write(
        project / "prog.py",
        """
        import os

        def child():
            return "child"

        def parent(pid):
            os.waitpid(pid, 0)

        pid = os.fork()
        if pid == 0:
            child()
        else:
            parent(pid)
        """,
    )
    db_path = project / "db.sqlite3"
    result = pemu("run", "--db", db_path, "prog.py", cwd=project)
    assert result.returncode == 0, result.stderr
    saved = traces(db_path)
    assert len({d["trace_id"] for d in saved}) == 2
    by_role = {"child" if "child" in called(d) else "parent": d for d in saved}
    assert "parent" in called(by_role["parent"])
    # Only the process that started pemu prints, and names its own trace.
    (line,) = result.stderr.splitlines()
    assert by_role["parent"]["trace_id"] in line


def test_run_module(project):
    write(
        project / "pkg" / "__init__.py",
        """
        def setup():
            return "ready"

        STATE = setup()
        """,
    )
    write(
        project / "pkg" / "tool.py",
        """
        import json, sys

        def run():
            print(json.dumps({"argv": sys.argv, "path0": sys.path[0], "name": __name__}))

        if __name__ == "__main__":
            run()
        """,
    )
    db_path = project / "db.sqlite3"
    result = pemu("run", "--db", db_path, "-m", "pkg.tool", "--flag", cwd=project)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    # As `python -m pkg.tool --flag` would set them.
    assert seen == {
        "argv": [str(project / "pkg" / "tool.py"), "--flag"],
        "path0": str(project),
        "name": "__main__",
    }
    document = only_trace(db_path)
    # The package's own code, run while finding the module, is recorded too.
    assert called(document) == ["<module>", "setup", "<module>", "run"]
    assert document["meta"]["source"] == "-m pkg.tool --flag"


def test_run_package_main(project):
    write(project / "app" / "__init__.py", "")
    write(project / "app" / "__main__.py", "def entry():\n    return 0\nentry()\n")
    db_path = project / "db.sqlite3"
    result = pemu("run", "--db", db_path, "-m", "app", cwd=project)
    assert result.returncode == 0, result.stderr
    assert "entry" in called(only_trace(db_path))


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["missing.py"], "can't open file 'missing.py'"),
        (["-m", "no.such.module"], "no module named 'no.such.module'"),
        (["-m", "pkgnomain"], "cannot be directly executed"),
        (["-m", ".relative"], "relative module names"),
        (["-m"], "missing a module name"),
        ([], "missing a script"),
        (["--db", "afile/db.sqlite3", "prog.py"], "afile"),
        (["--db", "garbage.db", "prog.py"], "not a database"),
    ],
)
def test_cannot_start_is_a_one_line_error(project, args, message):
    write(project / "prog.py", "print('ran')\n")
    write(project / "pkgnomain" / "__init__.py", "")
    (project / "afile").write_text("")
    (project / "garbage.db").write_bytes(b"not sqlite at all " * 100)
    result = pemu("run", *(["--db", project / "db.sqlite3"] if "--db" not in args else []), *args,
                  cwd=project)  # fmt: skip
    assert result.returncode == 2
    assert result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("pemu: error: ") and message in line
    assert not (project / "db.sqlite3").exists()


def test_settings_from_pyproject_and_environment(project):
    write(project / "prog.py", "def work():\n    return 1\nwork()\n")
    write(project / "pyproject.toml", '[tool.pemu]\ndb = "from-pyproject.db"\n')
    assert pemu("run", "--quiet", "prog.py", cwd=project).returncode == 0
    env = clean_env(PEMU_DB="from-env.db")
    assert pemu("run", "--quiet", "prog.py", cwd=project, env=env).returncode == 0
    result = pemu("run", "--quiet", "--db", "from-cli.db", "prog.py", cwd=project, env=env)
    assert result.returncode == 0
    for name in ("from-pyproject.db", "from-env.db", "from-cli.db"):
        assert len(db.list_traces(project / name)) == 1

    write(project / "pyproject.toml", "[tool.pemu]\nthreading = 'sometimes'\n")
    result = pemu("run", "prog.py", cwd=project)
    assert result.returncode == 2
    assert "tool.pemu.threading" in result.stderr and "Traceback" not in result.stderr


def test_busy_database_keeps_the_trace_until_it_is_free(project):
    write(project / "prog.py", "def work():\n    return 1\nwork()\n")
    db_path = project / "db.sqlite3"
    assert pemu("run", "--quiet", "--db", db_path, "prog.py", cwd=project).returncode == 0
    holder = sqlite3.connect(str(db_path), isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        env = clean_env(PEMU_SQLITE_BUSY_TIMEOUT="0")
        result = pemu("run", "--db", db_path, "prog.py", cwd=project, env=env)
        assert result.returncode == 0
        (kept,) = db.pending_traces(db_path)
        trace_id = os.path.basename(kept).split(".")[0]
        # One line, with the reason; no warning besides.
        assert result.stderr.splitlines() == [
            f"pemu: trace {trace_id} (4 records) could not be stored in db.sqlite3 "
            f"(OperationalError: database is locked); it waits in "
            f"db.sqlite3.pending/{trace_id}.msgpack and moves in at a later save or "
            f"`{pemu_words(project)} traces --db {db_path}`"
        ]
        # Listed while still locked: the waiting trace is mentioned, with why.
        listing = pemu("traces", "--db", db_path, cwd=project)
        assert listing.returncode == 0
        assert listing.stdout.splitlines()[-3:] == [
            "1 trace waits in db.sqlite3.pending to move into the database:",
            f"  {trace_id} (1.4 KiB): OperationalError: database is locked",
            "  (moving them in now failed too: OperationalError: database is locked)",
        ]
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    listing = pemu("traces", "--db", db_path, cwd=project)
    assert listing.returncode == 0
    assert len([line for line in listing.stdout.splitlines() if line.startswith("trc_")]) == 2
    assert db.pending_traces(db_path) == []


# --- pemu traces ---------------------------------------------------------------------


def test_traces_lists_newest_first(project):
    write(project / "prog.py", "def work():\n    return 1\nwork()\n")
    db_path = project / "db.sqlite3"
    for label in ("first", "second"):
        result = pemu("run", "--quiet", "--db", db_path, "--source", label, "prog.py", cwd=project)
        assert result.returncode == 0, result.stderr
    saved = db.list_traces(db_path)
    ids = [t["id"] for t in saved]

    result = pemu("traces", "--db", db_path, cwd=project)
    assert result.returncode == 0, result.stderr
    header, *rows = result.stdout.splitlines()
    assert header.split() == TRACES_HEADER
    assert [row.split()[0] for row in rows] == ids
    newest = rows[0].split()
    assert newest[-1] == "second" and newest[3] == "4"  # <module> and work, call and return
    assert time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(saved[0]["created"])) in rows[0]

    result = pemu("traces", "--db", db_path, "--limit", "1", cwd=project)
    lines = result.stdout.splitlines()
    assert [line.split()[0] for line in lines[1:-1]] == ids[:1]
    assert "--limit 0" in lines[-1]


@pytest.mark.parametrize(
    ("setup", "status", "stream", "text"),
    [
        ("missing", 0, "out", "No database at"),
        ("empty", 0, "out", "No traces in"),
        ("garbage", 1, "err", "pemu: error: cannot read"),
        ("directory", 1, "err", "pemu: error: cannot read"),
    ],
)
def test_traces_without_traces(project, setup, status, stream, text):
    db_path = project / "db.sqlite3"
    if setup == "empty":
        sqlite3.connect(str(db_path)).close()
    elif setup == "garbage":
        db_path.write_bytes(b"not sqlite at all " * 100)
    elif setup == "directory":
        db_path.mkdir()
    result = pemu("traces", "--db", db_path, cwd=project)
    assert result.returncode == status
    output = result.stdout if stream == "out" else result.stderr
    assert len(output.splitlines()) == 1 and text in output
    assert "Traceback" not in result.stderr


def test_run_summary_of_a_cut_trace_with_a_backlog(project, monkeypatch):
    from types import SimpleNamespace

    from pemu.__main__ import _Run

    monkeypatch.chdir(project)
    db_path = project / "db.sqlite3"
    os.makedirs(db.pending_dir(db_path), mode=0o700)
    (project / "db.sqlite3.pending" / "trc_OLD.msgpack").write_bytes(b"")
    (project / "db.sqlite3.pending" / "trc_OLD.msgpack").chmod(0o600)
    run = _Run(SimpleNamespace(db_path=str(db_path)), "script", "p.py", [], quiet=False,
               db_option="db.sqlite3")  # fmt: skip
    saved = db.Saved("trc_A", 5000, 90_000, 9_000, dropped_records=1234, dropped_bytes=56_789)
    assert run._summary(saved) == [
        "pemu: trace trc_A stored (5,000 records) in db.sqlite3; "
        f"see it with: {pemu_words(project)} show trc_A --db db.sqlite3",
        "pemu: the trace was cut at its size limit: 1,234 records (55.5 KiB) left out",
        "pemu: 1 trace from earlier runs waits in db.sqlite3.pending "
        f"(`{pemu_words(project)} traces --db db.sqlite3` says why and moves them in)",
    ]


def test_traces_marks_cut_traces(project):
    db_path = project / "db.sqlite3"
    v.save(db_path, v.cut_sample())
    result = pemu("traces", "--db", db_path, cwd=project)
    header, row = result.stdout.splitlines()
    assert header.split() == TRACES_HEADER
    cells = row.split()
    assert (cells[0], cells[3], cells[-3], cells[-1]) == ("trc_cut", "8", "12355", "big.py")


@pytest.mark.parametrize(
    "on_path, script, expected",
    [
        (True, True, ["pemu"]),
        (False, True, ["venv/bin/pemu"]),  # `pemu` not on PATH: the venv's own script
        (False, False, ["venv/bin/python", "-m", "pemu"]),
    ],
    ids=["on-path", "venv-script", "module"],
)
def test_the_hint_names_a_command_that_works_from_here(
    tmp_path, monkeypatch, on_path, script, expected
):
    import sysconfig

    scripts = tmp_path / "venv" / "bin"
    scripts.mkdir(parents=True)
    if script:
        (scripts / "pemu").write_text("#!/bin/sh\n")
        (scripts / "pemu").chmod(0o755)
    monkeypatch.setattr(sysconfig, "get_path", lambda name: str(scripts))
    monkeypatch.setattr(sys, "executable", str(scripts / "python"))
    monkeypatch.setenv("PATH", str(scripts) if on_path else str(tmp_path / "elsewhere"))
    assert pemu_command(str(tmp_path)) == expected
