"""Trace storage (being split into one module per concern)."""

from .sqlite import *  # noqa: F403
