"""Settings read from pyproject.toml, the environment and the command line.

Three sources, each overriding the one before it, key by key:

1. ``[tool.pemu]`` in the project's ``pyproject.toml`` (the project root is the
   nearest directory at or above the working directory holding a
   ``pyproject.toml`` or ``.git``; the working directory itself when there is
   none).  Its keys are those of ``Profiler(config=...)`` plus ``db``::

       [tool.pemu]
       db = "traces/pemu.sqlite3"          # relative to the project root
       threading = true
       lightweight_repr = false
       redact = true
       secret_keys = ["pin"]
       sqlite_busy_timeout = 60
       max_trace_size = "128MB"            # or a number of bytes; 0: no cap
       plugins = true
       repr = ["myapp.models.*"]           # types whose __repr__ may run; or "all"
       engine = "profile"                  # or "monitoring" (Python 3.12 and later)

       [tool.pemu.filters]
       include_frames = ["/my_vendored_lib/"]
       ignore_frames = ["/migrations/"]

2. ``PEMU_*`` environment variables: ``PEMU_DB``, ``PEMU_THREADING``,
   ``PEMU_LIGHTWEIGHT_REPR``, ``PEMU_REDACT``, ``PEMU_PLUGINS`` (booleans as
   1/0, true/false, yes/no, on/off), ``PEMU_SQLITE_BUSY_TIMEOUT`` (seconds),
   ``PEMU_MAX_TRACE_SIZE`` (bytes, or a size such as ``512MB``),
   ``PEMU_ENGINE`` (``profile`` or ``monitoring``),
   ``PEMU_INCLUDE``, ``PEMU_IGNORE``, ``PEMU_SECRET_KEYS``, ``PEMU_REPR`` (lists
   separated by ``os.pathsep`` or commas; ``PEMU_REPR=all`` for every type).
   An empty variable counts as unset.

3. Options given on the command line (``pemu run --db ... --include ...``).

A source that sets a list replaces the list of the sources before it.
Relative database paths are made absolute when read, so that a program that
changes its working directory still saves where it was told to.

Anything that can't be understood raises :class:`ConfigError`, whose message
names the key and where it came from.
"""

from __future__ import annotations

import os
import re
import sys
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any, Callable

from .utils import find_project_root, is_database_url

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on 3.9 and 3.10 only
    import tomli as tomllib

__all__ = [
    "ConfigError",
    "Settings",
    "check_repr",
    "from_environment",
    "from_pyproject",
    "load_settings",
    "repr_from_words",
]

DEFAULT_DB = os.path.join(".pemu", "db.sqlite3")

# "pytest" turns the pytest plugin on for every run of the project's tests.
_BOOL_KEYS = ("threading", "lightweight_repr", "redact", "plugins", "pytest")
_LIST_KEYS = ("secret_keys", "include_frames", "ignore_frames")
FILTER_KEYS = ("include_frames", "ignore_frames")
_TOP_LEVEL_KEYS = (
    "db",
    *_BOOL_KEYS,
    "sqlite_busy_timeout",
    "max_trace_size",
    "secret_keys",
    "repr",
    "engine",
    "filters",
)

# Environment variable -> setting.
ENVIRONMENT = {
    "PEMU_DB": "db",
    "PEMU_THREADING": "threading",
    "PEMU_LIGHTWEIGHT_REPR": "lightweight_repr",
    "PEMU_REDACT": "redact",
    "PEMU_PLUGINS": "plugins",
    "PEMU_SQLITE_BUSY_TIMEOUT": "sqlite_busy_timeout",
    "PEMU_MAX_TRACE_SIZE": "max_trace_size",
    "PEMU_SECRET_KEYS": "secret_keys",
    "PEMU_REPR": "repr",
    "PEMU_ENGINE": "engine",
    "PEMU_INCLUDE": "include_frames",
    "PEMU_IGNORE": "ignore_frames",
}

_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off")

_SIZE = re.compile(r"\s*(\d+(?:\.\d+)?)\s*(?:([kmgt])(i?)b?|b?)\s*", re.IGNORECASE)


def parse_size(value: Any) -> int:
    """A size in bytes from a number of bytes or a text such as "512MB", "1.5GiB"
    or "200k" (k, M, G, T are decimal; KiB, MiB, GiB, TiB binary). Raises ValueError."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise ValueError(f"expected a size in bytes, got {value!r}")
    if isinstance(value, int):
        if value < 0:
            raise ValueError(f"a size must be >= 0, got {value}")
        return value
    match = _SIZE.fullmatch(value)
    if match is None:
        raise ValueError(f"expected a size such as 512MB or 1GiB, got {value!r}")
    number, prefix, binary = match.groups()
    scale = 1
    if prefix:
        scale = (1024 if binary else 1000) ** ("kmgt".index(prefix.lower()) + 1)
    return int(float(number) * scale)


REPR_ALL = "all"


ENGINES = ("profile", "monitoring")


def default_engine() -> str:
    """The engine the companion's recordings take when no setting names one:
    sys.monitoring where the interpreter has it (3.12 and later), where code
    the recorder skips costs nothing after its first event; the profile hook
    before."""
    return "monitoring" if sys.version_info >= (3, 12) else "profile"


def check_engine(value: Any, name: str) -> str:
    """The engine `value` names: "profile" (the profile hook, every version) or
    "monitoring" (sys.monitoring, 3.12 and later). TypeError, ValueError, or
    RuntimeError naming the interpreter that lacks sys.monitoring."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if value not in ENGINES:
        raise ValueError(f"{name} must be one of {ENGINES}, not {value!r}")
    if value == "monitoring" and sys.version_info < (3, 12):
        raise RuntimeError(
            f"{name} 'monitoring' needs sys.monitoring, which Python "
            f"{sys.version_info[0]}.{sys.version_info[1]} lacks (it came with 3.12); "
            "use 'profile'"
        )
    return value


def check_repr(value: Any, name: str) -> str | tuple[str, ...]:
    """The ``repr`` setting as the serializer takes it: "all" (every type's
    ``__repr__`` may run), or a tuple of fnmatch patterns over qualified type
    names such as "myapp.models.*".  Raises TypeError or ValueError naming `name`.

    "all" inside a list is refused: as a pattern it would match no type, which
    is never what was meant.
    """
    expected = f'"{REPR_ALL}" or a list of type name patterns such as "myapp.models.*"'
    if isinstance(value, str):
        if value == REPR_ALL:
            return REPR_ALL
        raise ValueError(f"{name} must be {expected}, got {value!r}")
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"{name} must be {expected}, not {type(value).__name__}")
    for item in value:
        if not isinstance(item, str):
            raise TypeError(f"{name} must be {expected}, found {type(item).__name__} in it")
        if not item:
            raise ValueError(f"{name}: a type name pattern must not be empty")
        if item == REPR_ALL:
            raise ValueError(f'{name}: "{REPR_ALL}" stands alone, not in a list of patterns')
    return tuple(value)


def repr_from_words(words: list[str]) -> str | list[str]:
    """The ``repr`` setting from sources that give words (an option repeated, a
    variable's list), each word one or more patterns separated by commas; the
    single pattern "all" means every type.

    An empty pattern is kept, for check_repr to refuse: ``--repr ""`` or
    ``--repr a,,b`` is a slip, not a way to say "none".
    """
    patterns = [part.strip() for word in words for part in word.split(",")]
    return REPR_ALL if patterns == [REPR_ALL] else patterns


class ConfigError(ValueError):
    """A setting that can't be used; the message names the key and its source."""


@dataclass
class Settings:
    """The merged settings.

    ``config`` holds only the keys some source set, in the shape
    ``Profiler(config=...)`` takes; ``db_path`` is absolute.
    """

    config: dict[str, Any] = field(default_factory=dict)
    db_path: str = ""
    project_root: str = ""


# --- checking one value -------------------------------------------------------


def filter_items(
    table: Any,
    not_a_table: Callable[[Any], Exception],
    unknown: Callable[[str], Exception],
) -> Iterator[tuple[str, Any]]:
    """The (key, value) pairs of a ``filters`` table, each key checked before
    its value is handed out; the callers word the errors for their source."""
    if not isinstance(table, Mapping):
        raise not_a_table(table)
    for key, value in table.items():
        if key not in FILTER_KEYS:
            raise unknown(key)
        yield key, value


def _check(key: str, value: Any, label: str, where: str) -> Any:
    """The value of setting `key` (called `label` in its source `where`), or ConfigError."""

    def fail(expected: str) -> ConfigError:
        return ConfigError(f"{label} {where}: expected {expected}, got {value!r}")

    if key in _BOOL_KEYS:
        if not isinstance(value, bool):
            raise fail("true or false")
        return value
    if key == "sqlite_busy_timeout":
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise fail("a whole number of seconds >= 0")
        return value
    if key == "max_trace_size":
        try:
            return parse_size(value)
        except ValueError:
            raise fail("a size in bytes >= 0, or a text such as 512MB") from None
    if key in _LIST_KEYS:
        if not isinstance(value, list) or not all(isinstance(v, str) and v for v in value):
            raise fail("a list of non-empty strings")
        return list(value)
    if key == "repr":
        try:
            allowed = check_repr(value, label)
        except (TypeError, ValueError):
            raise fail('"all" or a list of type name patterns such as "myapp.models.*"') from None
        return allowed if allowed == REPR_ALL else list(allowed)
    if key == "engine":
        try:
            return check_engine(value, label)
        except (TypeError, ValueError):
            raise fail(f"one of {', '.join(ENGINES)}") from None
        except RuntimeError as error:
            raise ConfigError(f"{label} {where}: {error}") from None
    if key == "db":
        if not isinstance(value, str) or not value:
            raise fail("a non-empty path")
        return value
    raise ConfigError(f"unknown setting {label} {where}")  # pragma: no cover - callers check


def _absolute(path: str, base: str | None) -> str:
    if is_database_url(path):
        return path
    path = os.path.expanduser(path)
    return os.path.normpath(os.path.join(base if base is not None else os.getcwd(), path))


# --- the sources ----------------------------------------------------------------


def from_pyproject(path: str | os.PathLike[str]) -> dict[str, Any]:
    """Settings in ``[tool.pemu]`` of the file at `path`; {} when it has none."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            document = tomllib.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise ConfigError(f"cannot read {path}: {error}") from None
    tool = document.get("tool", {})
    table = tool.get("pemu") if isinstance(tool, dict) else None
    if table is None:
        return {}
    if not isinstance(table, dict):
        raise ConfigError(f"tool.pemu in {path}: expected a table, got {table!r}")
    values: dict[str, Any] = {}
    for key, value in table.items():
        if key not in _TOP_LEVEL_KEYS:
            raise ConfigError(
                f"unknown setting tool.pemu.{key} in {path} (known: {', '.join(_TOP_LEVEL_KEYS)})"
            )
        if key == "filters":
            items = filter_items(
                value,
                lambda table: ConfigError(
                    f"tool.pemu.filters in {path}: expected a table, got {table!r}"
                ),
                lambda fkey: ConfigError(
                    f"unknown setting tool.pemu.filters.{fkey} in {path} "
                    f"(known: {', '.join(FILTER_KEYS)})"
                ),
            )
            for fkey, fvalue in items:
                values[fkey] = _check(fkey, fvalue, f"tool.pemu.filters.{fkey}", f"in {path}")
        else:
            values[key] = _check(key, value, f"tool.pemu.{key}", f"in {path}")
    if "db" in values:
        # Relative to the file that names it, not to wherever pemu is started.
        values["db"] = _absolute(values["db"], os.path.dirname(os.path.abspath(path)))
    return values


def _parse_bool(text: str, name: str) -> bool:
    lowered = text.strip().lower()
    if lowered in _TRUE:
        return True
    if lowered in _FALSE:
        return False
    raise ConfigError(
        f"{name} (environment variable): expected one of {'/'.join(_TRUE)} or "
        f"{'/'.join(_FALSE)}, got {text!r}"
    )


def _parse_list(text: str) -> list[str]:
    parts = text.replace(os.pathsep, ",").split(",")
    return [part.strip() for part in parts if part.strip()]


def from_environment(
    environ: Mapping[str, str] | None = None, cwd: str | None = None
) -> dict[str, Any]:
    """Settings given by ``PEMU_*`` variables of `environ` (default: os.environ).

    A relative ``PEMU_DB`` is taken relative to `cwd` (default: the working directory).
    """
    if environ is None:
        environ = os.environ
    values: dict[str, Any] = {}
    for name, key in ENVIRONMENT.items():
        text = environ.get(name)
        if text is None or not text.strip():
            continue
        if key in _BOOL_KEYS:
            values[key] = _parse_bool(text, name)
        elif key in _LIST_KEYS:
            values[key] = _parse_list(text)
        elif key == "repr":
            words = repr_from_words(_parse_list(text))
            values[key] = _check(key, words, name, "(environment variable)")
        elif key in ("max_trace_size", "engine"):
            values[key] = _check(key, text.strip(), name, "(environment variable)")
        elif key == "sqlite_busy_timeout":
            try:
                number = int(text.strip())
            except ValueError:
                number = -1
            if number < 0:
                raise ConfigError(
                    f"{name} (environment variable): expected a whole number of seconds "
                    f">= 0, got {text!r}"
                )
            values[key] = number
        else:
            values[key] = _absolute(text, cwd)
    return values


def _from_command_line(values: Mapping[str, Any], cwd: str) -> dict[str, Any]:
    checked: dict[str, Any] = {}
    for key, value in values.items():
        if value is None:
            continue
        if key not in ENVIRONMENT.values():
            raise ConfigError(f"unknown setting {key} (command line)")
        if key == "repr" and isinstance(value, list):
            value = repr_from_words(value)  # --repr repeated, or --repr all
        checked[key] = _check(key, value, key, "(command line)")
    if "db" in checked:
        checked["db"] = _absolute(checked["db"], cwd)
    return checked


def _profiler_config(values: Mapping[str, Any]) -> dict[str, Any]:
    config: dict[str, Any] = {}
    for key, value in values.items():
        if key == "db":
            continue
        if key in FILTER_KEYS:
            config.setdefault("filters", {})[key] = list(value)
        elif isinstance(value, list):
            config[key] = list(value)
        else:
            config[key] = value
    return config


def load_settings(
    command_line: Mapping[str, Any] | None = None,
    *,
    cwd: str | os.PathLike[str] | None = None,
    environ: Mapping[str, str] | None = None,
    project_root: Callable[[str], str] = find_project_root,
) -> Settings:
    """pyproject.toml, then the environment, then `command_line`, merged.

    `command_line` maps setting names (``db``, ``threading``,
    ``lightweight_repr``, ``redact``, ``plugins``, ``sqlite_busy_timeout``,
    ``secret_keys``, ``repr``, ``include_frames``, ``ignore_frames``) to values;
    None means "not given".
    """
    start = os.path.abspath(os.fspath(cwd) if cwd is not None else os.getcwd())
    root = project_root(start)
    values: dict[str, Any] = {}
    values.update(from_pyproject(os.path.join(root, "pyproject.toml")))
    values.update(from_environment(environ, start))
    values.update(_from_command_line(command_line or {}, start))
    db_path = values.get("db") or os.path.join(root, DEFAULT_DB)
    return Settings(config=_profiler_config(values), db_path=db_path, project_root=root)
