"""The PostgreSQL store, for a `db` setting that is a ``postgresql://`` URL.

Tables are prefixed "pemu_": a team's database may hold other things. Their
schema version lives in pemu_schema; the first write of a pemu that knows a
newer one migrates, under an advisory lock so that concurrent first writers
don't race. Each trace goes in with a transaction of its own, like SQLite's.
"""

from __future__ import annotations

import atexit
import contextlib
import hashlib
import math
import os
import sys
import threading
from collections.abc import Sequence
from typing import Any

from ..utils import find_project_root, shown_database
from . import codec
from .codec import _decode, _Entry, _entry_of
from .errors import DamagedTrace, SchemaError, UnusableDatabase, describe_error
from .sqlite import _READ_TIMEOUT, _check_chunks, _listing, _listing_row, _Reader

POSTGRES_EXTRA = "pip install 'pemu[postgres]'"
PG_SCHEMA_VERSION = 1
# pg_advisory_xact_lock key of the migration: "pemu" in ASCII.
_PG_MIGRATION_LOCK = 0x70656D75
_PG_TRACES = (
    "id TEXT PRIMARY KEY, created DOUBLE PRECISION NOT NULL, source TEXT, records BIGINT, "
    "size BIGINT NOT NULL, data BYTEA NOT NULL, codec TEXT, stored BIGINT, "
    "chunks INTEGER NOT NULL DEFAULT 0, dropped_records BIGINT, dropped_bytes BIGINT, "
    "outline TEXT"
)
_PG_MIGRATE = {
    0: (
        f"CREATE TABLE IF NOT EXISTS pemu_traces ({_PG_TRACES})",
        "CREATE INDEX IF NOT EXISTS pemu_traces_created ON pemu_traces (created)",
        "CREATE TABLE IF NOT EXISTS pemu_trace_chunks (trace_id TEXT NOT NULL, "
        "seq INTEGER NOT NULL, data BYTEA NOT NULL, PRIMARY KEY (trace_id, seq))",
        # The bytes are zstd's already: PostgreSQL's own compression would
        # only spend time on bytes that don't compress further.
        "ALTER TABLE pemu_traces ALTER COLUMN data SET STORAGE EXTERNAL",
        "ALTER TABLE pemu_trace_chunks ALTER COLUMN data SET STORAGE EXTERNAL",
    ),
}
_PG_COLUMNS = (
    "id",
    "created",
    "source",
    "records",
    "size",
    "data",
    "codec",
    "stored",
    "chunks",
    "dropped_records",
    "dropped_bytes",
    "outline",
)
_PG_UPSERT = (
    f"INSERT INTO pemu_traces ({', '.join(_PG_COLUMNS)}) VALUES "
    "(%s, %s, %s, %s, %s, %b, %s, %s, %s, %s, %s, %s) ON CONFLICT (id) DO UPDATE SET "
    + ", ".join(f"{c} = EXCLUDED.{c}" for c in _PG_COLUMNS[1:])
)
_PG_LISTING = (
    "SELECT id, created, source, records, size, COALESCE(stored, size), dropped_records, "
    "outline FROM pemu_traces"
)


def _psycopg() -> Any:
    try:
        import psycopg
    except ImportError:
        raise UnusableDatabase(
            f"a PostgreSQL database needs the psycopg driver: {POSTGRES_EXTRA}"
        ) from None
    return psycopg


def _pg_int(value: Any) -> Any:
    """An aggregate read in binary: sum() of BIGINT comes back as a Decimal."""
    return int(value) if value is not None and not isinstance(value, int) else value


def _pg_text(text: str | None) -> str | None:
    """PostgreSQL's text holds neither NUL nor unpaired surrogates."""
    if text is None:
        return None
    return text.replace("\x00", "\ufffd").encode("utf-8", "replace").decode("utf-8")


class PostgresStore:
    """A PostgreSQL database named by a URL. The password comes from libpq (the
    URL, PGPASSWORD, ~/.pgpass) and is never printed: ``name`` shows it redacted.

    Its pending folder is ``<project root>/.pemu/pending-<hash>``: there is no
    file to put it beside, the project's ``.pemu`` is private and ignored by
    git already, and the hash of the URL without its password keeps the
    traces of different databases apart (and stays when the password changes).
    """

    def __init__(self, url: str) -> None:
        self.path = url
        self.name = shown_database(url)
        self.key = self.name

    @property
    def errors(self) -> tuple[type[BaseException], ...]:
        psycopg = sys.modules.get("psycopg")
        return (OSError, UnusableDatabase) + ((psycopg.Error,) if psycopg else ())

    def pending_dir(self) -> str:
        digest = hashlib.sha256(self.name.encode("utf-8", "surrogatepass")).hexdigest()[:16]
        return os.path.join(find_project_root(), ".pemu", f"pending-{digest}")

    def prepare(self) -> None:
        """Nothing to create before a save: the pending folder is made when needed."""

    def check(self) -> None:
        psycopg = _psycopg()
        try:
            psycopg.conninfo.conninfo_to_dict(self.path)
        except psycopg.Error as error:
            raise UnusableDatabase(f"cannot use {self.name}: {self._clean(str(error))}") from None

    def busy(self, error: BaseException) -> bool:
        """Worth trying later: the server can't be reached, went away, or a lock
        or a conflict stopped the transaction; also a driver yet to be installed."""
        if isinstance(error, UnusableDatabase):
            return True
        psycopg = sys.modules.get("psycopg")
        return psycopg is not None and isinstance(error, psycopg.OperationalError)

    def describe(self, error: BaseException) -> str:
        return self._clean(describe_error(error))

    def _clean(self, text: str) -> str:
        """`text` with the URL's password redacted wherever it appears."""
        from ..serialize import REDACTED, redact_text, secret_fragments

        password = self._password()
        if password:
            text = text.replace(password, REDACTED)
        return redact_text(text, secret_fragments())

    def _password(self) -> str | None:
        psycopg = sys.modules.get("psycopg")
        if psycopg is None:
            return None
        try:
            return psycopg.conninfo.conninfo_to_dict(self.path).get("password") or None
        except Exception:
            return None

    def connect(self, timeout: float, *, read_only: bool = False) -> Any:
        psycopg = _psycopg()
        try:
            conn = psycopg.connect(
                self.path,
                # libpq waits at least 2 s; 0 would mean forever.
                connect_timeout=max(2, math.ceil(timeout)),
                fallback_application_name="pemu",
            )
        except psycopg.Error as error:
            # The message may quote the connection string: raised again cleaned.
            raise type(error)(self._clean(str(error))) from None
        if read_only:
            # Row and chunks of a trace come from one snapshot.
            conn.read_only = True
            conn.isolation_level = psycopg.IsolationLevel.REPEATABLE_READ
        return conn

    def writer(self, timeout: float) -> PostgresWriter:
        return PostgresWriter(self, timeout)

    def reader(self) -> PostgresReader:
        return PostgresReader(self)


def _pg_version(conn: Any, name: str) -> int:
    (table,) = conn.execute("SELECT to_regclass('pemu_schema')").fetchone()
    if table is None:
        return 0
    (version,) = conn.execute("SELECT max(version) FROM pemu_schema").fetchone()
    version = version or 0
    if version > PG_SCHEMA_VERSION:
        raise SchemaError(
            f"{name} has schema version {version}; this pemu knows up to {PG_SCHEMA_VERSION}"
        )
    return version


def _pg_ensure_schema(conn: Any, name: str) -> None:
    """Creates or migrates the tables; runs inside the write transaction."""
    if _pg_version(conn, name) == PG_SCHEMA_VERSION:
        return
    conn.execute("SELECT pg_advisory_xact_lock(%s)", (_PG_MIGRATION_LOCK,))
    version = _pg_version(conn, name)  # another process may have migrated meanwhile
    if version == PG_SCHEMA_VERSION:
        return
    for statement in _PG_MIGRATE[version]:
        conn.execute(statement)
    conn.execute("CREATE TABLE IF NOT EXISTS pemu_schema (version INTEGER NOT NULL)")
    conn.execute("DELETE FROM pemu_schema")
    conn.execute("INSERT INTO pemu_schema (version) VALUES (%s)", (PG_SCHEMA_VERSION,))


def _pg_insert(conn: Any, entry: _Entry) -> None:
    row, pieces = entry.row_and_pieces(max(1, codec.CHUNK_SIZE), _pg_text)
    # The row first: a concurrent save of the same id waits here, so that the
    # chunks deleted next are all the earlier save's.
    conn.execute(_PG_UPSERT, row)
    conn.execute("DELETE FROM pemu_trace_chunks WHERE trace_id = %s", (_pg_text(entry.trace_id),))
    for seq, piece in enumerate(pieces):
        conn.execute(
            "INSERT INTO pemu_trace_chunks (trace_id, seq, data) VALUES (%s, %s, %b)",
            (_pg_text(entry.trace_id), seq, piece),
        )


# A process keeps one idle connection per database between saves: connecting
# costs more than saving a small trace (a 190 kB document on a local socket:
# 11.6 ms a save with a new connection each, 3.0 ms with this one).
# A connection is never used across a fork: the child makes its own.
_pg_idle: dict[str, tuple[int, Any]] = {}
_pg_idle_lock = threading.Lock()
# Connections inherited through a fork: kept referenced, so that collecting
# them never ends the parent's session.
_pg_inherited: list[Any] = []


def _pg_close_idle() -> None:
    """At exit: the kept connections end their sessions cleanly."""
    with _pg_idle_lock:
        kept = [conn for pid, conn in _pg_idle.values() if pid == os.getpid()]
        _pg_idle.clear()
    for conn in kept:
        with contextlib.suppress(Exception):
            conn.close()


atexit.register(_pg_close_idle)


def _pg_take(url: str) -> Any | None:
    with _pg_idle_lock:
        found = _pg_idle.pop(url, None)
    if found is None:
        return None
    pid, conn = found
    if pid != os.getpid():
        _pg_inherited.append(conn)
        return None
    return None if conn.closed or conn.broken else conn


def _pg_give_back(url: str, conn: Any) -> None:
    """Keeps `conn` for the next save when it is sound and idle; closes it otherwise."""
    psycopg = sys.modules["psycopg"]
    if (
        conn.closed
        or conn.broken
        or conn.info.transaction_status != psycopg.pq.TransactionStatus.IDLE
    ):
        with contextlib.suppress(Exception):
            conn.close()
        return
    with _pg_idle_lock:
        previous = _pg_idle.pop(url, None)
        _pg_idle[url] = (os.getpid(), conn)
    if previous is not None and previous[0] == os.getpid():
        with contextlib.suppress(Exception):
            previous[1].close()


class PostgresWriter:
    """A connection; each trace, or batch of traces, goes in with a transaction of its own."""

    def __init__(self, store: PostgresStore, timeout: float) -> None:
        self.store = store
        self.name = store.name
        self.timeout = timeout
        self.conn = _pg_take(store.path)
        self.reused = self.conn is not None
        if self.conn is None:
            self.conn = store.connect(timeout)

    def __enter__(self) -> PostgresWriter:
        return self

    def __exit__(self, *exc: Any) -> None:
        _pg_give_back(self.store.path, self.conn)

    def begin(self) -> None:
        try:
            self._begin()
        except sys.modules["psycopg"].OperationalError:
            if not self.reused:
                raise
            # The kept connection went stale (the server restarted): once more
            # with a new one.
            self.reused = False
            with contextlib.suppress(Exception):
                self.conn.close()
            self.conn = self.store.connect(self.timeout)
            self._begin()

    def _begin(self) -> None:
        try:
            # A lock held by another save is waited for as long as SQLite's would be.
            self.conn.execute(
                "SELECT set_config('lock_timeout', %s, true)",
                (f"{max(1, int(self.timeout * 1000))}ms",),
            )
            _pg_ensure_schema(self.conn, self.name)
        except BaseException:
            self.rollback()
            raise

    def write(self, entry: _Entry) -> None:
        self.write_all((entry,))

    def write_all(self, entries: Sequence[_Entry]) -> None:
        """Stores `entries` and commits once: all of them or none."""
        try:
            for entry in entries:
                _pg_insert(self.conn, entry)
            self.conn.commit()
        except BaseException:
            self.rollback()
            raise

    def rollback(self) -> None:
        with contextlib.suppress(Exception):
            self.conn.rollback()


class PostgresReader(_Reader):
    """Each call reads in a read-only transaction of its own."""

    def __init__(self, store: PostgresStore) -> None:
        self.name = store.name
        self.conn = store.connect(_READ_TIMEOUT, read_only=True)
        try:
            self.version = self._done(_pg_version(self.conn, self.name))
        except BaseException:
            self.close()
            raise

    def _done(self, value: Any) -> Any:
        self.conn.commit()
        return value

    def listing(self, limit: int | None = None) -> list[dict[str, Any]]:
        if not self.version:
            return []
        sql = _PG_LISTING + " ORDER BY created DESC, id DESC"
        params: tuple[Any, ...] = ()
        if limit is not None:
            sql += " LIMIT %s"
            params = (limit,)
        rows = self.conn.execute(sql, params).fetchall()
        return self._done(_listing(rows))

    def _row(self, trace_id: str, *, strict: bool = False) -> dict[str, Any] | None:
        row = self.conn.execute(_PG_LISTING + " WHERE id = %s", (trace_id,)).fetchone()
        return _listing_row(row, strict=strict) if row is not None else None

    def row(self, trace_id: str) -> dict[str, Any] | None:
        return self._done(self._row(trace_id)) if self.version else None

    def _stored(self, trace_id: str) -> tuple[Any, ...] | None:
        """(codec, size, dropped_bytes, stored bytes) of a trace, pieces joined."""
        cur = self.conn.cursor(binary=True)
        row = cur.execute(
            "SELECT codec, size, COALESCE(stored, size), chunks, dropped_bytes, data "
            "FROM pemu_traces WHERE id = %s",
            (trace_id,),
        ).fetchone()
        if row is None:
            return None
        codec, size, stored, chunks, dropped_bytes, data = row
        if chunks:
            data = self._chunks(cur, trace_id, stored, chunks)
        return codec, size, dropped_bytes, data

    def _chunks(self, cur: Any, trace_id: str, stored: Any, chunks: Any) -> bytearray:
        # Typed columns: every piece is bytes with an integer seq; how many there
        # are and what they hold is checked before anything is allocated.
        found = cur.execute(
            "SELECT count(*), count(DISTINCT seq), min(seq), max(seq), "
            "sum(octet_length(data)), 0 FROM pemu_trace_chunks WHERE trace_id = %s",
            (trace_id,),
        ).fetchone()
        _check_chunks(trace_id, stored, chunks, tuple(_pg_int(value) for value in found))
        # One piece at a time: a whole result would sit in memory twice.
        data = bytearray(stored)
        offset = 0
        for seq in range(chunks):
            row = cur.execute(
                "SELECT data FROM pemu_trace_chunks WHERE trace_id = %s AND seq = %s",
                (trace_id, seq),
            ).fetchone()
            if row is None or offset + len(row[0]) > stored:
                break
            data[offset : offset + len(row[0])] = row[0]
            offset += len(row[0])
            del row
        else:
            if offset == stored:
                return data
        raise DamagedTrace(f"trace {trace_id} is missing pieces of its data")

    def document(self, trace_id: str) -> bytes | None:
        if not self.version:
            return None
        try:
            found = self._stored(trace_id)
        finally:
            self.conn.commit()
        if found is None:
            return None
        codec, size, _, data = found
        return _decode(trace_id, codec, data, size)

    def _row_and_stored(self, trace_id: str) -> tuple[dict[str, Any], tuple[Any, ...]] | None:
        """The listing row and the stored document of a trace, read together."""
        if not self.version:
            return None
        try:
            found = self._row(trace_id, strict=True)
            stored = self._stored(trace_id) if found is not None else None
        finally:
            self.conn.commit()
        if found is None or stored is None:
            return None
        return found, stored

    def trace(self, trace_id: str) -> dict[str, Any] | None:
        both = self._row_and_stored(trace_id)
        if both is None:
            return None
        found, (codec, size, _, data) = both
        found["data"] = _decode(trace_id, codec, data, size)
        return found

    def ids(self) -> set[str]:
        if not self.version:
            return set()
        rows = self.conn.execute("SELECT id FROM pemu_traces").fetchall()
        return self._done({row[0] for row in rows})

    def entry(self, trace_id: str) -> _Entry | None:
        both = self._row_and_stored(trace_id)
        if both is None:
            return None
        found, (codec, _, dropped_bytes, data) = both
        return _entry_of(found, codec, data, dropped_bytes)
