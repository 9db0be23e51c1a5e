#pragma once

// Which sanitizer this test program is built with, for the tests whose
// workload or expectations depend on it: ORVEL_TEST_ASAN for
// AddressSanitizer (gcc or clang), ORVEL_TEST_TSAN for ThreadSanitizer.

#if defined(__SANITIZE_ADDRESS__)
#define ORVEL_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ORVEL_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(ORVEL_TEST_ASAN)
#define ORVEL_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(ORVEL_TEST_TSAN)
#define ORVEL_TEST_TSAN 1
#endif
#endif

// A long workload for this build: `full` in the optimised native builds, a
// part of it in the builds that take each step many times as long (`full` /
// asanPart under AddressSanitizer, unoptimised; `full` / tsanPart under
// ThreadSanitizer; `full` / i386Part in the 32-bit build, whose tests run
// emulated).
constexpr int workloadForThisBuild(int full, int asanPart, int tsanPart, int i386Part)
{
    int part = 1;
#if defined(ORVEL_TEST_TSAN)
    part = tsanPart;
#elif defined(ORVEL_TEST_ASAN)
    part = asanPart;
#elif defined(__i386__)
    part = i386Part;
#endif
    (void)asanPart;
    (void)tsanPart;
    (void)i386Part;
    return full / part;
}
