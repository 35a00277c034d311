"""The records and keys that the native core writes into a trace, which the readers rely on: their one table.

tests/test_vocabulary.py reads the core's writers (src/capture/frame_record.cpp, src/profiler/trace_document.cpp)
and fails when they write a record type or a key that is not here, or no longer write one that is.
"""

from typing import Dict, Tuple

FRAME = "frame"
FRAME_EXIT = "frame_exit"
FRAME_RESUME = "frame_resume"

# Each type of record the core writes, and its keys in the order written. A frame processor's records carry keys
# of their own, which are not listed here.
RECORD_KEYS: Dict[str, Tuple[str, ...]] = {
    FRAME: (
        "path",
        "co_name",
        "qualname",
        "event",
        "frame_id",
        "arg",
        "locals",
        "timestamp",
        "type",
        "user_code_call_site",
    ),
    # after a return record, when the frame did not simply return; the exception's type and message only when known
    FRAME_EXIT: ("type", "frame_id", "how", "exception_type", "message"),
    # after the call record of a resumption: the id the frame had when it suspended
    FRAME_RESUME: ("type", "frame_id", "resumes"),
}
# A frame record's "user_code_call_site", when not null.
CALL_SITE_KEYS: Tuple[str, ...] = ("call_frame_id", "line_number")
# The values of a frame_exit record's "how".
FRAME_EXIT_HOWS: Tuple[str, ...] = ("exception", "yield", "await")

# The keys of a stored trace document, and of its "meta"; "parent_trace_id" and "dropped_records" only when set.
DOCUMENT_KEYS: Tuple[str, ...] = (
    "command_line_args",
    "current_commit_sha",
    "frames_of_interest",
    "meta",
    "parent_trace_id",
    "timestamp",
    "trace_id",
)
META_KEYS: Tuple[str, ...] = ("dropped_records", "version", "use_frame_boundaries")
