"""What the shop sells."""

from django.db import models


class Item(models.Model):
    name = models.CharField(max_length=100, unique=True)
    price_cents = models.PositiveIntegerField()
    stock = models.PositiveIntegerField(default=0)

    def label(self):
        return "{} ({} left)".format(self.name, self.stock)

    def __str__(self):
        return self.name
