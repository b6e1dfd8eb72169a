"""Plugin entries read when a profiler is registered: their checks, grouping and load order.

Entries come from a stand-in `pemu.plugins.load_plugin_data`; what was loaded is observed
through the plugin records written while fixture code runs.
"""

import collections
import sys

import pemu.plugins
import pytest
from conftest import (
    MISSING,
    PLUGIN_APP,
    PLUGIN_RECORD_KEYS,
    FakeProfiler,
    decode,
    plugin_entry,
    record,
    recording_config,
)
from fixtures import plugin_app
from pemu import _pemu

APP = PLUGIN_APP
BUILTIN_KEYS = PLUGIN_RECORD_KEYS
entry = plugin_entry


def use_plugins(monkeypatch, data):
    monkeypatch.setattr(pemu.plugins, "load_plugin_data", lambda config: data)


def records_of(fn, *args, **attributes):
    profiler, _ = record(fn, *args, **attributes)
    return decode(profiler.native_profiler.build_trace())["frames_of_interest"]


def kinds(records):
    """(type, co_name or event) of each record: frames by their event, plugin records by type."""
    return [r["type"] if r["type"] != "frame" else ("frame", r["event"]) for r in records]


def failed_registration():
    """Registers a profiler that must fail; returns the exception and checks nothing stayed."""
    profiler = FakeProfiler(config=recording_config())
    try:
        _pemu.register_profiler(profiler)
    except BaseException as error:  # noqa: BLE001 - the type is what the tests check
        failure = error
    else:
        pytest.fail("register_profiler accepted the plugin data")
    assert sys.getprofile() is None
    assert not hasattr(profiler, "native_profiler")
    return failure


class Nested:
    class Entry(dict):
        """Only its qualified type name matters: the entry check names it."""


def failing_names():
    yield "handler"
    raise RuntimeError("co_names broke halfway")


def failing_context(config):
    raise ValueError("no context today")


# (plugin data factory, exception type, exact message)
LOADING_ERRORS = {
    "entry is a list": (
        lambda: [["handler"]],
        TypeError,
        "'list' object cannot be converted to 'dict'",
    ),
    "entry is None": (lambda: [None], TypeError, "'NoneType' object cannot be converted to 'dict'"),
    "second entry is not a dict": (
        lambda: [entry(), ("handler",)],
        TypeError,
        "'tuple' object cannot be converted to 'dict'",
    ),
    "co_names missing": (lambda: [entry(co_names=MISSING)], KeyError, "'co_names'"),
    "path_fragment missing": (lambda: [entry(path_fragment=MISSING)], KeyError, "'path_fragment'"),
    "call_type missing": (lambda: [entry(call_type=MISSING)], KeyError, "'call_type'"),
    "return_type missing": (lambda: [entry(return_type=MISSING)], KeyError, "'return_type'"),
    "co_names not iterable": (
        lambda: [entry(co_names=5)],
        TypeError,
        "'int' object is not iterable",
    ),
    "co_names iteration raises": (
        lambda: [entry(co_names=failing_names())],
        RuntimeError,
        "co_names broke halfway",
    ),
    "co_names item not a str": (
        lambda: [entry(co_names=["handler", b"view"])],
        TypeError,
        "'bytes' object cannot be converted to 'str'",
    ),
    "co_names item not UTF-8": (
        lambda: [entry(co_names=["\udcff"])],
        UnicodeEncodeError,
        "'utf-8' codec can't encode character '\\udcff' in position 0: surrogates not allowed",
    ),
    "path_fragment not a str": (
        lambda: [entry(path_fragment=b"plugin_app")],
        TypeError,
        "'bytes' object cannot be converted to 'str'",
    ),
    "path_fragment not UTF-8": (
        lambda: [entry(path_fragment="app\ud800")],
        UnicodeEncodeError,
        "'utf-8' codec can't encode character '\\ud800' in position 3: surrogates not allowed",
    ),
    "call_type not a str": (
        lambda: [entry(call_type=1)],
        TypeError,
        "'int' object cannot be converted to 'str'",
    ),
    "return_type None": (
        lambda: [entry(return_type=None)],
        TypeError,
        "'NoneType' object cannot be converted to 'str'",
    ),
    "subtype None": (
        lambda: [entry(subtype=None)],
        TypeError,
        "'NoneType' object cannot be converted to 'str'",
    ),
    "subtype not a str": (
        lambda: [entry(subtype=["orm"])],
        TypeError,
        "'list' object cannot be converted to 'str'",
    ),
    "events is a set": (
        lambda: [entry(events={"call"})],
        TypeError,
        "'set' object cannot be converted to 'sequence'",
    ),
    "events is an int": (
        lambda: [entry(events=1)],
        TypeError,
        "'int' object cannot be converted to 'sequence'",
    ),
    "events item not a str": (
        lambda: [entry(events=["call", None])],
        TypeError,
        "'NoneType' object cannot be converted to 'str'",
    ),
    "build_context raises": (
        lambda: [entry(build_context=failing_context)],
        ValueError,
        "no context today",
    ),
    "build_context returns a list": (
        lambda: [entry(build_context=lambda config: [])],
        TypeError,
        "'list' object cannot be converted to 'dict'",
    ),
    "build_context returns a Mapping that is not a dict": (
        lambda: [entry(build_context=lambda config: collections.ChainMap())],
        TypeError,
        "'ChainMap' object cannot be converted to 'dict'",
    ),
    "build_context not callable": (
        lambda: [entry(build_context=5)],
        TypeError,
        "'int' object is not callable",
    ),
    # Type errors name the type by its qualified name.
    "nested class named by qualname": (
        lambda: [entry(call_type=Nested.Entry())],
        TypeError,
        "'Nested.Entry' object cannot be converted to 'str'",
    ),
}


@pytest.mark.parametrize(
    "data, error_type, message", list(LOADING_ERRORS.values()), ids=list(LOADING_ERRORS)
)
def test_faulty_plugin_data_fails_registration(monkeypatch, data, error_type, message):
    use_plugins(monkeypatch, data())
    error = failed_registration()
    assert type(error) is error_type
    assert str(error) == message


def test_events_given_as_a_str_fails_registration(monkeypatch):
    use_plugins(monkeypatch, [entry(events="call")])
    error = failed_registration()
    assert type(error) is TypeError
    assert "str" in str(error)


def unimportable(monkeypatch):
    monkeypatch.setitem(sys.modules, "pemu.plugins", None)


def no_loader(monkeypatch):
    monkeypatch.delattr(pemu.plugins, "load_plugin_data")


def raising_loader(monkeypatch):
    def load_plugin_data(config):
        raise LookupError("no plugins here")

    monkeypatch.setattr(pemu.plugins, "load_plugin_data", load_plugin_data)


def loader_not_callable(monkeypatch):
    monkeypatch.setattr(pemu.plugins, "load_plugin_data", [entry()])


def loader_returns_tuple(monkeypatch):
    use_plugins(monkeypatch, (entry(),))


def loader_returns_none(monkeypatch):
    use_plugins(monkeypatch, None)


@pytest.mark.parametrize(
    "setup, message",
    [
        (unimportable, "pemu.plugins should always be importable"),
        (no_loader, "load_plugin_data should exist"),
        (raising_loader, "load_plugin_data should be callable"),
        (loader_not_callable, "load_plugin_data should be callable"),
        (loader_returns_tuple, "load_plugin_data should return a list"),
        (loader_returns_none, "load_plugin_data should return a list"),
    ],
)
def test_companion_contract_failures(monkeypatch, setup, message):
    setup(monkeypatch)
    error = failed_registration()
    assert type(error) is SystemError
    assert str(error) == message


@pytest.mark.parametrize(
    "bad_entry",
    [
        pytest.param(
            lambda call, process: entry(call=call, process=process, events=[1]), id="events"
        ),
        pytest.param(
            lambda call, process: entry(call=call, process=process, co_names=["handler", 2]),
            id="second name",
        ),
        pytest.param(
            lambda call, process: entry(call=call, process=process, subtype=None), id="subtype"
        ),
    ],
)
def test_failed_loading_releases_every_reference(monkeypatch, bad_entry):
    def call(frame, event, arg, context):
        return True

    def process(frame, event, arg, context):
        return {}

    context = {"fresh": True}

    def build_context(config):
        return context

    good = entry(
        co_names=["handler", "view"], call=call, process=process, build_context=build_context
    )
    data = [good, bad_entry(call, process)]
    use_plugins(monkeypatch, data)
    watched = (call, process, context)
    before = [sys.getrefcount(obj) for obj in watched]
    failed_registration()
    assert [sys.getrefcount(obj) for obj in watched] == before


class TestAcceptedShapes:
    @pytest.mark.parametrize(
        "data",
        [
            pytest.param(lambda: [entry()], id="plain"),
            pytest.param(lambda: type("Entries", (list,), {})([entry()]), id="list subclass"),
            pytest.param(lambda: [collections.OrderedDict(entry())], id="dict subclass entry"),
            pytest.param(lambda: [entry(co_names=("handler",))], id="co_names tuple"),
            pytest.param(lambda: [entry(co_names=iter(["handler"]))], id="co_names iterator"),
            pytest.param(lambda: [entry(co_names={"handler": 1})], id="co_names dict"),
            pytest.param(lambda: [entry(events=("call", "return"))], id="events tuple"),
            pytest.param(lambda: [entry(other_key=object())], id="unknown key ignored"),
        ],
    )
    def test_entry_forms_that_load(self, monkeypatch, data):
        use_plugins(monkeypatch, data())
        records = records_of(plugin_app.handler, 2)
        assert kinds(records) == [
            "handler_call",
            ("frame", "call"),
            ("frame", "return"),
            "handler_return",
        ]

    def test_dict_subclass_required_keys_by_subscription_optional_by_lookup(self, monkeypatch):
        class Defaults(dict):
            def __missing__(self, key):
                return {"call_type": "from_missing", "subtype": "never_used"}[key]

        use_plugins(monkeypatch, [Defaults(entry(call_type=MISSING))])
        call, *_, ret = records_of(plugin_app.handler, 2)
        assert call["type"] == "from_missing"
        assert "subtype" not in call and "subtype" not in ret

    def test_empty_list_records_frames_only(self, monkeypatch):
        use_plugins(monkeypatch, [])
        records = records_of(plugin_app.view, 1)
        assert {r["type"] for r in records} == {"frame"}
        assert len(records) == 4

    def test_config_is_passed_to_the_loader(self, monkeypatch):
        seen = []

        def load_plugin_data(*args, **kwargs):
            seen.append((args, kwargs))
            return []

        monkeypatch.setattr(pemu.plugins, "load_plugin_data", load_plugin_data)
        profiler = FakeProfiler(config={"anything": 1})
        _pemu.register_profiler(profiler)
        _pemu.register_noop_profiler()
        assert len(seen) == 1
        (args, kwargs) = seen[0]
        assert kwargs == {} and len(args) == 1 and args[0] is profiler.config

    def test_callables_are_not_checked_at_load(self, monkeypatch, caplog):
        use_plugins(monkeypatch, [entry(call=5), entry(process="not callable")])
        with caplog.at_level("WARNING", logger="pemu"):
            records = records_of(plugin_app.handler, 2)
        assert {r["type"] for r in records} == {"frame"}
        errors = [str(r.exc_info[1]) for r in caplog.records if r.name == "pemu"]
        assert (
            errors
            == [
                "'int' object is not callable",
                "'str' object is not callable",
            ]
            * 2
        )

    def test_empty_path_fragment_matches_every_file(self, monkeypatch):
        use_plugins(monkeypatch, [entry(co_names=["loads", "handler"], path_fragment="")])
        records = records_of(plugin_app.parse, "[1]")
        assert [r["type"] for r in records if r["type"] != "frame"] == [
            "handler_call",  # json.loads, a library frame
            "handler_return",
        ]


class TestGroupingAndOrder:
    @pytest.mark.parametrize(
        "entries, on_call",
        [
            pytest.param(
                [
                    entry(co_names=["dispatch"], call_type="first", return_type="first_ret"),
                    entry(co_names=["dispatch"], call_type="second", return_type="second_ret"),
                ],
                ["first", "second"],
                id="two entries",
            ),
            pytest.param(
                [
                    entry(
                        co_names=["dispatch", "get", "dispatch"], call_type="d", return_type="d_ret"
                    )
                ],
                ["d", "d"],
                id="name listed twice",
            ),
            pytest.param(
                [
                    entry(co_names=["get"], call_type="other", return_type="other_ret"),
                    entry(co_names=["dispatch"], call_type="only", return_type="only_ret"),
                ],
                ["only"],
                id="filed by name",
            ),
        ],
    )
    def test_processors_of_one_name_in_load_order(self, monkeypatch, entries, on_call):
        use_plugins(monkeypatch, entries)
        records = records_of(plugin_app.dispatch)
        on_return = [f"{kind}_ret" for kind in reversed(on_call)]
        assert kinds(records) == [*on_call, ("frame", "call"), ("frame", "return"), *on_return]

    def test_names_of_one_entry_share_its_context(self, monkeypatch):
        contexts = []

        def build_context(config):
            contexts.append({"count": 0})
            return contexts[-1]

        def process(frame, event, arg, context):
            context["count"] += 1
            return {"count": context["count"], "same": context is contexts[0]}

        use_plugins(
            monkeypatch,
            [entry(co_names=["get", "post"], build_context=build_context, process=process)],
        )
        records = [r for r in records_of(plugin_app.serve) if r["type"] != "frame"]
        assert [(r["count"], r["same"]) for r in records] == [(i, True) for i in range(1, 5)]
        assert len(contexts) == 1

    def test_entries_have_their_own_contexts(self, monkeypatch):
        def process(frame, event, arg, context):
            context.setdefault("seen", []).append(frame.f_code.co_name)
            return {"seen": list(context["seen"])}

        use_plugins(
            monkeypatch,
            [entry(co_names=["get"], process=process), entry(co_names=["post"], process=process)],
        )
        records = [r for r in records_of(plugin_app.serve) if r["type"] != "frame"]
        assert [r["seen"] for r in records] == [["get"], ["get", "get"], ["post"], ["post", "post"]]

    def test_build_context_runs_once_per_entry_with_the_config(self, monkeypatch):
        calls = []

        def build_context(*args, **kwargs):
            calls.append((args, kwargs))
            return {}

        data = [
            entry(co_names=["get", "post"], build_context=build_context),
            # No names: the required keys are never read, the context is still built.
            {"co_names": [], "build_context": build_context},
        ]
        use_plugins(monkeypatch, data)
        profiler, _ = record(plugin_app.serve)
        assert len(calls) == 2
        for args, kwargs in calls:
            assert kwargs == {} and len(args) == 1 and args[0] is profiler.config

    @pytest.mark.parametrize("build_context", [MISSING, None])
    def test_absent_build_context_gives_an_empty_dict(self, monkeypatch, build_context):
        seen = []

        def process(frame, event, arg, context):
            seen.append((type(context), dict(context)))
            context["touched"] = True
            return {}

        use_plugins(
            monkeypatch,
            [
                entry(co_names=["get"], process=process, build_context=build_context),
                entry(co_names=["post"], process=process, build_context=build_context),
            ],
        )
        record(plugin_app.serve)
        # A new dict per entry: the second entry does not see the first's change.
        assert seen == [
            (dict, {}),
            (dict, {"touched": True}),
            (dict, {}),
            (dict, {"touched": True}),
        ]

    def test_none_counts_as_absent(self, monkeypatch, caplog):
        use_plugins(monkeypatch, [entry(build_context=None, call=None, process=None, events=None)])
        with caplog.at_level("WARNING", logger="pemu"):
            records = records_of(plugin_app.handler, 2)
        assert not [r for r in caplog.records if r.name == "pemu"]
        call, _, _, ret = records
        assert (call["type"], ret["type"]) == ("handler_call", "handler_return")
        assert list(call) == BUILTIN_KEYS and list(ret) == BUILTIN_KEYS

    @pytest.mark.parametrize("change", ["clear", "append"])
    def test_list_changed_while_loading(self, monkeypatch, change):
        data = []

        def build_context(config):
            if change == "clear":
                data.clear()
            else:
                data.append("not an entry, never read")
            return {}

        data.extend(
            [
                entry(co_names=["get"], build_context=build_context),
                entry(co_names=["post"], call_type="post_call"),
            ]
        )
        use_plugins(monkeypatch, data)
        records = [r["type"] for r in records_of(plugin_app.serve) if r["type"] != "frame"]
        if change == "clear":
            assert records == ["handler_call", "handler_return"]
        else:
            assert records == ["handler_call", "handler_return", "post_call", "handler_return"]
