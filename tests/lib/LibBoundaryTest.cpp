// Nothing but OrvelLibException leaves the library: memory running out in
// the middle of a member becomes that member's own error code. The program
// replaces the global allocation functions so that a test can make one
// allocation of its own thread fail; every other thread allocates as usual.

#include "LibTestSupport.h"
#include "TestSanitizers.h"

#include <cstdlib>
#include <new>

// ThreadSanitizer's runtime defines the allocation functions itself, so that
// configuration cannot replace them; the test is skipped there (the normal,
// the AddressSanitizer and the 32-bit configurations run it).
#ifdef ORVEL_TEST_TSAN
#define ORVEL_NO_OWN_ALLOCATOR 1
#endif

namespace {

// Allocations of this thread still to pass before one fails; -1 never.
thread_local int t_allocationsBeforeFailure = -1;

} // namespace

#ifndef ORVEL_NO_OWN_ALLOCATOR
namespace {

void* allocate(std::size_t size)
{
    if (t_allocationsBeforeFailure == 0) {
        t_allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (t_allocationsBeforeFailure > 0)
        --t_allocationsBeforeFailure;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}

void* operator new[](std::size_t size)
{
    return allocate(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
#endif

using namespace libtest;

class LibBoundary : public EmulatedBus
{};

TEST_F(LibBoundary, MemoryExhaustionBecomesTheMembersOwnCode)
{
#ifdef ORVEL_NO_OWN_ALLOCATOR
    GTEST_SKIP() << "ThreadSanitizer's runtime owns the allocation functions.";
#endif
    auto camera = plugCamera({18, 1, 6});
    Doc document;
    document.initialiseSingleDevice(Doc::SingleDevice_18_1, true);
    document.setScanCount(2);
    document.runMeasurement();

    struct Case
    {
        const char* name;
        std::function<void()> call;
        Ex::ErrorCode code;
    };
    const Case cases[] = {
        {"getResult", [&] { document.getResult(0); }, Ex::IndexOutOfRange},
        {"getComplexResult", [&] { document.getComplexResult(0); }, Ex::IndexOutOfRange},
        {"getScan", [&] { document.getScan(0, 1); }, Ex::IndexOutOfRange},
        {"getAllScans", [&] { document.getAllScans(0); }, Ex::IndexOutOfRange},
        {"runMeasurement", [&] { document.runMeasurement(); }, Ex::MeasurementError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t_allocationsBeforeFailure = 0;
        EXPECT_TRUE(throwsCode(c.call, c.code, "Out of memory."));
        t_allocationsBeforeFailure = -1;
        // The object works on.
        EXPECT_EQ(document.getResult(0).size(), 1024u);
    }

    // An initialisation that runs out of memory leaves the object not
    // initialised, and the camera free for the next one.
    t_allocationsBeforeFailure = 0;
    EXPECT_TRUE(throwsCode([&] { document.initialiseSingleDevice(Doc::SingleDevice_18_1, false); },
                           Ex::ScriptTextError, "Out of memory."));
    t_allocationsBeforeFailure = -1;
    EXPECT_TRUE(throwsCode([&] { document.setScanCount(1); }, Ex::NotInitialised));
    EXPECT_NO_THROW(document.initialiseSingleDevice(Doc::SingleDevice_18_1, false));
}
