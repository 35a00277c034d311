"""A small order-pricing script, bundled as the program that `python -m orvo run` traces."""

import json
import logging
import sys

log = logging.getLogger("sample_app")

CATALOGUE = json.loads("""
{
  "tea":    {"price": 4.50, "category": "grocery"},
  "mug":    {"price": 9.00, "category": "kitchen"},
  "kettle": {"price": 32.00, "category": "kitchen"},
  "honey":  {"price": 7.25, "category": "grocery"}
}
""")

ORDERS = [
    {"customer": "ada", "lines": [["tea", 3], ["mug", 2]], "coupon": "KITCHEN10"},
    {"customer": "grace", "lines": [["kettle", 1], ["honey", 4]], "coupon": None},
    {"customer": "linus", "lines": [["tea", 1], ["unicorn", 1]], "coupon": "BOGUS"},
]

COUPONS = {"KITCHEN10": ("kitchen", 0.10)}
TAX_RATE = 0.2


class UnknownItem(Exception):
    pass


class Order:
    def __init__(self, customer, lines, coupon=None):
        self.customer = customer
        self.lines = [(item, int(qty)) for item, qty in lines]
        self.coupon = coupon

    def subtotal(self):
        return round(sum(line_total(item, qty) for item, qty in self.lines), 2)

    def discount(self):
        if self.coupon not in COUPONS:
            if self.coupon:
                log.warning("ignoring unknown coupon %s for %s", self.coupon, self.customer)
            return 0.0
        category, rate = COUPONS[self.coupon]
        eligible = sum(line_total(item, qty) for item, qty in self.lines
                       if CATALOGUE[item]["category"] == category)
        return round(eligible * rate, 2)

    def total(self):
        net = self.subtotal() - self.discount()
        return round(net * (1 + TAX_RATE), 2)


def line_total(item, qty):
    if item not in CATALOGUE:
        raise UnknownItem(item)
    return CATALOGUE[item]["price"] * qty


def price_order(raw):
    order = Order(raw["customer"], raw["lines"], raw.get("coupon"))
    try:
        total = order.total()
    except UnknownItem as exc:
        log.error("order of %s refers to unknown item %s", order.customer, exc)
        return {"customer": order.customer, "status": "rejected", "reason": str(exc)}
    log.info("priced order of %s at %.2f", order.customer, total)
    return {"customer": order.customer, "status": "ok", "total": total}


def summarise(results):
    accepted = [r for r in results if r["status"] == "ok"]
    return {
        "orders": len(results),
        "accepted": len(accepted),
        "revenue": round(sum(r["total"] for r in accepted), 2),
        "results": results,
    }


def main(argv=None):
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    results = [price_order(raw) for raw in ORDERS]
    report = summarise(results)
    print(json.dumps(report, indent=2))
    return 0 if report["accepted"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
