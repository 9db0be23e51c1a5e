#pragma once

#include "OrvelDriverMeasurementPacket.h"

#include <QMutex>
#include <QWaitCondition>

// The one-item slot through which the device threads hand their data to the
// processing loop during a run. It throttles every producer to the loop's
// speed: while the loop has not taken the previous item, the next producer
// waits. While the hand-off is closed (before and after every run) producers
// drop their items at once.
//
// Threads: any number of producers (camera consumer threads, PD protocol
// workers) call putCameraScan and putPDValue. One consumer, the thread that
// runs the processing loop, calls open, take and close. m_mutex guards every
// member, is never held while calling out, and is the innermost lock: a
// producer may hold locks of its own while it calls in.
//
// Every opening starts a new generation. A producer remembers the generation
// it found open and drops its item when that one has ended, also when it only
// gets going again after the next opening: an item of an earlier run never
// reaches a later one, and the slot never holds more than one item.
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

    // Consumer. Opening empties the slot (an item left by the previous run is
    // discarded) and starts a new generation.
    void open();
    // Waits at most waitMilliseconds (0: does not wait) for an item; moves it
    // into `item` and frees the slot for the next producer. False when
    // nothing arrived in time or the hand-off is closed.
    bool take(Item& item, int waitMilliseconds);
    // Wakes every waiting producer; none of them fills the slot afterwards.
    void close();

    bool isOpen() const;
    // Producers waiting for the slot at this moment.
    int waitingProducers() const;

private:
    void put(Item& item);

    mutable QMutex m_mutex;
    QWaitCondition m_slotFreed;
    QWaitCondition m_slotFilled;
    bool m_accepting;
    quint64 m_generation;
    int m_waitingProducers;
    bool m_slotFull;
    Item m_slot;
};
