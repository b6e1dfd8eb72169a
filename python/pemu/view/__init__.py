"""Reading saved traces: ``pemu show``, ``pemu export`` and ``pemu serve``.

Nothing here runs while a program is being recorded.
"""
