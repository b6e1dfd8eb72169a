from django.db.models import Avg, Count
from django.http import JsonResponse

from .models import Author, Book


def describe(book):
    return {"title": str(book), "author": book.author.name, "long": book.is_long()}


def shelf(request, author_id):
    author = Author.objects.get(pk=author_id)
    books = list(Book.objects.filter(author=author).select_related("author").order_by("pages"))
    stats = Book.objects.aggregate(avg=Avg("pages"), n=Count("id"))
    busiest = Author.objects.annotate(n=Count("books")).order_by("-n").first()
    return JsonResponse(
        {
            "author": str(author),
            "books": [describe(b) for b in books],
            "average_pages": stats["avg"],
            "books_total": stats["n"],
            "busiest": str(busiest),
        }
    )
