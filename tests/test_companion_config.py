import os

import pytest
from pemu import config
from pemu.profiler import DEFAULT_CONFIG, Profiler


@pytest.fixture
def project(tmp_path):
    """A project root with a pyproject.toml the test fills, and a folder below it."""
    (tmp_path / "pyproject.toml").write_text("")
    (tmp_path / "src" / "deep").mkdir(parents=True)
    return tmp_path


def write_pyproject(project, text):
    (project / "pyproject.toml").write_text(text)


def load(project, command_line=None, environ=None, cwd=None):
    return config.load_settings(
        command_line, cwd=cwd or project / "src" / "deep", environ=environ or {}
    )


PYPROJECT = """
[tool.pemu]
db = "from-pyproject.db"
threading = false
lightweight_repr = true
[tool.pemu.filters]
include_frames = ["/from-pyproject/"]
"""
ENV = {
    "PEMU_DB": "from-env.db",
    "PEMU_THREADING": "yes",
    "PEMU_INCLUDE": "/from-env/",
}
CLI = {"db": "from-cli.db", "threading": False, "include_frames": ["/from-cli/"]}


@pytest.mark.parametrize(
    ("pyproject", "environ", "command_line", "winner"),
    [
        ("", {}, None, "default"),
        (PYPROJECT, {}, None, "pyproject"),
        (PYPROJECT, ENV, None, "env"),
        ("", ENV, None, "env"),
        (PYPROJECT, ENV, CLI, "cli"),
        (PYPROJECT, {}, CLI, "cli"),
    ],
)
def test_precedence(project, pyproject, environ, command_line, winner):
    write_pyproject(project, pyproject)
    cwd = project / "src" / "deep"
    settings = load(project, command_line, environ, cwd)
    expected = {
        "default": (True, [], str(project / ".pemu" / "db.sqlite3")),
        "pyproject": (False, ["/from-pyproject/"], str(project / "from-pyproject.db")),
        "env": (True, ["/from-env/"], str(cwd / "from-env.db")),
        "cli": (False, ["/from-cli/"], str(cwd / "from-cli.db")),
    }[winner]
    merged = {**DEFAULT_CONFIG, **settings.config}
    include = merged.get("filters", {}).get("include_frames", [])
    assert (merged["threading"], include, settings.db_path) == expected
    # A key no later source sets keeps the earlier source's value.
    assert merged["lightweight_repr"] is bool(pyproject)


@pytest.mark.parametrize(
    ("text", "expected"),
    [("1", True), ("TRUE", True), (" on ", True), ("yes", True)]
    + [("0", False), ("false", False), ("Off", False), ("no", False)],
)
def test_environment_booleans(text, expected):
    values = config.from_environment({"PEMU_REDACT": text, "PEMU_LIGHTWEIGHT_REPR": text})
    assert values == {"redact": expected, "lightweight_repr": expected}


def test_environment_lists_numbers_and_empty_values(tmp_path):
    values = config.from_environment(
        {
            "PEMU_IGNORE": f"/a/{os.pathsep}/b/, /c/ ,,",
            "PEMU_SECRET_KEYS": "pin",
            "PEMU_SQLITE_BUSY_TIMEOUT": " 7 ",
            "PEMU_THREADING": "",  # empty: as if unset
            "PEMU_DB": "rel/t.db",
            "OTHER": "x",
        },
        cwd=str(tmp_path),
    )
    assert values == {
        "ignore_frames": ["/a/", "/b/", "/c/"],
        "secret_keys": ["pin"],
        "sqlite_busy_timeout": 7,
        "db": str(tmp_path / "rel" / "t.db"),
    }


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (0, 0),
        (1234, 1234),
        ("1234", 1234),
        ("128MB", 128_000_000),
        ("128 mb", 128_000_000),
        ("200k", 200_000),
        ("1.5GB", 1_500_000_000),
        ("64KiB", 65_536),
        ("1GiB", 2**30),
        (" 12 B ", 12),
    ],
)
def test_sizes(value, expected):
    assert config.parse_size(value) == expected


@pytest.mark.parametrize("value", [-1, "-1", True, 1.5, None, "", "MB", "5 PB", "5 MBB"])
def test_bad_sizes(value):
    with pytest.raises(ValueError):
        config.parse_size(value)


def test_trace_size_from_each_source(project):
    write_pyproject(project, '[tool.pemu]\nmax_trace_size = "1MB"\n')
    assert load(project).config["max_trace_size"] == 1_000_000
    from_env = load(project, environ={"PEMU_MAX_TRACE_SIZE": "2MiB"})
    assert from_env.config["max_trace_size"] == 2**21
    from_cli = load(project, {"max_trace_size": "0"}, {"PEMU_MAX_TRACE_SIZE": "2MiB"})
    assert from_cli.config["max_trace_size"] == 0
    assert Profiler({"max_trace_size": "3kB"}).config["max_trace_size"] == 3000
    with pytest.raises(ValueError, match="max_trace_size"):
        Profiler({"max_trace_size": "whole disk"})


def test_project_root_is_found_from_below(project):
    write_pyproject(project, '[tool.pemu]\ndb = "traces/t.db"\nredact = false\n')
    settings = load(project)
    assert settings.project_root == str(project)
    assert settings.db_path == str(project / "traces" / "t.db")
    assert settings.config == {"redact": False}


@pytest.mark.parametrize("marker", [".git", None])
def test_without_pyproject(tmp_path, marker):
    root = tmp_path / "repo"
    (root / "sub").mkdir(parents=True)
    if marker:
        (root / marker).mkdir()
    settings = config.load_settings(cwd=root / "sub", environ={})
    expected_root = root if marker else root / "sub"
    assert settings.project_root == str(expected_root)
    assert settings.db_path == str(expected_root / ".pemu" / "db.sqlite3")
    assert settings.config == {}


def test_other_tools_sections_are_ignored(project):
    write_pyproject(project, '[project]\nname = "x"\n[tool.other]\nthreading = "maybe"\n')
    assert load(project).config == {}


@pytest.mark.parametrize(
    ("pyproject", "environ", "command_line", "fragments"),
    [
        ("[tool.pemu]\nthreading = 'yes'\n", {}, None, ["tool.pemu.threading", "pyproject.toml"]),
        ("[tool.pemu]\nsqlite_busy_timeout = -1\n", {}, None, ["tool.pemu.sqlite_busy_timeout"]),
        ("[tool.pemu]\nsecret_keys = 'pin'\n", {}, None, ["tool.pemu.secret_keys"]),
        ("[tool.pemu]\ndb = ''\n", {}, None, ["tool.pemu.db"]),
        ("[tool.pemu]\nthreads = true\n", {}, None, ["unknown setting tool.pemu.threads"]),
        ("[tool.pemu.filters]\ninclude = []\n", {}, None, ["tool.pemu.filters.include"]),
        ("[tool.pemu]\nfilters = 3\n", {}, None, ["tool.pemu.filters"]),
        ("[tool]\npemu = 1\n", {}, None, ["tool.pemu"]),
        ("[tool.pemu\n", {}, None, ["cannot read", "pyproject.toml"]),
        ("", {"PEMU_THREADING": "maybe"}, None, ["PEMU_THREADING", "environment", "maybe"]),
        ("", {"PEMU_SQLITE_BUSY_TIMEOUT": "soon"}, None, ["PEMU_SQLITE_BUSY_TIMEOUT"]),
        ("", {"PEMU_SQLITE_BUSY_TIMEOUT": "-2"}, None, ["PEMU_SQLITE_BUSY_TIMEOUT"]),
        ("[tool.pemu]\nmax_trace_size = '1 PB'\n", {}, None, ["tool.pemu.max_trace_size"]),
        ("[tool.pemu]\nmax_trace_size = -5\n", {}, None, ["tool.pemu.max_trace_size"]),
        ("", {"PEMU_MAX_TRACE_SIZE": "big"}, None, ["PEMU_MAX_TRACE_SIZE", "environment"]),
        ("", {}, {"max_trace_size": "lots"}, ["max_trace_size", "command line"]),
        ("", {}, {"threading": "no"}, ["threading", "command line"]),
        ("", {}, {"include_frames": "/x/"}, ["include_frames", "command line"]),
        ("", {}, {"colour": True}, ["colour", "command line"]),
    ],
)
def test_bad_values_name_key_and_source(project, pyproject, environ, command_line, fragments):
    write_pyproject(project, pyproject)
    with pytest.raises(config.ConfigError) as caught:
        load(project, command_line, environ)
    for fragment in fragments:
        assert fragment in str(caught.value)


@pytest.fixture
def in_project(project, monkeypatch):
    monkeypatch.chdir(project / "src")
    for name in config.ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
    return project


def test_profiler_uses_loaded_settings(in_project, monkeypatch):
    write_pyproject(in_project, '[tool.pemu]\ndb = "t.db"\nthreading = false\nredact = false\n')
    monkeypatch.setenv("PEMU_IGNORE", "/vendor/")
    p = Profiler()
    assert p.db_path == str(in_project / "t.db")
    assert (p.config["threading"], p.config["redact"]) == (False, False)
    assert p.config["filters"] == {"include_frames": [], "ignore_frames": ["/vendor/"]}
    assert p.config["sqlite_busy_timeout"] == DEFAULT_CONFIG["sqlite_busy_timeout"]


def test_explicit_config_wins_over_loaded_settings(in_project, monkeypatch):
    write_pyproject(in_project, '[tool.pemu]\nthreading = false\ndb = "t.db"\n')
    monkeypatch.setenv("PEMU_REDACT", "0")
    p = Profiler({"threading": True, "redact": True}, db_path=in_project / "mine.db")
    assert (p.config["threading"], p.config["redact"]) == (True, True)
    assert p.db_path == str(in_project / "mine.db")


def test_profiler_reports_bad_settings(in_project):
    write_pyproject(in_project, "[tool.pemu]\nlightweight_repr = 1\n")
    with pytest.raises(config.ConfigError, match="tool.pemu.lightweight_repr"):
        Profiler()


@pytest.mark.parametrize("scheme", ["postgresql", "postgres", "PostgreSQL"])
@pytest.mark.parametrize("source", ["pyproject", "environment", "command line"])
def test_a_database_url_is_taken_as_it_is(project, scheme, source):
    url = f"{scheme}://team@db.example:5432/traces?sslmode=require"
    if source == "pyproject":
        write_pyproject(project, f'[tool.pemu]\ndb = "{url}"\n')
        settings = load(project)
    elif source == "environment":
        settings = load(project, environ={"PEMU_DB": url})
    else:
        settings = load(project, {"db": url})
    assert settings.db_path == url
