"""A long program for the scale benchmark (bench/scale.py): plain Python, no libraries.

    python bench/workloads/long_run.py [--scale 1.0]

Two parts, both of the kind people record:

- a tree-walking interpreter of a small language (a tokenizer generator, a
  recursive-descent parser, AST node classes, scopes chained by parent) running
  recursive Fibonacci, a sieve, quicksort and a hash-table exercise;
- a discrete-event simulation of a warehouse: generator processes that yield
  delays to a heap-based scheduler, shared docks, orders and statistics.

At scale 1.0 it runs about half a minute untraced on CPython 3.11 (a little
more on 3.9) and makes about 190 million calls of Python functions. It prints
one checksum line, so that a traced run can be checked against an untraced one.
"""

from __future__ import annotations

import argparse
import heapq
import random
import sys
from dataclasses import dataclass, field

# --- the language ------------------------------------------------------------------

KEYWORDS = {"def", "return", "if", "else", "while", "let", "and", "or", "not"}
SYMBOLS = ("==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "<", ">", "=", "(", ")")
SYMBOLS += ("{", "}", "[", "]", ",", ";")


@dataclass(frozen=True)
class Token:
    kind: str  # "num", "name", "kw", "sym", "end"
    text: str
    line: int


class LanguageError(Exception):
    pass


def tokenize(source: str):
    """Tokens one at a time: the parser pulls them as it needs them."""
    line = 1
    i = 0
    n = len(source)
    while i < n:
        ch = source[i]
        if ch == "\n":
            line += 1
            i += 1
        elif ch.isspace():
            i += 1
        elif ch == "#":
            while i < n and source[i] != "\n":
                i += 1
        elif ch.isdigit():
            start = i
            while i < n and source[i].isdigit():
                i += 1
            yield Token("num", source[start:i], line)
        elif ch.isalpha() or ch == "_":
            start = i
            while i < n and (source[i].isalnum() or source[i] == "_"):
                i += 1
            word = source[start:i]
            yield Token("kw" if word in KEYWORDS else "name", word, line)
        else:
            for symbol in SYMBOLS:
                if source.startswith(symbol, i):
                    yield Token("sym", symbol, line)
                    i += len(symbol)
                    break
            else:
                raise LanguageError(f"line {line}: unexpected {ch!r}")
    yield Token("end", "", line)


class Scope:
    """Variables of one call, falling back to the enclosing scope."""

    def __init__(self, parent: Scope | None = None):
        self.vars: dict[str, object] = {}
        self.parent = parent

    def lookup(self, name: str):
        if name in self.vars:
            return self.vars[name]
        if self.parent is None:
            raise LanguageError(f"undefined name {name}")
        return self.parent.lookup(name)

    def assign(self, name: str, value) -> None:
        scope = self
        while scope is not None:
            if name in scope.vars:
                scope.vars[name] = value
                return
            scope = scope.parent
        raise LanguageError(f"assignment to undefined name {name}")

    def define(self, name: str, value) -> None:
        self.vars[name] = value


class ReturnSignal(Exception):
    def __init__(self, value):
        self.value = value


class Node:
    def evaluate(self, scope: Scope):
        raise NotImplementedError


@dataclass
class Number(Node):
    value: int

    def evaluate(self, scope):
        return self.value


@dataclass
class Name(Node):
    name: str

    def evaluate(self, scope):
        return scope.lookup(self.name)


BINARY = {
    "+": lambda a, b: a + b,
    "-": lambda a, b: a - b,
    "*": lambda a, b: a * b,
    "/": lambda a, b: a // b,
    "%": lambda a, b: a % b,
    "<": lambda a, b: a < b,
    ">": lambda a, b: a > b,
    "<=": lambda a, b: a <= b,
    ">=": lambda a, b: a >= b,
    "==": lambda a, b: a == b,
    "!=": lambda a, b: a != b,
}


@dataclass
class Binary(Node):
    op: str
    left: Node
    right: Node

    def evaluate(self, scope):
        if self.op == "and":
            return self.left.evaluate(scope) and self.right.evaluate(scope)
        if self.op == "or":
            return self.left.evaluate(scope) or self.right.evaluate(scope)
        return BINARY[self.op](self.left.evaluate(scope), self.right.evaluate(scope))


@dataclass
class Not(Node):
    operand: Node

    def evaluate(self, scope):
        return not self.operand.evaluate(scope)


@dataclass
class ListLiteral(Node):
    items: list[Node]

    def evaluate(self, scope):
        return [item.evaluate(scope) for item in self.items]


@dataclass
class Index(Node):
    target: Node
    index: Node

    def evaluate(self, scope):
        return self.target.evaluate(scope)[self.index.evaluate(scope)]


@dataclass
class Call(Node):
    callee: Node
    args: list[Node]

    def evaluate(self, scope):
        function = self.callee.evaluate(scope)
        return function(*[arg.evaluate(scope) for arg in self.args])


@dataclass
class Let(Node):
    name: str
    value: Node

    def evaluate(self, scope):
        scope.define(self.name, self.value.evaluate(scope))


@dataclass
class Assign(Node):
    name: str
    value: Node

    def evaluate(self, scope):
        scope.assign(self.name, self.value.evaluate(scope))


@dataclass
class SetItem(Node):
    target: Node
    index: Node
    value: Node

    def evaluate(self, scope):
        self.target.evaluate(scope)[self.index.evaluate(scope)] = self.value.evaluate(scope)


@dataclass
class ExprStatement(Node):
    expr: Node

    def evaluate(self, scope):
        self.expr.evaluate(scope)


@dataclass
class Block(Node):
    body: list[Node]

    def evaluate(self, scope):
        for statement in self.body:
            statement.evaluate(scope)


@dataclass
class If(Node):
    test: Node
    then: Block
    otherwise: Block | None

    def evaluate(self, scope):
        if self.test.evaluate(scope):
            self.then.evaluate(scope)
        elif self.otherwise is not None:
            self.otherwise.evaluate(scope)


@dataclass
class While(Node):
    test: Node
    body: Block

    def evaluate(self, scope):
        while self.test.evaluate(scope):
            self.body.evaluate(scope)


@dataclass
class Return(Node):
    value: Node

    def evaluate(self, scope):
        raise ReturnSignal(self.value.evaluate(scope))


class Function:
    def __init__(self, name: str, params: list[str], body: Block, closure: Scope):
        self.name = name
        self.params = params
        self.body = body
        self.closure = closure

    def __call__(self, *args):
        if len(args) != len(self.params):
            raise LanguageError(f"{self.name} takes {len(self.params)} arguments")
        scope = Scope(self.closure)
        for param, arg in zip(self.params, args):
            scope.define(param, arg)
        try:
            self.body.evaluate(scope)
        except ReturnSignal as signal:
            return signal.value
        return None


@dataclass
class Def(Node):
    name: str
    params: list[str]
    body: Block

    def evaluate(self, scope):
        scope.define(self.name, Function(self.name, self.params, self.body, scope))


PRECEDENCE = [("or",), ("and",), ("==", "!="), ("<", ">", "<=", ">="), ("+", "-"), ("*", "/", "%")]


class Parser:
    def __init__(self, source: str):
        self.tokens = tokenize(source)
        self.current = next(self.tokens)

    def advance(self) -> Token:
        token = self.current
        self.current = next(self.tokens)
        return token

    def at(self, text: str) -> bool:
        return self.current.text == text and self.current.kind in ("sym", "kw")

    def expect(self, text: str) -> Token:
        if not self.at(text):
            raise LanguageError(f"line {self.current.line}: expected {text!r}")
        return self.advance()

    def program(self) -> Block:
        body = []
        while self.current.kind != "end":
            body.append(self.statement())
        return Block(body)

    def block(self) -> Block:
        self.expect("{")
        body = []
        while not self.at("}"):
            body.append(self.statement())
        self.expect("}")
        return Block(body)

    def statement(self) -> Node:
        if self.at("def"):
            self.advance()
            name = self.advance().text
            self.expect("(")
            params = []
            while not self.at(")"):
                params.append(self.advance().text)
                if not self.at(")"):
                    self.expect(",")
            self.expect(")")
            return Def(name, params, self.block())
        if self.at("let"):
            self.advance()
            name = self.advance().text
            self.expect("=")
            node = Let(name, self.expression())
            self.expect(";")
            return node
        if self.at("if"):
            self.advance()
            test = self.expression()
            then = self.block()
            otherwise = None
            if self.at("else"):
                self.advance()
                otherwise = self.block()
            return If(test, then, otherwise)
        if self.at("while"):
            self.advance()
            return While(self.expression(), self.block())
        if self.at("return"):
            self.advance()
            node = Return(self.expression())
            self.expect(";")
            return node
        return self.simple_statement()

    def simple_statement(self) -> Node:
        expr = self.expression()
        if self.at("="):
            self.advance()
            value = self.expression()
            self.expect(";")
            if isinstance(expr, Name):
                return Assign(expr.name, value)
            if isinstance(expr, Index):
                return SetItem(expr.target, expr.index, value)
            raise LanguageError("cannot assign to that")
        self.expect(";")
        return ExprStatement(expr)

    def expression(self, level: int = 0) -> Node:
        if level == len(PRECEDENCE):
            return self.unary()
        left = self.expression(level + 1)
        while self.current.text in PRECEDENCE[level] and self.current.kind in ("sym", "kw"):
            op = self.advance().text
            left = Binary(op, left, self.expression(level + 1))
        return left

    def unary(self) -> Node:
        if self.at("not"):
            self.advance()
            return Not(self.unary())
        if self.at("-"):
            self.advance()
            return Binary("-", Number(0), self.unary())
        return self.postfix(self.primary())

    def postfix(self, node: Node) -> Node:
        while True:
            if self.at("("):
                self.advance()
                args = []
                while not self.at(")"):
                    args.append(self.expression())
                    if not self.at(")"):
                        self.expect(",")
                self.expect(")")
                node = Call(node, args)
            elif self.at("["):
                self.advance()
                node = Index(node, self.expression())
                self.expect("]")
            else:
                return node

    def primary(self) -> Node:
        token = self.advance()
        if token.kind == "num":
            return Number(int(token.text))
        if token.kind == "name":
            return Name(token.text)
        if token.text == "(":
            node = self.expression()
            self.expect(")")
            return node
        if token.text == "[":
            items = []
            while not self.at("]"):
                items.append(self.expression())
                if not self.at("]"):
                    self.expect(",")
            self.expect("]")
            return ListLiteral(items)
        raise LanguageError(f"line {token.line}: unexpected {token.text!r}")


def builtins_scope() -> Scope:
    scope = Scope()
    scope.define("len", len)
    scope.define("append", lambda items, value: items.append(value))
    scope.define("range_list", lambda n: list(range(n)))
    return scope


PROGRAM = """
def fib(n) {
    if n < 2 { return n; }
    return fib(n - 1) + fib(n - 2);
}

def sieve(limit) {
    let flags = range_list(limit + 1);
    let i = 2;
    let count = 0;
    while i <= limit {
        if flags[i] != 0 {
            count = count + 1;
            let j = i * i;
            while j <= limit { flags[j] = 0; j = j + i; }
        }
        i = i + 1;
    }
    return count;
}

def quicksort(items) {
    if len(items) < 2 { return items; }
    let pivot = items[len(items) / 2];
    let less = []; let same = []; let more = [];
    let i = 0;
    while i < len(items) {
        let x = items[i];
        if x < pivot { append(less, x); }
        else { if x == pivot { append(same, x); } else { append(more, x); } }
        i = i + 1;
    }
    let out = quicksort(less);
    i = 0;
    while i < len(same) { append(out, same[i]); i = i + 1; }
    let rest = quicksort(more);
    i = 0;
    while i < len(rest) { append(out, rest[i]); i = i + 1; }
    return out;
}

def table_check(n) {
    let size = 97;
    let buckets = [];
    let i = 0;
    while i < size { append(buckets, []); i = i + 1; }
    i = 0;
    while i < n { append(buckets[(i * 31 + 7) % size], i); i = i + 1; }
    let longest = 0;
    i = 0;
    while i < size {
        if len(buckets[i]) > longest { longest = len(buckets[i]); }
        i = i + 1;
    }
    return longest;
}

def lcg_list(n, seed) {
    let out = [];
    let x = seed;
    while len(out) < n { x = (x * 1103515245 + 12345) % 2147483648; append(out, x % 1000); }
    return out;
}
"""


def run_interpreter(rounds: int) -> int:
    scope = builtins_scope()
    Parser(PROGRAM).program().evaluate(scope)
    checksum = 0
    for round_no in range(rounds):
        # The driver is parsed anew each round, as a REPL would.
        driver = f"""
            let a = fib(16);
            let b = sieve(3000);
            let c = quicksort(lcg_list(400, {round_no + 1}));
            let d = table_check(1500);
            let result = a + b + c[0] + c[len(c) - 1] + d;
        """
        Parser(driver).program().evaluate(scope)
        checksum = (checksum * 31 + scope.lookup("result")) % 1_000_000_007
    return checksum


# --- the simulation ----------------------------------------------------------------


@dataclass(order=True)
class Event:
    time: float
    seq: int
    process: object = field(compare=False)


class Scheduler:
    """Runs generator processes; each yields the delay until it wants to go on."""

    def __init__(self):
        self.now = 0.0
        self.queue: list[Event] = []
        self.seq = 0

    def start(self, process, delay: float = 0.0) -> None:
        self.seq += 1
        heapq.heappush(self.queue, Event(self.now + delay, self.seq, process))

    def run(self, until: float) -> None:
        while self.queue and self.queue[0].time <= until:
            event = heapq.heappop(self.queue)
            self.now = event.time
            try:
                delay = next(event.process)
            except StopIteration:
                continue
            self.start(event.process, delay)


@dataclass
class Order:
    number: int
    lines: list[tuple[str, int]]
    placed: float
    done: float | None = None

    def weight(self) -> int:
        return sum(quantity * len(item) for item, quantity in self.lines)


@dataclass
class Stats:
    finished: int = 0
    waited: float = 0.0
    longest_wait: float = 0.0
    items: int = 0

    def record(self, order: Order, now: float) -> None:
        order.done = now
        wait = now - order.placed
        self.finished += 1
        self.waited += wait
        self.longest_wait = max(self.longest_wait, wait)
        self.items += sum(quantity for _, quantity in order.lines)


class Warehouse:
    ITEMS = ("bolt", "nut", "washer", "gear", "spring", "bearing", "shaft", "pulley")

    def __init__(self, scheduler: Scheduler, docks: int, rng: random.Random):
        self.scheduler = scheduler
        self.free_docks = docks
        self.backlog: list[Order] = []
        self.stock = dict.fromkeys(self.ITEMS, 50)
        self.stats = Stats()
        self.rng = rng
        self.orders = 0

    def customers(self, count: int):
        for _ in range(count):
            self.orders += 1
            lines = [
                (self.rng.choice(self.ITEMS), self.rng.randint(1, 5))
                for _ in range(self.rng.randint(1, 4))
            ]
            self.backlog.append(Order(self.orders, lines, self.scheduler.now))
            self.dispatch()
            yield self.rng.expovariate(1.0)

    def dispatch(self) -> None:
        while self.free_docks and self.backlog:
            order = self.backlog.pop(0)
            if not self.reserve(order):
                self.backlog.append(order)
                return
            self.free_docks -= 1
            self.scheduler.start(self.pack(order))

    def reserve(self, order: Order) -> bool:
        if any(self.stock[item] < quantity for item, quantity in order.lines):
            return False
        for item, quantity in order.lines:
            self.stock[item] -= quantity
        return True

    def pack(self, order: Order):
        for item, quantity in order.lines:
            yield 0.05 * quantity + 0.01 * len(item)
        yield 0.02 * order.weight()
        self.stats.record(order, self.scheduler.now)
        self.free_docks += 1
        self.dispatch()

    def supplier(self, deliveries: int):
        for _ in range(deliveries):
            yield 1.5
            for item in self.ITEMS:
                self.stock[item] += self.rng.randint(5, 15)
            self.dispatch()


def run_simulation(orders: int, seed: int = 7) -> int:
    scheduler = Scheduler()
    warehouse = Warehouse(scheduler, docks=3, rng=random.Random(seed))
    scheduler.start(warehouse.customers(orders))
    scheduler.start(warehouse.supplier(orders))
    scheduler.run(until=float(orders) * 2.0)
    stats = warehouse.stats
    return stats.finished * 1_000 + stats.items + int(stats.longest_wait)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="work to do (1.0: ~30 s)")
    args = parser.parse_args(argv)
    if not args.scale > 0:
        parser.error("--scale must be above 0")
    interpreted = run_interpreter(max(1, round(240 * args.scale)))
    simulated = run_simulation(max(10, round(480_000 * args.scale)))
    print(f"checksum {interpreted} {simulated}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
