// Nothing but OrvelLibException leaves the library: memory running out in
// the middle of a member becomes that member's own error code. The program
// replaces the global allocation functions so that a test can make one
// allocation of its own thread fail; every other thread allocates as usual
// (the normal, the AddressSanitizer and the 32-bit configurations; not
// ThreadSanitizer's, whose run-time owns them).

#include "TestAllocationFailure.h"

#include "LibTestSupport.h"

using namespace libtest;

class LibBoundary : public EmulatedBus
{};

TEST_F(LibBoundary, MemoryExhaustionBecomesTheMembersOwnCode)
{
    if (!testalloc::s_available)
        GTEST_SKIP() << "ThreadSanitizer's runtime owns the allocation functions.";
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
        testalloc::failNthAllocation(1);
        EXPECT_TRUE(throwsCode(c.call, c.code, "Out of memory."));
        testalloc::disarm();
        // The object works on.
        EXPECT_EQ(document.getResult(0).size(), 1024u);
    }

    // An initialisation that runs out of memory leaves the object not
    // initialised, and the camera free for the next one.
    testalloc::failNthAllocation(1);
    EXPECT_TRUE(throwsCode([&] { document.initialiseSingleDevice(Doc::SingleDevice_18_1, false); },
                           Ex::ScriptTextError, "Out of memory."));
    testalloc::disarm();
    EXPECT_TRUE(throwsCode([&] { document.setScanCount(1); }, Ex::NotInitialised));
    EXPECT_NO_THROW(document.initialiseSingleDevice(Doc::SingleDevice_18_1, false));
}
