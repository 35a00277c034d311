"""Shop arithmetic kept apart from the views."""


def stock_value(items):
    """Total value of the stock, in cents."""
    return sum(item.price_cents * item.stock for item in items)
