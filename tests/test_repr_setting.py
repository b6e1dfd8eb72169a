"""The `repr` setting (types whose __repr__ the serializer may call) from every
configuration source, as it reaches serialize.configure."""

import pytest
from pemu import config, serialize
from pemu.__main__ import main
from pemu.profiler import Profiler

pytest_plugins = ["pytester"]

# serialize.configure() without allow_repr: the serializer's default, no repr runs.
NONE_ALLOWED = ()


@pytest.fixture
def received(monkeypatch):
    """The allow_repr of every serialize.configure call from now on."""
    calls = []

    def configure(**settings):
        calls.append(settings.get("allow_repr", NONE_ALLOWED))

    monkeypatch.setattr(serialize, "configure", configure)
    return calls


def enter_project(project, monkeypatch, pyproject, environ):
    (project / "pyproject.toml").write_text(f"[tool.pemu]\n{pyproject}\n" if pyproject else "")
    monkeypatch.chdir(project)
    for name in config.ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.delenv("PEMU_PYTEST", raising=False)
    if environ is not None:
        monkeypatch.setenv("PEMU_REPR", environ)


def with_profiler(request, project, given):
    profiler = Profiler({} if given is None else {"repr": given}, db_path=project / "t.db")
    profiler.start()
    profiler.stop()


def with_pemu_run(request, project, given):
    (project / "prog.py").write_text("def work():\n    return 1\n\nwork()\n")
    words = [word for pattern in given or () for word in ("--repr", pattern)]
    assert main(["run", "--quiet", "--db", str(project / "t.db"), *words, "prog.py"]) == 0


def with_pytest_option(request, project, given):
    pytester = request.getfixturevalue("pytester")
    pytester.makepyfile(test_inner="def test_one():\n    assert True\n")
    words = [f"--pemu-repr={word}" for word in given or ()]
    result = pytester.runpytest_inprocess("--pemu", f"--pemu-db={project / 't.db'}", *words)
    result.assert_outcomes(passed=1)


def with_django_setting(request, project, given):
    request.getfixturevalue("django_shop")
    from django.test import Client
    from django.test.utils import override_settings
    from pemu import middleware

    settings = {"PEMU_DB": str(project / "t.db")}
    if given is not None:
        settings["PEMU_REPR"] = given
    with override_settings(**settings):
        assert Client().get("/products/").status_code == 200
    middleware.flush_traces()


def project_for(request, tmp_path, source):
    # An inner pytest session runs in pytester's own folder.
    in_pytester = source in (with_pytest_option, refused_by_pytest)
    return request.getfixturevalue("pytester").path if in_pytester else tmp_path


@pytest.mark.parametrize(
    ("pyproject", "environ", "start", "given", "expected"),
    [
        ("", None, with_profiler, None, NONE_ALLOWED),
        (
            'repr = ["myapp.*", "money.Money"]',
            None,
            with_profiler,
            None,
            ("myapp.*", "money.Money"),
        ),
        ('repr = "all"', None, with_profiler, None, "all"),
        ("repr = []", None, with_profiler, None, NONE_ALLOWED),
        ('repr = ["myapp.*"]', "all", with_profiler, None, "all"),
        ("", "myapp.models.*, money.Money", with_profiler, None, ("myapp.models.*", "money.Money")),
        ('repr = "all"', "all", with_profiler, ["mine.*"], ("mine.*",)),
        ("", "mine.*", with_profiler, "all", "all"),
        ("", None, with_profiler, ("a.B", "c.*"), ("a.B", "c.*")),
        ("", "env.*", with_pemu_run, ["cli.*", "other.Type"], ("cli.*", "other.Type")),
        ('repr = ["p.*"]', None, with_pemu_run, ["all"], "all"),
        ('repr = ["p.*"]', None, with_pemu_run, None, ("p.*",)),
        ("", "env.*", with_pytest_option, ["opt.*", "opt2.*"], ("opt.*", "opt2.*")),
        ('repr = ["p.*"]', None, with_pytest_option, ["all"], "all"),
        ("", "env.*", with_pytest_option, None, ("env.*",)),
        ("", "all", with_django_setting, ["shop.models.*"], ("shop.models.*",)),
        ('repr = ["p.*"]', None, with_django_setting, "all", "all"),
        ("", "env.*", with_django_setting, None, ("env.*",)),
    ],
    ids=[
        "default",
        "pyproject-patterns",
        "pyproject-all",
        "pyproject-empty",
        "env-over-pyproject",
        "env-patterns",
        "config-over-env-and-pyproject",
        "config-all-over-env",
        "config-tuple",
        "cli-over-env",
        "cli-all-over-pyproject",
        "cli-without-option",
        "pytest-option-over-env",
        "pytest-option-all",
        "pytest-without-option",
        "django-over-env",
        "django-all",
        "django-without-setting",
    ],
)
def test_the_setting_reaches_the_serializer(
    request, tmp_path, monkeypatch, received, pyproject, environ, start, given, expected
):
    project = project_for(request, tmp_path, start)
    enter_project(project, monkeypatch, pyproject, environ)
    start(request, project, given)
    assert received and set(received) == {expected}


# Each returns (what refused the value, the message).


def refused_by_profiler(request, project, value, capsys):
    with pytest.raises((TypeError, ValueError)) as raised:
        Profiler({"repr": value})
    return type(raised.value).__name__, str(raised.value)


def refused_in_pyproject(request, project, value, capsys):
    (project / "pyproject.toml").write_text(f"[tool.pemu]\nrepr = {value}\n")
    with pytest.raises(config.ConfigError) as raised:
        Profiler()
    return "ConfigError", str(raised.value)


def refused_in_environment(request, project, value, capsys):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("PEMU_REPR", value)
        with pytest.raises(config.ConfigError) as raised:
            Profiler()
    return "ConfigError", str(raised.value)


def refused_by_pemu_run(request, project, value, capsys):
    (project / "prog.py").write_text("print('ran')\n")
    words = [f"--repr={word}" for word in value]
    status = main(["run", "--db", str(project / "t.db"), *words, "prog.py"])
    captured = capsys.readouterr()
    assert (status, captured.out) == (2, "")
    assert not (project / "t.db").exists()
    return "exit status 2", captured.err


def refused_by_pytest(request, project, value, capsys):
    pytester = request.getfixturevalue("pytester")
    pytester.makepyfile(test_inner="def test_one():\n    assert True\n")
    words = [f"--pemu-repr={word}" for word in value]
    result = pytester.runpytest_inprocess("--pemu", f"--pemu-db={project / 't.db'}", *words)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    return "usage error", result.stderr.str()


def refused_by_django(request, project, value, capsys):
    request.getfixturevalue("django_shop")
    from django.core.exceptions import ImproperlyConfigured
    from django.test.utils import override_settings
    from pemu.middleware import PemuMiddleware

    # At start, as for PEMU_DB: a site that can't record says so once, not per request.
    with override_settings(PEMU_REPR=value), pytest.raises(ImproperlyConfigured) as raised:
        PemuMiddleware(lambda request: None)
    return "ImproperlyConfigured", str(raised.value)


@pytest.mark.parametrize(
    ("refuse", "value", "refused_as", "names"),
    [
        (refused_by_profiler, "myapp.*", "ValueError", "config['repr']"),
        (refused_by_profiler, "ALL", "ValueError", "config['repr']"),
        (refused_by_profiler, ["myapp.*", 3], "TypeError", "config['repr']"),
        (refused_by_profiler, [""], "ValueError", "config['repr']"),
        (refused_by_profiler, ["all", "myapp.*"], "ValueError", "config['repr']"),
        (refused_by_profiler, None, "TypeError", "config['repr']"),
        (refused_by_profiler, True, "TypeError", "config['repr']"),
        (refused_by_profiler, {"myapp.*": True}, "TypeError", "config['repr']"),
        (refused_by_profiler, b"all", "TypeError", "config['repr']"),
        (refused_in_pyproject, '"myapp.*"', "ConfigError", "tool.pemu.repr"),
        (refused_in_pyproject, "[1]", "ConfigError", "tool.pemu.repr"),
        (refused_in_pyproject, '[""]', "ConfigError", "tool.pemu.repr"),
        (refused_in_pyproject, "true", "ConfigError", "tool.pemu.repr"),
        (refused_in_environment, "all,myapp.*", "ConfigError", "PEMU_REPR"),
        (refused_by_pemu_run, [""], "exit status 2", "repr (command line)"),
        (refused_by_pemu_run, ["all", "myapp.*"], "exit status 2", "repr (command line)"),
        (refused_by_pytest, [""], "usage error", "--pemu-repr"),
        (refused_by_pytest, ["myapp.*", "all"], "usage error", "--pemu-repr"),
        (refused_by_django, "everything", "ImproperlyConfigured", "PEMU_REPR"),
        (refused_by_django, ["shop.*", None], "ImproperlyConfigured", "PEMU_REPR"),
    ],
)
def test_bad_values_are_refused_naming_the_setting(
    request, tmp_path, monkeypatch, capsys, received, refuse, value, refused_as, names
):
    project = project_for(request, tmp_path, refuse)
    enter_project(project, monkeypatch, "", None)
    what, message = refuse(request, project, value, capsys)
    assert what == refused_as
    assert names in message and "Traceback" not in message
    assert received == []
