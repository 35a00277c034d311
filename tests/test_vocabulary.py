"""The record vocabulary of orvo.vocabulary against the core's C++ writers, and the readers against it."""

import os
import re

import pytest

from orvo import vocabulary
from orvo.db import records

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")

# In the C++ source a JSON key is written as the literal text \"key\": and a quoted value as "\"value\"".
KEY = re.compile(r'\\"([a-z_]+)\\":')
RECORD_TYPE = re.compile(r'\\"type\\":\\"([a-z_]+)\\"')
QUOTED_WORD = re.compile(r'"\\"([a-z_]+)\\""')


def source(name):
    with open(os.path.join(SRC, name)) as f:
        return f.read()


def frame_record_writer():
    return source(os.path.join("capture", "frame_record.cpp"))


def test_the_core_writes_the_record_types_listed():
    assert set(RECORD_TYPE.findall(frame_record_writer())) == set(vocabulary.RECORD_KEYS)


def test_the_core_writes_the_record_keys_listed():
    listed = {key for keys in vocabulary.RECORD_KEYS.values() for key in keys} | set(vocabulary.CALL_SITE_KEYS)
    assert set(KEY.findall(frame_record_writer())) == listed


def test_the_core_writes_the_frame_exit_hows_listed():
    assert set(QUOTED_WORD.findall(frame_record_writer())) == set(vocabulary.FRAME_EXIT_HOWS)


def test_the_core_writes_the_document_keys_listed():
    written = set(KEY.findall(source(os.path.join("profiler", "trace_document.cpp"))))
    assert written == set(vocabulary.DOCUMENT_KEYS) | set(vocabulary.META_KEYS)


@pytest.mark.parametrize(
    "checked, listed",
    [
        pytest.param(records._RECORD_TYPES, {k for keys in vocabulary.RECORD_KEYS.values() for k in keys}, id="record"),
        pytest.param(records._CALL_SITE_TYPES, set(vocabulary.CALL_SITE_KEYS), id="call-site"),
    ],
)
def test_the_readers_check_only_keys_listed(checked, listed):
    assert set(checked) <= listed
