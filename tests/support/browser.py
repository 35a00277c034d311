"""Helpers of the browser tests: a headless Chromium driven by selenium, and `orvo serve` in a subprocess."""

import contextlib
import os
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest


def chromium_paths():
    """(browser, driver) paths; fails the test when either is missing: CI installs both."""
    browser = next((p for p in map(shutil.which, ("chromium", "chromium-browser", "google-chrome")) if p), None)
    driver = shutil.which("chromedriver") or next(
        (p for p in ("/usr/bin/chromedriver", "/usr/lib/chromium/chromedriver") if os.path.exists(p)), None)
    if browser is None or driver is None:
        pytest.fail("the browser tests need chromium and chromedriver (Debian: apt-get install chromium chromium-driver)")
    return browser, driver


@contextlib.contextmanager
def headless_chromium():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    browser, driver = chromium_paths()
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=1400,900"):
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
def orvo_serve(db_path, cwd):
    """`orvo serve` on a free port; yields its base URL, stops it at the end."""
    process = subprocess.Popen(
        [sys.executable, "-m", "orvo", "serve", "--db", str(db_path), "--port", "0"],
        cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        line = process.stderr.readline()
        if "http://127.0.0.1:" not in line:
            process.kill()
            raise AssertionError("orvo serve did not start: %s%s" % (line, process.stderr.read()))
        url = line[line.index("http://"):].split()[0]
        _wait_until_up(url)
        yield url
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)
        process.stdout.close()
        process.stderr.close()


def _wait_until_up(url):
    deadline = time.monotonic() + 30
    while True:
        try:
            with urllib.request.urlopen(url + "api/traces", timeout=5):
                return
        except (urllib.error.URLError, OSError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
