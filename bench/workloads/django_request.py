"""Django requests served by the test client, each running a few ORM queries."""

import os

REQUESTS = 10
_client = None


def setup():
    """Configure Django, create the tables in memory and fill them: once per process."""
    global _client
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "workloads.django_app.settings")
    import django
    from django.db import connection
    from django.test import Client

    django.setup()
    from .django_app.models import Author, Book

    with connection.schema_editor() as editor:
        editor.create_model(Author)
        editor.create_model(Book)
    authors = [Author.objects.create(name=f"Author {i}") for i in range(5)]
    Book.objects.bulk_create(
        Book(title=f"Book {i}", author=authors[i % 5], pages=50 + (i * 37) % 500) for i in range(60)
    )
    _client = Client()


def run(scale=1.0):
    total = 0
    for i in range(max(1, round(REQUESTS * scale))):
        response = _client.get(f"/shelf/{1 + i % 5}/")
        if response.status_code != 200:
            raise RuntimeError(f"unexpected status {response.status_code}")
        total += len(response.content)
    return total
