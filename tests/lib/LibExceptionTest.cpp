// The exception value class: its defaults, copies and the place a throw names.

#include "LibTestSupport.h"

using namespace libtest;

// A default exception has code 0, empty texts and line -1. Copy construction and assignment carry
// all four fields, and assignment returns the object assigned to.
TEST(LibException, DefaultCopyAndAssignmentKeepAllFourFields)
{
    const Ex empty;
    EXPECT_EQ(empty.getErrorCode(), 0);
    EXPECT_EQ(empty.getDescription(), "");
    EXPECT_EQ(empty.getFileName(), "");
    EXPECT_EQ(empty.getLineNumber(), -1);

    // The description holds bytes above 0x7F, which must survive copying and assignment unchanged.
    const Ex original(Ex::ScanCountOutOfRange, "text \xC3\xA4", "src/OrvelLibDocument", 42);
    const Ex copy(original);
    Ex assigned(Ex::PDNotAvailable, "other", "elsewhere", 7);
    const Ex& result = (assigned = original);
    EXPECT_EQ(&result, &assigned);
    // The cast gives both pointers the same type, so the braced list deduces as a list of const Ex
    // pointers.
    for (const Ex* e : {&copy, static_cast<const Ex*>(&assigned)}) {
        EXPECT_EQ(e->getErrorCode(), Ex::ScanCountOutOfRange);
        EXPECT_EQ(e->getDescription(), "text \xC3\xA4");
        EXPECT_EQ(e->getFileName(), "src/OrvelLibDocument");
        EXPECT_EQ(e->getLineNumber(), 42);
    }
    // An empty description is copied as such, not as the source's old text.
    Ex target(Ex::ConnectError, "was here", "f", 1);
    // The source of this assignment is a temporary.
    target = Ex(Ex::NotInitialised, "", "g", 2);
    EXPECT_EQ(target.getDescription(), "");
    EXPECT_EQ(target.getErrorCode(), Ex::NotInitialised);
}

// Pins each code's integer value. The numbers 5 and 19 are absent from the table, so no code is
// checked against them.
TEST(LibException, CodesKeepTheirNumbers)
{
    // The numbers cross the library's boundary: hosts store and compare them.
    const std::pair<Ex::ErrorCode, int> codes[] = {
        {Ex::NotInitialised, 1},
        {Ex::ScriptFileError, 2},
        {Ex::ConnectError, 3},
        {Ex::CalibrationError, 4},
        {Ex::HardwareAveragingOutOfRange, 6},
        {Ex::ScanCountOutOfRange, 7},
        {Ex::InvalidTriggerMode, 8},
        {Ex::TriggerDelayOutOfRange, 9},
        {Ex::IntegrationTimeOutOfRange, 10},
        {Ex::InvalidClockSpeed, 11},
        {Ex::InvalidSettings, 12},
        {Ex::BackgroundCaptureError, 13},
        {Ex::MeasurementError, 14},
        {Ex::IndexOutOfRange, 15},
        {Ex::InvalidDataPointCount, 16},
        {Ex::PDNotAvailable, 17},
        {Ex::InvalidPDChannel, 18},
        {Ex::TriggerFrequencyOutOfRange, 20},
        {Ex::MeasurementNotRun, 21},
        {Ex::ScriptTextError, 22},
        {Ex::UnsupportedDeviceType, 23},
        {Ex::InvalidSyncOutMode, 24},
        {Ex::InvalidIntegrationMode, 25},
        {Ex::ClockSpeedNotSupported, 26},
        {Ex::InvalidAuxOutMode, 27},
        {Ex::CycleCountingNotSupported, 28},
        {Ex::CycleCountOutOfRange, 29},
        {Ex::ResolutionNotSupported, 30},
    };
    for (const auto& [code, number] : codes)
        EXPECT_EQ(int(code), number);
    // The enumeration's size is pinned as well, at four bytes.
    static_assert(sizeof(Ex::ErrorCode) == 4, "a 32-bit enumeration");
}

// A member called on an object never initialised throws the library's own exception, naming the
// library source file and a positive line.
TEST(LibException, AThrowNamesTheLibrarySourceAndItsLine)
{
    Doc document;
    // The zero would be out of range, but the object is not initialised, so NotInitialised is the
    // code expected.
    const Thrown thrown = thrownBy([&] { document.setScanCount(0); });
    // When something else was thrown, the streamed text shows what it was.
    ASSERT_TRUE(thrown.libException) << thrown.other;
    EXPECT_EQ(thrown.exception.getErrorCode(), Ex::NotInitialised);
    EXPECT_EQ(thrown.exception.getDescription(), "Not initialised.");
    EXPECT_EQ(thrown.exception.getFileName(), "src/OrvelLibDocument");
    EXPECT_GT(thrown.exception.getLineNumber(), 0);
}
