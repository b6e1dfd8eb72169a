"""A small program to record with pemu: functions, a class, a generator and a thread.

It is a plain program that knows nothing of pemu; record it with::

    pemu run examples/hello.py
"""

import threading


class Basket:
    def __init__(self):
        self.items = []

    def add(self, name, price):
        self.items.append((name, price))
        return len(self.items)

    @property
    def total(self):
        return sum(price for _, price in self.items)


def countdown(n):
    while n > 0:
        yield n
        n -= 1


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def worker(results):
    results.append(fib(10))


def main():
    basket = Basket()
    basket.add("apple", 3)
    basket.add("pear", 4)
    results = []
    thread = threading.Thread(target=worker, args=(results,), name="worker")
    thread.start()
    thread.join()
    return basket.total, list(countdown(3)), results


if __name__ == "__main__":
    print("result:", main())
