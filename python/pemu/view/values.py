"""Recorded values as people read them: one line of text, and JSON.

The recorder writes an object of the program as a map whose first key is nil
(None once decoded), its value the type name, then one entry per attribute:
``{None: "shop.Cart", "owner": "ada", "items": [1, 2]}``. The keys of a dict
are always written as texts (``None`` itself becomes "None"), so a None key
means an object, never a dict.

What the recorder left out is written as entries too, and shown here as marks,
never as attributes or items:

- ``"…": "too deep"`` (or "recursion", "size limit"): an object not written
  with its attributes;
- ``"…12 more": "…"``: the attributes or dict items past those written;
- a list's last item ``"…12 more"``: the items past those written.

One line (:func:`short`) reads like Python: ``shop.Cart(owner='ada', items=[1, 2])``,
``shop.Node(value=1, next=shop.Node(… recursion))``, ``{'a': 1, …3 more}``; where
the line is too short for the qualified type names, the last part of each name
is shown instead (``Cart(owner='ada')``).

JSON (:func:`jsonable`), which the exports write and the viewer's page reads,
can't have a null key: an object becomes ``{"__type__": "shop.Cart", "owner":
"ada", ...}``, its other entries (marks included) as they were recorded. So
that a dict is never read as an object, a recorded key that is "__type__"
behind any number of backslashes gets one more (a dict ``{"__type__": 1}`` is
``{"\\\\__type__": 1}`` in JSON text): a reader drops one backslash from such keys, and
takes a map with a plain "__type__" key for an object.
"""

from __future__ import annotations

import math
import re
from typing import Any

TYPE_KEY = "__type__"
MARK = "…"  # the recorder's key of an object's cut, and its value of "…N more"

_MORE = re.compile(r"…\d+ more")
_ESCAPED_TYPE_KEY = re.compile(r"\\*__type__")
_BYTES_REPR = re.compile(r"b(['\"]).*\1", re.DOTALL)


# --- reading the recorded form ---------------------------------------------------


def is_object(value: Any) -> bool:
    """Whether `value` (decoded) is an object of the program, not a dict."""
    return type(value) is dict and bool(value) and next(iter(value)) is None


def type_name(value: dict[Any, Any]) -> str:
    """The type name of an object's map ("shop.Cart")."""
    name = value.get(None)
    return name if isinstance(name, str) and name else "?"


def brief_name(name: str) -> str:
    """The last part of a qualified name: "Cart" for "shop.Cart"."""
    return name.rsplit(".", 1)[-1] or name


def is_more(text: Any) -> bool:
    """ "…12 more": how many attributes or items the recorder left out."""
    return isinstance(text, str) and bool(_MORE.fullmatch(text))


def _mark_of(key: Any, item: Any, is_obj: bool) -> str | None:
    """The mark an entry stands for ("… recursion", "…12 more"), or None for
    an attribute or item of the program."""
    if is_obj and key == MARK and isinstance(item, str):
        return f"{MARK} {item}"
    if item == MARK and is_more(key):
        return key
    return None


# --- one line --------------------------------------------------------------------


def short(value: Any, limit: int = 80) -> str:
    """A one-line Python-like rendering of a recorded value, at most `limit` characters."""
    line = _Line(limit + 1, brief=False)
    line.put_value(value)
    text = "".join(line.parts)
    if len(text) > limit and line.named:
        # Too long with "shop.models.Cart(": the type's own name says enough.
        line = _Line(limit + 1, brief=True)
        line.put_value(value)
        text = "".join(line.parts)
    if len(text) > limit:
        text = text[: max(limit - 1, 0)] + "…"
    return text


class _Line:
    """Writes a value into `parts` until `budget` characters are spent; each
    writer returns False once they are, so that a huge value costs no more than
    the line shows."""

    __slots__ = ("brief", "budget", "named", "parts")

    def __init__(self, budget: int, brief: bool) -> None:
        self.parts: list[str] = []
        self.budget = budget
        self.brief = brief
        self.named = False  # whether the line shows a type's qualified name

    def put(self, text: str) -> bool:
        self.parts.append(text)
        self.budget -= len(text)
        return self.budget > 0

    def put_value(self, value: Any) -> bool:
        if isinstance(value, str):
            text = value[: self.budget + 2]
            if described(value):
                return self.put(one_line(text))
            return self.put(repr(text))
        if isinstance(value, (bytes, bytearray)):
            return self.put(repr(bytes(value[: self.budget + 2])))
        if is_object(value):
            name = type_name(value)
            self.named = self.named or brief_name(name) != name
            opener = f"{brief_name(name) if self.brief else name}("
            return self.put_map(opener, value, ")", True)
        if isinstance(value, dict):
            return self.put_map("{", value, "}", False)
        if isinstance(value, (list, tuple)):
            return self.put_list(value)
        return self.put(one_line(repr(value)))

    def put_map(self, opener: str, value: dict[Any, Any], closer: str, is_obj: bool) -> bool:
        # Entries in their order: the recorder writes its marks after the rest.
        if not self.put(opener):
            return False
        first = True
        for key, item in value.items():
            if key is None and is_obj:
                continue
            if not first and not self.put(", "):
                return False
            first = False
            mark = _mark_of(key, item, is_obj)
            if mark is not None:
                done = self.put(mark)
            elif is_obj:
                done = self.put(f"{key}=") and self.put_value(item)
            else:
                done = self.put_value(key) and self.put(": ") and self.put_value(item)
            if not done:
                return False
        return self.put(closer)

    def put_list(self, value: list[Any] | tuple[Any, ...]) -> bool:
        if not self.put("["):
            return False
        last = len(value) - 1
        for i, item in enumerate(value):
            if i and not self.put(", "):
                return False
            done = self.put(item) if i == last and is_more(item) else self.put_value(item)
            if not done:
                return False
        return self.put("]")


def described(text: str) -> bool:
    """Whether a recorded text stands for a value rather than being one: the
    recorder keeps some objects as their text ("<function f at 0x…>"), bytes
    it cut as b'...' and secrets as "[redacted]"; quoting those would make them
    look like strings of the program."""
    return (
        (text.startswith("<") and text.endswith(">"))
        or text == "[redacted]"
        or bool(_BYTES_REPR.fullmatch(text))
    )


def one_line(text: str) -> str:
    return " ".join(text.split()) if ("\n" in text or "\r" in text or "\t" in text) else text


# --- JSON ------------------------------------------------------------------------


def jsonable(value: Any, _level: int = 0) -> Any:
    """`value` as JSON can hold it: objects as {"__type__": name, ...} (see the
    module's text), bytes, odd keys and NaN as text."""
    if value is None or isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else repr(value)
    if _level > 100:
        return "…"
    if isinstance(value, (bytes, bytearray)):
        return repr(bytes(value))
    if isinstance(value, dict):
        out: dict[str, Any] = {}
        if is_object(value):
            out[TYPE_KEY] = type_name(value)
        for key, item in value.items():
            if key is None and TYPE_KEY in out:
                continue
            out[json_key(key)] = jsonable(item, _level + 1)
        return out
    if isinstance(value, (list, tuple)):
        return [jsonable(v, _level + 1) for v in value]
    return str(value)


def json_key(key: Any) -> str:
    """A recorded map key as a JSON key; "__type__" and its escaped forms get
    one more backslash, so that only an object's own tag is a bare "__type__"."""
    text = key if isinstance(key, str) else short(key, 200)
    if _ESCAPED_TYPE_KEY.fullmatch(text):
        return "\\" + text
    return text
