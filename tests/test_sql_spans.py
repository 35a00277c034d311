"""The SQL figures of a trace read from the stack of open nodes alone (analysis.sql_spans) are those of its
call tree built whole, for records of every shape the tree places: frames called from a caller that
returned first, spans left open or ended from outside, folded calls, raw statements, resumptions."""

from __future__ import annotations

from typing import Any, Dict, List

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvo import calltree, summary
from orvo.analysis import Tally, sql_spans

FRAME_IDS = ["frm_%d" % i for i in range(5)]
STAMPS = st.one_of(st.none(), st.integers(0, 20), st.floats(0, 20, allow_nan=False), st.just("late"))
DURATIONS = st.one_of(st.none(), st.sampled_from([0.1, 0.2, 0.30000000000000004, 1e-9, 3]))
SQL = st.sampled_from(["SELECT 1", "SELECT * FROM t WHERE id = %s", "UPDATE t SET a = 2"])


def _frame(event: str) -> Any:
    return st.fixed_dictionaries(
        {"type": st.just("frame"), "event": st.just(event), "frame_id": st.sampled_from(FRAME_IDS)},
        optional={
            "qualname": st.sampled_from(["view", "Item.save", ""]),
            "path": st.sampled_from(["app.py:3", "lib.py:9"]),
            "user_code_call_site": st.fixed_dictionaries({"call_frame_id": st.sampled_from(FRAME_IDS)}),
        },
    )


def _span(kind: str) -> Any:
    return st.fixed_dictionaries(
        {"type": st.just(kind)},
        optional={
            "sql": SQL,
            "params": st.lists(st.integers(0, 2), max_size=2),
            "duration": DURATIONS,
            "library": st.sampled_from(["django", "urllib3"]),
            "within": st.sampled_from(["django", "urllib3"]),
        },
    )


RAW = st.fixed_dictionaries({"sql": SQL, "timestamp": STAMPS, "duration": DURATIONS})
RECORD = st.one_of(
    _frame("call"),
    _frame("return"),
    _span("sql_start"),
    _span("sql_end"),
    _span("http_request_start"),
    _span("http_request_end"),
    st.builds(lambda raw: {"type": "sql_end", "raw_sql": raw}, st.lists(RAW, max_size=2)),
    st.fixed_dictionaries(
        {
            "type": st.just("frame_exit"),
            "frame_id": st.sampled_from(FRAME_IDS),
            "how": st.sampled_from(["yield", "await", "exception"]),
        }
    ),
    st.fixed_dictionaries(
        {"type": st.just("frame_resume"), "frame_id": st.sampled_from(FRAME_IDS), "resumes": st.sampled_from(FRAME_IDS)}
    ),
    st.just({"type": "log", "level": "ERROR"}),
    st.just({"type": 3}),
    st.just("not a record"),
)


def _stamped(records: List[Any], stamps: List[Any]) -> List[Any]:
    out = []
    for record, stamp in zip(records, stamps):
        if isinstance(record, dict) and stamp is not None:
            record = dict(record, timestamp=stamp)
        out.append(record)
    return out


def _figures(tally: Tally) -> Dict[str, Any]:
    return {
        "sql_count": tally.queries,
        "sql_seconds": tally.sql_seconds,
        "sql_duplicates": tally.duplicates(),
        "n_plus_one": tally.n_plus_one(),
        "shapes": dict(tally.shapes),
        "callers": dict(tally.callers),
        "exact": dict(tally.exact),
    }


def _columns(figures: Dict[str, Any]) -> Dict[str, Any]:
    """The list's SQL columns of these figures."""
    counted = ("sql_count", "sql_seconds", "sql_duplicates")
    return dict({name: figures[name] for name in counted}, n_plus_one=len(figures["n_plus_one"]))


def _from_tree(records: List[Any]) -> Dict[str, Any]:
    tally = Tally()
    for child in calltree.build(records).children:
        tally.add_tree(child)
    return _figures(tally)


@settings(max_examples=400, deadline=None)
@given(
    st.lists(RECORD, max_size=40).flatmap(
        lambda rs: st.tuples(st.just(rs), st.lists(STAMPS, min_size=len(rs), max_size=len(rs)))
    )
)
def test_the_figures_read_from_the_stack_are_those_of_the_tree(drawn):
    records = _stamped(*drawn)
    expected = _from_tree(records)
    spans = sql_spans(records)
    if spans is not None:
        tally = Tally()
        tally.add_spans(spans)
        assert _figures(tally) == expected
    assert summary.sql_of(records) == _columns(expected)


def _call(frame_id: str, **more: Any) -> Dict[str, Any]:
    return dict({"type": "frame", "event": "call", "frame_id": frame_id, "qualname": frame_id}, **more)


def _return(frame_id: str) -> Dict[str, Any]:
    return {"type": "frame", "event": "return", "frame_id": frame_id}


QUERY = [{"type": "sql_start", "sql": "SELECT 1"}, {"type": "sql_end", "duration": 0.5}]


@pytest.mark.parametrize(
    "records, placed",
    [
        ([_call("a"), *QUERY, _call("b"), *QUERY, _return("b"), _return("a")], True),
        ([_call("a"), _return("a"), _call("b", user_code_call_site={"call_frame_id": "a"}), *QUERY], False),
        ([_call("a"), {"type": "sql_start"}, {"type": "sql_end", "raw_sql": [{"sql": "SELECT 2"}]}], False),
        ([_call("a"), _return("a"), {"type": "frame_resume", "frame_id": "b", "resumes": "a"}, *QUERY], False),
        # Times: a record without one takes the latest before it.
        ([{"type": "sql_start", "timestamp": 2.0}, _call("a"), {"type": "sql_end"}], True),
        ([_call("a", timestamp=1), {"type": "sql_start"}, _call("b", timestamp=3.5), _return("a")], True),
    ],
    ids=[
        "nested frames",
        "a caller that returned first",
        "raw statements",
        "a resumption",
        "an end without a time",
        "a start without one, ended by its frame",
    ],
)
def test_only_records_placed_by_their_time_or_a_link_need_the_tree(records, placed):
    assert (sql_spans(records) is not None) == placed
    expected = _from_tree(records)
    assert expected["sql_count"] and summary.sql_of(records) == _columns(expected)
