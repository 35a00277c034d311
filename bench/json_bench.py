"""JSON costs: memory held by records, writing a trace, reading host text.

Run after installing the package: python bench/json_bench.py
Prints ratios beside their targets; asserts nothing.
"""

import json
import timeit

from orvo import _orvo_testing as t

RECORDS = 100_000


def best_per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def records():
    r = t._bench_records(RECORDS, 7)
    held = r["bytes_held"] / r["records"]
    text = r["text_bytes"] / r["records"]
    print(f"records: {r['records']:,} typical records of {text:.0f} bytes of text on average")
    print(f"  memory held per record: {held:.0f} bytes = {held / text:.3f}x the compact text (target <= 1.25x)")
    ratio = r["write_seconds"] / r["copy_seconds"]
    mb = r["document_bytes"] / 1e6
    print(
        f"  trace document of {mb:.1f} MB: written in {r['write_seconds'] * 1e3:.2f} ms, a plain copy of the same"
        f" bytes {r['copy_seconds'] * 1e3:.2f} ms: {ratio:.2f}x (target within 3x)"
    )


def host_text(approx_size):
    value = {
        "self": "<OrderListView object at 0x7f3a2c1e9d30>",
        "request": "<WSGIRequest: GET '/orders/?page=2'>",
        "args": [],
        "kwargs": {"pk": 1234, "slug": "spring-sale"},
        "total": 1249.5,
        "paid": True,
    }
    items = []
    while len(json.dumps(value)) < approx_size:
        items.append({"sku": "A-%04d" % len(items), "qty": len(items) % 7 + 1, "price": 19.99 + len(items)})
        value["items"] = items
    return json.dumps(value)


def reading(size):
    text = host_text(size)
    n = max(10, 2_000_000 // len(text))
    core = t._bench_read(text, n)
    hook = best_per_call(lambda: t.canonical_json(text), n)
    python = best_per_call(lambda: json.dumps(json.loads(text), separators=(",", ":")), n)
    print(f"reading a {len(text):,}-byte host text:")
    print(f"  reader alone: {core * 1e9:,.0f} ns ({len(text) / core / 1e6:,.0f} MB/s)")
    print(f"  through a Python call (canonical_json): {hook * 1e9:,.0f} ns")
    print(
        f"  json.loads + json.dumps: {python * 1e9:,.0f} ns: the reader is {python / core:.1f}x faster,"
        f" {python / hook:.1f}x with the call"
    )


if __name__ == "__main__":
    records()
    for size in (200, 2_000, 200_000):
        reading(size)
