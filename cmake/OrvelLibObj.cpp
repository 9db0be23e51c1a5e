// The shared library is assembled from the per-layer static libraries; this
// translation unit only gives the link step a source of its own.

#include <cfloat>

// Device settings are scaled in double and cut to integer fields. Only
// arithmetic that rounds every step to double puts the same bytes on the wire
// on every build; the x87 unit's 80-bit intermediates do not (23.999... where
// 24 is meant). On 32-bit x86 build with -msse2 -mfpmath=sse, as
// cmake/i386-linux-gnu.cmake does.
static_assert(FLT_EVAL_METHOD == 0,
              "floating-point steps must round to their type; on 32-bit x86 use -msse2 -mfpmath=sse");
