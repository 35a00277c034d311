"""Every processor labels its own records: `orvo show` has a line for each record type the core writes."""

import pytest

from orvo import calltree, processors
from orvo.render import labels

FIELDS = dict(
    method="GET",
    path="/p",
    url="https://h/x",
    sql="SELECT 1",
    task="resize",
    template="x.html",
    test_id="t.id",
    level="INFO",
    logger="app",
    message="m",
    exception_type="KeyError",
)
BEGINNINGS = [
    "request GET /p",
    "template x.html",
    "task sent resize",
    "task run resize",
    "HTTP GET https://h/x",
    "HTTP GET https://h/x",
    "HTTP GET https://h/x",
    "exception KeyError: m",
    "log INFO app: m",
    "SQL  SELECT 1",
    "test t.id",
    "test t.id",
]


@pytest.mark.parametrize("cls, beginning", list(zip(processors.PROCESSOR_CLASSES, BEGINNINGS)))
def test_each_processor_describes_its_records(cls, beginning):
    record_type = "start_test" if cls.types[0] == "test" else cls.types[0]
    [node] = calltree.build([dict(FIELDS, type=record_type, event="call", timestamp=1.0)]).children
    assert labels.label(node, labels.Style(None)).startswith(beginning)


def test_a_resumption_that_joins_no_node_names_the_frame_it_resumes():
    # The frame suspended before the trace began (a session fixture resumed for its teardown).
    records = [
        {
            "type": "frame",
            "event": "call",
            "co_name": "database",
            "qualname": "conftest.database",
            "frame_id": "frm_B",
            "timestamp": 1.0,
        },
        {"type": "frame_resume", "frame_id": "frm_B", "resumes": "frm_A", "timestamp": 1.0},
    ]
    [frame] = calltree.build(records).children
    [resumption] = frame.children
    assert labels.label(resumption, labels.Style(None)) == "resumes frame frm_A"
