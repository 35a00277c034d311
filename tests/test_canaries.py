"""No secret reaches disk or terminal: canary values sent through a real Django request and a traced
script must not appear in the database file, its WAL, `orvo show` or `orvo export` (Chrome's format and
the HTML page)."""

import json
import os
import sys
from dataclasses import dataclass

import pytest

from support.e2e import run_python, set_up_django, stored_traces


# --- through a Django request ---------------------------------------------------------------------

# (case, where the canary travels); one distinct canary per case.
REQUEST_CASES = [
    ("form", "urlencoded body field card_password"),
    ("json", "JSON body field password"),
    ("query", "api_key in the query string"),
    ("authorization", "Authorization header"),
    ("apikey-header", "X-Api-Key header"),
    ("cookie", "Cookie header"),
    ("meta", "a non-HTTP key of META"),
    ("env-url", "DATABASE_URL in os.environ"),
    ("env-plain", "an ordinary variable of os.environ"),
    ("sql-key", "SQL parameter for a column named key"),
    ("sql-lower", "SQL parameter in lower(password) = lower(%s)"),
    ("name-pwd", "local pwd"),
    ("name-passphrase", "local passphrase"),
    ("name-private-key", "local private_key"),
    ("name-credentials", "local credentials"),
    ("name-jwt", "local jwt"),
    ("name-dsn", "local dsn"),
    ("name-access-key", "local access_key"),
    ("name-signature", "local signature"),
    ("name-auth", "local auth"),
    ("name-bearer", "local bearer"),
    ("url-password", "user:password@ in a URL in a local"),
    ("url-token", "TOKEN@ in a URL in a local"),
    ("url-fragment", "#access_token= in a URL in a local"),
    ("url-param", ";token= in a URL in a local"),
    ("url-amz", "X-Amz-Signature in a URL in a local"),
    ("header-pairs", "a list of header pairs in a local"),
    ("slots", "a field of an object with __slots__"),
    ("dataclass-slots", "a field of a dataclass with slots"),
    ("login-positional", "the local pw of login(user, pw), which login holds as its password"),
    ("slots-positional", "Slotted.__init__(self, u, p)'s p, which becomes self.password"),
    ("form-value", "a form field password, read into a local that says nothing"),
    ("multipart-body", "a multipart field pin, in request.body held in a local"),
    ("sql-raw-value", "a raw SQL parameter for a password column, held in a local that says nothing"),
    ("sql-qmark", 'a raw SQL parameter for "password" = ?'),
    ("post-sensitive", "a form field sensitive_post_parameters marks, in the request and a local"),
    ("variables-sensitive", "a local sensitive_variables marks"),
    ("variables-all", "a local of a function sensitive_variables marks wholly"),
]

SCRIPT_CASE_NAMES = ["argv-equals", "argv-separate", "argv-url", "script-pwd", "script-fragment"]
# Made here, not by a function the view calls: a traced call would store what it returns.
C = {case: "CANARY-%s-7f3a9" % case for case in [c for c, _ in REQUEST_CASES] + SCRIPT_CASE_NAMES}


class Slotted:
    __slots__ = ("user", "password")

    def __init__(self, user, password):
        self.user = user
        self.password = password


class SlottedShort:
    __slots__ = ("user", "password")

    def __init__(self, u, p):
        self.user = u
        self.password = p


def login(user, password):
    return len(user) + len(password)


if sys.version_info >= (3, 10):

    @dataclass(slots=True)
    class SlottedData:
        user: str
        api_token: str
else:  # no slotted dataclasses: the plain-slots case stands for it
    SlottedData = Slotted


def canary_view(request):  # noqa: F841  (its locals are what the trace records)
    from django.db.models import Value
    from django.db.models.functions import Lower
    from django.http import HttpResponse

    body = request.body  # read first: multipart/form-data for the form posts
    form = request.POST
    data = json.loads(request.body) if request.content_type == "application/json" else {}
    env = os.environ
    meta = request.META
    pwd, passphrase, private_key = C["name-pwd"], C["name-passphrase"], C["name-private-key"]
    credentials, jwt, dsn = C["name-credentials"], C["name-jwt"], C["name-dsn"]
    access_key, signature = C["name-access-key"], C["name-signature"]
    auth, bearer = C["name-auth"], C["name-bearer"]
    links = [
        "https://app:%s@db.example.com/x" % C["url-password"],
        "https://%s@api.example.com/x" % C["url-token"],
        "https://example.com/cb#access_token=%s&state=1" % C["url-fragment"],
        "https://example.com/shop;token=%s?page=1" % C["url-param"],
        "https://s3.example.com/o?X-Amz-Signature=%s&X-Amz-Date=1" % C["url-amz"],
    ]
    header_pairs = [("Accept", "*/*"), ("Authorization", "Token %s" % C["header-pairs"])]
    slotted = Slotted("bob", C["slots"])
    slotted_data = SlottedData("bob", C["dataclass-slots"])
    pw = C["login-positional"]
    login("bob", pw)
    SlottedShort("bob", C["slots-positional"])
    keys = list(CanaryKey.objects.filter(key=C["sql-key"]))
    lowered = list(CanaryKey.objects.annotate(p=Lower("password")).filter(p=Lower(Value(C["sql-lower"]))))
    given = form.get("new_password")  # under a name that says nothing: masked by its value
    from django.db import connection

    candidate = C["sql-raw-value"]
    with connection.cursor() as cursor:
        cursor.execute('SELECT COUNT(*) FROM %s WHERE "password" = %%s' % CanaryKey._meta.db_table, [candidate])
        cursor.execute('SELECT COUNT(*) FROM %s WHERE "password" = ?' % CanaryKey._meta.db_table, [C["sql-qmark"]])
    return HttpResponse("%d" % (len(keys) + len(lowered)))


def marked_view(request):  # noqa: F841  (decorated in the fixture, once Django is set up)
    from django.http import HttpResponse

    card = request.POST["card"]
    return HttpResponse(str(redeem(card) + redeem_all()))


def redeem(card):  # noqa: F841
    voucher = C["variables-sensitive"]
    return len(voucher) + len(card)


def redeem_all():  # noqa: F841
    note = C["variables-all"]
    return len(note)


urlpatterns = []
CanaryKey = None


@pytest.fixture(scope="module")
def request_db(tmp_path_factory):
    """Two requests through the middleware into a fresh trace database; its path."""
    global CanaryKey
    set_up_django()
    from django.db import connection, models
    from django.test import Client
    from django.test.utils import override_settings
    from django.urls import path

    class CanaryKey(models.Model):  # noqa: F811 (the view's model, made once Django is set up)
        key = models.CharField(max_length=80)
        password = models.CharField(max_length=80)

        class Meta:
            app_label = "contenttypes"

    from django.views.decorators.debug import sensitive_post_parameters, sensitive_variables

    global redeem, redeem_all
    redeem = sensitive_variables("voucher")(redeem)
    redeem_all = sensitive_variables()(redeem_all)
    urlpatterns[:] = [path("canary/", canary_view), path("marked/", sensitive_post_parameters("card")(marked_view))]
    db = tmp_path_factory.mktemp("canaries") / "traces.sqlite3"
    from orvo.processors.django import DjangoSqlProcessor

    with pytest.MonkeyPatch.context() as patch:
        # The core caches Django's SQLUpdateCompiler on the SQL processor's class; other tests expect it unset.
        patch.setattr(DjangoSqlProcessor, "klass", DjangoSqlProcessor.klass)
        patch.setenv("DATABASE_URL", "postgres://app:%s@db.example.com/app" % C["env-url"])
        patch.setenv("SHOP_LICENSE_NOTE", C["env-plain"])
        with connection.schema_editor() as editor:
            editor.create_model(CanaryKey)
        try:
            with override_settings(
                ROOT_URLCONF=__name__,
                ALLOWED_HOSTS=["testserver"],
                MIDDLEWARE=["orvo.middleware.OrvoMiddleware"],
                ORVO_ENABLED=True,
                ORVO_DB_PATH=str(db),
            ):
                client = Client(raise_request_exception=True)
                first = client.post(
                    "/canary/?api_key=%s&page=1" % C["query"],
                    {
                        "pin": C["multipart-body"],
                        "card_password": C["form"],
                        "new_password": C["form-value"],
                        "item": "kettle",
                    },
                    HTTP_AUTHORIZATION="Bearer %s" % C["authorization"],
                    HTTP_X_API_KEY=C["apikey-header"],
                    HTTP_COOKIE="sessionid=%s" % C["cookie"],
                    MOD_WSGI_NOTE=C["meta"],
                )
                second = client.post(
                    "/canary/", json.dumps({"password": C["json"], "item": "teapot"}), content_type="application/json"
                )
                third = client.post("/marked/", {"card": C["post-sensitive"], "item": "kettle"})
        finally:
            with connection.schema_editor() as editor:
                editor.delete_model(CanaryKey)
    assert (first.status_code, second.status_code, third.status_code) == (200, 200, 200)
    traces = stored_traces(db)
    assert len(traces) == 3
    return db, [t["trace_id"] for t in traces]


def stored(db):
    """Every byte of the database and its WAL, and the text of every stored document (which the database
    holds compressed)."""
    from orvo import db as storage

    texts = []
    for name in (str(db), str(db) + "-wal"):
        if os.path.exists(name):
            with open(name, "rb") as f:
                texts.append(f.read().decode("latin-1"))
    return texts + [storage.document_text(str(db), row.trace_id) for row in storage.list_traces(str(db))]


def stored_and_shown(db, trace_ids):
    """What the database holds, and what `orvo show` and `orvo export` print."""
    texts = stored(db)
    for trace_id in trace_ids:
        for command in (
            ["show", trace_id],
            ["export", "--format", "chrome", trace_id],
            ["export", "--format", "html", trace_id],
        ):
            done = run_python(["-m", "orvo", command[0], "--db", str(db)] + command[1:], cwd=db.parent)
            assert done.returncode == 0, done.stderr
            texts.append(done.stdout + done.stderr)
    return texts


@pytest.fixture(scope="module")
def request_texts(request_db):
    return stored_and_shown(*request_db)


@pytest.mark.parametrize("case, where", REQUEST_CASES, ids=[c for c, _ in REQUEST_CASES])
def test_no_request_canary_is_stored_or_shown(request_texts, case, where):
    assert not [t for t in request_texts if C[case] in t], where


def test_the_request_summary_keeps_what_is_not_secret(request_db):
    db, _ = request_db
    raw = "".join(stored(db))
    # The traces still say what was sent: the form field and JSON field that are not secret, the path.
    assert "kettle" in raw and "teapot" in raw and "/canary/" in raw


# --- through a traced script ----------------------------------------------------------------------

SCRIPT = """
import argparse
import logging

JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJDQU5BUlktand0In0.c2lnbmF0dXJlLWNhbmFyeS1qd3Q"
PEM = "-----BEGIN RSA PRIVATE KEY-----\\nMIIEpCANARYpemBODY0123456789abcdef\\n-----END RSA PRIVATE KEY-----\\n"


def send(value):  # the value arrives under a name that says nothing
    return len(value)


def check(value):
    raise ValueError("rejected " + value)


class Vault:
    def get_password(self):  # its name says it returns a secret
        return "CANARY-getter-7f3a9"


def get_api_key():
    return "CANARY-getter-key-7f3a9"


class Account:
    def __init__(self):
        self._password = "CANARY-property-7f3a9"

    @property
    def password(self):  # masked by value: self._password is noted where self is recorded
        return self._password


def get_username():  # not a secret's name
    return "NEAR-getter-username"


def count_tokens(text):
    return len(text.split()) + 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--password")
    parser.add_argument("--api-token")
    parser.add_argument("--dsn")
    args = parser.parse_args()
    pwd = "CANARY-script-pwd-7f3a9"
    link = "https://h.example.com/cb#access_token=CANARY-script-fragment-7f3a9"
    given = args.password  # the value given as --password=, under a name that says nothing
    log = logging.getLogger("app")
    log.propagate = False  # the program's own output is not the trace's
    log.addHandler(logging.NullHandler())
    log.warning("reset with token=%s", "CANARY-value-log-7f3a9")
    send("CANARY-value-log-7f3a9")
    try:
        check("CANARY-value-log-7f3a9")
    except ValueError as error:
        failure = error
    early = "CANARY-before-name-7f3a9"
    send(early)  # recorded before the value is met under a secret name
    api_token = early
    fetched = Vault().get_password()  # held and passed on under names that say nothing
    send(fetched)
    log.warning("signing in with %s", fetched)
    try:
        check(fetched)
    except ValueError as error:
        failure_fetched = error
    key_value, user_name = get_api_key(), get_username()
    held = Account().password
    counted = count_tokens("a b c")
    has_password, session_token = False, None  # no secret under a secret name
    PassWord, passWord = "CANARY-name-PassWord-7f3a9", "CANARY-name-passWord-7f3a9"
    pin, otp, cvv = "CANARY-name-pin-7f3a9", "CANARY-name-otp-7f3a9", "CANARY-name-cvv-7f3a9"
    card_number, ssn = "CANARY-name-card-7f3a9", "CANARY-name-ssn-7f3a9"
    STRIPE_KEY = "CANARY-name-stripe-key-7f3a9"
    maps = "https://maps.example.com/api/js?key=CANARY-url-key-7f3a9&v=3"
    body = b'--xYz\\r\\nContent-Disposition: form-data; name="password"\\r\\n\\r\\nCANARY-multipart-7f3a9\\r\\n--xYz--\\r\\n'
    shapes()
    near_misses()
    return len(args.password) + len(pwd) + len(link) + len(given)


def shapes():  # secrets by their shape, under names that say nothing
    blob, material = JWT, PEM
    aws, stripe = "AKIACANARY7F3A9ZZZZZ", "sk_live_CANARYstripe7f3a9"
    github, slack = "ghp_CANARYgithub7f3a9" + "x" * 18, "xoxb-CANARYslack7f3a9"
    google = "AIzaCANARYgoogle7f3a9" + "x" * 18
    gitlab, npm = "glpat-CANARYgitlab7f3a9xxxxx", "npm_CANARYnpm7f3a9" + "x" * 22
    twilio, pypi = "SKcafe7f3a9" + "d" * 23, "pypi-AgEIcHlwaS5vcmc" + "CANARYpypi7f3a9" + "z" * 40
    sendgrid = "SG.CANARYsendgrid7f3a9xxx." + "CANARYsendgridsecret7f3a9" + "y" * 18
    openai = "sk-proj-CANARYopenai7f3a9" + "w" * 20
    notes = "deploy keys:\\nghp_CANARYnewline7f3a9" + "x" * 16  # after a line break
    return 0


def near_misses():  # names and values that are not secrets
    node_id = "tests/test_tokenize.py::test_tokenize_simple"
    sort_key, pinned, author = "NEAR-sort-key", "NEAR-pinned", "NEAR-author"
    cache_key, spin = "NEAR-cache-key", "NEAR-spin"
    short_github, short_aws = "ghp_NEARshort", "AKIA-NEAR"
    commit, digest = "9fceb02d0ae598e95dc970b74767f19372d61af8", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    request_id, ulid = "550e8400-e29b-41d4-a716-446655440000", "01ARZ3NDEKTSV4RRFFQ69G5FAV"
    sku, npm_setting = "SKU-20240101-0001", "npm_config_user_agent"
    return 0


main()
"""

SCRIPT_CASES = [
    ("argv-equals", "--password=VALUE on the command line"),
    ("argv-separate", "--api-token VALUE on the command line"),
    ("argv-url", "a URL with a password on the command line"),
    ("script-pwd", "local pwd in the script"),
    ("script-fragment", "#access_token= in a local of the script"),
]

# Canaries the script holds as they are (not made from C): (text, where it travels).
SCRIPT_CANARIES = [
    ("CANARY-value-log-7f3a9", "a value seen as token= in a log message, passed on, in an exception"),
    ("CANARY-name-PassWord-7f3a9", "local PassWord"),
    ("CANARY-name-passWord-7f3a9", "local passWord"),
    ("CANARY-name-pin-7f3a9", "local pin"),
    ("CANARY-name-otp-7f3a9", "local otp"),
    ("CANARY-name-cvv-7f3a9", "local cvv"),
    ("CANARY-name-card-7f3a9", "local card_number"),
    ("CANARY-name-ssn-7f3a9", "local ssn"),
    ("CANARY-name-stripe-key-7f3a9", "local STRIPE_KEY"),
    ("CANARY-url-key-7f3a9", "?key= in a URL"),
    ("CANARY-multipart-7f3a9", "a multipart field named password in a body held in a local"),
    ("eyJzdWIiOiJDQU5BUlktand0In0", "a JWT under a name that says nothing"),
    ("MIIEpCANARYpemBODY", "a PEM private key under a name that says nothing"),
    ("CANARY7F3A9ZZZZZ", "an AWS access key id"),
    ("CANARYstripe7f3a9", "a Stripe live secret key"),
    ("CANARYgithub7f3a9", "a GitHub token"),
    ("CANARYslack7f3a9", "a Slack token"),
    ("CANARYgoogle7f3a9", "a Google API key"),
    ("CANARYgitlab7f3a9", "a GitLab personal access token"),
    ("CANARYnpm7f3a9", "an npm token"),
    ("cafe7f3a9ddd", "a Twilio API key"),
    ("CANARYsendgrid", "a SendGrid API key"),
    ("CANARYpypi7f3a9", "a PyPI API token"),
    ("CANARYopenai7f3a9", "an OpenAI key"),
    ("CANARYnewline7f3a9", "a GitHub token after a line break"),
    ("CANARY-getter-7f3a9", "get_password()'s return value, passed on, logged and in an exception"),
    ("CANARY-getter-key-7f3a9", "get_api_key()'s return value"),
    ("CANARY-before-name-7f3a9", "a value passed on before it is held under a secret name"),
    ("CANARY-property-7f3a9", "a property password's return value"),
]
# Texts the stored trace must hold as they are: what is no secret, and what stands for one.
SCRIPT_NEAR_MISSES = [
    ("tests/test_tokenize.py::test_tokenize_simple", "a pytest node id"),
    ("NEAR-sort-key", "lowercase sort_key"),
    ("NEAR-cache-key", "lowercase cache_key"),
    ("NEAR-pinned", "local pinned"),
    ("NEAR-spin", "local spin"),
    ("NEAR-author", "local author"),
    ("ghp_NEARshort", "too short for a GitHub token"),
    ("AKIA-NEAR", "not an AWS key id"),
    ("NEAR-getter-username", "what get_username() returns"),
    ('"counted":1003', "what count_tokens() returns"),
    ('"has_password":false', "a bool under a secret name"),
    ('"session_token":null', "None under a secret name"),
    ("9fceb02d0ae598e95dc970b74767f19372d61af8", "a git sha"),
    ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "a SHA-256 digest"),
    ("550e8400-e29b-41d4-a716-446655440000", "a UUID"),
    ("01ARZ3NDEKTSV4RRFFQ69G5FAV", "a ULID"),
    ("SKU-20240101-0001", "a product code"),
    ("npm_config_user_agent", "an npm setting's name"),
    # What stands for a secret still says what it was.
    ('"gitlab":"glpat-********"', "a GitLab token, masked"),
    ('"twilio":"SK********"', "a Twilio key, masked"),
    ('"sendgrid":"SG.********"', "a SendGrid key, masked"),
    ('"pypi":"pypi-********"', "a PyPI token, masked"),
    ('"fetched":"********"', "get_password()'s return value where the caller holds it"),
]


@pytest.fixture(scope="module")
def script_texts(tmp_path_factory):
    folder = tmp_path_factory.mktemp("canary_script")
    (folder / "app.py").write_text(SCRIPT)
    db = folder / "traces.sqlite3"
    done = run_python(
        [
            "-m",
            "orvo",
            "run",
            "--db",
            str(db),
            "app.py",
            "--password=%s" % C["argv-equals"],
            "--api-token",
            C["argv-separate"],
            "--dsn",
            "postgres://u:%s@h/db" % C["argv-url"],
        ],
        cwd=folder,
    )
    assert done.returncode == 0, done.stderr
    traces = stored_traces(db)
    assert len(traces) == 1
    return stored_and_shown(db, [traces[0]["trace_id"]]) + [done.stdout + done.stderr]


@pytest.mark.parametrize("case, where", SCRIPT_CASES, ids=[c for c, _ in SCRIPT_CASES])
def test_no_script_canary_is_stored_or_shown(script_texts, case, where):
    assert not [t for t in script_texts if C[case] in t], where


@pytest.mark.parametrize("canary, where", SCRIPT_CANARIES, ids=[w for _, w in SCRIPT_CANARIES])
def test_no_script_canary_by_value_shape_or_name_is_stored_or_shown(script_texts, canary, where):
    assert not [t for t in script_texts if canary in t], where


@pytest.mark.parametrize("text, what", SCRIPT_NEAR_MISSES, ids=[w for _, w in SCRIPT_NEAR_MISSES])
def test_what_is_no_secret_is_stored_as_it_is(script_texts, text, what):
    assert [t for t in script_texts if text in t], what


# --- not too much: a test's name ------------------------------------------------------------------


def test_a_pytest_node_id_is_stored_and_listed_as_it_is(tmp_path):
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_tokenize.py").write_text("def test_tokenize_simple():\n    assert False\n")
    db = tmp_path / "traces.sqlite3"
    done = run_python(
        ["-m", "pytest", "-q", "-p", "orvo.pytest_plugin", "--orvo", "--orvo-db=%s" % db, "tests"],
        cwd=tmp_path,
        env={"ORVO_DB_PATH": None, "PYTEST_ADDOPTS": None},
    )
    assert done.returncode == 1, done.stdout + done.stderr
    listed = run_python(
        ["-m", "orvo", "traces", "--db", str(db), "--failed", "--test", "test_tokenize_simple"], cwd=tmp_path
    )
    assert listed.returncode == 0, listed.stderr
    assert "tests/test_tokenize.py::test_tokenize_simple" in listed.stdout
