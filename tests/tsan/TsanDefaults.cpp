// Linked into every test program of the ThreadSanitizer configuration: the
// options its runs take unless TSAN_OPTIONS says otherwise, so that a test
// started by hand reports as it does under ctest. The suppressions hold only
// reports whose frames all lie inside Qt (tests/tsan/suppressions.txt).

extern "C" const char* __tsan_default_options()
{
    return "suppressions=" ORVEL_TSAN_SUPPRESSIONS_FILE ":second_deadlock_stack=1";
}
