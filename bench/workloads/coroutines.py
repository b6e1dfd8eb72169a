"""Many coroutines awaiting nested coroutines on one event loop."""

import asyncio

TASKS = 2000


async def leaf(i):
    if i % 4 == 0:
        await asyncio.sleep(0)  # a real suspension now and then
    return i * 2


async def middle(i):
    a = await leaf(i)
    b = await leaf(i + 1)
    return a + b


async def top(i):
    total = 0
    for j in range(4):
        total += await middle(i + j)
    return total


async def main(n):
    results = await asyncio.gather(*(top(i) for i in range(n)))
    return sum(results)


def run(scale=1.0):
    return asyncio.run(main(max(1, round(TASKS * scale))))
