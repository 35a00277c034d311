"""URLs of the shop app."""

from django.urls import path

from shop import views

urlpatterns = [
    path("items/", views.item_list, name="item-list"),
    path("restock/<int:amount>/", views.restock, name="restock"),
    path("supplier/", views.supplier, name="supplier"),
    path("closed/", views.closed, name="closed"),
    path("quote/", views.quote, name="quote"),
]
