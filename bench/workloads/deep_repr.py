"""A recursive-descent parser of an expression nested 1,000 parentheses deep, tested
as a parser's suite tests it: the tree it builds must give its source text back, and
its value is computed by walking it.

Every node's ``__repr__`` formats its whole subtree (nested ``!r``), and the
recursion holds nodes in its arguments, locals and return values. The program never
calls that repr: its own work grows with the depth. A recorder that describes values
by their repr writes, at every call and return, a text as long as the subtree below
that frame: its work grows with the square of the depth (and building one such text,
nested f-strings, with the square of its subtree).

On 3.12 repr() of a tree this deep raises RecursionError (a C recursion limit counts
every nested repr()), so a recorder calling it there fails half-way down each tree
rather than at the bottom.
"""

from __future__ import annotations

import sys

DEPTH = 1000
ROUNDS = 12
OPERATORS = ("+", "*", "-")
MODULUS = 1_000_003
# Two parser frames a level and, under a recorder calling repr, one __repr__
# frame a level of the subtree on top of them.
RECURSION_LIMIT = 4 * DEPTH + 1000


class Number:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Number({self.value})"


class Operation:
    def __init__(self, operator, left, right):
        self.operator = operator
        self.left = left
        self.right = right

    def __repr__(self):
        # The whole subtree, as a parser's author reads it in a failing test.
        return f"Operation({self.operator!r}, {self.left!r}, {self.right!r})"


def source(depth: int) -> str:
    """ "(0 + (1 * (2 - ... (depth) ...)))": every level one operation whose
    right operand is the next level."""
    opening = "".join(f"({i} {OPERATORS[i % 3]} " for i in range(depth))
    return opening + str(depth) + ")" * depth


def tokenize(text: str) -> list[tuple[str, str]]:
    """(kind, text) pairs in one pass over the characters, as hand-written
    tokenizers go."""
    tokens = []
    i, n = 0, len(text)
    while i < n:
        ch = text[i]
        if ch.isspace():
            i += 1
        elif ch.isdigit():
            start = i
            while i < n and text[i].isdigit():
                i += 1
            tokens.append(("number", text[start:i]))
        elif ch in "()+*-":
            tokens.append(("symbol", ch))
            i += 1
        else:
            raise SyntaxError(f"unexpected {ch!r} at {i}")
    tokens.append(("end", ""))
    return tokens


class Parser:
    def __init__(self, tokens):
        self.tokens = tokens
        self.position = 0

    def expression(self):
        left = self.operand()
        while self.tokens[self.position][1] in OPERATORS:
            operator = self.tokens[self.position][1]
            self.position += 1
            right = self.operand()
            left = Operation(operator, left, right)
        return left

    def operand(self):
        kind, text = self.tokens[self.position]
        self.position += 1
        if kind == "number":
            return Number(int(text))
        if text != "(":
            raise SyntaxError(f"unexpected {text!r}")
        node = self.expression()
        if self.tokens[self.position][1] != ")":
            raise SyntaxError("expected )")
        self.position += 1
        return node


def evaluate(node):
    if type(node) is Number:
        return node.value
    left = evaluate(node.left)
    right = evaluate(node.right)
    if node.operator == "+":
        return (left + right) % MODULUS
    if node.operator == "*":
        return left * right % MODULUS
    return (left - right) % MODULUS


def parse(text: str):
    return Parser(tokenize(text)).expression()


def unparse(node) -> str:
    """The source text of a tree, every operation in parentheses."""
    if type(node) is Number:
        return str(node.value)
    return f"({unparse(node.left)} {node.operator} {unparse(node.right)})"


def check(text: str) -> int:
    """One test of the parser: the tree it builds gives the text back, then its value."""
    tree = parse(text)
    if unparse(tree) != text:
        raise AssertionError("the parsed tree does not give its source back")
    return evaluate(tree)


def run(scale=1.0):
    if sys.getrecursionlimit() < RECURSION_LIMIT:
        sys.setrecursionlimit(RECURSION_LIMIT)
    text = source(DEPTH)
    total = 0
    for _ in range(max(1, round(ROUNDS * scale))):
        total += check(text)
    return total
