"""The core's library rules name the host's processors by position: each position holds the class of its name."""

import orvo._orvo_testing as testing
from orvo.processors import PROCESSOR_CLASSES


def test_each_rule_hands_its_events_to_the_class_at_its_position():
    rules = testing.library_rules()
    named = {position: name for name, position, *_ in rules}
    # Every position has a rule, and the host has a class for each position and no more.
    assert sorted(named) == list(range(len(PROCESSOR_CLASSES)))
    assert {position: PROCESSOR_CLASSES[position].__name__ for position in named} == {
        position: name + "Processor" for position, name in named.items()
    }
    assert len({code_name for _, _, code_name, *_ in rules}) == len(rules)
