"""Tests of the sample project: passing, parametrized, skipped and one that fails on purpose."""

import pytest

from shapes import area, perimeter, scale


@pytest.fixture
def square():
    return make_square(5)


def make_square(side):
    return (side, side)


def test_area(square):
    assert area(*square) == 25


def test_perimeter():
    assert perimeter(2, 3) == 10


@pytest.mark.parametrize("factor", [2, 3])
def test_scale(factor):
    assert scale(1, 2, factor) == (factor, 2 * factor)


def test_skipped():
    pytest.skip("nothing to see")


def test_fails_on_purpose():
    assert area(1, 1) == 2
