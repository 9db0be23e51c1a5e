/*
 * A bounded FIFO of trigger times, shared between pushing threads and a popping thread. A
 * condition variable handles the waiting, and a counter lets interrupt() end a wait.
 */
#include "SimTriggerQueue.h"

namespace sim {

TriggerQueue::TriggerQueue(std::size_t capacity)
    : m_capacity(capacity)
{}

void TriggerQueue::push(std::uint64_t deviceNs)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A full queue, or one with capacity 0, drops the trigger and wakes nobody.
        if (m_times.size() >= m_capacity) {
            ++m_lost;
            return;
        }
        m_times.push_back(deviceNs);
    }
    // Notifies after the lock is released, so a woken popper need not block on it.
    m_cv.notify_all();
}

bool TriggerQueue::pop(std::uint64_t& deviceNs, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Snapshot taken on entry: only an interrupt() during this wait ends it, not one made before
    // the call.
    const std::uint64_t interrupts = m_interrupts;
    m_cv.wait_for(lock, timeout, [&] { return !m_times.empty() || m_interrupts != interrupts; });
    // An interrupt wins over a waiting trigger, which stays queued for the next pop.
    if (m_times.empty() || m_interrupts != interrupts)
        return false;
    deviceNs = m_times.front();
    m_times.pop_front();
    return true;
}

void TriggerQueue::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lost count is kept.
    m_times.clear();
}

std::size_t TriggerQueue::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_times.size();
}

std::uint64_t TriggerQueue::lost() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lost;
}

void TriggerQueue::interrupt()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_interrupts;
    }
    m_cv.notify_all();
}

} // namespace sim
