"""Cost of orvo.masking.mask_document, pass by pass, beside the save of the same document
(orvo.db.save_invocation_in_sqlite, which runs it), side by side in one run: documents of 12, 5,000
and 100,000 records laid out as the core writes them (bench/db_save.py's), with no secret to find, and
with one record in 50 the return of get_password() whose value its caller's next record holds, and a
credential of each well-known format. Prints the fastest of a few runs and each pass's share of the
save; never asserts. Then masking by value alone on the largest document with secrets, with 1, 16 and 256
noted values: the loop that searched for each value in turn (tests/support/value_masking_loop.py) beside
the one pass that finds them all.

    python bench/mask_document.py [--quick]

Run with orvo importable (installed, or the editable install of CONTRIBUTING.md)."""

import argparse
import json
import os
import sys
import time

from orvo import db, masking

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import db_save  # noqa: E402  (its documents, after orvo is imported: it puts python/ first on the path)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support import value_masking_loop  # noqa: E402

# One of each format _TOKEN_SHAPES knows, so that every row's hint is found and its expression runs.
CREDENTIALS = [
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
    "AKIAIOSFODNN7EXAMPLE",
    "sk_live_4eC39HqLyjWDarjtT1zdp7dc",
    "ghp_" + "a1B2" * 9,
    "xoxb-1234567890-abcdefghij",
    "sk-proj-" + "A1b2" * 10,
    "glpat-" + "xK9_" * 5,
    "npm_" + "a1B2c3" * 6,
    "SK" + "0f9e8d7c6b5a4321" * 2,
    "SG." + "a1_B" * 5 + "c2." + "D3-e" * 10 + "f4g",
    "pypi-AgEIcHlwaS5vcmc" + "Q1w2E3r4" * 8,
]


def with_secrets(text, records):
    """The document with one record in 50 a getter's return and the next its caller's, holding the value."""
    found = json.loads(text)
    kept = found["frames_of_interest"]
    kept[0]["timestamp"] = time.time()  # recorded by this process: its noted values apply
    for i in range(0, records - 1, 50):
        value = "s3cret-%06d" % i
        kept[i].update(co_name="get_password", event="return", arg=value)
        kept[i + 1]["locals"] = dict(kept[i + 1]["locals"], pw=value, token=CREDENTIALS[(i // 50) % len(CREDENTIALS)])
    return json.dumps(found, ensure_ascii=False, separators=(",", ":"))


def fastest(function, rounds):
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best


def passes(text):
    """(name, function) of each pass mask_document makes, in its order, and the whole of it."""
    start = masking._after_command_line(text)
    return [
        ("sensitive_variables", lambda: masking._sensitive_variables_masked(text, start)),
        ("secret returns", lambda: masking._secret_returns_masked(text, start)),
        ("values noted", lambda: masking._mask_values(text, masking._values_for(text, start), start)),
        ("shapes", lambda: masking.mask_shapes(text, start)),
        ("mask_document", lambda: masking.mask_document(text)),
    ]


def save(text, rounds):
    path = db_save.database()
    count = iter(range(rounds))
    return fastest(lambda: db.save_invocation_in_sqlite(path, "trc_%026d" % next(count), text, True), rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a look")
    quick = parser.parse_args().quick
    names = [name for name, _ in passes("{}")]
    print("milliseconds, fastest of several runs; in brackets, the share of the save of the same document")
    print("  %-9s %8s %6s  %s  %10s" % ("document", "records", "MB", "  ".join("%20s" % n for n in names), "save"))
    for records in (12, 5000, 100000):
        rounds = (3 if quick else 7) if records == 100000 else (20 if quick else 100)
        plain = db_save.document_text("trc_plain", records)
        for label, text in (("plain", plain), ("secrets", with_secrets(plain, records))):
            masking.mask_document(text)  # notes the getters' values, as the save would
            whole = save(text, rounds)
            cells = []
            for _, function in passes(text):
                took = fastest(function, rounds)
                cells.append("%9.2f (%5.0f%%)" % (took * 1e3, 100 * took / whole))
            print("  %-9s %8d %6.1f  %s  %10.2f" % (label, records, len(text) / 1e6, "  ".join(cells), whole * 1e3))
    by_value(text, 3 if quick else 7)


def by_value(text, rounds):
    """Masking by value of the document with secrets: the loop over each value beside the one pass."""
    start = masking._after_command_line(text)
    held = ["s3cret-%06d" % i for i in range(0, 100000, 50)]
    print("masking by value, %.1f MB, milliseconds, fastest of %d runs" % (len(text) / 1e6, rounds))
    print("  %6s  %12s  %12s  %8s  %14s" % ("values", "each value", "one pass", "ratio", "vs 1 value"))
    single = None
    for count in (1, 16, 256):
        values = held[:count]
        each = fastest(lambda values=values: value_masking_loop.mask_values_each(text, values, start), rounds)
        one = fastest(lambda values=values: masking._mask_values(text, values, start), rounds)
        single = one if single is None else single
        print("  %6d  %12.1f  %12.1f  %7.1fx  %13.2fx" % (count, each * 1e3, one * 1e3, each / one, one / single))


if __name__ == "__main__":
    main()
