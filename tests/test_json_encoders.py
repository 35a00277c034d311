"""The encoders made once give the text json.JSONEncoder gives, for every option they take."""

import json
import math

import pytest
from hypothesis import given, settings, strategies as st

from orvo.json_encoders import compact_encoder

OPTIONS = [
    {},
    {"sort_keys": True, "ensure_ascii": True},
    {"default": str, "sort_keys": True, "ensure_ascii": True},
    {"allow_nan": False},
]

VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=5), inner, max_size=4),
    max_leaves=20,
)


def reference(value, options):
    return json.JSONEncoder(separators=(",", ":"), **dict({"ensure_ascii": False}, **options)).encode(value)


@pytest.mark.parametrize("options", OPTIONS)
@given(value=VALUES)
@settings(max_examples=200, deadline=None)
def test_same_text_as_the_standard_encoder(options, value):
    try:
        expected = reference(value, options)
    except ValueError:  # a NaN or an infinity where they are refused
        with pytest.raises(ValueError):
            compact_encoder(**options)(value)
        return
    assert compact_encoder(**options)(value) == expected


@pytest.mark.parametrize(
    "value, options, text",
    [
        ("caf\u00e9 \u2028", {}, '"caf\u00e9 \u2028"'),
        ("caf\u00e9", {"ensure_ascii": True}, '"caf\\u00e9"'),
        ({"b": 1, "a": [math.inf]}, {"sort_keys": True}, '{"a":[Infinity],"b":1}'),
        ({1: set}, {"default": str}, '{"1":"<class \'set\'>"}'),  # what is no JSON value: its str()
    ],
)
def test_table(value, options, text):
    assert compact_encoder(**options)(value) == text == reference(value, options)
