"""Helpers of the browser tests: a headless Chromium driven by selenium, and `orvo serve` in a subprocess."""

import contextlib
import http.client
import os
import shutil
import subprocess
import sys
import time
import urllib.parse

import pytest

# The token of each server orvo_serve started, and the cookie its answer to the printed address set, by base URL.
_TOKENS = {}


def chromium_paths():
    """(browser, driver) paths; fails the test when either is missing: CI installs both."""
    browser = next((p for p in map(shutil.which, ("chromium", "chromium-browser", "google-chrome")) if p), None)
    driver = shutil.which("chromedriver") or next(
        (p for p in ("/usr/bin/chromedriver", "/usr/lib/chromium/chromedriver") if os.path.exists(p)), None
    )
    if browser is None or driver is None:
        pytest.fail(
            "the browser tests need chromium and chromedriver (Debian: apt-get install chromium chromium-driver)"
        )
    return browser, driver


@contextlib.contextmanager
def headless_chromium():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    browser, driver = chromium_paths()
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--window-size=1400,900",
    ):
        options.add_argument(flag)
    # Under the sanitizer build the suite runs with the sanitizer runtime preloaded: the browser and
    # its driver are not built for it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    session = webdriver.Chrome(service=Service(driver, env=env), options=options)
    session.set_page_load_timeout(60)
    try:
        yield session
    finally:
        session.quit()


@contextlib.contextmanager
def orvo_serve(db_path, cwd, *options, **popen):
    """`orvo serve` on a free port (`popen`: more arguments for Popen); yields its base URL
    (http://127.0.0.1:PORT/), stops it at the end. with_token() and token_cookie() give what a request
    to it needs."""
    process = subprocess.Popen(
        [sys.executable, "-m", "orvo", "serve", "--db", str(db_path), "--port", "0"] + list(options),
        cwd=str(cwd),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **popen,
    )
    base = None
    try:
        said = []
        while len(said) < 3 and not (said and "orvo: serving" in said[-1]):
            said.append(process.stderr.readline())
        line = said[-1]
        if "http://127.0.0.1:" not in line:
            process.kill()
            raise AssertionError("orvo serve did not start: %s%s" % ("".join(said), process.stderr.read()))
        if "--no-token" in options:
            assert "orvo: --no-token: any user of this machine can read these traces" in said[0], said
        printed = line[line.index("http://") :].split()[0]
        split = urllib.parse.urlsplit(printed)
        base = "http://%s/" % split.netloc
        token = urllib.parse.parse_qs(split.query).get("token", [None])[0]
        _TOKENS[base] = (token, _wait_until_up(printed))
        yield base
    finally:
        _TOKENS.pop(base, None)
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)
        process.stdout.close()
        process.stderr.close()


def with_token(url):
    """`url`, on a server orvo_serve started, with that server's token in its query."""
    split = urllib.parse.urlsplit(url)
    token = _TOKENS["http://%s/" % split.netloc][0]
    if token is None:
        return url
    query = split.query + ("&" if split.query else "") + "token=" + token
    return urllib.parse.urlunsplit(split._replace(query=query))


def token_cookie(url):
    """The Cookie header that brings the token of the server `url` names (None: it needs none)."""
    return _TOKENS["http://%s/" % urllib.parse.urlsplit(url).netloc][1]


def _wait_until_up(printed):
    """Waits until the server answers its printed address; the cookie (NAME=VALUE) its answer set."""
    split = urllib.parse.urlsplit(printed)
    deadline = time.monotonic() + 30
    while True:
        connection = http.client.HTTPConnection(split.hostname, split.port, timeout=5)
        try:
            connection.request("GET", "/api/traces" + ("?" + split.query if split.query else ""))
            response = connection.getresponse()
            response.read()
            assert response.status == 200, response.status
            cookie = response.getheader("Set-Cookie")
            return cookie.split(";")[0] if cookie else None
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
        finally:
            connection.close()


def traced_page(stack, tmp_path, name, source, where):
    """Runs `source` as the script `name` under `orvo run`, then opens its trace's page in a headless
    Chromium: served by `orvo serve` (`where` "serve") or exported to a file ("export"). The browser,
    and the server, end when `stack` closes; returns the browser."""
    from support.e2e import run_python, stored_traces

    (tmp_path / name).write_text(source)
    db_path = tmp_path / "traces.sqlite3"
    done = run_python(["-m", "orvo", "run", "--db", str(db_path), name], tmp_path)
    assert done.returncode == 0, done.stderr
    (trace,) = stored_traces(db_path)
    if where == "serve":
        page = with_token(stack.enter_context(orvo_serve(db_path, tmp_path)) + "trace?id=" + trace["trace_id"])
    else:
        out = tmp_path / "trace.html"
        done = run_python(
            ["-m", "orvo", "export", "--db", str(db_path), "--format", "html", "-o", str(out), trace["trace_id"]],
            tmp_path,
        )
        assert done.returncode == 0, done.stderr
        page = out.as_uri()
    driver = stack.enter_context(headless_chromium())
    driver.get(page)
    return driver
