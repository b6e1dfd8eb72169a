"""The pytest plugin that puts the recorder's hook on first thing as each test
starts and takes it off last thing as it ends.

It lives apart from :mod:`pemu.pytest_plugin` because its two methods carry
the names of the markers' hooks: the "start_test" and "end_test" plugin
entries match those names in that file only, so these never make a marker,
whichever way the interpreter hands events to the recorder (on the profile
hook the hook is off when they are called and again before they return; the
monitoring engine sees both).
"""

from __future__ import annotations

from typing import Any


def switch(resume: Any, pause: Any) -> Any:
    """A plugin object calling `resume()` before any other plugin's
    ``pytest_runtest_logstart`` and `pause()` after every other plugin's
    ``pytest_runtest_logfinish``."""
    import pytest

    class _Switch:
        @pytest.hookimpl(tryfirst=True)
        def pytest_runtest_logstart(self, nodeid: str, location: Any) -> None:
            resume()

        @pytest.hookimpl(trylast=True)
        def pytest_runtest_logfinish(self, nodeid: str, location: Any) -> None:
            pause()

    return _Switch()
