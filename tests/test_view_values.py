"""Recorded values as the viewers write them: one line of Python-like text, and
JSON, for objects of the program (a map whose first key is None), the marks of
what the recorder left out, and dicts that must never read as objects."""

import json

import pytest
import viewer_traces as v
from pemu.view.values import is_object, jsonable, short

CART, CYCLE, WIDE = v.CART, v.CYCLE, v.WIDE


@pytest.mark.parametrize("value, expected", list(v.VALUE_LINES.values()), ids=list(v.VALUE_LINES))
def test_one_line(value, expected):
    assert short(value, 200) == expected


@pytest.mark.parametrize(
    "value, limit, expected",
    [
        # Where the line is short, the type's own name says enough.
        pytest.param(
            {None: "shop.models.cart.Cart", "owner": "ada", "items": [1, 2]},
            30,
            "Cart(owner='ada', items=[1, 2])"[:29] + "…",
            id="brief-names-when-cut",
        ),
        pytest.param(
            {"c": {None: "shop.Cart", "owner": "ada"}},
            31,
            "{'c': shop.Cart(owner='ada')}",
            id="qualified-names-when-they-fit",
        ),
        pytest.param(
            {None: "Cart", "owner": "a" * 40}, 20, "Cart(owner='aaaaaaa…", id="no-shorter-name"
        ),
    ],
)
def test_one_line_cut(value, limit, expected):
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
