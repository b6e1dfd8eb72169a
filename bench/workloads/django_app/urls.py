from django.urls import path

from . import views

urlpatterns = [path("shelf/<int:author_id>/", views.shelf)]
