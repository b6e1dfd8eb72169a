"""Plugin entries handed to the native recorder.

A plugin tells the recorder that some calls are worth recording in a richer
form than a plain frame, e.g. a framework's request handler.  The recorder
reads the entries once, when a profiler is registered, by calling
``load_plugin_data(config)``; this module is therefore only data plus that
function, and must not hold code that runs while the hook is installed.

Each entry is a ``dict`` with these keys:

``"co_names"`` (list of str, required)
    Names of the code objects (``code.co_name``) the entry applies to.  The
    recorder checks this first, as it is the cheapest test.
``"path_fragment"`` (str, required)
    Substring that the code object's file path must contain, e.g.
    ``"/django/core/handlers/"``.
``"call_type"`` (str, required)
    Record type written when a matching frame is entered.
``"return_type"`` (str, required)
    Record type written when it returns.
``"build_context"`` (callable, optional)
    Called once as ``build_context(config)`` when the profiler is
    registered; returns a dict shared by the entry's records.
``"subtype"`` (str, optional)
    Finer label copied into the records, e.g. the framework's name.
``"call"`` (callable, optional)
    Invoked by the recorder for matching frames to produce the call record's
    extra data.
``"process"`` (callable, optional)
    Invoked by the recorder for matching frames' events to post-process what
    gets recorded.
``"events"`` (sequence of str, optional)
    Event names (``"call"``, ``"return"``) the entry reacts to; all when
    absent.

Callables referenced here run under the hook, so they must live in modules
the recorder skips.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

__all__ = ["BUILTIN_PLUGINS", "load_plugin_data"]

# Framework support lands here; nothing is built in yet.
BUILTIN_PLUGINS: tuple[dict[str, Any], ...] = ()


def load_plugin_data(config: Mapping[str, Any] | None) -> list[dict[str, Any]]:
    """Plugin entries to use for a profiler with this config.

    Returns a new list of fresh dicts (the recorder may keep or change them
    without affecting later profilers).  ``config["plugins"] is False`` turns
    plugins off and yields ``[]``.
    """
    if config is not None and not isinstance(config, Mapping):
        raise TypeError(f"config must be a mapping or None, not {type(config).__name__}")
    if config is not None and config.get("plugins") is False:
        return []
    return [dict(entry) for entry in BUILTIN_PLUGINS]
