"""Call-heavy pure Python: recursion, methods and properties, a generator
pipeline and an exception unwinding through a few frames."""

ROUNDS = 330


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


class Account:
    def __init__(self, owner, balance):
        self.owner = owner
        self._balance = balance

    def __repr__(self):
        # Value recorders call this unless told not to: a user-level repr costs.
        return f"Account({self.owner!r}, {self._balance!r})"

    @property
    def balance(self):
        return self._balance

    def deposit(self, amount):
        self._balance += amount
        return self.balance

    def transfer(self, other, amount):
        if self.balance < amount:
            return False
        self._balance -= amount
        other.deposit(amount)
        return True


def bank(n):
    accounts = [Account(f"owner{i}", 100) for i in range(8)]
    moved = 0
    for i in range(n):
        if accounts[i % 8].transfer(accounts[(i * 3 + 1) % 8], i % 50):
            moved += 1
    return moved + sum(a.balance for a in accounts)


def numbers(n):
    yield from range(n)


def squares(values):
    for v in values:
        yield v * v


def evens(values):
    for v in values:
        if v % 2 == 0:
            yield v


def pipeline(n):
    return sum(evens(squares(numbers(n))))


class WorkloadError(Exception):
    pass


def innermost(i):
    if i % 3 == 0:
        raise WorkloadError(i)
    return i


def inner(i):
    return innermost(i) + 1


def outer(i):
    return inner(i) + 1


def unwind(n):
    caught = 0
    for i in range(n):
        try:
            outer(i)
        except WorkloadError:
            caught += 1
    return caught


def run(scale=1.0):
    total = 0
    for _ in range(max(1, round(ROUNDS * scale))):
        total += fib(11)
        total += bank(60)
        total += pipeline(150)
        total += unwind(40)
    return total
