"""pemu records what a running Python program does.

Every call and return of your own code is recorded, with arguments, locals and
return values, into a trace stored in a local SQLite database::

    import pemu

    with pemu.enable():
        main()

The recording itself is done by the native extension ``pemu._pemu``; this
package configures it, serializes values and stores traces.  Importing it does
not load the extension.
"""

from .profiler import Profiler, enable
from .version import __version__

__all__ = ["Profiler", "__version__", "enable"]
