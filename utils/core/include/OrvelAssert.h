#pragma once

#include <cstdio>
#include <cstdlib>

// Broken internal invariants end the process in every build type, naming the
// failed expression, the source file and the line. Device data and script
// input are never checked with this: they get error results.
namespace orvel::detail {
[[noreturn]] inline void assertionFailed(const char* expression, const char* file, int line)
{
    std::fprintf(stderr, "ASSERT: \"%s\" in file %s, line %d\n", expression, file, line);
    std::fflush(stderr);
    std::abort();
}
} // namespace orvel::detail

#define ORVEL_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::orvel::detail::assertionFailed(#cond, __FILE__, __LINE__))

// For invariants whose message the library names explicitly.
#define ORVEL_ASSERT_X(cond, text) \
    ((cond) ? static_cast<void>(0) : ::orvel::detail::assertionFailed(text, __FILE__, __LINE__))
