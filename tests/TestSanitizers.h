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
