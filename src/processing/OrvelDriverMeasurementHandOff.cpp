#include "OrvelDriverMeasurementHandOff.h"

#include <QMutexLocker>

#include <utility>

OrvelDriverMeasurementHandOff::OrvelDriverMeasurementHandOff()
    : m_accepting(false)
    , m_generation(0)
    , m_waitingProducers(0)
    , m_slotFull(false)
{}

void OrvelDriverMeasurementHandOff::putCameraScan(int cameraNumber,
                                                  const OrvelDriverMeasurementPacket& packet)
{
    Item item;
    item.kind = Item::CameraScan;
    item.cameraNumber = cameraNumber;
    // Implicitly shared: no pixel data is copied on the way to the loop.
    item.packet = packet;
    put(item);
}

void OrvelDriverMeasurementHandOff::putPDValue(int pdEntryKey, double value, bool flag)
{
    Item item;
    item.kind = Item::PDValue;
    item.pdKey = pdEntryKey;
    item.value = value;
    item.flag = flag;
    put(item);
}

void OrvelDriverMeasurementHandOff::put(Item& item)
{
    QMutexLocker lock(&m_mutex);
    if (!m_accepting)
        return;
    const quint64 generation = m_generation;
    // No time limit of its own: closing and every opening wake the producers,
    // and every run ends by closing.
    while (m_slotFull) {
        ++m_waitingProducers;
        m_slotFreed.wait(&m_mutex);
        --m_waitingProducers;
        if (!m_accepting || m_generation != generation)
            return;
    }
    // Checking, filling and announcing are one step under the mutex, so
    // closing cannot come between them.
    m_slot = std::move(item);
    m_slotFull = true;
    m_slotFilled.wakeOne();
}

void OrvelDriverMeasurementHandOff::open()
{
    QMutexLocker lock(&m_mutex);
    ++m_generation;
    m_slotFull = false;
    m_slot = Item();
    m_accepting = true;
    // A producer still parked from an earlier generation leaves now.
    m_slotFreed.wakeAll();
}

bool OrvelDriverMeasurementHandOff::take(Item& item, int waitMilliseconds)
{
    QMutexLocker lock(&m_mutex);
    if (m_accepting && !m_slotFull && waitMilliseconds > 0)
        m_slotFilled.wait(&m_mutex, static_cast<unsigned long>(waitMilliseconds));
    if (!m_accepting || !m_slotFull)
        return false;
    item = std::move(m_slot);
    m_slot = Item();
    m_slotFull = false;
    m_slotFreed.wakeOne();
    return true;
}

void OrvelDriverMeasurementHandOff::close()
{
    QMutexLocker lock(&m_mutex);
    m_accepting = false;
    m_slotFull = false;
    m_slot = Item();
    m_slotFreed.wakeAll();
    m_slotFilled.wakeAll();
}

bool OrvelDriverMeasurementHandOff::isOpen() const
{
    QMutexLocker lock(&m_mutex);
    return m_accepting;
}

int OrvelDriverMeasurementHandOff::waitingProducers() const
{
    QMutexLocker lock(&m_mutex);
    return m_waitingProducers;
}
