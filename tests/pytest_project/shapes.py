"""Shapes for the sample project; the doctests run with --doctest-modules.

>>> def doubled(x):
...     return 2 * x
>>> doubled(area(2, 3))
12
"""


def area(width, height):
    """Area of a rectangle.

    >>> area(3, 4)
    12
    """
    return width * height


def perimeter(width, height):
    return 2 * (width + height)


def scale(width, height, factor):
    return width * factor, height * factor
