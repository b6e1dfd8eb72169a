"""How a trace is stored: its document compressed with zstd, and the row's
fields beside it, as one entry that a store or a pending file takes whole."""

from __future__ import annotations

import dataclasses
import json
import threading
import time
from typing import Any

from .errors import DamagedTrace
from .outline import trace_summary

# Measured on the benchmark workloads' traces (bench/compression.py): level 1
# stores 16-31 times fewer bytes than the document at about 1 GB/s; levels
# 2-4 store about as much, slower, and 6 and up are ten times slower for 5-10%.
ZSTD_LEVEL = 1
CODEC = "zstd"
# Stored bytes longer than this go to a store's chunk table, and a pending file
# holds them in pieces of this size; SQLite's writer also keeps below its limit
# on one value, whatever the library was built with.
CHUNK_SIZE = 64 * 1024 * 1024


# Setting up a compressor costs as much as compressing a small test's trace:
# each thread keeps one (a compressor serves one call at a time). Its output
# is the same as a new one's.
_compressors = threading.local()


def _compress(data: bytes) -> bytes:
    compressor = getattr(_compressors, "zstd", None)
    if compressor is None:
        import zstandard

        compressor = _compressors.zstd = zstandard.ZstdCompressor(level=ZSTD_LEVEL)
    return compressor.compress(data)


def _decode(trace_id: str, codec: str | None, stored: bytes | bytearray, size: int) -> bytes:
    if not codec:
        return bytes(stored)
    if codec != CODEC:
        raise DamagedTrace(f"trace {trace_id} is stored as {codec!r}, which this pemu can't read")
    import zstandard

    try:
        document = zstandard.ZstdDecompressor().decompress(stored, max_output_size=size)
    except zstandard.ZstdError as error:
        raise DamagedTrace(f"trace {trace_id} can't be decompressed: {error}") from None
    if len(document) != size:
        raise DamagedTrace(f"trace {trace_id} holds {len(document)} bytes, not {size}")
    return document


@dataclasses.dataclass
class _Entry:
    """One trace as it goes into a row (or a pending file)."""

    trace_id: str
    created: float
    source: str | None
    records: int | None
    size: int
    codec: str | None
    data: bytes  # the stored bytes
    dropped_records: int | None
    dropped_bytes: int | None
    outline: str | None = None  # JSON of trace_outline

    @classmethod
    def from_document(cls, trace_id: str, document: bytes) -> _Entry:
        summary = trace_summary(document)
        created = summary["created"]
        return cls(
            trace_id=trace_id,
            created=time.time() if created is None else created,
            source=summary["source"],
            records=summary["records"],
            size=len(document),
            codec=CODEC,
            data=_compress(document),
            dropped_records=summary["dropped_records"],
            dropped_bytes=summary["dropped_bytes"],
            outline=json.dumps(summary["outline"], allow_nan=False),
        )

    @property
    def stored(self) -> int:
        return len(self.data)


def _entry_of(
    found: dict[str, Any], codec: str | None, data: Any, dropped_bytes: int | None
) -> _Entry:
    """A stored trace as it goes into another store: its bytes as they are stored."""
    outline = found.get("outline")
    return _Entry(
        trace_id=found["id"],
        created=found["created"],
        source=found["source"],
        records=found["records"],
        size=found["size"],
        codec=codec,
        data=bytes(data),
        dropped_records=found["dropped_records"],
        dropped_bytes=dropped_bytes,
        outline=json.dumps(outline, allow_nan=False) if outline is not None else None,
    )
