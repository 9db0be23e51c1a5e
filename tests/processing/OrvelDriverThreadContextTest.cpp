/*
 * Checks the context that worker threads report to. Ids mark it busy while acquired, errors pile
 * up as they are added, and getNettResult merges them into one result without removing them. A
 * merged failure names each distinct description once and then the advice below; an out-of-memory
 * error replaces all of that. clear resets both errors and busy ids, and getBusyIds hands back a
 * copy that later releases leave as it was.
 */
#include "TestAllocationFailure.h"

#include "OrvelDriverThreadContext.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <thread>
#include <vector>

namespace {
// The advice that ends every merged failure; the expected strings add the newline before it
// themselves.
const QString s_advice = QStringLiteral(
    "Check the camera settings and connections.\nTry resetting the devices, when the measurement fails repeatedly.");
}

TEST(ThreadContextTest, BusyMarksAreNotCounted)
{
    OrvelDriverThreadContext context;
    EXPECT_FALSE(context.isBusy());
    context.acquire(3);
    context.acquire(3);
    context.acquire(4);
    // Releasing an id that was never acquired changes nothing.
    context.release(5);
    EXPECT_TRUE(context.isBusy());
    // One release frees id 3 although it was acquired twice: ids are held as a set, not counted.
    // The context stays busy only because 4 is still held.
    context.release(3);
    EXPECT_TRUE(context.isBusy());
    context.release(4);
    EXPECT_FALSE(context.isBusy());
}

TEST(ThreadContextTest, NoErrorsIsSuccessEvenWhileBusy)
{
    OrvelDriverThreadContext context;
    context.acquire(1);
    EXPECT_FALSE(context.hasErrors());
    // With no error reported, the result is a valid "Success", whatever ids are busy.
    const USBResult result = context.getNettResult();
    EXPECT_TRUE(result.isValid());
    EXPECT_EQ(result.getDescription(), QStringLiteral("Success"));
}

TEST(ThreadContextTest, MergedResultNamesEachDescriptionOnceThenAdvice)
{
    OrvelDriverThreadContext context;
    for (int i = 0; i < 3; ++i)
        context.addError(USBResult(QStringLiteral("first"), USBResult::Error));
    context.addError(USBResult(QStringLiteral("second"), USBResult::Warning));
    EXPECT_EQ(context.getErrors().count(), 4);

    const USBResult result = context.getNettResult();
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    const QString text = result.getDescription();
    // Duplicates of "first" collapse to one line, and the order of the lines is not fixed, so both
    // orders pass. The merged validity is Error although one entry was only a Warning.
    EXPECT_TRUE(text == "first\nsecond\n" + s_advice || text == "second\nfirst\n" + s_advice) << text.toStdString();
    // Merging leaves the errors in place.
    EXPECT_EQ(context.getErrors().count(), 4);
}

TEST(ThreadContextTest, ValidResultStillCountsAsError)
{
    OrvelDriverThreadContext context;
    // A default USBResult is valid, yet once added it counts as an error: the merged text is its
    // "Success" description plus the advice.
    context.addError(USBResult());
    EXPECT_TRUE(context.hasErrors());
    const USBResult result = context.getNettResult();
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    EXPECT_EQ(result.getDescription(), "Success\n" + s_advice);
}

// Memory that ran out is what the others followed from: the merged result
// is that error alone, without advice about the devices, until cleared.
TEST(ThreadContextTest, OutOfMemoryStandsAlone)
{
    OrvelDriverThreadContext context;
    context.addError(USBResult(QStringLiteral("Camera 1 stopped."), USBResult::Error));
    context.addError(USBResult::outOfMemory());
    context.addError(USBResult::outOfMemory());
    EXPECT_TRUE(context.hasErrors());
    // The two out-of-memory errors are kept as one, so the list holds the camera error and a
    // single out-of-memory entry.
    EXPECT_EQ(context.getErrors().count(), 2);
    const USBResult result = context.getNettResult();
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    EXPECT_TRUE(result.isOutOfMemory());
    EXPECT_EQ(result.getDescription(), QStringLiteral("Out of memory."));
    context.clear();
    EXPECT_FALSE(context.hasErrors());
    EXPECT_TRUE(context.getNettResult().isValid());
}

// A worker whose allocation failed frees its busy mark: that takes no
// memory, also while a waiter holds the ids it was given.
TEST(ThreadContextTest, FreeingAMarkWhileTheBusyIdsAreHeldTakesNoMemory)
{
    if (!testalloc::s_available)
        GTEST_SKIP() << "ThreadSanitizer's runtime owns the allocation functions.";
    OrvelDriverThreadContext context;
    context.acquire(1);
    context.acquire(2);
    const QSet<int> held = context.getBusyIds();
    const long failedBefore = testalloc::failedAllocations();
    // Fails the next allocation. The failure count checked after disarming shows that release
    // allocated nothing, while held keeps both ids.
    testalloc::failNthAllocation(1);
    EXPECT_NO_THROW(context.release(1));
    testalloc::disarm();
    EXPECT_EQ(testalloc::failedAllocations(), failedBefore);
    EXPECT_EQ(held, (QSet<int>{1, 2}));
    EXPECT_EQ(context.getBusyIds(), QSet<int>{2});
}

TEST(ThreadContextTest, ClearEmptiesErrorsAndBusySet)
{
    OrvelDriverThreadContext context;
    context.acquire(2);
    context.addError(USBResult(QStringLiteral("broken"), USBResult::Error));
    context.clear();
    EXPECT_FALSE(context.hasErrors());
    EXPECT_FALSE(context.isBusy());
    EXPECT_TRUE(context.getNettResult().isValid());
}

TEST(ThreadContextTest, ConcurrentReportersLoseNothing)
{
    OrvelDriverThreadContext context;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread wraps every report in acquire and release of its own id, so the error list
        // and busy ids are changed from four threads at once.
        threads.emplace_back([&context, t] {
            for (int i = 0; i < 500; ++i) {
                context.acquire(t);
                context.addError(USBResult(QStringLiteral("thread %1").arg(t), USBResult::Error));
                context.release(t);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(context.getErrors().count(), 2000);
    EXPECT_FALSE(context.isBusy());
    // One line per thread's distinct description (4) plus the advice's two lines gives 6 after
    // splitting on newlines.
    EXPECT_EQ(context.getNettResult().getDescription().split('\n').count(), 4 + 2);
}
