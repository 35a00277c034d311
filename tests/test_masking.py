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
        ("apiKey", True),  # camelCase parts
        ("csrfmiddlewaretoken", True),  # long patterns match inside a word
        ("accessKeyId", True),
        ("AWS_SECRET_ACCESS_KEY", True),
        ("private_key", True),
        ("pwd", True),
        ("passphrase", True),
        ("credentials", True),
        ("jwt", True),
        ("sentry_dsn", True),
        ("signature", True),
        ("X-Amz-Signature", True),
        ("auth", True),
        ("basic_auth", True),
        ("bearer", True),
        ("session_count", True),  # "session" is secret wherever it appears
        ("tokenizer", True),  # likewise "token": a false positive that only hides a value
        ("username", False),
        ("author", False),  # short patterns match whole word parts only
        ("authority", False),
        ("keyboard", False),
        ("monkey", False),
        ("key", False),  # too common a local; a "key" column is secret in SQL, see below
        ("", False),
        (b"password", False),  # only str names are names
    ],
)
def test_is_secret_name(name, secret):
    assert masking.is_secret_name(name) is secret


def test_a_changed_pattern_list_reaches_every_user_of_the_rule(monkeypatch):
    # A statement seen under the old patterns is read again under the new ones.
    assert masking.mask_sql_params('SELECT 1 FROM t WHERE "badge" = %s', [7]) == [7]
    monkeypatch.setattr(settings, "SECRET_KEY_PATTERNS", ("badge",))
    assert json.loads(serialize.dump_json({"badge": 1, "password": 2})) == {"badge": MASK, "password": 2}
    assert masking.mask_headers({"X-Badge": "1", "Cookie": "c"}) == {"X-Badge": MASK, "Cookie": "c"}
    assert masking.mask_sql_params('SELECT 1 FROM t WHERE "badge" = %s', [7]) == [MASK]
    assert masking.mask_query("badge=1&token=2") == "badge=********&token=2"


def test_no_patterns_mask_nothing(monkeypatch):
    monkeypatch.setattr(settings, "SECRET_KEY_PATTERNS", ())
    assert not masking.is_secret_name("password")
    assert not masking.mentions_secret("password")


@pytest.mark.parametrize(
    "url, shown",
    [
        ("https://api.example.com/x?a=1", "https://api.example.com/x?a=1"),
        ("https://bob:hunter2@db.example.com/x", "https://bob:********@db.example.com/x"),
        ("https://bob@db.example.com/x", "https://********@db.example.com/x"),  # a lone user part: a token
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


@pytest.mark.parametrize(
    "text, shown",
    [
        ("DATABASE_URL=postgres://app:pw1@db/app", "DATABASE_URL=postgres://app:********@db/app"),
        ("redis://:pw2@cache:6379/0", "redis://:********@cache:6379/0"),
        ("https://tok3@api.example.com/x", "https://********@api.example.com/x"),
        ("https://h/cb#access_token=t4&state=ok", "https://h/cb#access_token=********&state=ok"),
        ("/shop;jsessionid=s5?page=2", "/shop;jsessionid=********?page=2"),
        ("https://s3/o?X-Amz-Credential=c6&X-Amz-Signature=s6&X-Amz-Date=1",
         "https://s3/o?X-Amz-Credential=********&X-Amz-Signature=********&X-Amz-Date=1"),
        ("Authorization: Bearer b7.x-y", "Authorization: Bearer ********"),
        ("sent with bearer b8 today", "sent with bearer ******** today"),
        ("Basic dXNlcjpw", "Basic ********"),
        ("Token t9", "Token ********"),
        ('{"user": "bob", "password": "p10"}', '{"user": "bob", "password": "********"}'),
        ("{'pwd': 'p11'}", "{'pwd': '********'}"),
        ("login failed, password: p12", "login failed, password: ********"),
        ("--password=p13", "--password=********"),
        ("password=********", "password=********"),
        ("connect failed: password=p14", "connect failed: password=********"),  # after "name: "
        ("ValueError: api_key=p15", "ValueError: api_key=********"),
    ],
)
def test_mask_text_masks_secrets_by_their_shape(text, shown):
    assert masking.mask_text(text) == shown


@pytest.mark.parametrize(
    "text",
    [
        "an ordinary value",
        "author=bob&page=2",
        "see https://example.com/a?b=1 at 12:30",
        "mail bob@example.com, mailto:bob@example.com",
        "Token expired at noon",  # "Token X" is a header value only when it is the whole text
        "k7Gq2P9xZ3vB8nL1",  # a value that merely looks random is not masked
        "the password is hunter2",  # free text outside the recognised shapes
    ],
)
def test_mask_text_returns_other_text_itself(text):
    assert masking.mask_text(text) is text


@pytest.mark.parametrize(
    "argv, shown",
    [
        (["app.py", "--password=a1", "-v"], ["app.py", "--password=********", "-v"]),
        (["app.py", "--api-token", "a2", "--name", "n"], ["app.py", "--api-token", "********", "--name", "n"]),
        (["app.py", "--secret", "--verbose"], ["app.py", "--secret", "--verbose"]),  # a flag, no value
        (["manage.py", "DB_PASSWORD=a3", "PAGE=2"], ["manage.py", "DB_PASSWORD=********", "PAGE=2"]),
        (["app.py", "postgres://u:a4@h/db"], ["app.py", "postgres://u:********@h/db"]),
        (["app.py", "-p", "kept"], ["app.py", "-p", "kept"]),  # short options mean anything
    ],
)
def test_mask_argv(argv, shown):
    assert masking.mask_argv(argv) == shown


@pytest.mark.parametrize(
    "sql, params, shown",
    [
        ('SELECT * FROM t WHERE "t"."key" = %s AND "name" = %s', ["k", "n"], [MASK, "n"]),
        ('SELECT * FROM t WHERE "license_key" IN (%s, %s)', ["a", "b"], [MASK, MASK]),
        ('SELECT * FROM u WHERE lower("u"."password") = lower(%s) AND id = %s', ["p", 1], [MASK, 1]),
        ('SELECT * FROM u WHERE LOWER("u"."password") = (LOWER(%s))', ["p"], [MASK]),
        ('SELECT * FROM u WHERE UPPER("u"."password"::text) = UPPER(%s)', ["p"], [MASK]),
        ('SELECT * FROM u WHERE "password" LIKE %s ESCAPE \'\\\'', ["p"], [MASK]),
        ('INSERT INTO u ("name", "api_key") VALUES (%s, %s)', ["n", "k"], ["n", MASK]),
        ('SELECT * FROM t WHERE "monkey" = %s', ["m"], ["m"]),
    ],
)
def test_mask_sql_params_by_column(sql, params, shown):
    assert masking.mask_sql_params(sql, params) == shown


def test_added_patterns_join_the_defaults(monkeypatch):
    monkeypatch.setattr(settings, "SECRET_PATTERNS_ADDED", ())
    settings.add_secret_patterns(["pin", "ssn*"])
    settings.add_secret_patterns("pin")  # once is enough
    assert settings.SECRET_PATTERNS_ADDED == ("pin", "ssn*")
    assert [masking.is_secret_name(n) for n in ("card_pin", "ssn_last4", "password", "spinner")] == [
        True, True, True, False]


def test_sql_params_stay_as_given_when_the_statement_names_no_secret():
    assert masking.mask_sql_params('SELECT 1 FROM t WHERE "name" = %s', ("bob",)) == ["bob"]
    assert masking.mask_sql_params(None, ("bob",)) == ("bob",)


def test_patterns_from_the_environment_and_pytest_ini_join_the_defaults(tmp_path):
    from support.e2e import run_python

    check = "from orvo import masking; assert [masking.is_secret_name(n) for n in %r] == [True, True, False]"
    names = ("card_pin", "password", "spinner")
    done = run_python(["-c", check % (names,)], cwd=tmp_path, env={"ORVO_SECRET_PATTERNS": " pin, ssn*"})
    assert done.returncode == 0, done.stderr
    (tmp_path / "pytest.ini").write_text("[pytest]\norvo_secret_patterns =\n    pin\n")
    (tmp_path / "test_names.py").write_text("def test_names():\n    " + check % (names,) + "\n")
    done = run_python(["-m", "pytest", "-q", "-p", "orvo.pytest_plugin", "test_names.py"], cwd=tmp_path,
                      env={"ORVO_SECRET_PATTERNS": None})
    assert done.returncode == 0, done.stdout + done.stderr
