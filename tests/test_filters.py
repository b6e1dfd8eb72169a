"""Which frames are recorded: library, own-package and synthetic code, include and ignore lists."""

import json
import pathlib
import runpy
import subprocess
import sys

import pytest
from conftest import HARNESS_IGNORE, all_records, decode, record
from fixtures import sample


def recorded_names(fn, include=(), ignore=(), *args):
    config = {
        "filters": {"include_frames": list(include), "ignore_frames": HARNESS_IGNORE + list(ignore)}
    }
    profiler, _ = record(fn, *args, config=config)
    document = decode(profiler.native_profiler.build_trace())
    return [(r["event"], r["co_name"]) for r in document["frames_of_interest"]]


def run_string():
    namespace = {"__name__": "from_string"}
    exec(compile("def made():\n    return 1\nmade()\n", "<string>", "exec"), namespace)


@pytest.mark.parametrize(
    "fn, include, ignore, expected",
    [
        # Library frames (json's decoder) are skipped; the user hook is kept.
        (sample.through_library, [], [], {"through_library", "hook"}),
        # An include fragment forces library frames in.
        (
            sample.through_library,
            ["json/decoder.py"],
            [],
            {"through_library", "hook", "__init__", "decode", "raw_decode"},
        ),
        # Ignore removes user code; include wins over ignore.
        (sample.through_library, [], ["fixtures/sample.py"], set()),
        (
            sample.through_library,
            ["fixtures/sample.py"],
            ["fixtures/sample.py"],
            {"through_library", "hook"},
        ),
        # Code compiled from a string is synthetic unless included.
        (run_string, [], [], set()),
        (run_string, ["<string>"], [], {"<module>", "made"}),
        # An empty ignore fragment matches everything.
        (lambda: sample.outer(2), [], [""], set()),
    ],
)
def test_filter_decision(fn, include, ignore, expected):
    names = {name for _, name in recorded_names(fn, include, ignore)}
    assert names == expected


def test_empty_include_records_library_and_own_package_code():
    names = {name for _, name in recorded_names(lambda: json.dumps({"a": 1}), [""])}
    assert {"dumps", "encode"} <= names
    # The harness runs the companion's code too when recording everything.
    assert "<lambda>" in names


def test_own_package_is_not_recorded(tmp_path):
    import pemu.utils

    names = {name for _, name in recorded_names(pemu.utils.new_trace_id)}
    assert names == set()
    assert pemu.utils.new_trace_id.__code__.co_filename.endswith("/pemu/utils.py")


def test_companion_entries_on_the_hooked_thread_leave_no_record(tmp_path):
    """The store, the serializer, the settings and a second profiler, called by
    a program under a running Profiler: the trace holds only its own frames."""
    pytest.importorskip("pemu._pemu")
    import pemu
    from pemu import db

    program = pathlib.Path(__file__).parent / "fixtures" / "companion_calls.py"
    trace_db = tmp_path / "trace.sqlite3"
    run = subprocess.run(
        [sys.executable, str(program), str(tmp_path), str(trace_db)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    # The calls did their work: saved, kept pending, then moved in.
    assert {t["id"] for t in db.list_traces(tmp_path / "good.sqlite3")} == {"trc_A", "trc_B"}
    assert [t["id"] for t in db.list_traces(tmp_path / "later.sqlite3")] == ["trc_C"]
    (trace,) = db.list_traces(trace_db)
    records = all_records(decode(db.load_trace(trace_db, trace["id"])))
    files = {r["path"].rsplit(":", 1)[0] for r in records if r.get("type") == "frame"}
    assert str(program) in files
    package = pathlib.Path(pemu.__file__).parent
    assert [f for f in files if pathlib.Path(f).is_relative_to(package)] == []


def test_module_body_run_through_runpy(tmp_path):
    script = tmp_path / "script.py"
    script.write_text("def f():\n    return 2\nf()\n")
    names = recorded_names(lambda: runpy.run_path(str(script)))
    assert names == [("call", "<module>"), ("call", "f"), ("return", "f"), ("return", "<module>")]


def test_verdicts_belong_to_their_profiler():
    """A code object skipped by one profiler is recorded by the next, and back."""
    ignored = ["fixtures/sample.py"]
    assert recorded_names(sample.outer, [], ignored, 1) == []
    assert [name for _, name in recorded_names(sample.outer, [], [], 1)] == [
        "outer",
        "add",
        "add",
        "outer",
    ]
    assert recorded_names(sample.outer, [], ignored, 1) == []


# pemu's own modules, as the recorder's fixed own-package filter sees them.
# Skipped: code that can run on a thread while the hook is installed (the
# entry point and `pemu run`, the profiler, the plugins' data read when a
# profiler starts under a running one and their record callbacks, the
# serializer and the warning's locals it formats, the store the recorder saves
# with, and what they import).
OWN_SKIPPED = {
    "__init__.py",
    "__main__.py",
    "config.py",
    "db/__init__.py",
    "db/batch.py",
    "db/codec.py",
    "db/counts.py",
    "db/errors.py",
    "db/outline.py",
    "db/pending.py",
    "db/postgres.py",
    "db/saving.py",
    "db/sqlite.py",
    "db/store.py",
    "db/trust.py",
    "frame_locals.py",
    "git.py",
    "middleware.py",
    "plugins.py",
    "profiler.py",
    "reading.py",
    "records.py",
    "pytest_plugin.py",
    "pytest_switch.py",
    "serialize.py",
    "utils.py",
    "version.py",
}
# Not skipped, as they never run under the hook: the viewers (view/) read
# stored traces, with no recording going on (`pemu run` uses them for its
# summary once stopped).
OWN_RECORDED = {
    "view/__init__.py",
    "view/cli.py",
    "view/export.py",
    "view/model.py",
    "view/server.py",
    "view/show.py",
    "view/store.py",
    "view/values.py",
}
# Names the filter keeps for modules to come, and the store's single module of
# old (now the db/ folder): code put there is skipped too.
OWN_RESERVED = {"db.py", "django_schema.py", "filters/rules.py", "generate_tests/cases.py"}


def own_files():
    import pathlib

    import pemu

    package = pathlib.Path(pemu.__file__).parent
    return {path.relative_to(package).as_posix() for path in package.rglob("*.py")}


def recorded_as_own_file(relative):
    # A function whose code claims to be that file, under a folder that no
    # library fragment matches, so that only the own-package filter decides.
    namespace = {"__name__": "probe"}
    exec(compile("def probe():\n    return 1\n", f"/probe/pemu/{relative}", "exec"), namespace)
    return recorded_names(namespace["probe"]) != []


def test_every_own_module_is_classified():
    assert own_files() == OWN_SKIPPED | OWN_RECORDED


@pytest.mark.parametrize(
    "relative, skipped",
    [(name, True) for name in sorted(OWN_SKIPPED | OWN_RESERVED)]
    + [(name, False) for name in sorted(OWN_RECORDED)],
)
def test_own_package_filter_matches_the_files(relative, skipped):
    assert recorded_as_own_file(relative) is not skipped
