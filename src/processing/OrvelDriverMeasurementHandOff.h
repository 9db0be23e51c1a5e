#pragma once

#include "OrvelDriverMeasurementPacket.h"

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <mutex>

// The one-item slot through which the device threads hand their data to the
// processing loop during a run. It throttles every producer to the loop's
// speed: while the loop has not taken the previous item, the next producer
// waits. While the hand-off is closed (before and after every run) producers
// drop their items at once.
//
// Threads: any number of producers (camera consumer threads, PD protocol
// workers) call putCameraScan and putPDValue. One consumer, the thread that
// runs the processing loop, calls open, take and close. A producer may hold
// locks of its own while it calls in; the hand-off calls nothing outside.
//
// The slot's state is one atomic word: the generation, which every opening
// advances, and the phase (free, being filled, full, closed). A producer
// takes part in the generation open when it called in; it claims the free
// slot of that generation, fills it and marks it full, and drops its item as
// soon as that generation has ended, also when it only gets going again
// after the next opening. So an item of an earlier run never reaches a later
// one, and the slot never holds more than one item. A side that finds
// nothing to do spins briefly, then sleeps on a condition until the other
// side wakes it: while the loop keeps pace, nobody pays for a wake-up.
class OrvelDriverMeasurementHandOff
{
public:
    struct Item
    {
        enum Kind
        {
            CameraScan = 0,
            PDValue = 1
        };

        int kind = CameraScan;
        // CameraScan: the camera's number in the script and its scan.
        int cameraNumber = 0;
        OrvelDriverMeasurementPacket packet;
        // PDValue: the PD entry key (PD number * 10 + channel - 1), the value
        // and the window's synchronisation flag.
        int pdKey = 0;
        double value = 0.0;
        bool flag = false;
    };

    OrvelDriverMeasurementHandOff();

    OrvelDriverMeasurementHandOff(const OrvelDriverMeasurementHandOff&) = delete;
    OrvelDriverMeasurementHandOff& operator=(const OrvelDriverMeasurementHandOff&) = delete;

    // Producers. Wait while the slot is full and the hand-off stays open in
    // the generation they found; return without handing anything off when it
    // is closed.
    void putCameraScan(int cameraNumber, const OrvelDriverMeasurementPacket& packet);
    void putPDValue(int pdEntryKey, double value, bool flag);

    // Consumer: open, take and close are called by one thread at a time.
    // Opening closes an open hand-off first, empties the slot (an item left
    // by the previous run is discarded) and starts a new generation.
    void open();
    // Waits at most waitMilliseconds (0: does not wait) for an item; moves it
    // into `item` and frees the slot for the next producer. False when
    // nothing arrived in time or the hand-off is closed.
    bool take(Item& item, int waitMilliseconds);
    // Wakes every waiting producer; none of them fills the slot afterwards.
    // Closing a closed hand-off changes nothing.
    void close();

    bool isOpen() const;
    // Producers asleep waiting for the slot at this moment.
    int waitingProducers() const;
    // Consumer only: whether the slot holds an item of this device (kind
    // CameraScan and a camera number, or PDValue and a PD entry key) at this
    // moment.
    bool holdsItemOf(int kind, int device) const;
    // Whether a producer of PD values is inside a put at this moment
    // (waiting, spinning or filling): a value on its way to the loop.
    bool hasPDProducers() const;

private:
    enum Phase : quint32
    {
        Free = 0,
        Filling = 1,
        Full = 2,
        Closed = 3
    };
    // 32 bits, lock-free on every target. The generation wraps after 2^30
    // runs, long after any producer of an old one has left.
    static quint32 state(quint32 generation, Phase phase) { return generation << 2 | phase; }
    static quint32 generationOf(quint32 state) { return state >> 2; }
    static Phase phaseOf(quint32 state) { return Phase(state & 3); }

    void put(Item& item);
    // Wakes the sleepers of one side, if there are any.
    void wake(std::condition_variable& condition, const std::atomic<int>& sleepers, bool all);

    std::atomic<quint32> m_state;
    // Written only by the producer that moved the slot to Filling, read and
    // emptied only by the consumer while it is Full or Closed.
    Item m_slot;

    // Sleeping, after the spin: the sleepers counts are raised under the
    // mutex before the last look at the state, so a change of state either
    // is seen by that look or finds the count raised and wakes the sleeper.
    std::mutex m_sleepMutex;
    std::condition_variable m_slotFreed;
    std::condition_variable m_slotFilled;
    std::atomic<int> m_sleepingProducers;
    std::atomic<int> m_sleepingConsumers;
    std::atomic<int> m_pdProducersInside;
};
