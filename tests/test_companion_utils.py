import os
import time

import pytest
from pemu import utils

ALPHABET = set("0123456789ABCDEFGHJKMNPQRSTVWXYZ")


@pytest.fixture(autouse=True)
def _isolated_ulid_state(monkeypatch):
    # Ids made with explicit (future) timestamps must not push later ids of
    # other tests forward in time.
    monkeypatch.setattr(utils, "_last", (-1, 0))


def test_trace_id_shape():
    trace_id = utils.new_trace_id()
    assert trace_id.startswith("trc_")
    ulid = trace_id[4:]
    assert len(ulid) == 26
    assert set(ulid) <= ALPHABET


def test_trace_id_carries_creation_time():
    before = time.time_ns() // 1_000_000
    trace_id = utils.new_trace_id()
    after = time.time_ns() // 1_000_000
    assert before <= utils.ulid_timestamp_ms(trace_id) <= after


@pytest.mark.parametrize("timestamp_ms", [0, 1, 1_700_000_000_123, (1 << 48) - 1])
def test_ulid_round_trips_timestamp(timestamp_ms):
    ulid = utils.new_ulid(timestamp_ms)
    decoded_ms, randomness = utils.decode_ulid(ulid)
    assert decoded_ms >= timestamp_ms
    assert 0 <= randomness < 1 << 80
    assert ulid[0] in "01234567"  # 130 bits of text, top two always zero


def test_ids_sort_in_creation_order_within_one_millisecond():
    fixed = utils.new_ulid(2_000_000_000_000)
    same_ms = [utils.new_ulid(2_000_000_000_000) for _ in range(500)]
    ids = [fixed, *same_ms]
    assert sorted(ids) == ids
    assert len(set(ids)) == len(ids)


def test_clock_stepping_back_keeps_order():
    later = utils.new_ulid(2_100_000_000_000)
    earlier = utils.new_ulid(2_050_000_000_000)
    assert earlier > later


def test_fresh_ids_are_unique_and_ordered():
    ids = [utils.new_trace_id() for _ in range(2000)]
    assert len(set(ids)) == len(ids)
    assert sorted(ids) == ids


@pytest.mark.parametrize(
    "text",
    ["", "0" * 25, "0" * 27, "0" * 25 + "U", "8" + "0" * 25, "trc_" + "I" * 26],
)
def test_decode_rejects_malformed(text):
    with pytest.raises(ValueError):
        utils.decode_ulid(text)


def test_decode_accepts_lowercase_and_prefix():
    ulid = utils.new_ulid(123456)
    assert utils.decode_ulid("trc_" + ulid.lower()) == utils.decode_ulid(ulid)


@pytest.mark.parametrize(
    ("marker", "where"),
    [
        ("pyproject.toml", "top"),
        (".git", "top"),
        (None, "none"),
    ],
)
def test_find_project_root(tmp_path, monkeypatch, marker, where):
    top = tmp_path / "proj"
    deep = top / "a" / "b"
    deep.mkdir(parents=True)
    if marker == ".git":
        (top / ".git").mkdir()
    elif marker:
        (top / marker).write_text("")
    monkeypatch.chdir(deep)
    found = utils.find_project_root()
    if where == "top":
        assert found == str(top)
    else:
        # Nothing above tmp_path is expected to be a project; if it is, the
        # answer is that directory, never one below it.
        assert found == str(deep) or not found.startswith(str(tmp_path))


def test_nearest_marker_wins(tmp_path):
    (tmp_path / ".git").mkdir()
    inner = tmp_path / "pkg"
    (inner / "src").mkdir(parents=True)
    (inner / "pyproject.toml").write_text("")
    assert utils.find_project_root(inner / "src") == str(inner)


def test_default_db_path(tmp_path, monkeypatch):
    (tmp_path / "pyproject.toml").write_text("")
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path / "sub")
    monkeypatch.delenv("PEMU_DB", raising=False)
    assert utils.default_db_path() == os.path.join(str(tmp_path), ".pemu", "db.sqlite3")
    monkeypatch.setenv("PEMU_DB", "/elsewhere/x.db")
    assert utils.default_db_path() == "/elsewhere/x.db"
