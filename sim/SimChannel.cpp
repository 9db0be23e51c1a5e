#include "SimChannel.h"

#include "SimBridge.h"
#include "SimBus.h"

#include <algorithm>

namespace sim {

namespace {
using Clock = std::chrono::steady_clock;
}

Channel::Channel(Bridge& bridge, int index)
    : m_bridge(bridge)
    , m_index(index)
{}

void Channel::send(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    Bus& bus = m_bridge.m_bus;
    std::lock_guard<std::mutex> lock(bus.m_mutex);
    if (!m_bridge.m_present)
        return;

    const uint64_t upstreamStart = m_upstream;
    m_upstream += size;
    const std::size_t dropped = static_cast<std::size_t>(std::min<uint64_t>(m_dropRemaining, size));
    m_dropRemaining -= dropped;
    if (dropped == size)
        return;

    const uint64_t firstKept = upstreamStart + dropped;
    const std::size_t kept = size - dropped;
    const std::size_t ringOffset = static_cast<std::size_t>(m_sent - m_consumed);
    m_ring.push(data + dropped, kept);

    // Corruptions are placed on the device's own byte count, so dropped bytes
    // still count towards their offset.
    for (auto it = m_corruptions.begin(); it != m_corruptions.end();) {
        if (it->position >= firstKept && it->position < m_upstream) {
            m_ring.at(ringOffset + static_cast<std::size_t>(it->position - firstKept)) ^= it->mask;
            it = m_corruptions.erase(it);
        } else {
            ++it;
        }
    }

    if (m_delay.count() > 0)
        m_delays.push_back({m_sent, Clock::now() + m_delay});
    m_sent += kept;
    releaseLocked();
}

void Channel::releaseLocked()
{
    const uint64_t pending = m_sent - m_released;
    const uint64_t queued = m_released - m_consumed;
    uint64_t n = pending;
    n = std::min<uint64_t>(n, queued < m_hostBufferSize ? m_hostBufferSize - queued : 0);
    if (m_credits)
        n = std::min(n, m_credit);
    if (n == 0)
        return;
    if (m_credits)
        m_credit -= n;
    m_released += n;
    m_hostCv.notify_all();
    m_deviceCv.notify_all();
}

std::size_t Channel::readableLocked(Clock::time_point now, Clock::time_point* nextReady) const
{
    uint64_t limit = m_released;
    for (const DelayMark& mark : m_delays) {
        if (mark.start >= limit)
            break;
        if (mark.readyAt > now) {
            limit = std::max(mark.start, m_consumed);
            if (nextReady)
                *nextReady = mark.readyAt;
            break;
        }
    }
    return static_cast<std::size_t>(limit - m_consumed);
}

void Channel::purgeHostLocked()
{
    const uint64_t queued = m_released - m_consumed;
    m_ring.discard(static_cast<std::size_t>(queued));
    m_consumed = m_released;
    while (!m_delays.empty() && m_delays.front().start < m_consumed) {
        // A delayed segment that reaches past the purge keeps its delay for
        // the bytes still to come.
        if (m_delays.size() > 1 && m_delays[1].start <= m_consumed)
            m_delays.pop_front();
        else {
            m_delays.front().start = m_consumed;
            break;
        }
    }
    releaseLocked();
    m_deviceCv.notify_all();
}

void Channel::dropAllLocked()
{
    m_ring.clear();
    m_consumed = m_released = m_sent;
    m_delays.clear();
    m_credit = 0;
    m_hostCv.notify_all();
    m_deviceCv.notify_all();
}

void Channel::resetForOpenLocked()
{
    m_config = HostConfig();
    m_credit = 0;
    m_creditLog.clear();
}

bool Channel::waitForRoom(std::size_t maxPending, std::chrono::milliseconds timeout)
{
    Bus& bus = m_bridge.m_bus;
    std::unique_lock<std::mutex> lock(bus.m_mutex);
    const int generation = m_bridge.m_generation;
    auto ready = [&] {
        return m_bridge.m_generation != generation || !m_bridge.m_present || m_sent - m_released < maxPending;
    };
    m_deviceCv.wait_for(lock, timeout, ready);
    return m_bridge.m_generation == generation && m_bridge.m_present && m_sent - m_released < maxPending;
}

std::size_t Channel::pendingBytes() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return static_cast<std::size_t>(m_sent - m_released);
}

std::size_t Channel::hostQueued() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return static_cast<std::size_t>(m_released - m_consumed);
}

uint64_t Channel::hostConsumed() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return m_consumed;
}

void Channel::enableCredits(std::size_t blockSize)
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    m_credits = true;
    m_blockSize = blockSize;
}

void Channel::disableCredits()
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    m_credits = false;
    m_credit = 0;
    releaseLocked();
}

void Channel::setBlockSize(std::size_t blockSize)
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    m_blockSize = blockSize;
}

bool Channel::creditsEnabled() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return m_credits;
}

std::size_t Channel::blockSize() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return m_blockSize;
}

std::size_t Channel::credit() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return static_cast<std::size_t>(m_credit);
}

std::vector<uint64_t> Channel::creditLog() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return m_creditLog;
}

void Channel::setHostBufferSize(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    m_hostBufferSize = bytes;
    releaseLocked();
}

bool Channel::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return m_handle != nullptr;
}

FT_HANDLE Channel::handle() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return m_handle;
}

HostConfig Channel::hostConfig() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return m_config;
}

std::vector<uint8_t> Channel::hostWritten() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return m_hostWritten;
}

void Channel::clearHostWritten()
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    m_hostWritten.clear();
}

std::vector<Call> Channel::calls() const
{
    return m_bridge.m_bus.callsTo(m_bridge.id(), m_index);
}

std::string Channel::listSerialNumber() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return m_bridge.channelSerialLocked(m_index);
}

std::string Channel::listDescription() const
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    return m_bridge.channelDescriptionLocked(m_index);
}

void Channel::setBusyElsewhere(bool busy)
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    m_busyElsewhere = busy;
}

void Channel::delayBytes(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    m_delay = delay;
}

void Channel::dropBytes(std::size_t count)
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    m_dropRemaining += count;
}

void Channel::corruptByte(std::size_t offset, uint8_t xorMask)
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    m_corruptions.push_back({m_upstream + offset, xorMask});
}

void Channel::truncateNextWrite(std::size_t acceptedBytes)
{
    std::lock_guard<std::mutex> lock(m_bridge.m_bus.m_mutex);
    m_writeLimit = static_cast<long long>(acceptedBytes);
}

} // namespace sim
