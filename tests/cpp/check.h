// A minimal check macro for the C++ unit tests: reports and counts failures.
#pragma once

#include <cstdio>

namespace orvo_test {
// An inline variable is one object for the whole program, so checks in several source files would
// add to the same count.
inline int failures = 0;
}

// The do and while (0) make the macro a single statement that fits an if without braces. A failure
// is counted and the test goes on, so later lines must cope with the condition being false.
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++orvo_test::failures;                                                        \
        }                                                                                 \
    } while (0)

// The message arguments are evaluated only when the condition fails. The first of them must be the
// printf format.
#define CHECK_MSG(cond, ...)                                                              \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fprintf(stderr, "\n");                                                   \
            ++orvo_test::failures;                                                        \
        }                                                                                 \
    } while (0)

// Gives 1 and not the count, because an exit status usually keeps only eight bits and 256 failures
// would look like success.
#define TEST_MAIN_RETURN() (orvo_test::failures == 0 ? 0 : 1)
