from django.http import HttpResponse, JsonResponse
from django.utils.html import format_html, format_html_join
from fixtures.ledger import checkout

from .models import Product


def product_page(request):
    products = list(Product.objects.all())
    total = Product.objects.count()
    rows = format_html_join("", "<li>{} ({})</li>", ((p.name, p.price) for p in products))
    return HttpResponse(format_html("<h1>{} products</h1><ul>{}</ul>", total, rows))


def product_api(request):
    query = request.GET.get("q", "")
    found = Product.objects.filter(name__icontains=query)
    return JsonResponse({"products": [{"name": p.name, "price": str(p.price)} for p in found]})


def lazy_page(request):
    # Built but never evaluated: recording it must not run its query.
    cheap = Product.objects.filter(price__lt=5)
    return HttpResponse(f"not evaluated: {type(cheap).__name__}")


def price_list(request):
    # One query per product (an N+1) and the same count twice.
    ids = list(Product.objects.values_list("pk", flat=True))
    prices = [str(Product.objects.get(pk=pk).price) for pk in ids]
    counted = Product.objects.count() + Product.objects.count()
    return JsonResponse({"prices": prices, "counted": counted})


def checkout_page(request):
    # Objects with their own __repr__ in a view's frames, for the repr setting.
    checkout()
    return HttpResponse("paid")
