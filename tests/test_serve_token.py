"""`orvo serve` behind its token: over plain HTTP requests and in a real headless Chromium."""

import http.client
import urllib.parse

import pytest

from support.browser import headless_chromium, orvo_serve, token_cookie, with_token
from support.e2e import CALLS_PROGRAM, run_python, trace_script

PATHS = [
    "",
    "index.html",
    "trace?id=%(trace)s",
    "static/app.js",
    "favicon.ico",
    "api/traces",
    "api/trace/%(trace)s",
    "api/trace/%(trace)s/children?node=-1",
]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    work = tmp_path_factory.mktemp("token")
    db_path, trace = trace_script(work, CALLS_PROGRAM)
    with orvo_serve(db_path, work) as base:
        yield base, trace["trace_id"]


def get(url, cookie=None):
    split = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(split.hostname, split.port, timeout=30)
    try:
        connection.request(
            "GET", split.path + ("?" + split.query if split.query else ""), headers={"Cookie": cookie} if cookie else {}
        )
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


def wrong_cookies(base):
    name, value = token_cookie(base).split("=", 1)
    port = urllib.parse.urlsplit(base).port
    return [
        None,
        "",
        name + "=" + value[:-1],
        name + "=" + value + "x",
        name + "=",
        name + '="' + value,
        "orvo-token-%d=%s" % (port + 1, value),
        "other=" + value,
        name.upper() + "=" + value,
    ]


@pytest.mark.parametrize("path", PATHS)
def test_every_request_without_the_token_is_refused(served, path):
    base, trace_id = served
    url = base + path % {"trace": trace_id}
    refused = [get(url, cookie) for cookie in wrong_cookies(base)]
    glue = "&" if "?" in url else "?"
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(with_token(base)).query)["token"][0]
    for given in ("", token[:-1], token.upper(), token + "x", "%C3%A9" + token[2:], "%ED%A0%80"):
        refused.append(get(url + glue + "token=" + given))
    for status, headers, body in refused:
        assert status == 403
        assert body == b"this server needs its token: open the address orvo serve printed\n"
        assert "Set-Cookie" not in headers


@pytest.mark.parametrize("path", PATHS)
def test_the_cookie_lets_every_request_in(served, path):
    base, trace_id = served
    status, headers, body = get(base + path % {"trace": trace_id}, token_cookie(base))
    assert status in (200, 204)
    assert "Set-Cookie" not in headers


@pytest.mark.parametrize("path,clean", [("", "/"), ("trace?id=%(trace)s", "/trace?id=%(trace)s")])
def test_the_printed_address_sets_the_cookie_and_leaves_the_token_out(served, path, clean):
    base, trace_id = served
    status, headers, _ = get(with_token(base + path % {"trace": trace_id}))
    assert status == 303
    assert headers["Location"] == clean % {"trace": trace_id}
    assert headers["Set-Cookie"] == token_cookie(base) + "; HttpOnly; SameSite=Strict; Path=/"


def test_the_token_in_an_api_address_is_answered(served):
    base, trace_id = served
    status, headers, body = get(with_token(base + "api/trace/" + trace_id))
    assert status == 200 and trace_id.encode() in body
    assert headers["Set-Cookie"].startswith(token_cookie(base) + ";")


def test_each_server_has_its_own_token(tmp_path, served):
    base, _ = served
    db_path, _ = trace_script(tmp_path, CALLS_PROGRAM)
    with orvo_serve(db_path, tmp_path) as other:
        name, token = token_cookie(other).split("=")
        theirs = token_cookie(base).split("=")[1]
        assert token != theirs and len(token) >= 40
        assert get(other + "api/traces", name + "=" + theirs)[0] == 403


def test_no_token_answers_everyone_and_warns(tmp_path):
    db_path, trace = trace_script(tmp_path, CALLS_PROGRAM)
    with orvo_serve(db_path, tmp_path, "--no-token") as base:
        assert token_cookie(base) is None
        status, headers, body = get(base + "api/traces")
        assert status == 200 and trace["trace_id"].encode() in body
        assert "Set-Cookie" not in headers


@pytest.mark.parametrize(
    "args,message",
    [
        (["--port", "99999"], "orvo: --port: 99999 is not a port (0 to 65535; 0: any free one)\n"),
        (["--port", "-1"], "orvo: --port: -1 is not a port (0 to 65535; 0: any free one)\n"),
        (["--db", "missing.sqlite3"], "orvo: no database at missing.sqlite3\n"),
    ],
)
def test_serve_refuses_a_bad_port_or_a_missing_database(tmp_path, args, message):
    db_path, _ = trace_script(tmp_path, CALLS_PROGRAM)
    done = run_python(["-m", "orvo", "serve", "--db", db_path, "--port", "0"] + args, tmp_path, timeout=60)
    assert (done.returncode, done.stderr) == (1, message)


def test_in_the_browser_the_printed_address_then_addresses_without_the_token(served):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    base, trace_id = served
    with headless_chromium() as driver:
        driver.get(with_token(base))
        link = WebDriverWait(driver, 30).until(lambda d: d.find_elements(By.CSS_SELECTOR, "a.trace-link"))[0]
        assert driver.current_url == base
        (cookie,) = driver.get_cookies()
        assert (cookie["httpOnly"], cookie["sameSite"], cookie["path"]) == (True, "Strict", "/")
        assert driver.execute_script("return document.cookie") == ""  # no script of the page reads it
        link.click()
        WebDriverWait(driver, 30).until(lambda d: "__main__.main" in d.find_element(By.ID, "app").text)
        assert "token" not in driver.current_url
        driver.get(base + "trace?id=" + trace_id)  # typed again, without the token
        WebDriverWait(driver, 30).until(lambda d: "__main__.main" in d.find_element(By.ID, "app").text)
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == []
    with headless_chromium() as driver:
        driver.get(base + "trace?id=" + trace_id)
        assert driver.find_element(By.TAG_NAME, "body").text == (
            "this server needs its token: open the address orvo serve printed"
        )
