"""The host JSON bridge: the host serializer's text read back as canonical JSON."""

import json
import math
import sys
from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvo import _orvo_testing as t

LOAD_FAILED = "the JSON value dumped by the host serializer could not be loaded: "


@pytest.fixture
def serializer(host):
    """The fake "orvo.serialize" of the fake host; tests set its dump_json."""
    return host.serialize


def returning(text):
    return lambda value: text


# A pure-Python twin of the compact writer, from Python's own values.


def reference_float(x):
    if math.isnan(x) or math.isinf(x):
        return "null"
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    sign, digits, exponent = Decimal(repr(x)).normalize().as_tuple()
    digits = "".join(map(str, digits))
    lead = len(digits) + exponent - 1  # decimal exponent of the first digit
    text = "-" if sign else ""
    if -5 <= lead <= 15:
        if lead < 0:
            return text + "0." + "0" * (-lead - 1) + digits
        whole = lead + 1
        if len(digits) <= whole:
            return text + digits + "0" * (whole - len(digits)) + ".0"
        return text + digits[:whole] + "." + digits[whole:]
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return text + mantissa + "e" + str(lead)


SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def reference_string(s):
    out = []
    for ch in s:
        if ch in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def reference_dumps(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        if -(2**63) <= value < 2**64:
            return str(value)
        return reference_float(float(value))
    if isinstance(value, float):
        return reference_float(value)
    if isinstance(value, str):
        return reference_string(value)
    if isinstance(value, list):
        return "[" + ",".join(map(reference_dumps, value)) + "]"
    return "{" + ",".join(reference_string(k) + ":" + reference_dumps(v) for k, v in value.items()) + "}"


# The bridge itself.


@pytest.mark.parametrize(
    "host_text, canonical",
    [
        (' {"a": 1}\n', '{"a":1}'),
        ('{"b": 1, "a": 2, "b": 3}', '{"b":3,"a":2}'),
        ("-0", "-0.0"),
        ("18446744073709551615", "18446744073709551615"),
        ("18446744073709551616", "1.8446744073709552e19"),
        ("-9223372036854775808", "-9223372036854775808"),
        ("-9223372036854775809", "-9.223372036854776e18"),
        ("1e-400", "0.0"),
        ("[1E2, 1e16, 1.5e-07, 0.0001, 1e-05]", "[100.0,1e16,1.5e-7,0.0001,0.00001]"),
        ('"\\u00e9\\ud83d\\ude00\\/\\u001F\x7f"', '"\u00e9\U0001f600/\\u001f\x7f"'),
        ("[" * 127 + "]" * 127, "[" * 127 + "]" * 127),
    ],
)
def test_bridge_reads_host_text_into_canonical_json(serializer, host_text, canonical):
    serializer.dump_json = returning(host_text)
    assert t.bridge_dump_json(object()) == canonical


def test_bridge_passes_the_value_itself_as_the_only_argument(serializer):
    seen = []

    def dump_json(*args, **kwargs):
        seen.append((args, kwargs))
        return "null"

    serializer.dump_json = dump_json
    value = object()
    assert t.bridge_dump_json(value) == "null"
    assert len(seen) == 1 and seen[0][0][0] is value and len(seen[0][0]) == 1 and seen[0][1] == {}


@pytest.mark.parametrize(
    "host_text, fault",
    [
        ('{"a":1} x', "trailing characters at line 1 column 9"),
        ("1e400", "number out of range at line 1 column 1"),
        ("[" * 128 + "]" * 128, "recursion limit exceeded at line 1 column 128"),
        ("NaN", "expected value at line 1 column 1"),
        ("[Infinity]", "expected value at line 1 column 2"),
        ("-Infinity", "invalid number at line 1 column 2"),
        ("[\n  1,\n  2,\n]", "trailing comma at line 4 column 1"),
        ("\u00e9\u00e9", "expected value at line 1 column 1"),
        ('["\u00e9\u00e9", 01]', "invalid number at line 1 column 9"),
        ('"\\udc00"', "lone trailing surrogate in hex escape at line 1 column 2"),
        ('"\\ud800x"', "lone leading surrogate in hex escape at line 1 column 8"),
        ('"tab\there"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"),
        ("", "EOF while parsing a value at line 1 column 1"),
    ],
)
def test_serializer_faults_name_line_and_column(serializer, host_text, fault):
    serializer.dump_json = returning(host_text)
    with pytest.raises(ValueError) as caught:
        t.bridge_dump_json(1)
    assert str(caught.value) == LOAD_FAILED + fault


def test_non_str_result_is_a_conversion_error(serializer):
    serializer.dump_json = returning(b"{}")
    with pytest.raises(TypeError) as caught:
        t.bridge_dump_json(1)
    assert str(caught.value) == "'bytes' object cannot be converted to 'PyString'"


def test_str_subclass_result_is_read(serializer):
    class Text(str):
        pass

    serializer.dump_json = returning(Text("[1 ]"))
    assert t.bridge_dump_json(1) == "[1]"


def test_lone_surrogate_in_result_is_the_encoding_error(serializer):
    serializer.dump_json = returning('"\udc80"')
    with pytest.raises(UnicodeEncodeError):
        t.bridge_dump_json(1)


def test_serializer_exception_passes_unchanged(serializer):
    error = KeyError("boom")

    def dump_json(value):
        raise error

    serializer.dump_json = dump_json
    with pytest.raises(KeyError) as caught:
        t.bridge_dump_json(1)
    assert caught.value is error


def test_missing_dump_json_is_the_attribute_error(serializer):
    del serializer.dump_json
    with pytest.raises(AttributeError):
        t.bridge_dump_json(1)


def test_unimportable_serializer_is_the_import_error(host, monkeypatch):
    monkeypatch.setitem(sys.modules, "orvo.serialize", None)
    with pytest.raises(ImportError):
        t.bridge_dump_json(1)


def test_canonical_json_refuses_non_str():
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'PyString'"):
        t.canonical_json(1)


# Differential checks against Python's json module.

json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(),
    lambda children: st.lists(children, max_size=6) | st.dictionaries(st.text(max_size=8), children, max_size=6),
    max_leaves=25,
)

spacings = st.sampled_from(
    [
        {},
        {"separators": (",", ":")},
        {"indent": 2},
        {"indent": "\t", "separators": (" ,", " : ")},
        {"indent": 0},
        {"ensure_ascii": False},
        {"ensure_ascii": False, "indent": 1},
    ]
)

DIFFERENTIAL = settings(max_examples=400, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])


@DIFFERENTIAL
@given(json_values, spacings)
def test_canonical_text_matches_the_writer_rules(value, spacing):
    host_text = json.dumps(value, **spacing)
    canonical = t.canonical_json(host_text)
    assert canonical == reference_dumps(value)
    # Python's json reads the canonical text as the same value.
    again = json.loads(canonical)
    assert reference_dumps(again) == canonical
    # Reading is idempotent.
    assert t.canonical_json(canonical) == canonical


@DIFFERENTIAL
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_float_form_follows_repr_digits(x):
    text = t.write_json_double(x)
    assert text == reference_float(x)
    assert float(text) == x and math.copysign(1, float(text)) == math.copysign(1, x)
    assert t.canonical_json(repr(x)) == text


@DIFFERENTIAL
@given(st.text())
def test_string_form_matches_the_writer(s):
    assert t.write_json_string(s) == reference_string(s)
    assert t.canonical_json(json.dumps(s)) == reference_string(s)
    assert json.loads(reference_string(s)) == s


small_values = st.recursive(
    st.none()
    | st.integers(min_value=-(2**80), max_value=2**80)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=4),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.sampled_from("ab"), children, max_size=3),
    max_leaves=4,
)
members = st.lists(st.tuples(st.sampled_from("abcde"), small_values), max_size=12)


@DIFFERENTIAL
@given(members)
def test_repeated_keys_keep_first_position_and_last_value(pairs):
    # Python's json keeps a repeated key where it first came, with its last
    # value: the same rule.
    host_text = "{" + ", ".join(json.dumps(k) + ": " + json.dumps(v) for k, v in pairs) + "}"
    assert t.canonical_json(host_text) == reference_dumps(json.loads(host_text))


@pytest.mark.parametrize(
    "x", [1e16, 1e-5, 1.5e-7, 1e-4, 0.0001, 123456789.0, 5e-324, -2.5e300, 1e15, 9999999999999998.0]
)
def test_float_form_at_the_notation_boundaries(x):
    assert t.write_json_double(x) == reference_float(x)


def test_non_finite_floats_are_written_as_null():
    assert [t.write_json_double(v) for v in (math.inf, -math.inf, math.nan)] == ["null"] * 3
