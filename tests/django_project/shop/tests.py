"""The shop's own tests, run with `manage.py test`."""

import unittest

from django.test import Client, TestCase

from shop.models import Item
from shop.services import stock_value


class StockValueTests(unittest.TestCase):
    def test_empty_stock_is_worth_nothing(self):
        self.assertEqual(stock_value([]), 0)

    def test_sums_price_times_stock(self):
        items = [Item(name="a", price_cents=150, stock=2), Item(name="b", price_cents=20, stock=5)]
        self.assertEqual(stock_value(items), 400)


class ShopViewTests(TestCase):
    @classmethod
    def setUpTestData(cls):
        Item.objects.create(name="kettle", price_cents=2500, stock=3)
        Item.objects.create(name="teapot", price_cents=1800, stock=12)

    def test_item_list_shows_items(self):
        response = self.client.get("/items/")
        self.assertContains(response, "kettle (3 left)")
        self.assertContains(response, "Stock worth 29100 cents")

    def test_restock_updates_low_stock_only(self):
        response = self.client.get("/restock/5/")
        self.assertEqual(response.json(), {"updated": 1})
        self.assertEqual(Item.objects.get(name="kettle").stock, 8)

    def test_closed_shop_answers_500(self):
        response = Client(raise_request_exception=False).get("/closed/")
        self.assertEqual(response.status_code, 500)
