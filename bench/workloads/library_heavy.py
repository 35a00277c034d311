"""Library-heavy work: the standard library (json, re, dataclasses, copy) driven from one function."""

import copy
import dataclasses
import json
import re

TITLE = "library-heavy (stdlib json, re, dataclasses, copy)"

WORD = re.compile(r"([a-z]+)-(\d+)")


@dataclasses.dataclass
class Item:
    name: str
    price: float
    tags: list


def setup(tool, scale):
    return max(1, int(round(40 * scale)))


def run(passes):
    # Plain loops on purpose: comprehensions are frames of this file on Python < 3.12,
    # and this workload is meant to spend its time in library code only.
    for p in range(passes):
        rows = []
        for j in range(40):
            item = Item("item-%d" % (p * 40 + j), j * 1.5, ["red", "small"])
            rows.append(dataclasses.asdict(item))
        text = json.dumps(rows, sort_keys=True)
        back = json.loads(text)
        clone = copy.deepcopy(back)
        for row in clone:
            match = WORD.match(row["name"])
            row["kind"] = match.group(1)
            row["tags"] = re.sub(r"[aeiou]", "_", ",".join(row["tags"]))
        copy.copy(clone)
        dataclasses.replace(Item("x-1", 1.0, []), price=2.0)
