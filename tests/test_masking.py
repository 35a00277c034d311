"""orvo.masking: one rule for secret names, applied alike by the serializer and the frame processors."""

import json
import time
from unittest import mock

import pytest
from hypothesis import given
from hypothesis import settings as hypothesis_settings
from hypothesis import strategies as st

from orvo import _orvo_host, masking, serialize, settings
from support import value_masking_loop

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
        ("PassWord", True),  # "*password*" matches the parts run together
        ("passWord", True),
        ("user_pin", True),
        ("otp", True),
        ("cvv", True),
        ("cardNumber", True),
        ("ssn", True),
        ("STRIPE_KEY", True),  # an UPPER_CASE setting or environment name ending in _KEY
        ("sort_key", False),  # ... but not a lowercase local
        ("PRIMARY", False),
        ("pinned", False),
        ("spin", False),
        ("username", False),
        ("author", False),  # short patterns match whole word parts only
        ("authority", False),
        ("keyboard", False),
        ("monkey", False),
        ("key", False),  # too common a local; a "key" column is secret in SQL, see below
        ("", False),
        (b"password", False),  # only str names are names
        (3, False),
        ("user", False),
        ("Authorization", True),  # a header
        ("HTTP_COOKIE", True),  # a WSGI environ key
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
    assert masking.mask_mapping({"user": "u", "Authorization": "a", 3: "x"}) == {
        "user": "u",
        "Authorization": MASK,
        "3": "x",
    }
    assert masking.mask_headers([(b"Cookie", b"c"), ("Accept", b"*/*"), "not a pair"]) == {
        "Cookie": MASK,
        "Accept": "*/*",
    }
    assert masking.mask_mapping(None) is None and masking.mask_headers(None) is None


@pytest.mark.parametrize(
    "text, shown",
    [
        ("DATABASE_URL=postgres://app:pw1@db/app", "DATABASE_URL=postgres://app:********@db/app"),
        ("redis://:pw2@cache:6379/0", "redis://:********@cache:6379/0"),
        ("https://tok3@api.example.com/x", "https://********@api.example.com/x"),
        ("https://h/cb#access_token=t4&state=ok", "https://h/cb#access_token=********&state=ok"),
        ("/shop;jsessionid=s5?page=2", "/shop;jsessionid=********?page=2"),
        (
            "https://s3/o?X-Amz-Credential=c6&X-Amz-Signature=s6&X-Amz-Date=1",
            "https://s3/o?X-Amz-Credential=********&X-Amz-Signature=********&X-Amz-Date=1",
        ),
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
        ("SELECT * FROM u WHERE \"password\" LIKE %s ESCAPE '\\'", ["p"], [MASK]),
        ('INSERT INTO u ("name", "api_key") VALUES (%s, %s)', ["n", "k"], ["n", MASK]),
        ('SELECT * FROM t WHERE "monkey" = %s', ["m"], ["m"]),
    ],
)
def test_mask_sql_params_by_column(sql, params, shown):
    assert masking.mask_sql_params(sql, params) == shown


def test_added_patterns_join_the_defaults(monkeypatch):
    monkeypatch.setattr(settings, "SECRET_PATTERNS_ADDED", ())
    settings.add_secret_patterns(["badge", "iban*"])
    settings.add_secret_patterns("badge")  # once is enough
    assert settings.SECRET_PATTERNS_ADDED == ("badge", "iban*")
    assert [masking.is_secret_name(n) for n in ("card_badge", "iban_last4", "password", "badger")] == [
        True,
        True,
        True,
        False,
    ]


def test_sql_params_stay_as_given_when_the_statement_names_no_secret():
    assert masking.mask_sql_params('SELECT 1 FROM t WHERE "name" = %s', ("bob",)) == ["bob"]
    assert masking.mask_sql_params(None, ("bob",)) == ("bob",)


def test_patterns_from_the_environment_and_pytest_ini_join_the_defaults(tmp_path):
    from support.e2e import run_python

    check = "from orvo import masking; assert [masking.is_secret_name(n) for n in %r] == [True, True, False]"
    names = ("card_badge", "password", "badger")
    done = run_python(["-c", check % (names,)], cwd=tmp_path, env={"ORVO_SECRET_PATTERNS": " badge, iban*"})
    assert done.returncode == 0, done.stderr
    (tmp_path / "pytest.ini").write_text("[pytest]\norvo_secret_patterns =\n    badge\n")
    (tmp_path / "test_names.py").write_text("def test_names():\n    " + check % (names,) + "\n")
    done = run_python(
        ["-m", "pytest", "-q", "-p", "orvo.pytest_plugin", "test_names.py"],
        cwd=tmp_path,
        env={"ORVO_SECRET_PATTERNS": None},
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_pytest_node_id_is_a_name_not_a_value():
    for node_id in ("tests/test_tokenize.py::test_tokenize_simple", "tests/test_auth.py::TestToken::test_expired"):
        assert masking.mask_text(node_id) is node_id


@pytest.mark.parametrize(
    "text, shown",
    [
        ("https://maps.example.com/js?key=AIzaK1&v=3", "https://maps.example.com/js?key=********&v=3"),
        ("https://h/x?license_key=k2", "https://h/x?license_key=********"),
        ("sort key=k3 for the list", "sort key=k3 for the list"),  # "key" is secret as a URL's parameter only
        (
            "b'--b\\r\\nContent-Disposition: form-data; name=\"password\"\\r\\n\\r\\nm4\\r\\n--b--\\r\\n'",
            "b'--b\\r\\nContent-Disposition: form-data; name=\"password\"\\r\\n\\r\\n********\\r\\n--b--\\r\\n'",
        ),
        (
            '--b\r\nContent-Disposition: form-data; name="pin"\r\nContent-Type: text/plain\r\n\r\nm5\r\n--b--',
            '--b\r\nContent-Disposition: form-data; name="pin"\r\nContent-Type: text/plain\r\n\r\n********\r\n--b--',
        ),
        (
            '--b\r\nContent-Disposition: form-data; name="item"\r\n\r\nkettle\r\n--b--',
            '--b\r\nContent-Disposition: form-data; name="item"\r\n\r\nkettle\r\n--b--',
        ),
    ],
)
def test_mask_text_url_keys_and_multipart_fields(text, shown):
    assert masking.mask_text(text) == shown


def test_mask_query_takes_key_for_a_secret():
    assert masking.mask_query("key=AIzaK1&page=2") == "key=********&page=2"


@pytest.mark.parametrize(
    "sql, params, shown",
    [
        ('SELECT 1 FROM u WHERE "password" = ? AND "name" = ?', ["q1", "n"], [MASK, "n"]),
        ('INSERT INTO u ("name", "pin") VALUES (?, ?)', ["n", "q2"], ["n", MASK]),
    ],
)
def test_mask_sql_params_with_qmark_placeholders(sql, params, shown):
    assert masking.mask_sql_params(sql, params) == shown


# Long enough that the hints are searched natively (masking._NATIVE_HINTS_FROM), with every character
# the hints ask first.
FILLER = "J I _ - " * 700
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"


@pytest.mark.parametrize(
    "text, shown",
    [
        ("auth with " + JWT + " now", "auth with ******** now"),
        ("AKIAIOSFODNN7EXAMPLE", "AKIA********"),
        ("ASIAY34FZKBOKMUTVV7A", "ASIA********"),
        ("sk_live_4eC39HqLyjWDarjtT1zdp7dc", "sk_live_********"),
        ("rk_live_4eC39HqLyjWDarjtT1zdp7dc", "rk_live_********"),
        ("ghp_" + "a1B2" * 9, "ghp_********"),
        ("github_pat_11ABCDEFG0123456789_abcdefghijklmnop", "github_pat_********"),
        ("xoxb-1234567890-abcdefghij", "xoxb-********"),
        ("AIzaSyD-1234567890abcdefghijklmnopqrstu", "AIza********"),
        ("sk-proj-" + "A1b2" * 10, "sk-proj-********"),
        ("glpat-" + "xK9_" * 5, "glpat-********"),
        ("glpat-" + "xK9_" * 7 + ".01.0w1x2y3z4", "glpat-********"),  # the newer form
        ("npm_" + "a1B2c3" * 6, "npm_********"),
        ("SK" + "0f9e8d7c6b5a4321" * 2, "SK********"),  # Twilio
        ("SG." + "a1_B" * 5 + "c2." + "D3-e" * 10 + "f4g", "SG.********"),
        ("pypi-AgEIcHlwaS5vcmc" + "Q1w2E3r4" * 8, "pypi-********"),
        ("sk_test_4eC39HqLyjWDarjtT1zdp7dc", "sk_test_********"),
        ("xoxp-1234567890-abcdefghij", "xoxp-********"),
        # Right after a line break or another escape of a JSON text.
        ('"keys:\\nAKIAIOSFODNN7EXAMPLE"', '"keys:\\nAKIA********"'),
        ('"\\tghp_' + "a1B2" * 9 + '"', '"\\tghp_********"'),
        ('"\\u001bxoxb-1234567890-abcdefghij"', '"\\u001bxoxb-********"'),
        # Cut by the serializer's length limit: masked up to the cut.
        ("AKIAIOSFODNN7E... (120 more characters)", "AKIA********... (120 more characters)"),
        ("npm_a1B2c3a1B2c3a1B2... (3 more characters)", "npm_********... (3 more characters)"),
        (
            "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----",
            "-----BEGIN RSA PRIVATE KEY-----********-----END RSA PRIVATE KEY-----",
        ),
        (
            "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk... (900 more characters)",  # cut before its end
            "-----BEGIN OPENSSH PRIVATE KEY-----********",
        ),
    ],
)
@pytest.mark.parametrize("before", ["", FILLER], ids=["short", "long"])
def test_mask_shapes_masks_well_known_credentials(text, shown, before):
    assert masking.mask_shapes(before + text) == before + shown


@pytest.mark.parametrize(
    "text",
    [
        "ghp_short",  # too short for a GitHub token
        "AKIA-NOT-A-KEY",
        "eyJhbGciOiJIUzI1NiJ9",  # a JWT's header alone
        "task-skip_live_results",  # "_live_" inside a word
        "-----BEGIN PUBLIC KEY-----\nMIIBIjANBg\n-----END PUBLIC KEY-----",
        "frm_01MBEDV8XEND6ADKB5JG1X7H9J",  # orvo's own ids
        "01ARZ3NDEKTSV4RRFFQ69G5FAV",  # a ULID
        "550e8400-e29b-41d4-a716-446655440000",  # a UUID
        "commit 9fceb02d0ae598e95dc970b74767f19372d61af8",  # a git sha
        "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "sk-learn is installed as scikit-learn",
        "task-" + "a1" * 20,  # "sk-" inside a word
        "glpat-tooShort",
        "npm_config_user_agent",  # npm's settings
        "npm_" + "a1B2c3" * 7,  # longer than a token
        "SKU-20240101-0001",
        "SK" + "0f9e8d7c6b5a4321" * 2 + "0",  # one hex digit too many for a Twilio key
        "TASK" + "0f9e8d7c6b5a4321" * 2,
        "SG.short.parts",
        "pypi-AgEshort",
        "AKIAIOSFODNN7E",  # too short, not cut
        "AIzaSyD-1234567890abcdefghijklmnopqrstuV",  # one character too many for a Google key
    ],
)
@pytest.mark.parametrize("before", ["", FILLER], ids=["short", "long"])
def test_mask_shapes_leaves_near_misses(text, before):
    text = before + text
    assert masking.mask_shapes(text) is text


# Texts from the hints' pieces, their neighbours and characters of more than one byte.
_HINT_PIECES = st.text(alphabet=st.sampled_from(list("eyJAKISzalivtsghpoursb_-x ") + ["é", "😀"]), max_size=40)


@hypothesis_settings(max_examples=500, deadline=None)
@given(_HINT_PIECES, st.integers(min_value=0, max_value=45))
def test_the_native_search_for_hints_finds_what_their_expressions_do(text, start):
    found = _orvo_host.texts_found(text, start, masking._HINT_TEXTS)
    if not text.isascii() and max(map(ord, text)) > 0xFF:
        assert found is None  # left to the expressions
        return
    assert found == tuple(hint.search(text, start) is not None for _, hint in masking._TOKEN_HINTS)


@pytest.fixture
def noted(monkeypatch):
    """masking's noted values, empty for the test."""
    monkeypatch.setattr(masking, "_noted", {})
    return masking._noted


@pytest.mark.parametrize(
    "value, kept",
    [
        ("hunter2", True),
        ("  s3cr3t-value ", True),  # noted as it stands, without the spaces
        (4821, True),
        ("abc", False),  # too short: it would mask everything
        (999, False),
        (True, False),
        (None, False),
        (2.5, False),
        ("true", False),
        ("name", False),  # a word
        ("default", False),
        ("correcthorsebattery", True),  # letters only, long enough
        ("csrftoken", False),  # a name itself
        (MASK, False),
    ],
)
def test_what_is_noted_for_masking_by_value(noted, value, kept):
    masking.hidden(value)
    assert bool(masking.noted_values()) is kept


def test_noted_values_are_bounded_to_the_latest(noted, monkeypatch):
    monkeypatch.setattr(masking, "VALUES_KEPT", 3)
    for value in ("v-1111", "v-2222", "v-3333", "v-1111", "v-4444"):
        masking.note(value)
    assert masking.noted_values() == ["v-3333", "v-1111", "v-4444"]


def _document(records, first=None):
    """A document as the core lays it out, its first record made at `first` (now)."""
    first = time.time() if first is None else first
    records = [dict(r, timestamp=first) if i == 0 else r for i, r in enumerate(records)]
    return (
        '{"command_line_args":["app.py","v4lue-9"],"current_commit_sha":null,"frames_of_interest":[%s],'
        '"meta":{"version":"0.1.0","use_frame_boundaries":true},"timestamp":%r,"trace_id":"trc_T"}'
        % (",".join(json.dumps(r, separators=(",", ":")) for r in records), first)
    )


def _records(text):
    return json.loads(text)["frames_of_interest"]


def test_mask_document_masks_a_noted_value_wherever_the_program_holds_it(noted):
    records = [
        # Recorded before the value was met under its name: masked all the same.
        {
            "path": "app.py:3",
            "co_name": "login",
            "qualname": "app.login",
            "event": "call",
            "type": "frame",
            "locals": {"user": "bob", "pw": "v4lue-9", "n": 48213, "tries": [48213, 2]},
            "arg": None,
        },
        {"type": "log", "message": "login failed for bob with v4lue-9.", "location": "app.py:9"},
        {
            "type": "frame",
            "path": "app.py:4",
            "co_name": "main",
            "qualname": "app.main",
            "event": "return",
            "locals": {"password": MASK, "note": "see\nv4lue-9", "v4lue-9": 1},
            "arg": None,
            "timestamp": 48213,
        },
        {"type": "sql", "sql": "SELECT 1", "params": ["v4lue-9x", "xv4lue-9", 148213], "line_number": 48213},
    ]
    masking.hidden("v4lue-9")
    masking.hidden(48213)
    got = _records(masking.mask_document(_document(records)))
    assert got[0]["locals"] == {"user": "bob", "pw": MASK, "n": MASK, "tries": [MASK, 2]}
    assert got[1]["message"] == "login failed for bob with %s." % MASK
    assert got[2]["locals"] == {"password": MASK, "note": "see\n" + MASK, MASK: 1}
    assert got[2]["timestamp"] == 48213  # numbers of orvo's own fields are kept
    # Only whole words of a short value, only whole numbers.
    assert got[3] == records[3]


def test_mask_document_keeps_the_fields_that_name_code_tests_and_records(noted):
    masking.hidden("Login2Form")
    records = [
        {
            "type": "frame",
            "path": "app/Login2Form.py:3",
            "co_name": "Login2Form",
            "qualname": "app.Login2Form",
            "event": "call",
            "frame_id": "frm_1",
            "locals": {"form": "Login2Form"},
            "arg": None,
            "timestamp": 1.0,
        },
        {"type": "start_test", "nodeid": "tests/test_app.py::test_Login2Form", "event": "call"},
        {"type": "frame", "path": "/Login2Form", "locals": {"path": "Login2Form", "type": "Login2Form"}},
    ]
    got = _records(masking.mask_document(_document(records)))
    assert got[0] == dict(records[0], locals={"form": MASK}, timestamp=got[0]["timestamp"])
    assert got[1] == records[1]
    # A "path" that is no "file:line" is the program's: masked. (A nested "type" is taken for orvo's.)
    assert got[2]["path"] == "/" + MASK and got[2]["locals"]["path"] == MASK


def test_mask_document_uses_the_values_of_its_own_time(noted):
    masking.hidden("0ld-value-1")
    noted["0ld-value-1"] -= 3600  # noted an hour before the trace began
    masking.hidden("n3w-value-2")
    text = _document([{"type": "log", "message": "0ld-value-1 n3w-value-2"}])
    assert _records(masking.mask_document(text))[0]["message"] == "0ld-value-1 " + MASK
    # A document older than the process was not recorded by it: none of its values apply.
    old = _document([{"type": "log", "message": "n3w-value-2"}], first=1.0)
    assert masking.mask_document(old) is old


def test_mask_document_masks_shapes_and_is_the_same_text_when_nothing_is_masked(noted):
    text = _document([{"type": "frame", "locals": {"blob": JWT, "id": "frm_01MBEDV8XEND6ADKB5JG1X7H9J"}}])
    assert _records(masking.mask_document(text))[0]["locals"] == {"blob": MASK, "id": "frm_01MBEDV8XEND6ADKB5JG1X7H9J"}
    plain = _document([{"type": "frame", "locals": {"a": "nothing secret"}}])
    assert masking.mask_document(plain) is plain


def test_mask_document_notes_the_command_lines_secrets_and_leaves_it_to_mask_argv(noted):
    text = (
        '{"command_line_args":["app.py","--password=cl1-value"],"frames_of_interest":[{"type":"frame",'
        '"timestamp":%r,"locals":{"given":"cl1-value"}}],"meta":{}}' % time.time()
    )
    masked = masking.mask_document(text)
    assert json.loads(masked)["frames_of_interest"][0]["locals"] == {"given": MASK}
    assert masked.startswith('{"command_line_args":["app.py","--password=cl1-value"]')  # the storage's to mask
    assert masking.mask_argv(["app.py", "cl1-value"]) == ["app.py", MASK]


@pytest.mark.parametrize(
    "name, secret",
    [
        ("get_password", True),
        ("getPassword", True),
        ("GetApiKey", True),
        ("_get_secret", True),
        ("get_token", True),
        ("get_api_key", True),
        ("fetch_access_token", True),
        ("create_jwt", True),
        ("load_private_key", True),
        ("GET_DB_PASSWORD", True),
        ("get_tokenizer", True),  # as a local named tokenizer: a false positive that only hides a value
        ("get_username", False),
        ("password", False),  # no verb: check_password, tokenize and count_tokens say nothing of what they return
        ("check_password", False),
        ("count_tokens", False),
        ("forget_password", False),  # a verb only as a whole word part
        ("getpassword", False),
        ("get", False),
        ("get_", False),
        (None, False),
    ],
)
def test_returns_secret(name, secret):
    assert masking.returns_secret(name) is secret


def _frame(co_name, event, arg, **locals_):
    return {
        "path": "app.py:3",
        "co_name": co_name,
        "qualname": "app." + co_name,
        "event": event,
        "frame_id": "frm_%s" % co_name,
        "arg": arg,
        "locals": locals_,
        "type": "frame",
    }


def test_mask_document_masks_what_a_function_named_for_a_secret_returns(noted):
    records = [
        _frame("main", "call", None),
        _frame("get_password", "call", None),
        _frame("get_password", "return", "r3turned-1", value="r3turned-1"),
        _frame("get_api_key", "return", ["bob", "r3turned-2"]),
        _frame("get_token", "return", "r3turned-3... (80 more characters)"),
        _frame("get_secret", "return", None),  # it raised
        _frame("get_session_token", "return", True),
        _frame("get_username", "return", "bob-the-user"),
        _frame("load_private_key", "return", "b'r3turned-4'"),  # bytes: their repr and their text
        {"type": "log", "message": "signed in with r3turned-1, r3turned-2 and r3turned-3 as bob-the-user"},
        _frame("main", "return", 0, pw="r3turned-1", key="r3turned-4"),
    ]
    got = _records(masking.mask_document(_document(records)))
    assert [r.get("arg") for r in got] == [None, None, MASK, MASK, MASK, None, True, "bob-the-user", MASK, None, 0]
    assert got[2]["locals"] == {"value": MASK} and got[10]["locals"] == {"pw": MASK, "key": MASK}
    assert got[9]["message"] == "signed in with %s, %s and %s as bob-the-user" % (MASK, MASK, MASK)


# Texts that make an expression that backtracks take time quadratic in their length or worse; each is
# masked in one pass. A quadratic expression would take hours on them: the bound of the run only keeps
# the suite from hanging.
ADVERSARIAL = [
    ("a-" * 200000 + "!=", "names joined by '-' with no value"),
    ("a[" * 200000 + "!=", "names joined by '[' with no value"),
    ("a=" * 200000 + "password=x", "a chain of names"),
    ("a." * 200000 + "x://y z@", "a scheme that never ends"),
    ("x://" + ":" * 400000, "a password part that never ends"),
    ("eyJ" + "a" * 400000, "a JWT's first part with no dot"),
    ("eyJaaaaaaaaaaaa." * 40000, "JWT parts with no end"),
    ("-----BEGIN " + "A " * 200000, "a PEM label that never ends"),
    ("sk-ant-" + "a" * 400000 + "!", "an Anthropic prefix that never ends"),
    ("glpat-" + "a" * 20 + ".b" * 200000 + "!", "a GitLab token's parts"),
    (("SG." + "a" * 22 + "." + "b" * 42 + " ") * 10000, "SendGrid parts one character short"),
    ("AKIA" * 100000, "AWS prefixes run together"),
    ("npm_" * 100000, "npm prefixes run together"),
    ('Content-Disposition: form-data; name="password"\r\n\r\n' * 10000, "multipart fields with no boundary"),
]


def test_masking_takes_one_pass_over_adversarial_texts(tmp_path):
    (tmp_path / "texts.json").write_text(json.dumps([text for text, _ in ADVERSARIAL]))
    program = (
        "import json, sys\n"
        "from orvo import masking\n"
        "texts = json.load(open('texts.json'))\n"
        "for i, text in enumerate(texts):\n"
        "    masking.mask_text(text), masking.mask_shapes(text)\n"
        "    masking.mask_document(json.dumps({'frames_of_interest': [{'type': 'log', 'message': text}]}))\n"
        "    print(i, flush=True)\n"
    )
    from support.e2e import run_python

    done = run_python(["-c", program], cwd=tmp_path, timeout=300)
    finished = done.stdout.split()
    assert done.returncode == 0 and len(finished) == len(ADVERSARIAL), (
        "stuck on: %s" % ADVERSARIAL[len(finished)][1] if len(finished) < len(ADVERSARIAL) else done.stderr
    )


def test_a_long_chain_of_names_is_read_without_recursion():
    text = "a=" * 2000 + "password=p17"
    assert masking.mask_text(text) == "a=" * 2000 + "password=" + MASK


# --- masking by value in one pass -----------------------------------------------------------------
# Every noted value is found in one pass over the document. Where the places of values overlap, the run
# from the first to the farthest end is masked as one; apart from that the text is the same as that of the
# loop that searched for each value in turn (tests/support/value_masking_loop.py).

# Few characters, so that values overlap, hold one another and run into their neighbours; with a quote,
# a backslash and a line break, which a JSON string escapes, and characters beyond ASCII and the BMP.
_PIECES = 'ab1-_\u00e9\u65e5\U0001f600"\\\n '
_value = st.one_of(st.text(_PIECES, min_size=4, max_size=10), st.integers(1000, 99999).map(str))


@st.composite
def _values(draw):
    """Values drawn apart, and pieces of one longer text, which overlap and hold one another."""
    values = draw(st.lists(_value, min_size=1, max_size=6))
    whole = draw(st.text(_PIECES, min_size=8, max_size=20)) + draw(_value)
    cuts = st.tuples(st.integers(0, len(whole) - 4), st.integers(4, len(whole)))
    values += [whole[i : i + n] for i, n in draw(st.lists(cuts, max_size=5))]
    return [whole] + [v for v in values if len(v) >= 4]


@st.composite
def _documents(draw, values):
    def text():
        return "".join(draw(st.lists(st.one_of(st.sampled_from(values), st.text(_PIECES, max_size=3)), max_size=6)))

    keys = st.sampled_from(["msg", "co_name", "path", "timestamp", "line_number", "x"] + values)
    leaf = st.one_of(st.builds(text), st.sampled_from([int(v) for v in values if v.isdigit()] or [7]), st.none())
    tree = st.recursive(
        leaf, lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(keys, inner, max_size=4))
    )
    return json.dumps(draw(st.lists(tree, max_size=6)), ensure_ascii=draw(st.booleans()), separators=(",", ":"))


@hypothesis_settings(max_examples=400, deadline=None)
@given(st.data())
def test_masking_by_value_in_one_pass_is_the_loop_over_each_value(data):
    values = data.draw(_values())
    text = data.draw(_documents(values))
    start = data.draw(st.integers(0, min(len(text), 20)))
    # The document is read a piece at a time: pieces of a few characters put places across their ends.
    with mock.patch.object(masking, "_PIECE", data.draw(st.sampled_from([1, 3, 16, masking._PIECE]))):
        got = masking._mask_values(text, values, start)
    assert got == value_masking_loop.mask_values_whole(text, values, start)
    if not value_masking_loop.overlap(text, values, start):
        assert got == value_masking_loop.mask_values_each(text, values, start)


@pytest.mark.parametrize(
    "values, held, shown",
    [
        # one value inside another, whichever comes first
        (["s3cret-inner-1", "inner-1"], "<s3cret-inner-1>", "<%s>" % MASK),
        (["cret-in", "s3cret-inner-1"], "<s3cret-inner-1>", "<%s>" % MASK),
        (["s3cret-inner-1", "cret-inn"], "<cret-inn s3cret-inner-1>", "<%s %s>" % (MASK, MASK)),
        # the end of one the start of the other: masked as one
        (["abcd-1234", "1234-wxyz"], "<abcd-1234-wxyz>", "<%s>" % MASK),
        # a value that overlaps itself, and two that only touch
        (["xyxy-xyxy"], "<xyxy-xyxy-xyxy>", "<%s>" % MASK),
        (["abcd-1234", "wxyz-5678"], "abcd-1234wxyz-5678", MASK + MASK),
        # escaped in the document: a quote, a backslash, a line break; beyond ASCII, as is or as \u escapes
        (['pa"ss\\wo\nrd'], '=pa"ss\\wo\nrd=', "=%s=" % MASK),
        (["p\u00e4ssw\u00f6rd-\U0001f600"], "[p\u00e4ssw\u00f6rd-\U0001f600]", "[%s]" % MASK),
    ],
)
@pytest.mark.parametrize("ensure_ascii", [False, True], ids=["as-is", "escaped"])
def test_masking_by_value_masks_each_place_whole(values, held, shown, ensure_ascii):
    text = json.dumps({"locals": {"s": held}}, ensure_ascii=ensure_ascii)
    assert json.loads(masking._mask_values(text, values, 0)) == {"locals": {"s": shown}}


@pytest.mark.parametrize("values", [[], [""]], ids=["none", "empty"])
def test_masking_by_value_with_nothing_to_find_is_the_text_itself(values):
    text = '{"locals":{"s":"abc"}}'
    assert masking._mask_values(text, values, 0) is text


@pytest.mark.parametrize("value", ["123.45", "12345678.9", "99999999", "-12345678"])
def test_a_noted_number_is_masked_where_it_stands_and_the_document_stays_json(value):
    # As a JSON number of its own it becomes a string; inside a string, beside characters that would
    # bound a number (":", ","), it is masked within the string.
    document = {"locals": {"n": json.loads(value), "s": "a:%s,b" % value, "t": value, "u": [json.loads(value)]}}
    text = json.dumps(document, separators=(",", ":"))
    masked = json.loads(masking._mask_values(text, [value], 0))
    assert masked == {"locals": {"n": MASK, "s": "a:%s,b" % MASK, "t": MASK, "u": [MASK]}}


_NOTED = ["123.45", "1234567890", "ab:1,b:1,b", 'pa"ss\\word1']


def _documents_holding(value):
    """JSON values that hold `value` here and there: as a number of its own where it reads as one, as a
    string, and inside strings beside the characters that bound a number."""
    held = [value, "x:%s," % value, '"%s"' % value, "\\%s" % value]
    as_number = [json.loads(value)] if value.replace(".", "").isdigit() else []
    return st.recursive(
        st.sampled_from(held + as_number)
        | st.none()
        | st.integers(min_value=-(10**12), max_value=10**12)
        | st.text(alphabet=st.sampled_from(list('ab1:,"\\\n')), max_size=12),
        lambda inner: (
            st.lists(inner, max_size=4) | st.dictionaries(st.text(alphabet="abk", max_size=3), inner, max_size=4)
        ),
        max_leaves=20,
    )


@hypothesis_settings(max_examples=300, deadline=None)
@given(st.data())
def test_a_document_masked_by_value_is_still_json(data):
    value = data.draw(st.sampled_from(_NOTED))
    document = data.draw(_documents_holding(value))
    text = json.dumps({"locals": {"v": value, "d": document}}, separators=(",", ":"))
    masked = masking._mask_values(text, [value], 0)
    assert json.loads(masked)["locals"]["v"] == MASK
