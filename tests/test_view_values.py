"""Recorded values as the viewers write them: one line of Python-like text, and
JSON, for objects of the program (a map whose first key is None), the marks of
what the recorder left out, and dicts that must never read as objects."""

import json

import pytest
from pemu.view.values import is_object, jsonable, short

CART = {None: "shop.Cart", "owner": "ada", "items": [1, 2]}
CYCLE = {None: "shop.Cart", "owner": "ada", "me": {None: "shop.Cart", "…": "recursion"}}
DEEP = {None: "app.Node", "child": {None: "app.Node", "child": {None: "app.Node", "…": "too deep"}}}
WIDE = {None: "app.Wide", "a0": 0, "a1": 1, "…98 more": "…"}


@pytest.mark.parametrize(
    "value, limit, expected",
    [
        pytest.param(CART, 80, "shop.Cart(owner='ada', items=[1, 2])", id="object"),
        pytest.param({None: "app.Empty"}, 80, "app.Empty()", id="object-without-attributes"),
        pytest.param(
            CYCLE, 80, "shop.Cart(owner='ada', me=shop.Cart(… recursion))", id="recursion-mark"
        ),
        pytest.param(
            DEEP, 80, "app.Node(child=app.Node(child=app.Node(… too deep)))", id="too-deep-mark"
        ),
        pytest.param(
            {None: "app.Big", "…": "size limit"}, 80, "app.Big(… size limit)", id="size-limit-mark"
        ),
        pytest.param(WIDE, 80, "app.Wide(a0=0, a1=1, …98 more)", id="attributes-left-out"),
        pytest.param({"a": 1, "…3 more": "…"}, 80, "{'a': 1, …3 more}", id="dict-items-left-out"),
        pytest.param([1, 2, "…98 more"], 80, "[1, 2, …98 more]", id="list-items-left-out"),
        # A dict's keys are texts, "None" too: it stays a dict.
        pytest.param(
            {"None": "shop.Cart", "owner": "ada"},
            80,
            "{'None': 'shop.Cart', 'owner': 'ada'}",
            id="dict-keyed-None-text",
        ),
        pytest.param(
            {"__type__": "shop.Cart"}, 80, "{'__type__': 'shop.Cart'}", id="dict-keyed-type"
        ),
        # "…" is a mark only where the recorder puts it: in an object, or as "…N more": "…".
        pytest.param({"…": "recursion"}, 80, "{'…': 'recursion'}", id="dict-keyed-ellipsis"),
        pytest.param({"…3 more": "x"}, 80, "{'…3 more': 'x'}", id="more-key-with-other-value"),
        pytest.param(
            {"cart": CART, "n": [CART]},
            120,
            "{'cart': shop.Cart(owner='ada', items=[1, 2]), "
            "'n': [shop.Cart(owner='ada', items=[1, 2])]}",
            id="objects-inside-containers",
        ),
        # Where the line is short, the type's own name says enough.
        pytest.param(
            {None: "shop.models.cart.Cart", "owner": "ada", "items": [1, 2]},
            30,
            "Cart(owner='ada', items=[1, 2])"[:29] + "…",
            id="brief-type-names-when-cut",
        ),
        pytest.param(
            {None: "shop.Cart", "note": "<function f at 0x1>"},
            80,
            "shop.Cart(note=<function f at 0x1>)",
            id="described-text-unquoted",
        ),
    ],
)
def test_one_line(value, limit, expected):
    assert short(value, limit) == expected


def test_one_line_of_a_huge_object_costs_its_width():
    # A wide and deep value is written only as far as the line goes.
    value = {None: "app.Big", **{f"a{i}": [list(range(1000))] * 100 for i in range(100)}}
    text = short(value, 60)
    assert len(text) == 60 and text.startswith("Big(a0=[[0, 1, 2")


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param(
            CYCLE,
            {
                "__type__": "shop.Cart",
                "owner": "ada",
                "me": {"__type__": "shop.Cart", "…": "recursion"},
            },
            id="object-with-its-marks",
        ),
        pytest.param(WIDE, {"__type__": "app.Wide", "a0": 0, "a1": 1, "…98 more": "…"}, id="more"),
        pytest.param({"None": 1}, {"None": 1}, id="dict-keyed-None-text"),
        # A dict's own "__type__" key gets a backslash more: only objects have a bare one.
        pytest.param({"__type__": "x", "a": 1}, {"\\__type__": "x", "a": 1}, id="dict-keyed-type"),
        pytest.param({"\\__type__": 1}, {"\\\\__type__": 1}, id="dict-keyed-escaped-type"),
        pytest.param(
            {None: "app.Odd", "__type__": 1},
            {"__type__": "app.Odd", "\\__type__": 1},
            id="attribute-named-type",
        ),
        pytest.param({"__type__x": 1}, {"__type__x": 1}, id="other-keys-as-they-are"),
        pytest.param(
            [CART, b"\x00", float("nan")],
            [
                {"__type__": "shop.Cart", "owner": "ada", "items": [1, 2]},
                "b'\\x00'",
                "nan",
            ],
            id="inside-a-list",
        ),
    ],
)
def test_json(value, expected):
    converted = jsonable(value)
    assert converted == expected
    json.dumps(converted, allow_nan=False)  # and JSON holds it


@pytest.mark.parametrize(
    "value, expected",
    [
        (CART, True),
        ({None: "x"}, True),
        ({}, False),
        ({"None": "x"}, False),
        ({"a": 1, None: "x"}, False),  # the type entry comes first
        ([None], False),
        (None, False),
    ],
)
def test_what_is_an_object(value, expected):
    assert is_object(value) is expected
