"""Small helpers shared by the rest of the package.

Everything here may run while the recorder's hook is installed, which is why it
lives in a module the recorder skips.
"""

from __future__ import annotations

import os
import re
import sys
import threading
import time
from typing import Any

__all__ = [
    "CROCKFORD_ALPHABET",
    "TRACE_ID_PREFIX",
    "decode_ulid",
    "default_db_path",
    "display_path",
    "is_database_url",
    "shown_database",
    "find_project_root",
    "frame_local",
    "inert",
    "new_trace_id",
    "new_ulid",
    "print_error",
    "ulid_timestamp_ms",
]

CROCKFORD_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
_DECODE = {c: i for i, c in enumerate(CROCKFORD_ALPHABET)}
TRACE_ID_PREFIX = "trc_"

_ULID_LEN = 26
_RANDOM_BITS = 80
_RANDOM_MASK = (1 << _RANDOM_BITS) - 1
_MAX_TIMESTAMP = (1 << 48) - 1

# Last (timestamp, randomness) handed out, so that ids made in the same
# millisecond (or after the clock stepped back) still sort in creation order.
_last = (-1, 0)
_lock = threading.Lock()


def _encode(value: int) -> str:
    chars = []
    for _ in range(_ULID_LEN):
        chars.append(CROCKFORD_ALPHABET[value & 31])
        value >>= 5
    return "".join(reversed(chars))


def new_ulid(timestamp_ms: int | None = None) -> str:
    """Return a 26-character ULID: 48-bit millisecond timestamp, 80 random bits.

    Ids made by this process are strictly increasing, also within one
    millisecond, so sorting them as text sorts them by creation.
    """
    global _last
    if timestamp_ms is None:
        timestamp_ms = time.time_ns() // 1_000_000
    if not 0 <= timestamp_ms <= _MAX_TIMESTAMP:
        raise ValueError(f"timestamp out of the 48-bit range: {timestamp_ms}")
    with _lock:
        last_ms, last_random = _last
        if timestamp_ms <= last_ms:
            timestamp_ms = last_ms
            randomness = last_random + 1
            if randomness > _RANDOM_MASK:
                timestamp_ms += 1
                randomness = int.from_bytes(os.urandom(10), "big")
        else:
            randomness = int.from_bytes(os.urandom(10), "big")
        _last = (timestamp_ms, randomness)
    return _encode((timestamp_ms << _RANDOM_BITS) | randomness)


def decode_ulid(text: str) -> tuple[int, int]:
    """Split a ULID (with or without the trace prefix) into (timestamp_ms, randomness)."""
    if text.startswith(TRACE_ID_PREFIX):
        text = text[len(TRACE_ID_PREFIX) :]
    if len(text) != _ULID_LEN:
        raise ValueError(f"a ULID has {_ULID_LEN} characters, got {len(text)}")
    value = 0
    for c in text.upper():
        try:
            value = (value << 5) | _DECODE[c]
        except KeyError:
            raise ValueError(f"not a Crockford base32 character: {c!r}") from None
    if value >> 128:
        raise ValueError("ULID overflows 128 bits")
    return value >> _RANDOM_BITS, value & _RANDOM_MASK


def ulid_timestamp_ms(text: str) -> int:
    """Millisecond timestamp stored in a ULID or trace id."""
    return decode_ulid(text)[0]


def new_trace_id() -> str:
    """A fresh trace id: "trc_" followed by a ULID."""
    return TRACE_ID_PREFIX + new_ulid()


def find_project_root(start: str | os.PathLike[str] | None = None) -> str:
    """Nearest directory at or above `start` (default: cwd) holding pyproject.toml or .git.

    Falls back to `start` itself when no parent qualifies.
    """
    start = os.path.abspath(os.fspath(start) if start is not None else os.getcwd())
    current = start
    while True:
        if os.path.exists(os.path.join(current, "pyproject.toml")) or os.path.exists(
            os.path.join(current, ".git")
        ):
            return current
        parent = os.path.dirname(current)
        if parent == current:
            return start
        current = parent


DB_ENV_VAR = "PEMU_DB"


def default_db_path() -> str:
    """Where traces go unless told otherwise: $PEMU_DB, else <project root>/.pemu/db.sqlite3."""
    from_env = os.environ.get(DB_ENV_VAR)
    if from_env:
        return from_env
    return os.path.join(find_project_root(), ".pemu", "db.sqlite3")


# C0 and C1 controls, DEL, and the invisible characters that reorder or hide
# text (bidirectional overrides, zero-width characters, line separators).
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u200b-\u200f\u2028-\u202e\u2066-\u2069\ufeff]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _visible(match: re.Match[str]) -> str:
    char = match.group()
    named = _NAMED.get(char)
    if named is not None:
        return named
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def inert(text: str) -> str:
    """`text` safe to print on a terminal: control characters and escape
    sequences shown as escapes (ESC as ``\\x1b``), so recorded text can't move
    the cursor, retitle or clear the terminal, or hide what follows it."""
    return _CONTROL.sub(_visible, text)


# A PostgreSQL database is named by a URL; anything else is a SQLite file. libpq's
# "key=value" form is not taken: a file may be called "host=x", and every key
# has its URL form (postgresql:///name?host=/run/postgresql).
DATABASE_URL_SCHEMES = ("postgresql://", "postgres://")


def is_database_url(text: str) -> bool:
    """Whether the `db` setting `text` names a PostgreSQL database rather than a file."""
    return text.lower().startswith(DATABASE_URL_SCHEMES)


def shown_database(db: str) -> str:
    """The `db` setting as printed: a URL with its password (also a ``password=``
    parameter) redacted, whatever the redaction setting."""
    if not is_database_url(db):
        return db
    from .serialize import redact_text, secret_fragments

    return redact_text(db, secret_fragments())


def display_path(path: str, cwd: str) -> str:
    """`path` relative to `cwd` when it lies below it, else as it is; a database
    URL with its password redacted."""
    if is_database_url(path):
        return shown_database(path)
    try:
        relative = os.path.relpath(path, cwd)
    except ValueError:  # another drive
        return path
    return path if relative.startswith(os.pardir) else relative


def frame_local(frame: Any, name: str) -> Any:
    """A local of `frame`, or None: the record callbacks of the plugins read the
    traced program's frames with it, where nothing may raise."""
    try:
        return frame.f_locals.get(name)
    except Exception:
        return None


def print_error(message: str) -> None:
    """pemu's own error line on stderr; `message` may quote recorded text."""
    print(f"pemu: error: {inert(message)}", file=sys.stderr)
