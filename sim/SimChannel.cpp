/*
 * Models one bridge channel as a ring of device bytes tracked by growing counters. m_upstream
 * counts bytes offered, m_sent bytes kept in the ring, m_released bytes handed to the host queue,
 * m_forwarded bytes the chip has sent on under the latency timer, and m_consumed bytes the host
 * took. send() fills the ring, and each change that can free room or credit calls releaseLocked()
 * to advance m_released. readableLocked() limits the host by forwarding and pending delays, and
 * hostRead() pops from the ring. All state sits under m_mutex; m_hostCv wakes readers and
 * m_deviceCv wakes senders.
 */
#include "SimChannel.h"

#include "SimBridge.h"
#include "SimBus.h"

#include <algorithm>

namespace sim {

namespace {
using Clock = std::chrono::steady_clock;
using Lock = std::lock_guard<std::mutex>;

// A USB packet of 512 bytes (high speed) or 64 bytes (full speed), less the
// two status bytes the chip puts in front of the data.
std::size_t packetPayloadOf(FT_DEVICE chip)
{
    return chip == FT_DEVICE_2232H || chip == FT_DEVICE_232H ? 510 : 62;
}
}

Channel::Channel(Key, Bridge& bridge, int index)
    : m_bridge(bridge)
    , m_index(index)
    , m_packetPayload(packetPayloadOf(bridge.chip()))
{}

// ---- Device side ----------------------------------------------------------------

void Channel::send(const uint8_t* data, std::size_t size)
{
    // An empty send returns before taking the lock, so it neither releases anything nor records a
    // delay mark.
    if (size == 0)
        return;
    Lock lock(m_mutex);
    if (!m_onBus)
        return;

    const uint64_t upstreamStart = m_upstream;
    m_upstream += size;
    // Drops come off the front of this call. With 3 bytes left to drop and size 10, the first 3
    // are skipped, 7 are kept, and firstKept is upstreamStart + 3.
    const std::size_t dropped = static_cast<std::size_t>(std::min<uint64_t>(m_dropRemaining, size));
    m_dropRemaining -= dropped;
    if (dropped == size)
        return;

    const uint64_t firstKept = upstreamStart + dropped;
    const std::size_t kept = size - dropped;
    // The ring holds [m_consumed, m_sent), so the new bytes begin at this offset within it.
    const std::size_t ringOffset = static_cast<std::size_t>(m_sent - m_consumed);
    m_ring.push(data + dropped, kept);

    // Corruptions are placed on the device's own byte count, so dropped bytes
    // still count towards their offset.
    for (auto it = m_corruptions.begin(); it != m_corruptions.end();) {
        // A corruption applies only once its position falls among this call's kept bytes and is
        // then removed; later ones wait for later sends.
        if (it->position >= firstKept && it->position < m_upstream) {
            m_ring.at(ringOffset + static_cast<std::size_t>(it->position - firstKept)) ^= it->mask;
            it = m_corruptions.erase(it);
        } else {
            ++it;
        }
    }

    // The mark starts at the segment's first byte position, taken before m_sent moves past it.
    if (m_delay.count() > 0)
        m_delays.push_back({m_sent, Clock::now() + m_delay});
    m_sent += kept;
    releaseLocked();
}

bool Channel::waitForRoom(std::size_t maxPending, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t departures = m_departures;
    // The departure count taken at entry makes a leave during the wait count even if the bridge is
    // back on the bus when the waiter wakes.
    auto ready = [&] { return m_departures != departures || !m_onBus || m_sent - m_released < maxPending; };
    m_deviceCv.wait_for(lock, timeout, ready);
    // The result needs room, no departure and the bus; a wake by leaving the bus or by time-out
    // alone gives false.
    return m_departures == departures && m_onBus && m_sent - m_released < maxPending;
}

std::size_t Channel::pendingBytes() const
{
    Lock lock(m_mutex);
    return static_cast<std::size_t>(m_sent - m_released);
}

std::size_t Channel::hostQueued() const
{
    Lock lock(m_mutex);
    return static_cast<std::size_t>(m_released - m_consumed);
}

uint64_t Channel::hostConsumed() const
{
    Lock lock(m_mutex);
    return m_consumed;
}

// ---- The byte flow ------------------------------------------------------------

void Channel::releaseLocked()
{
    const uint64_t pending = m_sent - m_released;
    const uint64_t queued = m_released - m_consumed;
    uint64_t n = pending;
    // Release is the smallest of three amounts: the pending bytes, the room left in the host
    // buffer and, with credits on, the credit. For example, 10 pending, 4 of room and 6 of credit
    // release 4.
    n = std::min<uint64_t>(n, queued < m_hostBufferSize ? m_hostBufferSize - queued : 0);
    if (m_credits)
        n = std::min(n, m_credit);
    if (n == 0)
        return;
    if (m_credits)
        m_credit -= n;
    if (m_latencyTimer) {
        const Clock::time_point now = Clock::now();
        // An expired short packet is flushed first so it is not merged into a packet whose timer
        // starts now.
        flushExpiredLocked(now);
        const bool wasHolding = m_forwarded < m_released;
        // Every full packet goes at once; what is left waits for the timer,
        // which starts again with each packet sent.
        const uint64_t full = (m_released + n - m_forwarded) / m_packetPayload * m_packetPayload;
        m_forwarded += full;
        // The timer restarts when a packet went or when nothing was held before; otherwise the
        // held packet keeps its original start.
        if (full > 0 || !wasHolding)
            m_heldSince = now;
    }
    m_released += n;
    // Without the timer, everything released counts as forwarded at once.
    if (!m_latencyTimer)
        m_forwarded = m_released;
    m_hostCv.notify_all();
    m_deviceCv.notify_all();
}

void Channel::flushExpiredLocked(Clock::time_point now)
{
    // Uses the latency configured now, so a latency change applies to a packet already held.
    if (m_forwarded < m_released && now >= m_heldSince + std::chrono::milliseconds(m_config.latency))
        m_forwarded = m_released;
}

uint64_t Channel::forwardedLocked(Clock::time_point now, Clock::time_point* nextReady) const
{
    if (m_forwarded == m_released)
        return m_released;
    const Clock::time_point due = m_heldSince + std::chrono::milliseconds(m_config.latency);
    // An expired packet counts as sent here too, though only flushExpiredLocked() moves
    // m_forwarded.
    if (now >= due)
        return m_released;
    if (nextReady)
        *nextReady = due;
    return m_forwarded;
}

std::size_t Channel::readableLocked(Clock::time_point now, Clock::time_point* nextReady) const
{
    uint64_t limit = forwardedLocked(now, nextReady);
    for (const DelayMark& mark : m_delays) {
        // Marks are in ascending start order, so once one starts beyond the limit, none after it
        // matter.
        if (mark.start >= limit)
            break;
        if (mark.readyAt > now) {
            // The first mark still waiting cuts the readable range at its start; ready marks
            // before it let their bytes through, and std::max keeps the limit at or above
            // m_consumed so the result never wraps.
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
    // Only the released part of the ring is dropped; bytes still pending on the device side stay
    // and may flow in through the release below.
    m_ring.discard(static_cast<std::size_t>(queued));
    m_consumed = m_released;
    m_forwarded = m_released; // a short packet held in the chip goes too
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
    // The host queue is now empty, so held-back bytes may flow in up to the buffer size and the
    // credit.
    releaseLocked();
    m_deviceCv.notify_all();
}

// ---- Block credits ----------------------------------------------------------------

void Channel::enableCredits(std::size_t blockSize)
{
    Lock lock(m_mutex);
    m_credits = true;
    // Turning credits on releases nothing and keeps the current credit, which hostOpen() and
    // leaveBus() reset to 0.
    m_blockSize = blockSize;
}

void Channel::disableCredits()
{
    Lock lock(m_mutex);
    m_credits = false;
    // Leftover credit is dropped, and the release below frees what credits were holding back,
    // bounded only by the host buffer.
    m_credit = 0;
    releaseLocked();
}

void Channel::setBlockSize(std::size_t blockSize)
{
    Lock lock(m_mutex);
    // Changes only what later credit bytes add; credit already earned stays.
    m_blockSize = blockSize;
}

bool Channel::creditsEnabled() const
{
    Lock lock(m_mutex);
    return m_credits;
}

std::size_t Channel::blockSize() const
{
    Lock lock(m_mutex);
    return m_blockSize;
}

std::size_t Channel::credit() const
{
    Lock lock(m_mutex);
    return static_cast<std::size_t>(m_credit);
}

std::vector<uint64_t> Channel::creditLog() const
{
    Lock lock(m_mutex);
    return m_creditLog;
}

// ---- Latency timer ----------------------------------------------------------------

void Channel::enableLatencyTimer()
{
    Lock lock(m_mutex);
    m_latencyTimer = true;
}

void Channel::disableLatencyTimer()
{
    Lock lock(m_mutex);
    m_latencyTimer = false;
    // A held short packet becomes visible to the host at once.
    m_forwarded = m_released;
    m_hostCv.notify_all();
}

bool Channel::latencyTimerEnabled() const
{
    Lock lock(m_mutex);
    return m_latencyTimer;
}

std::size_t Channel::heldBytes() const
{
    Lock lock(m_mutex);
    // Goes through forwardedLocked(), so a packet whose latency has expired counts as 0 held even
    // before a flush.
    return static_cast<std::size_t>(m_released - forwardedLocked(Clock::now(), nullptr));
}

void Channel::setHostBufferSize(std::size_t bytes)
{
    Lock lock(m_mutex);
    m_hostBufferSize = bytes;
    // A larger buffer may let pending bytes in at once.
    releaseLocked();
}

// ---- Host side, for inspection --------------------------------------------------------

bool Channel::isOpen() const
{
    Lock lock(m_mutex);
    return m_handle != nullptr;
}

FT_HANDLE Channel::handle() const
{
    Lock lock(m_mutex);
    return m_handle;
}

HostConfig Channel::hostConfig() const
{
    Lock lock(m_mutex);
    return m_config;
}

std::vector<uint8_t> Channel::hostWritten() const
{
    Lock lock(m_mutex);
    return m_hostWritten;
}

void Channel::clearHostWritten()
{
    Lock lock(m_mutex);
    m_hostWritten.clear();
}

std::vector<Call> Channel::calls() const
{
    // The bus records the calls, keyed by this bridge's id and the channel index.
    return m_bridge.bus().callsTo(m_bridge.id(), m_index);
}

std::string Channel::listSerialNumber() const
{
    return m_bridge.listSerialNumber(m_index);
}

std::string Channel::listDescription() const
{
    return m_bridge.listDescription(m_index);
}

void Channel::setBusyElsewhere(bool busy)
{
    Lock lock(m_mutex);
    m_busyElsewhere = busy;
}

bool Channel::isBusyElsewhere() const
{
    Lock lock(m_mutex);
    return m_busyElsewhere;
}

// ---- Faults ---------------------------------------------------------------------------

void Channel::delayBytes(std::chrono::milliseconds delay)
{
    Lock lock(m_mutex);
    m_delay = delay;
}

void Channel::dropBytes(std::size_t count)
{
    Lock lock(m_mutex);
    m_dropRemaining += count;
}

void Channel::corruptByte(std::size_t offset, uint8_t xorMask)
{
    Lock lock(m_mutex);
    m_corruptions.push_back({m_upstream + offset, xorMask});
}

void Channel::truncateNextWrite(std::size_t acceptedBytes)
{
    Lock lock(m_mutex);
    m_writeLimit = static_cast<long long>(acceptedBytes);
}

// ---- The bus's side -------------------------------------------------------------------

bool Channel::hostOpen(Key, FT_HANDLE handle)
{
    Lock lock(m_mutex);
    // One handle at a time; a channel busy elsewhere refuses every open.
    if (m_handle || m_busyElsewhere)
        return false;
    m_handle = handle;
    // Only the configuration, the credit and its log are reset. Whether credits or the latency
    // timer are on, bytes sent while closed and pending faults all carry over.
    m_config = HostConfig();
    m_credit = 0;
    m_creditLog.clear();
    return true;
}

bool Channel::hostClose(Key, FT_HANDLE handle)
{
    Lock lock(m_mutex);
    if (m_handle != handle)
        return false;
    m_handle = nullptr;
    // Unread host bytes go with the handle; bytes still pending on the device side stay.
    purgeHostLocked();
    m_hostCv.notify_all(); // a read blocked on the handle ends
    return true;
}

FT_STATUS Channel::hostConfigure(Key, const std::function<FT_STATUS(HostConfig&)>& change)
{
    Lock lock(m_mutex);
    // A short packet whose time came under the old latency has gone.
    flushExpiredLocked(Clock::now());
    const FT_STATUS status = change(m_config);
    m_hostCv.notify_all(); // a reader waits for a held packet by the latency
    return status;
}

void Channel::hostPurge(Key)
{
    Lock lock(m_mutex);
    purgeHostLocked();
}

std::size_t Channel::hostReadable(Key) const
{
    Lock lock(m_mutex);
    return readableLocked(Clock::now(), nullptr);
}

std::size_t Channel::hostRead(Key, FT_HANDLE handle, uint8_t* out, std::size_t count, bool& handleGone)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    handleGone = false;
    // The time-out is read once, so a change of time-outs during a blocked read leaves its
    // deadline as it was.
    const ULONG timeout = m_config.readTimeout;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    std::size_t got = 0;
    for (;;) {
        // Checked on every pass, so a close or a bus departure ends the wait with whatever was
        // read so far.
        if (m_handle != handle) {
            handleGone = true;
            break;
        }
        const auto now = Clock::now();
        flushExpiredLocked(now);
        auto nextReady = Clock::time_point::max();
        // Take what is there at once: that frees the host buffer, so a
        // device held back by it can go on while this read waits.
        const std::size_t n = std::min<std::size_t>(readableLocked(now, &nextReady), count - got);
        if (n > 0) {
            m_ring.pop(out + got, n);
            m_consumed += n;
            got += n;
            // Delay marks whose time has passed are retired here; later marks stay for
            // readableLocked().
            while (!m_delays.empty() && m_delays.front().readyAt <= now)
                m_delays.pop_front();
            releaseLocked();
            m_deviceCv.notify_all();
            // Loops to take more before deciding to wait, since the release may have refilled the
            // queue.
            continue;
        }
        // With time-out 0, the read returns only when count bytes have arrived or the handle has
        // gone; a count of 0 returns at once.
        if (got == count || (timeout != 0 && now >= deadline))
            break;
        // Wakes at the deadline or when the next delay or latency packet falls due, whichever is
        // first. When neither applies, it waits for a notify.
        const auto wakeAt = timeout != 0 ? std::min(deadline, nextReady) : nextReady;
        if (wakeAt == Clock::time_point::max())
            m_hostCv.wait(lock);
        else
            m_hostCv.wait_until(lock, wakeAt);
    }
    return got;
}

std::size_t Channel::hostWrite(Key, const uint8_t* data, std::size_t size, std::vector<uint8_t>& payload)
{
    Lock lock(m_mutex);
    std::size_t accepted = size;
    // The limit serves a single write and is then cleared, even when that write fits under it.
    if (m_writeLimit >= 0) {
        accepted = std::min<std::size_t>(accepted, static_cast<std::size_t>(m_writeLimit));
        m_writeLimit = -1;
    }
    if (m_credits) {
        for (std::size_t i = 0; i < accepted; ++i) {
            // Each 0x00 byte adds one block of credit and logs m_consumed. With blockSize 4096,
            // two zero bytes add 8192 and log the same value twice. All other bytes go to the
            // firmware.
            if (data[i] == 0x00) {
                m_creditLog.push_back(m_consumed);
                m_credit += m_blockSize;
            } else {
                payload.push_back(data[i]);
            }
        }
        releaseLocked();
    } else if (accepted > 0) {
        payload.assign(data, data + accepted);
    }
    // With credits on, credit bytes never reach m_hostWritten.
    m_hostWritten.insert(m_hostWritten.end(), payload.begin(), payload.end());
    return accepted;
}

// ---- The bridge's side ------------------------------------------------------------------

void Channel::leaveBus(Key)
{
    Lock lock(m_mutex);
    m_onBus = false;
    // The increment makes any waitForRoom() in progress return false.
    ++m_departures;
    m_handle = nullptr;
    m_ring.clear();
    // All counters jump to m_sent, so released and pending bytes are both lost. m_upstream keeps
    // counting, so remaining drops and corruptions stay on the device's byte count.
    m_consumed = m_released = m_forwarded = m_sent;
    m_delays.clear();
    m_credit = 0;
    m_hostCv.notify_all();
    m_deviceCv.notify_all();
}

void Channel::enterBus(Key)
{
    Lock lock(m_mutex);
    // Counters, credit and configuration stay as leaveBus() left them; the host must open the
    // channel again.
    m_onBus = true;
}

} // namespace sim
