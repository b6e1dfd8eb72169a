"""Standard library heavy: re, dataclasses, sorting with key functions and
json. Most frames belong to the library, which pemu skips."""

import dataclasses
import json
import operator
import re
from dataclasses import dataclass, field

ROUNDS = 18
WORD = re.compile(r"[a-z]+")


@dataclass
class Tag:
    name: str
    weight: float = 1.0


@dataclass(order=True)
class Item:
    price: float
    name: str
    tags: list = field(default_factory=list)


def make_items(n):
    return [Item(i * 1.5 % 97, f"item-{i}-abc", [Tag("red", i % 3), Tag("big")]) for i in range(n)]


def by_price_then_name(entry):
    return (round(entry["price"]) % 7, entry["name"])


def run(scale=1.0):
    total = 0
    for _ in range(max(1, round(ROUNDS * scale))):
        items = make_items(40)
        records = [dataclasses.asdict(item) for item in items]
        text = json.dumps(records, indent=1, sort_keys=True)
        back = json.loads(text)
        ordered = sorted(back, key=by_price_then_name)
        ordered_items = sorted(items, key=operator.attrgetter("price", "name"))
        numbers = [int(m.group(1)) for m in (re.match(r"item-(\d+)", d["name"]) for d in ordered)]
        words = [WORD.findall(d["name"]) for d in back]
        renamed = [dataclasses.replace(item, name=item.name.upper()) for item in ordered_items[:10]]
        total += sum(numbers) + len(words) + len(renamed) + len(text)
    return total
