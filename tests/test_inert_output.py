"""Recorded text printed on a terminal stays text: control characters and escape
sequences in qualnames, thread names, sources or paths are shown, not obeyed."""

import os
import subprocess
import sys

import pytest
import viewer_traces as v
from pemu import db
from pemu.__main__ import main
from pemu.pytest_plugin import _print_summary, _Tally
from pemu.utils import inert

# Retitles the terminal, then clears it.
HOSTILE = "\x1b]0;pwned\x07\x1b[2J"


@pytest.mark.parametrize(
    "text, shown",
    [
        ("plain text · ünïcode", "plain text · ünïcode"),
        (HOSTILE, "\\x1b]0;pwned\\x07\\x1b[2J"),
        ("a\nb\rc\td", "a\\nb\\rc\\td"),
        ("\x9b31m C1 CSI", "\\x9b31m C1 CSI"),
        ("del\x7f nul\x00", "del\\x7f nul\\x00"),
        ("evil\u202etxt.exe", "evil\\u202etxt.exe"),
    ],
)
def test_inert(text, shown):
    assert inert(text) == shown


def assert_inert(text):
    assert "\x1b" not in text and "\x07" not in text
    assert "\\x1b]0;pwned\\x07\\x1b[2J" in text


@pytest.fixture
def hostile_db(tmp_path):
    path = tmp_path / "db.sqlite3"
    worker = [v.call("w1", "app.work", 0.001, thread=(f"worker{HOSTILE}", 2))]
    main_records = [
        v.call("f1", f"app.main{HOSTILE}", 0.0, local={"x": HOSTILE}),
        v.ret("f1", f"app.main{HOSTILE}", 0.002, HOSTILE),
    ]
    v.save(path, v.document(main_records, {2: worker}, source=f"python app.py{HOSTILE}"))
    return path


@pytest.mark.parametrize(
    "command",
    [["show", "trc_view", "--locals", "--width", "300"], ["traces"]],
    ids=["show", "traces"],
)
def test_show_and_traces_print_recorded_text_inert(hostile_db, capsys, command):
    status = main([*command, "--db", str(hostile_db)])
    out, err = capsys.readouterr()
    assert status == 0, err
    assert_inert(out + err)


def test_show_error_naming_threads_is_inert(hostile_db, capsys):
    assert main(["show", "trc_view", "--db", str(hostile_db), "--thread", "nope"]) != 0
    assert_inert(capsys.readouterr().err)


def test_pytest_summary_lines_are_inert(tmp_path, capsys):
    tally = _Tally(expected=2, reasons={f"could not build it: {HOSTILE}": 1})
    tally.counts = db.SaveCounts(stored=1)
    _print_summary(tally, str(tmp_path / f"db{HOSTILE}.sqlite3"))
    err = capsys.readouterr().err
    assert err.count("\n") == 2  # stored, lost
    assert_inert(err)


def test_run_summary_lines_are_inert(tmp_path):
    (tmp_path / "pyproject.toml").write_text("")
    (tmp_path / "app.py").write_text("print('ran')\n")
    env = {k: val for k, val in os.environ.items() if not k.startswith("PEMU_")}
    result = subprocess.run(
        [sys.executable, "-m", "pemu", "run", "--db", f"db{HOSTILE}.sqlite3", "app.py"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert "stored" in result.stderr
    assert_inert(result.stderr)
