"""Hand-built trace documents for the viewer tests (pemu show / export / serve)."""

import msgpack

T0 = 1_000.0  # small, so that differences of microseconds stay exact enough


def frame(event, fid, name, ts, *, path="app.py:1", arg=None, local=None, thread=("MainThread", 1)):
    return {
        "path": path,
        "co_name": name.rsplit(".", 1)[-1],
        "qualname": name,
        "event": event,
        "frame_id": fid,
        "arg": arg,
        "locals": {} if local is None else local,
        "thread": thread[0],
        "thread_native_id": thread[1],
        "timestamp": T0 + ts,
        "type": "frame",
        "user_code_call_site": None,
    }


def call(fid, name, ts, **kw):
    return frame("call", fid, name, ts, **kw)


def ret(fid, name, ts, value=None, **kw):
    return frame("return", fid, name, ts, arg=value, **kw)


def plugin(rtype, ts, thread=("MainThread", 1), **fields):
    record = {
        "frame_id": None,
        "timestamp": T0 + ts,
        "thread": thread[0],
        "thread_native_id": thread[1],
        "user_code_call_site": None,
        "type": rtype,
    }
    record.update(fields)
    return record


def document(main, threads=None, trace_id="trc_view", source="python app.py"):
    return {
        "command_line_args": ["app.py"],
        "current_commit_sha": None,
        "frames": threads or {},
        "frames_of_interest": main,
        "main_thread_id": 1,
        "meta": {"version": "0.1.0", "source": source, "use_frame_boundaries": True},
        "timestamp": T0,
        "trace_id": trace_id,
    }


WORKER = ("worker", 2)
XSS = "<script>alert(1)</script>"


def sample():
    """Generator resumptions, a query, an orphan return, a cut frame, an open
    frame, and a second thread with an HTTP request and an XSS payload."""
    main = [
        call("f1", "app.main", 0.000, path="app.py:10", local={"n": 3}),
        call("g1", "app.numbers", 0.001, path="app.py:20"),
        ret("g1", "app.numbers", 0.0015, 1, path="app.py:22", local={"i": 1}),
        plugin("sql_query", 0.002, sql="SELECT name FROM users WHERE id = 1", duration=0.0002),
        call("g2", "app.numbers", 0.003, path="app.py:22", local={"i": 1}),
        ret("g2", "app.numbers", 0.0031, 2, path="app.py:22", local={"i": 2}),
        call("g3", "app.numbers", 0.004, path="app.py:22", local={"i": 2}),
        ret("g3", "app.numbers", 0.0042, None, path="app.py:21", local={"i": 3}),
        ret(None, "app.stray", 0.005, "lost", path="app.py:40"),
        call("h1", "app.helper", 0.006, path="app.py:30"),
        ret("f1", "app.main", 0.010, {"ok": True, "items": [1, 2]}, path="app.py:15"),
        call("t1", "app.tail", 0.011, path="app.py:50"),
        plugin("start_test", 0.012, nodeid="tests/test_app.py::test_tail"),
    ]
    worker = [
        call("w1", "app.work", 0.002, path="app.py:60", local={"html": XSS}, thread=WORKER),
        plugin("http_request", 0.0021, thread=WORKER, method="GET", url="http://example.test/x"),
        plugin("http_response", 0.0024, thread=WORKER, status=200, duration_ms=0.3),
        ret("w1", "app.work", 0.0025, XSS, path="app.py:62", local={"html": XSS}, thread=WORKER),
    ]
    return document(main, {2: worker})


def pack(doc):
    return msgpack.packb(doc, use_bin_type=True)


def save(db_path, doc):
    from pemu import db

    db.save_trace_in_sqlite(str(db_path), doc["trace_id"], timeout=5, msgpack=pack(doc))
    return doc["trace_id"]


def cut(ts, dropped, size, thread=("MainThread", 1)):
    """The record the recorder leaves where it dropped records at its size limit
    (its first key is "type", unlike other plugin records)."""
    return {
        "type": "trace_cut",
        "dropped_records": dropped,
        "dropped_bytes": size,
        "thread": thread[0],
        "thread_native_id": thread[1],
        "timestamp": T0 + ts,
        "frame_id": None,
        "user_code_call_site": None,
    }


def cut_sample():
    """A trace cut at its size limit: on the main thread inside three open calls,
    whose returns were left out but for main's; on a worker inside one call."""
    main = [
        call("f1", "app.main", 0.000, path="app.py:10"),
        call("f2", "app.loop", 0.001, path="app.py:12"),
        call("f3", "app.step", 0.002, path="app.py:14"),
        cut(0.003, 12_345, 4_700_000),
        ret("f9", "app.step", 0.004, 7, path="app.py:15"),
        ret("f1", "app.main", 0.005, None, path="app.py:11"),
    ]
    worker = [call("w1", "app.work", 0.001, thread=WORKER), cut(0.002, 10, 500, WORKER)]
    return document(main, {2: worker}, trace_id="trc_cut", source="python big.py")


def exception(fid, ts, line, thread=("MainThread", 1)):
    """The record the recorder puts before the return of a frame left by an
    exception (its first key is "type", as in the cut record)."""
    return {
        "type": "exception",
        "line": line,
        "frame_id": fid,
        "thread": thread[0],
        "thread_native_id": thread[1],
        "timestamp": T0 + ts,
        "user_code_call_site": None,
    }


def per_test_sample(outcome="failed"):
    """One test's trace of a session that began 5 s earlier: the test ran for
    3 ms, its helper raised."""
    start = 5.0
    main = [
        plugin("start_test", start, nodeid="tests/test_cart.py::test_total"),
        call("t", "tests.test_cart.test_total", start + 0.0005, path="tests/test_cart.py:3"),
        call("h", "cart.total", start + 0.001, path="cart.py:10"),
        exception("h", start + 0.0015, 12),
        ret("h", "cart.total", start + 0.0015, path="cart.py:12"),
        exception("t", start + 0.002, 4),
        ret("t", "tests.test_cart.test_total", start + 0.002, path="tests/test_cart.py:4"),
        plugin(
            "end_test",
            start + 0.003,
            nodeid="tests/test_cart.py::test_total",
            outcome=outcome,
            message="ValueError: no price",
        ),
    ]
    return document(main, trace_id="trc_test", source="pytest")


def query(ts, sql, params, caller, line, duration_ms=0.5):
    site = {"call_frame_id": caller, "line_number": line}
    begin = plugin("django_query", ts, sql=sql, params=params, user_code_call_site=site)
    end = plugin("django_query_end", ts + duration_ms / 1000, duration_ms=duration_ms)
    return [begin, end]


def request_sample():
    """A Django request whose view loads three authors one by one (an N+1),
    counts twice (a duplicate) and runs a helper that raises and is caught."""
    books = 'SELECT "book"."id", "book"."author_id" FROM "book"'
    author = 'SELECT "author"."name" FROM "author" WHERE "author"."id" = %s'
    count = 'SELECT COUNT(*) FROM "book"'
    main = [
        plugin("django_request", 0.0, method="GET", path="/books/", query_string="", headers={}),
        call("v", "shop.views.book_list", 0.001, path="shop/views.py:20"),
        *query(0.002, books, [], "v", 21),
        *query(0.003, author, [1], "v", 23),
        *query(0.004, author, [2], "v", 23),
        *query(0.005, author, [3], "v", 23),
        *query(0.006, count, [], "v", 25),
        *query(0.007, count, [], "v", 26),
        call("p", "shop.views.price_of", 0.008, path="shop/views.py:30"),
        exception("p", 0.0085, 31),
        ret("p", "shop.views.price_of", 0.0085, path="shop/views.py:31"),
        ret("v", "shop.views.book_list", 0.009, "<HttpResponse>", path="shop/views.py:28"),
        plugin("django_response", 0.010, status=200, content_type="text/html", duration_ms=10.0),
    ]
    return document(main, trace_id="trc_request", source="GET /books/")


# A program whose values are objects: a dataclass, a named tuple, a class whose
# instance holds itself, a chain deeper than the recorder writes, an object with
# more attributes than it writes, and a dict that only looks like an object.
OBJECTS_PROGRAM = """\
import collections
import dataclasses


@dataclasses.dataclass
class Point:
    x: int
    y: int


Pair = collections.namedtuple("Pair", "left right")


class Cart:
    def __init__(self, owner):
        self.owner = owner
        self.items = [1, 2]
        self.me = self


class Node:
    def __init__(self, child=None):
        self.child = child


class Wide:
    def __init__(self):
        for i in range(150):
            setattr(self, f"a{i}", i)


def pack(point, pair, cart, chain, wide, plain):
    return {"point": point, "cart": cart}


def main():
    chain = Node(Node(Node(Node(Node()))))
    plain = {"__type__": "not.an.Object", "owner": "bob"}
    return pack(Point(1, 2), Pair("l", [3]), Cart("ada"), chain, Wide(), plain)


main()
"""


# Recorded values (decoded) and the line every viewer shows of them.
CART = {None: "shop.Cart", "owner": "ada", "items": [1, 2]}
CYCLE = {None: "shop.Cart", "owner": "ada", "me": {None: "shop.Cart", "…": "recursion"}}
DEEP = {None: "app.Node", "child": {None: "app.Node", "child": {None: "app.Node", "…": "too deep"}}}
WIDE = {None: "app.Wide", "a0": 0, "a1": 1, "…98 more": "…"}
VALUE_LINES = {
    "object": (CART, "shop.Cart(owner='ada', items=[1, 2])"),
    "object-without-attributes": ({None: "app.Empty"}, "app.Empty()"),
    "recursion-mark": (CYCLE, "shop.Cart(owner='ada', me=shop.Cart(… recursion))"),
    "too-deep-mark": (DEEP, "app.Node(child=app.Node(child=app.Node(… too deep)))"),
    "size-limit-mark": ({None: "app.Big", "…": "size limit"}, "app.Big(… size limit)"),
    "attributes-left-out": (WIDE, "app.Wide(a0=0, a1=1, …98 more)"),
    "dict-items-left-out": ({"a": 1, "…3 more": "…"}, "{'a': 1, …3 more}"),
    "list-items-left-out": ([1, 2, "…98 more"], "[1, 2, …98 more]"),
    # A dict's keys are texts, "None" too: it stays a dict.
    "dict-keyed-None-text": (
        {"None": "shop.Cart", "owner": "ada"},
        "{'None': 'shop.Cart', 'owner': 'ada'}",
    ),
    "dict-keyed-type": ({"__type__": "shop.Cart"}, "{'__type__': 'shop.Cart'}"),
    "dict-keyed-escaped-type": ({"\\__type__": 1}, "{'\\\\__type__': 1}"),
    # "…" is a mark only where the recorder puts it: in an object, or as "…N more": "…".
    "dict-keyed-ellipsis": ({"…": "recursion"}, "{'…': 'recursion'}"),
    "more-key-with-other-value": ({"…3 more": "x"}, "{'…3 more': 'x'}"),
    "objects-inside-containers": (
        {"cart": CART, "n": [CART]},
        "{'cart': shop.Cart(owner='ada', items=[1, 2]), "
        "'n': [shop.Cart(owner='ada', items=[1, 2])]}",
    ),
    "described-text-unquoted": (
        {None: "shop.Cart", "note": "<function f at 0x1>", "when": None, "ok": True},
        "shop.Cart(note=<function f at 0x1>, when=None, ok=True)",
    ),
}
