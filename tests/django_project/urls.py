from django.urls import path

from django_project.shop import views

urlpatterns = [
    path("products/", views.product_page),
    path("api/products/", views.product_api),
    path("lazy/", views.lazy_page),
    path("prices/", views.price_list),
    path("checkout/", views.checkout_page),
    path("static/logo.png", views.product_api),
]
