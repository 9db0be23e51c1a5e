#pragma once

// Real allocation failures on purpose: this header replaces the program's
// global allocation functions, so that a test can make one allocation of its
// own thread throw std::bad_alloc (or return null, for the nothrow forms) at
// the point where the code under test allocates with new. Allocations Qt's
// containers make with malloc are not reached, and those of the bus library
// are not counted (see counts).
//
// Include it in exactly one file of a test program: it defines the
// replacements. Every form allocates with malloc (posix_memalign for the
// aligned ones) and frees with free, so the sanitizers see ordinary heap
// blocks; all twenty forms are replaced, so none of AddressSanitizer's
// own forms is mixed with them. ThreadSanitizer's run-time brings its own forms, which
// cannot be replaced: there testalloc::s_available is false, nothing
// fails, and a test that needs a failure skips.

#include "TestSanitizers.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace testalloc {

#ifdef ORVEL_TEST_TSAN
inline constexpr bool s_available = false;
#else
inline constexpr bool s_available = true;
#endif

// Allocations on this thread until the one that fails; 0: none fails.
inline thread_local long t_countdown = 0;
// Allocations on this thread that failed on purpose.
inline thread_local long t_failed = 0;

// The base address of the bus library (the emulated one in the tests), or
// null where the program has none.
inline const void* busLibrary()
{
    static const void* const base = [] {
        Dl_info info{};
        const void* entry = dlsym(RTLD_DEFAULT, "FT_GetQueueStatus");
        return entry && dladdr(entry, &info) != 0 ? static_cast<const void*>(info.dli_fbase) : nullptr;
    }();
    return base;
}

// Whether an allocation counts: not one the bus library makes for its own
// bookkeeping inside a call. A real bus library reports its failures as a
// status, never as an exception, so failing those would test what no bus
// does.
inline bool counts()
{
    const void* const bus = busLibrary();
    if (!bus)
        return true;
    void* frames[64];
    const int count = backtrace(frames, 64);
    for (int i = 1; i < count; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_fbase == bus)
            return false;
    }
    return true;
}

// From now on, the n-th counted allocation on the calling thread (n >= 1)
// fails, once.
inline void failNthAllocation(long n)
{
    // The first stack walk loads the unwinder, which must not happen inside
    // an allocation.
    counts();
    t_countdown = n;
}

inline void disarm()
{
    t_countdown = 0;
}

inline long failedAllocations()
{
    return t_failed;
}

inline bool failsNow()
{
    if (t_countdown <= 0 || !counts() || --t_countdown > 0)
        return false;
    ++t_failed;
    return true;
}

inline void* allocate(std::size_t size) noexcept
{
    return failsNow() ? nullptr : std::malloc(size ? size : 1);
}

inline void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    if (failsNow())
        return nullptr;
    std::size_t align = static_cast<std::size_t>(alignment);
    if (align < sizeof(void*))
        align = sizeof(void*);
    void* block = nullptr;
    return posix_memalign(&block, align, size ? size : 1) == 0 ? block : nullptr;
}

inline void* allocateOrThrow(std::size_t size)
{
    if (void* block = allocate(size))
        return block;
    throw std::bad_alloc();
}

inline void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    if (void* block = allocateAligned(size, alignment))
        return block;
    throw std::bad_alloc();
}

} // namespace testalloc

#ifndef ORVEL_TEST_TSAN

// Never inlined: a caller that saw both sides would take free after new for
// a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    return testalloc::allocateOrThrow(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size)
{
    return testalloc::allocateOrThrow(size);
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return testalloc::allocate(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return testalloc::allocate(size);
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t alignment)
{
    return testalloc::allocateAlignedOrThrow(size, alignment);
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return testalloc::allocateAlignedOrThrow(size, alignment);
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return testalloc::allocateAligned(size, alignment);
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return testalloc::allocateAligned(size, alignment);
}

[[gnu::noinline]] void operator delete(void* block) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::align_val_t) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, std::align_val_t) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t, std::align_val_t) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, std::size_t, std::align_val_t) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(block);
}

#endif
