/*
 * Tests a single-slot hand-off between producer threads and one consumer. Producers put camera
 * scans or PD values, the consumer takes them with a timeout, and open and close mark the bounds
 * of a run. The tests check that a closed hand-off neither blocks producers nor keeps what they
 * put, and that a second producer waits while the slot is full and is then served in turn. They
 * also check that close releases every waiting producer, so the next open starts with one empty
 * slot. Each camera scan carries its own number as its timestamp, so a taken item shows which put
 * it came from.
 */
#include "OrvelDriverMeasurementHandOff.h"
#include "TestThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Item = OrvelDriverMeasurementHandOff::Item;

namespace {

// Builds a one-value packet whose timestamp and value both equal the given number, with state 0.
OrvelDriverMeasurementPacket scan(int timestamp)
{
    return OrvelDriverMeasurementPacket(timestamp, QVector<double>{double(timestamp)}, 0);
}

// The camera number of the next item, -1 when none arrives in time.
int takeCamera(OrvelDriverMeasurementHandOff& handOff, std::chrono::milliseconds wait)
{
    Item item;
    // take waits up to the given number of milliseconds and returns false when nothing arrives; a
    // wait of 0 is used below to look at the slot without blocking.
    if (!handOff.take(item, int(wait.count())))
        return -1;
    EXPECT_EQ(item.kind, Item::CameraScan);
    EXPECT_EQ(item.packet.getTimestamp(), item.cameraNumber) << "scan and number travel together";
    return item.cameraNumber;
}

void putCamera(OrvelDriverMeasurementHandOff& handOff, int number)
{
    handOff.putCameraScan(number, scan(number));
}

} // namespace

TEST(MeasurementHandOffTest, ClosedHandOffDropsEveryItemAtOnce)
{
    // Never opened, and closed after a run that ended with a full slot.
    for (const bool afterRun : {false, true}) {
        SCOPED_TRACE(afterRun ? "after a run" : "before the first run");
        OrvelDriverMeasurementHandOff handOff;
        if (afterRun) {
            handOff.open();
            putCamera(handOff, 1);
            handOff.close();
        }
        Item item;
        // A closed hand-off answers at once with nothing, whether it was never opened or was
        // closed with a full slot.
        EXPECT_FALSE(handOff.take(item, 0));
        // Three puts would block an open one-item slot; while the hand-off is closed each put
        // returns at once and its item is dropped.
        TestThread producer([&] {
            putCamera(handOff, 2);
            putCamera(handOff, 3);
            handOff.putPDValue(10, 1.0, true);
        });
        EXPECT_TRUE(producer.finishedWithin(s_soon));

        handOff.open();
        EXPECT_EQ(takeCamera(handOff, 0ms), -1) << "nothing handed off while closed reaches a run";
    }
}

TEST(MeasurementHandOffTest, CarriesOneItemAtATimeInProducerOrder)
{
    OrvelDriverMeasurementHandOff handOff;
    handOff.open();
    // The PD value fills the only slot, so the camera scan put below must wait until the PD value
    // is taken.
    handOff.putPDValue(21, 2.5, true);

    TestThread second([&] { putCamera(handOff, 7); });
    EXPECT_TRUE(waitUntil([&] { return handOff.waitingProducers() == 1; }))
        << "the second producer waits while the slot is full";
    EXPECT_FALSE(second.finishedWithin(s_while));

    Item item;
    ASSERT_TRUE(handOff.take(item, 0));
    EXPECT_EQ(item.kind, Item::PDValue);
    EXPECT_EQ(item.pdKey, 21);
    EXPECT_EQ(item.value, 2.5);
    EXPECT_TRUE(item.flag);

    // Taking the PD value frees the slot and lets the waiting producer finish.
    EXPECT_TRUE(second.finishedWithin(s_soon));
    EXPECT_EQ(takeCamera(handOff, s_soon), 7);
    EXPECT_EQ(takeCamera(handOff, 0ms), -1);
    handOff.close();
}

TEST(MeasurementHandOffTest, CloseReleasesWaitingProducersAndReopenStartsWithOneFreeSlot)
{
    OrvelDriverMeasurementHandOff handOff;
    handOff.open();
    putCamera(handOff, 1);
    std::vector<std::unique_ptr<TestThread>> waiting;
    for (int number : {2, 3, 4})
        waiting.push_back(std::make_unique<TestThread>([&handOff, number] { putCamera(handOff, number); }));
    ASSERT_TRUE(waitUntil([&] { return handOff.waitingProducers() == 3; }));

    // Close wakes all three waiting producers; each must return without its item entering the
    // slot.
    handOff.close();
    for (auto& producer : waiting)
        EXPECT_TRUE(producer->finishedWithin(s_soon));

    // The next run starts empty with room for exactly one item.
    handOff.open();
    EXPECT_EQ(takeCamera(handOff, 0ms), -1) << "neither the untaken item nor a released producer's";
    // Put 5 fills the fresh slot without blocking, so put 6 becomes the one waiting producer.
    putCamera(handOff, 5);
    TestThread next([&] { putCamera(handOff, 6); });
    EXPECT_TRUE(waitUntil([&] { return handOff.waitingProducers() == 1; }))
        << "one free slot, not one per released producer";
    EXPECT_EQ(takeCamera(handOff, 0ms), 5);
    EXPECT_EQ(takeCamera(handOff, s_soon), 6);
    handOff.close();
}

// A producer that is still waiting for the slot when a run closes and the
// next one opens must neither hand its old item to the new run nor take the
// new run's only free slot for good.
TEST(MeasurementHandOffTest, ProducerParkedAcrossCloseAndReopenNeverReachesTheNextRun)
{
    const int stale = 1;
    const int fresh = 2;
    OrvelDriverMeasurementHandOff handOff;
    // The race between the parked producer waking and the reopen can go either way in a given
    // round, so the check is repeated 50 times.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        handOff.open();
        putCamera(handOff, stale);
        TestThread parked([&] { putCamera(handOff, stale); });
        ASSERT_TRUE(waitUntil([&] { return handOff.waitingProducers() == 1; }));

        handOff.close();
        handOff.open();
        TestThread next([&] { putCamera(handOff, fresh); });
        // Only the fresh scan arrives; the 5 ms wait below checks that the parked stale scan does
        // not follow later.
        EXPECT_EQ(takeCamera(handOff, s_soon), fresh);
        EXPECT_TRUE(parked.finishedWithin(s_soon));
        EXPECT_TRUE(next.finishedWithin(s_soon));
        EXPECT_EQ(takeCamera(handOff, 5ms), -1);
        handOff.close();
    }
}
