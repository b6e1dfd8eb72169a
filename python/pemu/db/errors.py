"""What the store raises, and how a failure is worded for the user."""

from __future__ import annotations

import sqlite3


class SchemaError(sqlite3.DatabaseError):
    """The database was written by a newer pemu."""


class UnusableDatabase(Exception):
    """The database path can't be used; the message says why."""


class DamagedTrace(sqlite3.DatabaseError):
    """A stored trace can't be read back (missing pieces, unknown codec, bad data)."""


class NoDatabase(UnusableDatabase):
    """There is no database to read yet (a SQLite file not created)."""


def describe_error(error: BaseException) -> str:
    """The reason given for a failure: "Type: the first line of its message"."""
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0] if text else ''}".rstrip(": ")
