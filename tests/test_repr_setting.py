"""The `repr` setting (the types whose own __repr__ the serializer may call),
from every configuration source, as the recorded values show it."""

import functools

import pytest
from conftest import all_records, decode
from fixtures.ledger import checkout
from pemu import config, db, serialize
from pemu.__main__ import main
from pemu.profiler import Profiler

pytest_plugins = ["pytester"]
# A setting a test gave must not reach the values of the tests after it.
pytestmark = pytest.mark.usefixtures("default_redaction")

MONEY, CART = "fixtures.ledger.Money", "fixtures.ledger.Cart"
BOTH = {MONEY, CART}
# What fixtures.ledger.checkout passes to pay(), by its repr and by its attributes.
BY_REPR = {MONEY: "Money(150)", CART: "Cart of ada"}
BY_ATTRIBUTES = {MONEY: {None: MONEY, "cents": 150}, CART: {None: CART, "owner": "ada"}}


def shown(reprs):
    """The recorded arguments of pay() when the types in `reprs` show their repr."""
    return {
        name: BY_REPR[t] if t in reprs else BY_ATTRIBUTES[t]
        for name, t in (("money", MONEY), ("cart", CART))
    }


def recorded(db_path):
    """The arguments of the one recorded call of fixtures.ledger.pay."""
    calls = [
        record["locals"]
        for trace in db.list_traces(db_path)
        for record in all_records(decode(db.load_trace(db_path, trace["id"])))
        if record["type"] == "frame" and record["co_name"] == "pay" and record["event"] == "call"
    ]
    assert len(calls) == 1, calls
    return calls[0]


@pytest.fixture
def configured(monkeypatch):
    """The allow_repr of every serialize.configure call from now on; the
    serializer itself is left as it was."""
    calls = []

    def configure(**settings):
        calls.append(settings.get("allow_repr"))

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


# Each records fixtures.ledger.checkout() into project/t.db, `given` (None: not
# given) being the setting of its own source.


def with_profiler(request, project, given):
    with Profiler({} if given is None else {"repr": given}, db_path=project / "t.db"):
        checkout()


def with_pemu_run(request, project, given):
    (project / "prog.py").write_text("from fixtures.ledger import checkout\n\ncheckout()\n")
    words = [word for pattern in given or () for word in ("--repr", pattern)]
    assert main(["run", "--quiet", "--db", str(project / "t.db"), *words, "prog.py"]) == 0


def with_pytest_option(request, project, given):
    pytester = request.getfixturevalue("pytester")
    pytester.makepyfile(
        test_inner="from fixtures.ledger import checkout\n\ndef test_one():\n    checkout()\n"
    )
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
        assert Client().get("/checkout/").status_code == 200
    middleware.flush_traces()


def project_for(request, tmp_path, source):
    # An inner pytest session runs in pytester's own folder.
    in_pytester = source in (with_pytest_option, refused_by_pytest)
    return request.getfixturevalue("pytester").path if in_pytester else tmp_path


@pytest.mark.parametrize(
    ("pyproject", "environ", "start", "given", "reprs"),
    [
        pytest.param("", None, with_profiler, None, set(), id="default-none"),
        pytest.param(
            f'repr = ["{MONEY}"]', None, with_profiler, None, {MONEY}, id="pyproject-pattern"
        ),
        pytest.param('repr = ["fixtures.*"]', None, with_profiler, None, BOTH, id="pyproject-glob"),
        pytest.param('repr = "all"', None, with_profiler, None, BOTH, id="pyproject-all"),
        pytest.param("repr = []", None, with_profiler, None, set(), id="pyproject-empty"),
        # A pattern is matched against the qualified name, whole.
        pytest.param(
            'repr = ["Money", "ledger.*", "fixtures.ledger.Mon"]',
            None,
            with_profiler,
            None,
            set(),
            id="pyproject-partial-names-match-nothing",
        ),
        pytest.param('repr = "all"', CART, with_profiler, None, {CART}, id="env-over-pyproject"),
        pytest.param("", f"{MONEY}, {CART}", with_profiler, None, BOTH, id="env-patterns"),
        pytest.param("", "all", with_profiler, None, BOTH, id="env-all"),
        pytest.param(
            'repr = "all"', "all", with_profiler, [MONEY], {MONEY}, id="config-over-env-pyproject"
        ),
        pytest.param("", MONEY, with_profiler, "all", BOTH, id="config-all-over-env"),
        pytest.param("", "all", with_profiler, [], set(), id="config-empty-over-env"),
        pytest.param("", None, with_profiler, (CART,), {CART}, id="config-tuple"),
        pytest.param("", "all", with_pemu_run, [MONEY], {MONEY}, id="cli-over-env"),
        pytest.param("", None, with_pemu_run, [MONEY, CART], BOTH, id="cli-repeated"),
        pytest.param("", None, with_pemu_run, [f"{MONEY},{CART}"], BOTH, id="cli-comma"),
        pytest.param(
            f'repr = ["{MONEY}"]', None, with_pemu_run, ["all"], BOTH, id="cli-all-over-pyproject"
        ),
        pytest.param(
            f'repr = ["{CART}"]', None, with_pemu_run, None, {CART}, id="cli-without-option"
        ),
        pytest.param("", "all", with_pytest_option, [CART], {CART}, id="pytest-option-over-env"),
        pytest.param("", None, with_pytest_option, [f"{MONEY},{CART}"], BOTH, id="pytest-comma"),
        pytest.param(
            f'repr = ["{MONEY}"]', None, with_pytest_option, ["all"], BOTH, id="pytest-option-all"
        ),
        pytest.param("", MONEY, with_pytest_option, None, {MONEY}, id="pytest-without-option"),
        pytest.param("", "all", with_django_setting, [MONEY], {MONEY}, id="django-over-env"),
        pytest.param(
            f'repr = ["{MONEY}"]', None, with_django_setting, "all", BOTH, id="django-all"
        ),
        pytest.param("", CART, with_django_setting, None, {CART}, id="django-without-setting"),
    ],
)
def test_recorded_values_follow_the_setting(
    request, tmp_path, monkeypatch, pyproject, environ, start, given, reprs
):
    project = project_for(request, tmp_path, start)
    enter_project(project, monkeypatch, pyproject, environ)
    start(request, project, given)
    assert recorded(project / "t.db") == shown(reprs)


@pytest.mark.parametrize(
    ("given", "reprs"),
    [([], set()), ([MONEY], {MONEY}), ("all", BOTH)],
    ids=["none", "pattern", "all"],
)
@pytest.mark.parametrize("serializer", ["C++ encoder", "Python reference"])
def test_both_serializers_follow_the_setting(tmp_path, monkeypatch, serializer, given, reprs):
    if serializer == "Python reference":
        # The hook finds the serializer by name in pemu.serialize every time.
        reference = functools.partial(serialize._dump, light=False)
        monkeypatch.setattr(serialize, "dump_msgpack", reference)
    enter_project(tmp_path, monkeypatch, "", None)
    with_profiler(None, tmp_path, given)
    assert recorded(tmp_path / "t.db") == shown(reprs)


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
        (refused_by_pemu_run, ["all,myapp.*"], "exit status 2", "repr (command line)"),
        (refused_by_pemu_run, ["a.*,,b.*"], "exit status 2", "repr (command line)"),
        (refused_by_pytest, [""], "usage error", "--pemu-repr"),
        (refused_by_pytest, ["myapp.*", "all"], "usage error", "--pemu-repr"),
        (refused_by_pytest, ["myapp.*,"], "usage error", "--pemu-repr"),
        (refused_by_django, "everything", "ImproperlyConfigured", "PEMU_REPR"),
        (refused_by_django, ["shop.*", None], "ImproperlyConfigured", "PEMU_REPR"),
    ],
)
def test_bad_values_are_refused_naming_the_setting(
    request, tmp_path, monkeypatch, capsys, configured, refuse, value, refused_as, names
):
    project = project_for(request, tmp_path, refuse)
    enter_project(project, monkeypatch, "", None)
    what, message = refuse(request, project, value, capsys)
    assert what == refused_as
    assert names in message and "Traceback" not in message
    assert configured == []
