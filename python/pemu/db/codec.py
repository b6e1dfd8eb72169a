"""How a trace is stored: its document compressed with zstd, and the row's
fields beside it, as one entry that a store or a pending file takes whole."""

from __future__ import annotations

import dataclasses
import json
import threading
import time
from collections.abc import Callable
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


# zstd's format puts no more than this much of the document in one block.
_ZSTD_BLOCK_MAX = 128 * 1024
_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def _whole(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _stored_bytes(trace_id: str, stored: Any) -> bytes | bytearray | memoryview:
    """The stored bytes as read from a row; a value of another type (text where a
    copied or hand-edited file has it) is damage, not a document."""
    if not isinstance(stored, (bytes, bytearray, memoryview)):
        raise DamagedTrace(
            f"trace {trace_id} is damaged: its data is {type(stored).__name__}, not bytes"
        )
    return stored


def _frame_bound(data: bytes | bytearray | memoryview) -> int:
    """The most bytes `data` can decompress to, from its block headers; ValueError
    when it isn't exactly one whole zstd frame.

    zstd itself stops at the end of the first frame and ignores what follows, and
    allocates what the frame header claims before decompressing anything: both
    are checked here, before a byte of the document is allocated. Walking the
    headers costs a few reads per 128 KiB of document."""
    import zstandard

    if len(data) < 5 or bytes(data[:4]) != _ZSTD_MAGIC:
        raise ValueError("its data is not zstd's")
    try:
        pos = zstandard.frame_header_size(data)
    except zstandard.ZstdError:
        raise ValueError("its zstd header is cut short") from None
    checksum = 4 if data[4] & 0x04 else 0
    blocks = 0
    last = False
    while not last:
        if pos + 3 > len(data):
            raise ValueError("its data is cut short")
        header = int.from_bytes(data[pos : pos + 3], "little")
        kind = (header >> 1) & 3
        if kind == 3:
            raise ValueError("its data holds a block zstd doesn't know")
        # A run-length block stores its one byte; the others their whole size.
        pos += 3 + (1 if kind == 1 else header >> 3)
        blocks += 1
        last = bool(header & 1)
    pos += checksum
    if pos > len(data):
        raise ValueError("its data is cut short")
    if pos < len(data):
        raise ValueError(f"{len(data) - pos} bytes follow its data")
    return blocks * _ZSTD_BLOCK_MAX


def _check_frame(trace_id: str, data: bytes | bytearray | memoryview, size: int) -> None:
    """Raises DamagedTrace unless `data` is one zstd frame of a `size`-byte document."""
    import zstandard

    try:
        bound = _frame_bound(data)
        claimed = zstandard.get_frame_parameters(data).content_size
    except (ValueError, zstandard.ZstdError) as error:
        raise DamagedTrace(f"trace {trace_id} is damaged: {error}") from None
    # pemu's compressor always writes the document's size into the header.
    if claimed != size:
        shown = "no size" if claimed >= 2**63 else f"{claimed} bytes"
        raise DamagedTrace(f"trace {trace_id} is damaged: its data says {shown}, not {size}")
    if size > bound:
        raise DamagedTrace(
            f"trace {trace_id} is damaged: {len(data)} stored bytes can't hold {size} bytes"
        )


def _check_size(trace_id: str, size: Any) -> int:
    # No document is empty, and zstd takes a limit of 0 for no limit at all.
    if not _whole(size) or size <= 0:
        raise DamagedTrace(f"trace {trace_id} is damaged: its size is {size!r}")
    return size


def _check_stored(trace_id: str, codec: Any, stored: Any, size: Any) -> None:
    """Raises DamagedTrace unless a row's codec, size and stored bytes agree.
    Decompresses nothing: it checks bytes that go into another store as they are
    (a copy, a pending file moving in) as well as a document about to be read."""
    data = _stored_bytes(trace_id, stored)
    size = _check_size(trace_id, size)
    if codec is not None and not isinstance(codec, str):
        raise DamagedTrace(f"trace {trace_id} is damaged: its codec is {type(codec).__name__}")
    if not codec:
        if len(data) != size:
            raise DamagedTrace(f"trace {trace_id} holds {len(data)} bytes, not {size}")
    elif codec != CODEC:
        raise DamagedTrace(f"trace {trace_id} is stored as {codec!r}, which this pemu can't read")
    else:
        _check_frame(trace_id, data, size)


def _decode(trace_id: str, codec: Any, stored: Any, size: Any) -> bytes:
    """The document of a stored row; DamagedTrace, before anything of the claimed
    size is allocated, when the row's fields and bytes don't agree."""
    _check_stored(trace_id, codec, stored, size)
    if not codec:
        return bytes(stored)
    import zstandard

    try:
        document = zstandard.ZstdDecompressor().decompress(stored, max_output_size=size)
    except zstandard.ZstdError as error:
        raise DamagedTrace(f"trace {trace_id} can't be decompressed: {error}") from None
    if len(document) != size:
        raise DamagedTrace(f"trace {trace_id} holds {len(document)} bytes, not {size}")
    return document


# What json.dumps(outline, allow_nan=False) writes, without making an encoder
# for every trace saved.
_OUTLINE_JSON = json.JSONEncoder(allow_nan=False)


@dataclasses.dataclass
class _Entry:
    """One trace as it goes into a row (or a pending file)."""

    trace_id: str
    created: float
    source: str | None
    records: int | None
    size: int
    codec: str | None
    data: bytes | bytearray  # the stored bytes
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
            outline=_OUTLINE_JSON.encode(summary["outline"]),
        )

    @property
    def stored(self) -> int:
        return len(self.data)

    def row_and_pieces(
        self, chunk: int, text: Callable[[str | None], str | None] = lambda t: t
    ) -> tuple[tuple[Any, ...], list[memoryview]]:
        """The row's values in the stores' column order (id, created, source,
        records, size, data, codec, stored, chunks, dropped_records,
        dropped_bytes, outline), and the stored bytes in pieces of `chunk`
        bytes when they are longer (the row's data is empty then). `text` makes
        a text column's value what the store takes."""
        data = memoryview(self.data)
        pieces = []
        if len(data) > chunk:
            pieces = [data[i : i + chunk] for i in range(0, len(data), chunk)]
        row = (
            text(self.trace_id),
            self.created,
            text(self.source),
            self.records,
            self.size,
            b"" if pieces else data,
            self.codec,
            self.stored,
            len(pieces),
            self.dropped_records,
            self.dropped_bytes,
            text(self.outline),
        )
        return row, pieces


def _entry_of(found: dict[str, Any], codec: Any, data: Any, dropped_bytes: Any) -> _Entry:
    """A stored trace as it goes into another store: its bytes as they are stored,
    checked as a reader would before they go."""
    trace_id = found["id"]
    _check_stored(trace_id, codec, data, found["size"])
    if dropped_bytes is not None and not (_whole(dropped_bytes) and dropped_bytes >= 0):
        raise DamagedTrace(f"trace {trace_id} is damaged: its dropped_bytes can't be read")
    outline = found.get("outline")
    return _Entry(
        trace_id=trace_id,
        created=found["created"],
        source=found["source"],
        records=found["records"],
        size=found["size"],
        codec=codec,
        data=bytes(data),
        dropped_records=found["dropped_records"],
        dropped_bytes=dropped_bytes,
        outline=_OUTLINE_JSON.encode(outline) if outline is not None else None,
    )
