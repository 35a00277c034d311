// The library rules: which library entry points hand their events to which
// frame processor. Each rule is written once, here; docs/library-rules.md
// describes them, and tests/test_library_rules.py checks them against the
// host's processor classes.
#pragma once

#include <cstdint>
#include <string_view>

#include "capture/event.h"

namespace orvo {

// The processors' positions in the host's list. The host class at position
// P is named after P: DjangoRequest is DjangoRequestProcessor.
enum class ProcessorPosition : std::uint8_t {
    DjangoRequest,
    Template,
    Celery,
    Huey,
    Requests,
    Urllib,
    Urllib3,
    DjangoException,
    Logging,
    DjangoSql,
    Unittest,
    Pytest,
    Count
};

inline constexpr std::size_t processor_count = static_cast<std::size_t>(ProcessorPosition::Count);

inline constexpr std::string_view processor_names[processor_count] = {
    "DjangoRequest", "Template",        "Celery",  "Huey",      "Requests", "Urllib",
    "Urllib3",       "DjangoException", "Logging", "DjangoSql", "Unittest", "Pytest",
};

// The events a rule takes.
enum class RuleEvents : std::uint8_t { Call = 1, Return = 2, Both = 3 };

constexpr bool takes(RuleEvents events, Event event) noexcept {
    return (static_cast<unsigned>(events) & (event == Event::Call ? 1u : 2u)) != 0;
}

// What, besides the names, decides that the processor takes an event.
enum class RuleCheck : std::uint8_t {
    None,      // the names alone
    HueySelf,  // the frame's "self" is a huey Task
    SqlCode,   // the frame is not SQLUpdateCompiler.execute_sql's own
};

struct LibraryRule {
    std::string_view code_name;     // the function's name, compared whole
    std::string_view file_pattern;  // found anywhere in the file name
    std::string_view unless_file;   // if not empty: found there, the rule does not apply
    RuleEvents events;
    ProcessorPosition position;
    RuleCheck check;
};

inline constexpr LibraryRule library_rules[] = {
    {"get_response", "/orvo/middleware.py", "", RuleEvents::Both, ProcessorPosition::DjangoRequest, RuleCheck::None},
    {"render", "django/template/backends/django.py", "", RuleEvents::Both, ProcessorPosition::Template,
     RuleCheck::None},
    {"apply_async", "celery", "sentry_sdk", RuleEvents::Both, ProcessorPosition::Celery, RuleCheck::None},
    {"execute", "/huey/api.py", "", RuleEvents::Both, ProcessorPosition::Huey, RuleCheck::HueySelf},
    {"send", "requests/sessions", "", RuleEvents::Both, ProcessorPosition::Requests, RuleCheck::None},
    {"do_open", "urllib/request", "", RuleEvents::Both, ProcessorPosition::Urllib, RuleCheck::None},
    {"urlopen", "urllib3/connectionpool", "", RuleEvents::Both, ProcessorPosition::Urllib3, RuleCheck::None},
    {"handle_uncaught_exception", "django", "", RuleEvents::Call, ProcessorPosition::DjangoException, RuleCheck::None},
    {"_log", "/logging/", "", RuleEvents::Return, ProcessorPosition::Logging, RuleCheck::None},
    {"execute_sql", "/django/db/models/sql/compiler.py", "", RuleEvents::Both, ProcessorPosition::DjangoSql,
     RuleCheck::SqlCode},
    {"startTest", "unittest/result.py", "", RuleEvents::Call, ProcessorPosition::Unittest, RuleCheck::None},
    {"stopTest", "unittest/result.py", "", RuleEvents::Call, ProcessorPosition::Unittest, RuleCheck::None},
    {"addSkip", "unittest/result.py", "", RuleEvents::Call, ProcessorPosition::Unittest, RuleCheck::None},
    {"pytest_runtest_logstart", "orvo/pytest_plugin.py", "", RuleEvents::Call, ProcessorPosition::Pytest,
     RuleCheck::None},
    {"pytest_runtest_logfinish", "orvo/pytest_plugin.py", "", RuleEvents::Call, ProcessorPosition::Pytest,
     RuleCheck::None},
};

constexpr bool code_names_are_unique() {
    for (const LibraryRule& a : library_rules) {
        int same = 0;
        for (const LibraryRule& b : library_rules) same += a.code_name == b.code_name;
        if (same != 1) return false;
    }
    return true;
}
static_assert(code_names_are_unique(), "one rule per code name: its name alone picks the rule");

// The rule that takes `event` of the code named `code_name` in `file_name`,
// or null: the code name picks the rule, which then applies when the event
// and the file name fit it.
const LibraryRule* library_rule_for(std::string_view code_name, Event event, std::string_view file_name) noexcept;

}  // namespace orvo
