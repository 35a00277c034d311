"""orvo.masking: one rule for secret names, applied alike by the serializer and the frame processors."""

import json

import pytest

from orvo import masking, serialize, settings

MASK = settings.MASK


@pytest.mark.parametrize(
    "name, secret",
    [
        ("password", True),
        ("DB_PASSWORD", True),
        ("X-Api-Key", True),  # case-insensitive, "-" read as "_"
        ("csrfmiddlewaretoken", True),
        ("username", False),
        ("", False),
        (b"password", False),  # only str names are names
    ],
)
def test_is_secret_name(name, secret):
    assert masking.is_secret_name(name) is secret


def test_a_changed_pattern_list_reaches_every_user_of_the_rule(monkeypatch):
    monkeypatch.setattr(settings, "SECRET_KEY_PATTERNS", ("pin",))
    assert json.loads(serialize.dump_json({"pin": 1, "password": 2})) == {"pin": MASK, "password": 2}
    assert masking.mask_headers({"X-Pin": "1", "Cookie": "c"}) == {"X-Pin": MASK, "Cookie": "c"}
    assert masking.mask_sql_params('SELECT 1 FROM t WHERE "pin" = %s', [7]) == [MASK]
    assert masking.mask_query("pin=1&token=2") == "pin=********&token=2"


def test_no_patterns_mask_nothing(monkeypatch):
    monkeypatch.setattr(settings, "SECRET_KEY_PATTERNS", ())
    assert not masking.is_secret_name("password")
    assert not masking.mentions_secret("password")


@pytest.mark.parametrize(
    "url, shown",
    [
        ("https://api.example.com/x?a=1", "https://api.example.com/x?a=1"),
        ("https://bob:hunter2@db.example.com/x", "https://bob:********@db.example.com/x"),
        ("https://bob@db.example.com/x", "https://bob@db.example.com/x"),
        ("https://h/x?api_key=k&page=2#top", "https://h/x?api_key=********&page=2#top"),
        (b"https://h/x?token=t", "https://h/x?token=********"),
    ],
)
def test_mask_url(url, shown):
    assert masking.mask_url(url) == shown


@pytest.mark.parametrize(
    "query, shown",
    [
        ("", ""),
        ("page=2&q=a+b", "page=2&q=a+b"),  # left as given when nothing is secret
        ("session=s&next=%2Fhome", "session=********&next=%2Fhome"),
        ("token=", "token=********"),
    ],
)
def test_mask_query(query, shown):
    assert masking.mask_query(query) == shown


def test_mask_mapping_and_headers_keep_other_values():
    assert masking.mask_mapping({"user": "u", "Authorization": "a", 3: "x"}) == {"user": "u", "Authorization": MASK, "3": "x"}
    assert masking.mask_headers([(b"Cookie", b"c"), ("Accept", b"*/*"), "not a pair"]) == {"Cookie": MASK, "Accept": "*/*"}
    assert masking.mask_mapping(None) is None and masking.mask_headers(None) is None


def test_sql_params_stay_as_given_when_the_statement_names_no_secret():
    assert masking.mask_sql_params('SELECT 1 FROM t WHERE "name" = %s', ("bob",)) == ["bob"]
    assert masking.mask_sql_params(None, ("bob",)) == ("bob",)
