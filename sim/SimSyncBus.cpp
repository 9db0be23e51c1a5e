/*
 * One process-wide bus guards the follower queues, the current master and a trigger count under a
 * single mutex. emit pushes to each follower while it holds that mutex, which relies on the
 * TriggerQueue lock taking no other lock.
 */
#include "SimSyncBus.h"

#include "SimTriggerQueue.h"

#include <algorithm>

namespace sim {

SyncBus& SyncBus::instance()
{
    // Never destroyed: devices still on the bus when the process exits leave
    // it while the other statics are being torn down.
    static SyncBus* s_bus = new SyncBus;
    return *s_bus;
}

void SyncBus::follow(TriggerQueue* queue)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Following twice is ignored, so a queue gets one push per trigger.
    if (std::find(m_followers.begin(), m_followers.end(), queue) == m_followers.end())
        m_followers.push_back(queue);
}

void SyncBus::unfollow(TriggerQueue* queue)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_followers.erase(std::remove(m_followers.begin(), m_followers.end(), queue), m_followers.end());
}

void SyncBus::setMaster(const void* device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_master = device;
}

void SyncBus::clearMaster(const void* device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A device that lost the bus to a newer master cannot clear that master.
    if (m_master == device)
        m_master = nullptr;
}

bool SyncBus::hasMaster() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_master != nullptr;
}

bool SyncBus::isMaster(const void* device) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The null check keeps isMaster(nullptr) false while no master is set.
    return device != nullptr && m_master == device;
}

void SyncBus::emit(std::uint64_t deviceNs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted even with no followers, and even when a follower's queue drops the trigger.
    ++m_emitted;
    for (TriggerQueue* queue : m_followers)
        queue->push(deviceNs);
}

std::uint64_t SyncBus::emitted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_emitted;
}

} // namespace sim
