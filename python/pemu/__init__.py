"""pemu records what a running Python program does.

Every call and return of your own code is recorded, with arguments, locals and
return values, into a trace stored in a local SQLite database::

    import pemu

    with pemu.enable():
        main()

or, without changing the program, from the command line::

    pemu run script.py args...
    pemu run -m package.module args...
    pemu traces

and read back with :func:`read_trace` and :func:`iter_records`.

``pemu run`` saves the trace however the program ends (normally, by an
exception, ``sys.exit``, Ctrl-C or SIGTERM) except by ``os._exit()`` or
SIGKILL, after which nothing runs to save it.  Settings come from
``[tool.pemu]`` in pyproject.toml and ``PEMU_*`` variables (see
:mod:`pemu.config`).

The recording itself is done by the native extension ``pemu._pemu``; this
package configures it, serializes values and stores traces.  Importing it does
not load the extension.
"""

from .profiler import Profiler, enable
from .reading import TraceNotFound, iter_records, read_trace
from .version import __version__

__all__ = ["Profiler", "TraceNotFound", "__version__", "enable", "iter_records", "read_trace"]
