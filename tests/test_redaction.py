"""Redaction: one list of names and one set of text rules, applied the same way by
both serializer modes (C++ and Python alike), the plugins' records, the
warnings on "pemu", and the command line and source label kept with the trace."""

import logging
import sys
import threading

import msgpack
import pytest
from conftest import all_records, decode, record, recording_config
from fixtures import ledger, sample
from pemu import frame_locals, middleware, plugins, serialize

R = "[redacted]"


def load(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


pytestmark = pytest.mark.usefixtures("default_redaction")


@pytest.fixture(
    params=[
        ("repr", False),
        ("lightweight", True),
        ("python repr", False),
        ("python lightweight", True),
    ],
    ids=lambda p: p[0],
)
def dump(request):
    """Each serializer: the C++ encoder's two modes, and the Python reference's."""
    name, light = request.param
    if name.startswith("python"):
        return lambda value: load(serialize._dump(value, light))
    function = serialize.dump_msgpack_lightweight_repr if light else serialize.dump_msgpack
    return lambda value: load(function(value))


NAMES = [
    # secret: what real code and real requests call their credentials
    ("password", True),
    ("pwd", True),
    ("db_pwd", True),
    ("passphrase", True),
    ("private_key", True),
    ("Private-Key", True),
    ("privateKey", True),
    ("credentials", True),
    ("X-Api-Key", True),
    ("apiKey", True),
    ("SECRET", True),
    ("client_secret", True),
    ("access_token", True),
    ("auth", True),
    ("basic_auth", True),
    ("HTTP_AUTHORIZATION", True),
    ("authenticator", True),
    ("sessionid", True),
    ("Set-Cookie", True),
    ("csrftoken", True),
    ("X-XSRF-TOKEN", True),
    ("signature", True),
    ("sig", True),
    ("X-Hub-Sig", True),
    ("dsn", True),
    ("DATABASE_DSN", True),
    # not secret, though close to a secret name
    ("author", False),
    ("authority", False),
    ("design", False),
    ("signal", False),
    ("username", False),
    ("key", False),
    ("pass", False),
    ("value", False),
]


@pytest.mark.parametrize("name, secret", NAMES)
def test_names(dump, name, secret):
    value = {name: "hunter2", "other": "visible"}
    assert dump(value) == {name: R if secret else "hunter2", "other": "visible"}
    # The plugins' records decide with the same list.
    fragments = middleware._secret_fragments(middleware.redaction_context({}))
    assert middleware._is_secret(name, fragments) is secret
    assert serialize.is_secret_key(name) is secret


VALUES = [
    ("postgres://u:pass@h/db", "postgres://u:[redacted]@h/db"),
    ("redis://:p%40ss@cache:6379/0", "redis://:[redacted]@cache:6379/0"),
    ("https://example.test/a:b@c", "https://example.test/a:b@c"),  # no user: in the path
    ("Bearer eyJhbGciOi.J9.eyJzdWIi", "Bearer [redacted]"),
    ("Authorization: Bearer abc123", "Authorization: [redacted]"),
    ("Basic dXNlcjpwYXNz", "Basic [redacted]"),  # user:pass
    ("Basic usage of the API", "Basic usage of the API"),  # no credentials there
    (
        "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAK\n-----END RSA PRIVATE KEY-----\n",
        "-----BEGIN RSA PRIVATE KEY-----[redacted]-----END RSA PRIVATE KEY-----\n",
    ),
    (
        "-----BEGIN PRIVATE KEY-----\nMIIEow" + "x" * 3000,
        "-----BEGIN PRIVATE KEY-----[redacted]…",
    ),
    ("-----BEGIN CERTIFICATE-----\nMIIB\n", "-----BEGIN CERTIFICATE-----\nMIIB\n"),
    ("page=2&password=hunter2&sort=asc", "page=2&password=[redacted]&sort=asc"),
    ("/login?user=bob&token=abc#top", "/login?user=bob&token=[redacted]#top"),
    ("Cookie: sessionid=abc; theme=dark", "Cookie: [redacted]"),
    ("Accept: */*\r\nX-Api-Key: k3y\r\nHost: h", "Accept: */*\r\nX-Api-Key: [redacted]\r\nHost: h"),
    ('{"user": "bob", "password": "hun\\"ter2"}', '{"user": "bob", "password": "[redacted]"}'),
    ("{'pin': 1, 'api_key': 12345}", "{'pin': 1, 'api_key': [redacted]}"),
    ("connect(host='h', password='pw')", "connect(host='h', password=[redacted])"),
    ("x" * 1100 + " token=abc", "x" * 1000 + "…"),
    ("ratio=1:2 at 12:30, a==b", "ratio=1:2 at 12:30, a==b"),
    ("hello", "hello"),
    ("pwd", "pwd"),
]


@pytest.mark.parametrize("text, shown", VALUES)
def test_values(dump, text, shown):
    # Whatever the name the text is found under, and also inside containers.
    assert dump(text) == shown
    assert dump({"note": [text]}) == {"note": [shown]}


class Account:
    """Its repr holds a password the way dataclasses and namedtuples show it."""

    def __repr__(self):
        return "Account(user='bob', password='hunter2', url='mysql://bob:pw@db/app')"


class Opaque:
    def __repr__(self):
        return "Opaque(hunter2)"


def test_reprs_are_searched_like_texts():
    serialize.configure(allow_repr="all")
    got = load(serialize.dump_msgpack([Account(), Opaque()]))
    assert got == [
        "Account(user='bob', password=[redacted], url='mysql://bob:[redacted]@db/app')",
        "Opaque(hunter2)",  # nothing marks it: a repr is never parsed
    ]
    assert load(serialize._dump([Account(), Opaque()], False)) == got


class Login:
    def __init__(self):
        self.user = "bob"
        self.password = "hunter2"
        self.url = "mysql://bob:pw@db/app"


def test_objects_are_redacted_by_their_attribute_names():
    name = f"{__name__}.Login"
    described = {None: name, "user": "bob", "password": R, "url": f"mysql://bob:{R}@db/app"}
    for dump in (serialize.dump_msgpack, lambda value: serialize._dump(value, False)):
        assert load(dump(Login())) == described
        # In a key, the description is a text: secret names' values are left out of it.
        (key,) = load(dump({(Login(),): 1}))
        assert key.startswith(f"({name}(user='bob', password='{R}', url=")


@pytest.mark.parametrize(
    "value, shown",
    [
        (("password", "hunter2"), ["password", R]),
        (["--password", "hunter2"], ["--password", R]),
        (
            ["mysql", "-u", "bob", "--password", "pw", "-h", "db"],
            ["mysql", "-u", "bob", "--password", R, "-h", "db"],
        ),
        (
            ["curl", "--oauth-token", "t0k", "--token=x"],
            ["curl", "--oauth-token", R, "--token=[redacted]"],
        ),
        ([("user", "bob"), ("passwd", "pw")], [["user", "bob"], ["passwd", R]]),
        (("password", "a", "b"), ["password", "a", "b"]),  # not a pair
        (["--verbose", "x"], ["--verbose", "x"]),
        (["pin", "1234"], ["pin", "1234"]),
        ({"password", "hunter2"}, None),  # a set has no order: no pairs
    ],
)
def test_pairs(dump, value, shown):
    if shown is None:
        assert sorted(dump(value)) == sorted(value)
    else:
        assert dump(value) == shown


class Sly(str):
    """A str whose own methods must never run while it is written."""

    def __getitem__(self, index):
        raise AssertionError("ran Sly.__getitem__")

    @property
    def __class__(self):
        raise AssertionError("read Sly.__class__")


def test_both_implementations_write_the_same_bytes():
    values = [
        Sly("page=1&token=abc"),
        [Sly("--token"), "t"],
        *(text for text, _ in VALUES),
        *({name: 1} for name, _ in NAMES),
        ["mysql", "--password", "pw"],
        ("token", "t"),
        "é postgres://ü:pässword@h/db",
        "😀 Bearer abc",
        Account(),
    ]
    for light in (False, True):
        function = serialize.dump_msgpack_lightweight_repr if light else serialize.dump_msgpack
        for value in values:
            assert function(value) == serialize._dump(value, light), value


def test_extra_secret_keys_and_redaction_off(dump):
    serialize.configure(extra_secret_keys=["Pin-Code"])
    value = {"pin_code": 1, "PIN-CODE": 2, "query": "a=1&pin-code=9", "pin": 3}
    assert dump(value) == {"pin_code": R, "PIN-CODE": R, "query": f"a=1&pin-code={R}", "pin": 3}
    serialize.configure(redact=False)
    value = {"password": "pw", "url": "postgres://u:pw@h/db", "args": ["--token", "t"]}
    assert dump(value) == value


# --- where else locals and arguments show ------------------------------------------


@pytest.fixture
def failing_serializer(monkeypatch):
    """Serializing locals that hold a password fails: the recorder warns."""
    original = serialize.dump_msgpack

    def dump_msgpack(value):
        if isinstance(value, dict) and "value" in value:
            raise RuntimeError("cannot serialize")
        return original(value)

    monkeypatch.setattr(serialize, "dump_msgpack", dump_msgpack)


def test_warnings_show_redacted_locals(failing_serializer, caplog, capsys):
    caplog.set_level(logging.WARNING, logger="pemu")
    record(sample.echo, {"password": "hunter2", "url": "postgres://u:pw@h/db"})
    messages = [r.getMessage() for r in caplog.records if r.name == "pemu"]
    assert messages
    for message in messages:
        assert "hunter2" not in message and ":pw@" not in message
        assert "'password': '[redacted]'" in message


@pytest.mark.parametrize(
    "settings, shown",
    [
        (
            serialize.ValueSettings(extra_secret_keys=["pin"], allow_repr="all"),
            ["'pin': '[redacted]'", "'password': '[redacted]'", "'money': 'Money(150)'"],
        ),
        (
            serialize.ValueSettings(redact=False),
            ["'pin': '1234'", "'password': 'hunter2'", "'money': {None: 'fixtures.ledger.Money'"],
        ),
    ],
    ids=["extra key and reprs", "redaction off"],
)
def test_warning_locals_follow_the_profilers_settings(failing_serializer, caplog, settings, shown):
    # Written by the profiler's settings, whatever the defaults are.
    caplog.set_level(logging.WARNING, logger="pemu")
    value = {"pin": "1234", "password": "hunter2", "money": ledger.Money(150)}
    record(sample.echo, value, value_settings=settings)
    messages = [r.getMessage() for r in caplog.records if r.name == "pemu"]
    assert messages
    for message in messages:
        assert all(part in message for part in shown), message


def test_warning_locals_are_text_only_when_shown(failing_serializer, monkeypatch, caplog):
    caplog.set_level(logging.ERROR, logger="pemu")
    texts = []

    def counted_text(self):
        texts.append(self)
        return "{}"

    monkeypatch.setattr(frame_locals.FrameLocals, "__str__", counted_text)
    monkeypatch.setattr(frame_locals.FrameLocals, "__repr__", counted_text)
    record(sample.echo, {"password": "hunter2"})
    assert texts == []
    caplog.set_level(logging.WARNING, logger="pemu")
    record(sample.echo, {"password": "hunter2"})
    assert texts  # the same path, once the warning is shown


@pytest.mark.parametrize(
    "argv, kept",
    [
        (
            ["app.py", "--password", "hunter2", "--token=abc", "-v", "postgres://u:pw@h/db"],
            ["app.py", "--password", R, f"--token={R}", "-v", f"postgres://u:{R}@h/db"],
        ),
        (["app.py", "--user", "bob", "x"], ["app.py", "--user", "bob", "x"]),
        (["token", "abc"], ["token", "abc"]),  # a program named "token"
        ([], []),
    ],
)
def test_command_line_keeps_every_argument_in_its_place(monkeypatch, argv, kept):
    monkeypatch.setattr(sys, "argv", argv)
    profiler, _ = record(sample.add, 1, 2)
    assert decode(profiler.native_profiler.build_trace())["command_line_args"] == kept
    serialize.configure(redact=False)
    profiler, _ = record(sample.add, 1, 2)
    assert decode(profiler.native_profiler.build_trace())["command_line_args"] == argv


@pytest.mark.parametrize(
    "argv, source, shown",
    [
        (
            ["app.py", "--token", "abc", "--password=pw", "-v"],
            None,
            f"app.py --token {R} --password={R} -v",
        ),
        ([], None, "python"),
        (["app.py"], "GET /login?token=abc&next=/", f"GET /login?token={R}&next=/"),
        (
            ["app.py"],
            "tests/t.py::test_login[password=pw]",
            f"tests/t.py::test_login[password={R}]",
        ),
        (["app.py"], "nightly import", "nightly import"),
    ],
    ids=["command line", "no command line", "request", "test", "plain label"],
)
def test_source_is_redacted_as_the_command_line(tmp_path, monkeypatch, argv, source, shown):
    from pemu.profiler import Profiler

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", argv)
    profiler = Profiler(source=source)
    assert profiler.source == shown
    serialize.configure(redact=False)
    assert profiler.source == (source or " ".join(argv) or "python")


# --- recordings at the same time --------------------------------------------------

SETTINGS_ARGS = ("hunter2", ledger.Money(150), "postgres://u:pw@h/db")


def _plugin_values(frame, event, arg, context):
    return {"token": "t0k", "money": ledger.Money(5)}


HOLD_ENTRY = {
    "co_names": ["hold"],
    "path_fragment": "sample.py",
    "call_type": "hold_call",
    "return_type": "hold_return",
    "process": _plugin_values,
}


def _written(profiler):
    """(the call of sample.hold's locals, its plugin record) in the profiler's trace."""
    records = all_records(decode(profiler.build_trace()))
    calls = [r for r in records if r.get("co_name") == "hold" and r["event"] == "call"]
    plugin = [r for r in records if r["type"] == "hold_call"]
    assert len(calls) == len(plugin) == 1
    return calls[0]["locals"], {k: plugin[0][k] for k in ("token", "money")}


def test_recordings_at_once_write_by_their_own_settings(tmp_path, monkeypatch):
    # A recording started while another runs (a request's in a server thread
    # during a recorded test session) writes by its settings, the other by its own.
    from pemu.profiler import Profiler

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(plugins, "load_plugin_data", lambda config: [HOLD_ENTRY])
    db = str(tmp_path / "t.db")
    outer = Profiler(recording_config({"threading": False}), db_path=db)
    inner = Profiler(
        recording_config({"threading": False, "redact": False, "repr": "all"}), db_path=db
    )
    inner_started, outer_done = threading.Event(), threading.Event()

    def record_inside():
        inner.start()
        try:
            inner_started.set()
            outer_done.wait(10)
            sample.hold(*SETTINGS_ARGS)
        finally:
            inner.stop()

    outer.start()
    try:
        thread = threading.Thread(target=record_inside)
        thread.start()
        inner_started.wait(10)
        sample.hold(*SETTINGS_ARGS)  # after the inner recording has started
        outer_done.set()
        thread.join()
    finally:
        outer.stop()
    assert _written(outer) == (
        {
            "password": R,
            "counted": {None: "fixtures.ledger.Money", "cents": 150},
            "url": f"postgres://u:{R}@h/db",
        },
        {"token": R, "money": {None: "fixtures.ledger.Money", "cents": 5}},
    )
    assert _written(inner) == (
        {"password": "hunter2", "counted": "Money(150)", "url": "postgres://u:pw@h/db"},
        {"token": "t0k", "money": "Money(5)"},
    )
    assert serialize.redacting() and serialize._defaults.repr_match is None
