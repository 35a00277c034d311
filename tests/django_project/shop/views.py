"""The shop's pages: a listing (query, template, log), a restock (update), a supplier call, a failure and
an async view."""

import asyncio
import logging
import urllib.request

from django.conf import settings
from django.db.models import F
from django.http import JsonResponse
from django.shortcuts import render

from shop.models import Item
from shop.services import stock_value

log = logging.getLogger(__name__)


def item_list(request):
    items = list(Item.objects.order_by("name"))
    total = stock_value(items)
    log.info("listed %d items worth %d cents", len(items), total)
    return render(request, "shop/item_list.html", {"items": items, "total": total})


def restock(request, amount):
    updated = Item.objects.filter(stock__lt=10).update(stock=F("stock") + amount)
    log.info("restocked %d items", updated)
    return JsonResponse({"updated": updated})


def supplier(request):
    with urllib.request.urlopen(settings.SHOP_UPSTREAM_URL, timeout=10) as answer:
        body = answer.read().decode("utf-8")
    return JsonResponse({"supplier": body})


def closed(request):
    raise ValueError("the shop is closed")


def _sum_prices(prices):
    return sum(prices)


async def quote(request):
    await asyncio.sleep(0)
    return JsonResponse({"quote": _sum_prices([2500, 1800])})
