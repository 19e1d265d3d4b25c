// The fuzz targets' check: a failed property aborts, so libFuzzer keeps the input.
#ifndef TESTS_FUZZ_CHECK_H
#define TESTS_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

// Evaluates the condition once and, if it is false, prints its source text, file and line to
// stderr before aborting. Unlike assert, it stays active under NDEBUG. The do/while (0) makes it
// one statement, so it works in an unbraced if/else.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

#endif  // TESTS_FUZZ_CHECK_H
