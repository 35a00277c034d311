"""URLs of the sample shop project."""

from django.urls import include, path

urlpatterns = [path("", include("shop.urls"))]
