"""The Python side of a recording.

A :class:`Profiler` carries what the native recorder reads (config, where to
store, trace id, source label) and drives it: ``start`` installs the hook on
the current thread (and on threads started afterwards), ``stop`` removes it,
``build_trace`` returns the trace document and ``save`` stores it.

Three ways to use it::

    with pemu.enable():
        work()

    @pemu.Profiler()
    def handler(): ...          # one trace per call

    p = pemu.Profiler(); p.start(); work(); p.stop(); p.save()

The native module is imported only when recording starts, so importing pemu
works without it.
"""

from __future__ import annotations

import copy
import functools
import os
import shlex
import sys
import threading
from collections.abc import Mapping
from typing import Any, Callable

from .config import (
    FILTER_KEYS,
    check_engine,
    check_repr,
    default_engine,
    filter_items,
    load_settings,
    parse_size,
)
from .utils import new_trace_id, shown_database

__all__ = ["DEFAULT_CONFIG", "Profiler", "enable"]

#: A trace's records are capped at this many bytes by default: see the README
#: for how it was chosen.
DEFAULT_MAX_TRACE_SIZE = 128 * 1000 * 1000

#: Settings used when the config passed in leaves them out.
#:
#: - ``threading``: also record threads started while recording.
#: - ``sqlite_busy_timeout``: seconds to wait for a busy database when saving.
#: - ``max_trace_size``: bytes of records one trace keeps at most (an int, or a
#:   text such as "512MB"; 0 means no cap). A trace that reaches it keeps its
#:   first records and its latest ones, with a "trace_cut" record between them
#:   that says how many were left out.
#: - ``lightweight_repr``: describe objects by type and address only, not by
#:   their attributes; ``repr`` is not used then.
#: - ``redact``: write "[redacted]" for values under secret-looking names.
#: - ``secret_keys``: extra name fragments treated as secret.
#: - ``repr``: types whose ``__repr__`` the serializer may call, as fnmatch
#:   patterns over qualified type names (``["myapp.models.*", "money.Money"]``),
#:   or "all" for every type; by default none, and objects are described by
#:   their type and attributes.
#: - ``plugins``: use framework plugins.
#: - ``engine``: how the interpreter hands events to the recorder: "profile"
#:   (its profile hook, on every version) or "monitoring" (``sys.monitoring``
#:   callbacks, Python 3.12 and later; code that is not recorded costs nothing
#:   after its first call).
#: - ``filters``: path fragments matched against a frame's file name.
#:   ``ignore_frames`` adds to what is skipped anyway (the standard library,
#:   installed packages, pemu itself); ``include_frames`` does not narrow the
#:   recording down: a match forces a frame to be recorded even where it would
#:   be skipped, e.g. inside a library.
#:
#: ``Profiler()`` starts from these, then applies the settings of
#: :mod:`pemu.config` (``[tool.pemu]`` in pyproject.toml, ``PEMU_*``
#: variables), then the config passed in.
DEFAULT_CONFIG: dict[str, Any] = {
    "threading": True,
    "sqlite_busy_timeout": 60,
    "max_trace_size": DEFAULT_MAX_TRACE_SIZE,
    "lightweight_repr": False,
    "redact": True,
    "secret_keys": [],
    "repr": [],
    "plugins": True,
    "engine": "profile",
    "filters": {"include_frames": [], "ignore_frames": []},
}

_BOOL_KEYS = ("threading", "lightweight_repr", "redact", "plugins")


def _register_native(profiler: Profiler) -> None:
    # Tests replace this to run without the extension.
    from . import _pemu

    _pemu.register_profiler(profiler)


def _register_noop() -> None:
    from . import _pemu

    _pemu.register_noop_profiler()


def _str_list(value: Any, name: str) -> list[str]:
    if isinstance(value, (str, bytes)) or not isinstance(value, (list, tuple)):
        raise TypeError(f"{name} must be a list of str, not {type(value).__name__}")
    for item in value:
        if not isinstance(item, str):
            raise TypeError(f"{name} must be a list of str, found {type(item).__name__}")
    return list(value)


def _build_config(
    config: Mapping[str, Any] | None,
    loaded: Mapping[str, Any] | None = None,
    engine: str | None = None,
) -> dict[str, Any]:
    """Defaults (`engine` in place of the default engine when given), then
    `loaded` settings, then `config`, checked so the native side gets what it
    expects."""
    if config is None:
        config = {}
    if not isinstance(config, Mapping):
        raise TypeError(f"config must be a dict or None, not {type(config).__name__}")
    merged = copy.deepcopy(DEFAULT_CONFIG)
    if engine is not None:
        merged["engine"] = engine
    _merge(merged, loaded or {})
    _merge(merged, config)
    _check_config(merged)
    return merged


def _filters_not_a_dict(table: Any) -> Exception:
    return TypeError(f"config['filters'] must be a dict, not {type(table).__name__}")


def _unknown_filter(key: str) -> Exception:
    return ValueError(f"unknown key in config['filters']: {key!r} (known: {FILTER_KEYS})")


def _merge(merged: dict[str, Any], config: Mapping[str, Any]) -> None:
    for key, value in config.items():
        if not isinstance(key, str):
            raise TypeError(f"config keys must be str, not {type(key).__name__}")
        if key == "filters":
            for fkey, fvalue in filter_items(value, _filters_not_a_dict, _unknown_filter):
                merged["filters"][fkey] = _str_list(fvalue, f"config['filters'][{fkey!r}]")
        else:
            # Unknown keys are kept: the config is also handed to plugins.
            merged[key] = copy.deepcopy(value)


def _check_config(merged: dict[str, Any]) -> None:
    for key in _BOOL_KEYS:
        if not isinstance(merged[key], bool):
            raise TypeError(f"config[{key!r}] must be a bool, not {type(merged[key]).__name__}")
    merged["engine"] = check_engine(merged["engine"], "config['engine']")
    timeout = merged["sqlite_busy_timeout"]
    if isinstance(timeout, bool) or not isinstance(timeout, int):
        raise TypeError(
            f"config['sqlite_busy_timeout'] must be an int, not {type(timeout).__name__}"
        )
    if timeout < 0:
        raise ValueError(f"config['sqlite_busy_timeout'] must be >= 0, got {timeout}")
    merged["secret_keys"] = _str_list(merged["secret_keys"], "config['secret_keys']")
    allowed = check_repr(merged["repr"], "config['repr']")
    merged["repr"] = allowed if isinstance(allowed, str) else list(allowed)
    try:
        merged["max_trace_size"] = parse_size(merged["max_trace_size"])
    except ValueError as error:
        raise ValueError(f"config['max_trace_size']: {error}") from None


def _default_source() -> tuple[Callable[[list[str]], str], list[str]]:
    argv = [a for a in getattr(sys, "argv", None) or [] if isinstance(a, str)]
    if argv and argv[0]:
        return " ".join, argv
    return _label, ["python"]


def _label(words: list[str]) -> str:
    return words[0]


def _source_words(source: Any) -> tuple[Callable[[list[str]], str], list[str]]:
    """A label as the source is kept: its words (one) and what joins them back
    once they are redacted."""
    if not isinstance(source, str):
        raise TypeError(f"source must be a str, not {type(source).__name__}")
    return _label, [source]


def _is_generator_or_coroutine(func: Callable[..., Any]) -> bool:
    code = getattr(func, "__code__", None)
    # CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR
    return code is not None and bool(getattr(code, "co_flags", 0) & (0x20 | 0x80 | 0x200))


class Profiler:
    """Records calls and returns of user code into one trace.

    Arguments:
        config: settings merged over :data:`DEFAULT_CONFIG` and the settings
            loaded by :func:`pemu.config.load_settings`; keys given here win.
        db_path: SQLite file traces are saved to; default from the loaded
            settings (``db`` in ``[tool.pemu]``, ``$PEMU_DB``), else
            ``<project root>/.pemu/db.sqlite3``.
        one_trace_per_test: set by the pytest integration to split traces by test.
        trace_id: id of the trace; a new ``trc_<ULID>`` by default.
        source: label stored with the trace; default the command line.

    The values it records are written by settings of its own
    (:attr:`value_settings`, made from the config when it first starts), so
    that a recording started inside another one changes nothing of the other's.
    """

    def __init__(
        self,
        config: Mapping[str, Any] | None = None,
        *,
        db_path: str | os.PathLike[str] | None = None,
        one_trace_per_test: bool = False,
        trace_id: str | None = None,
        source: str | None = None,
        _loaded: Any = None,
        _engine: str | None = None,
    ) -> None:
        # `_loaded`: settings read once by the caller (the Django middleware
        # reads them once per process, not once per request). `_engine`: the
        # engine when no setting names one (the companion's entry points take
        # the monitoring engine where there is one).
        settings = load_settings() if _loaded is None else _loaded
        self.config = _build_config(config, settings.config, _engine)
        if db_path is None:
            db_path = settings.db_path
        elif not isinstance(db_path, (str, os.PathLike)):
            raise TypeError(f"db_path must be a str or path, not {type(db_path).__name__}")
        self.db_path = os.fspath(db_path)
        if not isinstance(self.db_path, str):
            raise TypeError("db_path must be a text path, not bytes")
        if not isinstance(one_trace_per_test, bool):
            raise TypeError(
                f"one_trace_per_test must be a bool, not {type(one_trace_per_test).__name__}"
            )
        self.one_trace_per_test = one_trace_per_test
        if trace_id is None:
            trace_id = new_trace_id()
        elif not isinstance(trace_id, str):
            raise TypeError(f"trace_id must be a str, not {type(trace_id).__name__}")
        elif not trace_id:
            raise ValueError("trace_id must not be empty")
        self.trace_id = trace_id
        self._source = _default_source() if source is None else _source_words(source)
        self.native_profiler = None
        self.value_settings = None  # made from the config at the first start
        self._running = False
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        state = "running" if self._running else "stopped"
        return f"<pemu.Profiler {self.trace_id} {state} db={shown_database(self.db_path)!r}>"

    @property
    def source(self) -> str:
        """The label stored with the trace, listed and shown with it: its secrets
        redacted by the rules of the trace's ``command_line_args``, as they stand
        when it is read (the recorder reads it once recording has started with
        this profiler's settings). A command's words are redacted before they are
        joined, so that the value after ``--token`` is found."""
        from .serialize import redact_argv

        join, words = self._source
        return join(redact_argv(words, self.value_settings))

    @source.setter
    def source(self, value: str) -> None:
        self._source = _source_words(value)

    def _label_with_command(self, words: list[str]) -> None:
        """Labels the trace with the command `words` make, as a shell would write
        it (`pemu run` labels a trace with the program's command line)."""
        self._source = (shlex.join, list(words))

    @property
    def running(self) -> bool:
        return self._running

    def start(self) -> None:
        """Start recording on this thread (and new threads when config['threading'])."""
        if self._running:
            raise RuntimeError("this profiler is already recording")
        if self.value_settings is None:
            self.value_settings = self._make_value_settings()
        _register_native(self)
        self._running = True

    def stop(self) -> None:
        """Stop recording on this thread; the trace stays available to build or save."""
        if not self._running:
            return
        self._running = False
        if self.config["engine"] == "monitoring" and self.native_profiler is not None:
            # Gives the tool id back: the engine runs until then, whatever the
            # program does with sys.setprofile.
            self.native_profiler.stop_monitoring()
        _register_noop()
        threading.setprofile(None)
        sys.setprofile(None)

    def _native(self):
        if self.native_profiler is None:
            raise RuntimeError("nothing recorded yet: call start() first")
        return self.native_profiler

    def build_trace(self) -> bytes:
        """The trace document as MessagePack bytes.

        The records go into the document: a later build or save starts afresh.
        """
        return self._native().build_trace()

    def save(self) -> None:
        """Build the trace and store it in the SQLite database at ``db_path``."""
        self._native().save_request_in_db()

    def _make_value_settings(self) -> Any:
        """This profiler's value settings: every value the hook writes for it, by
        the C++ encoder or the Python reference, follows them, and no other
        recording's."""
        return _value_settings(
            self.config["redact"], tuple(self.config["secret_keys"]), self.config["repr"]
        )

    def __enter__(self) -> Profiler:
        self.start()
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        # Save also when the block raised: that run is often the interesting one.
        self.stop()
        self.save()

    def __call__(self, *args: Any) -> Any:
        """Decorate a function, or act as a thread's profile function.

        ``profiler(func)`` returns a wrapper that records each call of `func`
        as its own trace.  ``profiler(frame, event, arg)`` is how
        ``threading.setprofile`` invokes it in a new thread: it hands that
        thread over to the native recorder.
        """
        if len(args) == 3:
            native = self.native_profiler
            if native is not None:
                return native.register_threading_profiler(*args)
            return None
        if len(args) != 1:
            raise TypeError(
                "Profiler() takes a function to decorate, or (frame, event, arg) as a "
                f"profile function; got {len(args)} arguments"
            )
        return self._decorate(args[0])

    def _decorate(self, func: Callable[..., Any]) -> Callable[..., Any]:
        if not callable(func):
            raise TypeError(f"Profiler can only decorate a callable, not {type(func).__name__}")
        if _is_generator_or_coroutine(func):
            raise TypeError(
                f"cannot decorate {getattr(func, '__qualname__', func)!r}: it returns a "
                "generator or coroutine whose body runs later; use `with pemu.enable():` "
                "around the code that consumes it"
            )

        @functools.wraps(func)
        def recorded(*args: Any, **kwargs: Any) -> Any:
            with self._lock:
                busy = self._running
                if not busy:
                    self.trace_id = new_trace_id()
                    self.start()
            if busy:
                # A nested call is part of the running trace already; a call from
                # another thread meanwhile runs unrecorded (one recording at a time).
                return func(*args, **kwargs)
            try:
                return func(*args, **kwargs)
            finally:
                self.stop()
                self.save()

        return recorded


def _value_settings(redact: bool, secret_keys: tuple[str, ...], allowed: Any) -> Any:
    # Imported here: msgpack is only needed once something is recorded.
    from . import serialize

    # Settings are immutable, so profilers of the same settings share them: a
    # server's requests make them once, not at every request.
    key = (redact, secret_keys, allowed if isinstance(allowed, str) else tuple(allowed))
    found = _SHARED_SETTINGS.get(key)
    if found is None:
        found = serialize.ValueSettings(redact, secret_keys, key[2])
        if len(_SHARED_SETTINGS) >= 16:
            _SHARED_SETTINGS.clear()
        _SHARED_SETTINGS[key] = found
    return found


_SHARED_SETTINGS: dict[tuple[Any, ...], Any] = {}


def enable(config: Mapping[str, Any] | None = None, **kwargs: Any) -> Profiler:
    """A profiler that records while its ``with`` block runs: ``with pemu.enable(): ...``.

    Unless a setting names the engine, it records on the monitoring engine where
    the interpreter has one (3.12 and later), where a :class:`Profiler` made
    directly keeps the profile hook.
    """
    kwargs.setdefault("_engine", default_engine())
    return Profiler(config, **kwargs)
