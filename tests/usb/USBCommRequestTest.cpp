/*
 * Tests USBDefaultCommRequest through PingRequest, its smallest concrete subclass. It covers the
 * state a new request starts in and how setReceivedData and setHandled change it. It also checks
 * that a copy gets a fresh ID and starts unhandled, and that data and result written on one thread
 * are seen by a thread polling wasHandled. The last test checks that IDs stay unique when drawn on
 * several threads at once.
 */
#include "USBDefaultCommRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The smallest concrete request; the base stays abstract on purpose.
class PingRequest : public USBDefaultCommRequest
{
public:
    PingRequest() = default;
    explicit PingRequest(unsigned int id) : USBDefaultCommRequest(id) {}

    bool isIMInstruction() const override { return false; }
    unsigned char getInstructionCode() const override { return 0x01; }
    CT<unsigned char>::Vector getSendData() const override { return {}; }
    USBResult validateAcknowledge(unsigned char) const override { return USBResult(); }
    int getExpectedReturnDataCount() const override { return 0; }
};

} // namespace

TEST(USBDefaultCommRequest, StartsUnhandledAndKeepsItsOutcome)
{
    PingRequest request;
    EXPECT_FALSE(request.wasHandled());
    // The result is already valid before setHandled, so only wasHandled tells whether the request
    // was handled.
    EXPECT_TRUE(request.getHandledResult().isValid());
    EXPECT_EQ(request.getHandledResult().getDescription(), QStringLiteral("Success"));
    EXPECT_TRUE(request.getReceivedData().isEmpty());
    EXPECT_FALSE(request.matchesAction(0));
    EXPECT_FALSE(request.isCustomDataReceive());
    EXPECT_TRUE(request.preformCustomDataReceive(CT<unsigned char>::Vector{1, 2}).isValid());
    EXPECT_EQ(request.clone(), nullptr);
    EXPECT_EQ(PingRequest(7).getID(), 7u);

    // Handling with an error keeps that error's description and the data set before it.
    request.setReceivedData({1, 2, 3});
    request.setHandled(USBResult(QStringLiteral("Communication timed out"), USBResult::Error));
    EXPECT_TRUE(request.wasHandled());
    EXPECT_EQ(request.getHandledResult().getDescription(), QStringLiteral("Communication timed out"));
    EXPECT_EQ(request.getReceivedData(), (CT<unsigned char>::Vector{1, 2, 3}));
}

TEST(USBDefaultCommRequest, CopyIsANewUnhandledRequest)
{
    PingRequest first;
    PingRequest second;
    EXPECT_NE(first.getID(), second.getID());
    EXPECT_NE(first.getID(), 0u);

    first.setReceivedData({9});
    first.setHandled(USBResult(QStringLiteral("failed"), USBResult::Error));
    // Copying draws a new ID and drops the handled state and received data, so the copy starts as
    // a new request.
    const PingRequest copy(first);
    EXPECT_NE(copy.getID(), first.getID());
    EXPECT_NE(copy.getID(), second.getID());
    EXPECT_FALSE(copy.wasHandled());
    EXPECT_TRUE(copy.getHandledResult().isValid());
    EXPECT_TRUE(copy.getReceivedData().isEmpty());
}

TEST(USBDefaultCommRequest, IssuerSeesReplyAndResultSetOnAnotherThread)
{
    // The issuer polls as the library does; once handled, data and result
    // written before setHandled must be visible.
    for (int round = 0; round < 200; ++round) {
        // A fresh request each round is shared with the worker, so it outlives whichever thread
        // ends last.
        auto request = std::make_shared<PingRequest>();
        std::thread worker([request, round] {
            request->setReceivedData({uchar(round), 0xAA});
            request->setHandled(USBResult(QStringLiteral("round %1").arg(round), USBResult::Warning));
        });
        // Spins until the worker calls setHandled. Data and result are then read with no other
        // synchronisation, so the check relies on setHandled ordering the earlier writes before
        // wasHandled turns true.
        while (!request->wasHandled())
            std::this_thread::yield();
        EXPECT_EQ(request->getReceivedData(), (CT<unsigned char>::Vector{uchar(round), 0xAA}));
        EXPECT_TRUE(request->getHandledResult().isWarning());
        EXPECT_EQ(request->getHandledResult().getDescription(), QStringLiteral("round %1").arg(round));
        worker.join();
    }
}

TEST(USBDefaultCommRequest, IdsDrawnOnManyThreadsAreUnique)
{
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    std::vector<std::vector<quint32>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&ids, t] {
            PingRequest original;
            for (int i = 0; i < perThread; ++i)
                ids[t].push_back(i % 2 ? PingRequest().getID() : PingRequest(original).getID());
        });
    for (auto& worker : workers)
        worker.join();
    std::vector<quint32> all;
    for (const auto& list : ids)
        all.insert(all.end(), list.begin(), list.end());
    // After sorting, equal IDs sit next to each other, so adjacent_find finds any duplicate.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}
