"""Settings of the small Django project the middleware and query records are tested on."""

import os

SECRET_KEY = "pemu-tests-only"
DEBUG = True
ALLOWED_HOSTS = ["testserver"]
INSTALLED_APPS = ["django_project.shop"]
MIDDLEWARE = ["pemu.middleware.PemuMiddleware"]
ROOT_URLCONF = "django_project.urls"
# A file, so that a sync view run on a worker thread (under ASGI) sees the same tables.
DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": os.environ.get("PEMU_TEST_DJANGO_DB", ":memory:"),
    }
}
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"
USE_TZ = True
