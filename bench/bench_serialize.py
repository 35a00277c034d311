"""Cost of orvo.serialize.dump_json against plain json.dumps on typical frame locals; prints ratios."""

import json
import sys
import timeit

sys.path.insert(0, "python")
from orvo.serialize import dump_json  # noqa: E402


class Point(object):
    def __init__(self, x, y):
        self.x = x
        self.y = y


def frame_locals():
    a, b, name = 1, 2.5, "alice"
    items = [1, 2, 3]
    return dict(sys._getframe().f_locals)


CASES = {
    "None": None,
    "int": 42,
    "short str": "hello world",
    "small locals": frame_locals(),
    "nested dict": {"user": {"id": 1, "name": "bob", "tags": ["a", "b"]}, "page": 3, "ok": True},
    "list of 50 ints": list(range(50)),
}
OBJECT_CASES = {
    "object": Point(1, 2),
    "locals with object": {"self": Point(1, 2), "n": 3},
}


def per_call(fn, value, number=20000):
    return min(timeit.repeat(lambda: fn(value), number=number, repeat=5)) / number


def main():
    print("%-22s %10s %10s %7s" % ("value", "dump_json", "json.dumps", "ratio"))
    for name, value in CASES.items():
        ours = per_call(dump_json, value)
        base = per_call(lambda v: json.dumps(v, separators=(",", ":")), value)
        print("%-22s %8.2fus %8.2fus %6.2fx" % (name, ours * 1e6, base * 1e6, ours / base))
    for name, value in OBJECT_CASES.items():
        ours = per_call(dump_json, value)
        base = per_call(lambda v: json.dumps(v, default=lambda o: o.__dict__, separators=(",", ":")), value)
        print("%-22s %8.2fus %8.2fus %6.2fx" % (name, ours * 1e6, base * 1e6, ours / base))
    proxy = (lambda: sys._getframe().f_locals)()
    print("%-22s %8.2fus" % ("frame f_locals", per_call(dump_json, proxy) * 1e6))


if __name__ == "__main__":
    main()
