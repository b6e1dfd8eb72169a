"""A tiny Django project: settings, two models, one view; sqlite in memory."""
