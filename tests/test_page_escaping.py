"""The marks that reorder text or break its lines, shown escaped by the page, served and exported, in a
real headless Chromium; the terminal's side is in test_cli_safety.py."""

import contextlib
import textwrap

import pytest

from support.browser import traced_page
from test_cli_safety import LAYOUT
from test_web import node_named

# the marks that reorder text or break its lines, as the terminal's tests list them
MARKS = LAYOUT

PROGRAM = textwrap.dedent(
    """
    def marks(text):
        return text


    marks("<" + "|".join(chr(c) for c in %r) + ">")
"""
    % [ord(m) for m in MARKS]
)


@pytest.mark.parametrize("where", ["serve", "export"])
def test_in_the_browser_layout_marks_are_shown_escaped(tmp_path, where):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    with contextlib.ExitStack() as stack:
        driver = traced_page(stack, tmp_path, "marks.py", PROGRAM, where)
        node = WebDriverWait(driver, 30).until(lambda d: node_named(d, "__main__.marks"))
        node.find_element(By.CSS_SELECTOR, ":scope > .row .label").click()
        WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "detail-name").text == "__main__.marks")
        shown = driver.find_element(By.ID, "return-value").text
        tree = driver.find_element(By.ID, "app").text
    expected = "|".join("\\u%04x" % ord(m) for m in MARKS)
    assert expected in shown
    assert not any(m in shown or m in tree for m in MARKS)
