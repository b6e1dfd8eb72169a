"""A pipeline of generator stages: `yield from`, generator expressions fed into
generator functions and a filter stage. Every value is an int, a short string
or a small tuple, so a recorder's cost here is that of builtin values."""

ROUNDS = 180
WORDS = ("ant", "bee", "cat", "dog", "elk", "fox", "gnu")


def numbers(n):
    yield from range(n)


def tagged(values):
    for v in values:
        yield v, WORDS[v % 7]


def keep_odd(pairs):
    for v, word in pairs:
        if v % 2:
            yield v, word


def in_pairs(items):
    # Two items a step: a small tuple of tuples.
    it = iter(items)
    for first in it:
        second = next(it, None)
        yield (first, second) if second is not None else (first,)


def flatten(groups):
    for group in groups:
        yield from group


def labels(pairs):
    for v, word in pairs:
        yield f"{word}{v % 10}"


def chained(n):
    # Delegation two levels deep: each item passes through three frames.
    yield from flatten(in_pairs(keep_odd(tagged(numbers(n)))))


def pipeline(n):
    squares = (v * v % 1000 for v in numbers(n))
    total = sum(len(label) for label in labels(tagged(squares)))
    return total + sum(v for v, _ in chained(n))


def run(scale=1.0):
    total = 0
    for _ in range(max(1, round(ROUNDS * scale))):
        total += pipeline(200)
    return total
