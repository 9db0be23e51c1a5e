#pragma once

#include "SimByteRing.h"
#include "SimCall.h"
#include "d2xx.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class Bridge;
class Bus;

// What the host last configured on a channel; reset to these defaults at
// every open.
struct HostConfig
{
    ULONG baudRate = 9600;
    UCHAR wordLength = FT_BITS_8;
    UCHAR stopBits = FT_STOP_BITS_1;
    UCHAR parity = FT_PARITY_NONE;
    USHORT flowControl = FT_FLOW_NONE;
    UCHAR xon = 0;
    UCHAR xoff = 0;
    UCHAR latency = 16;
    UCHAR bitMask = 0;
    UCHAR bitMode = FT_BITMODE_RESET;
    ULONG inTransferSize = 4096;
    ULONG outTransferSize = 4096;
    ULONG readTimeout = 0; // 0: FT_Read waits without limit
    ULONG writeTimeout = 0;
};

// One channel of an emulated bridge (an FT2232H has two, every other chip
// one). The device side pushes bytes towards the host with send(); they pass
// through the channel's faults (drop, corrupt, delay), wait in the device's
// own buffer while the channel holds them back (block credits, or the host's
// receive buffer being full) and then enter the host's receive queue, where
// FT_Read and FT_GetQueueStatus see them. With the latency timer on, the chip
// forwards them in USB packets on the way (see enableLatencyTimer).
//
// Threads and locks: every operation is thread-safe. The channel guards its
// byte flow, its faults and what the host configured with a lock of its own,
// the innermost lock of the simulated bus: a bridge's callback lock, then the
// bus lock, then a channel's lock. A channel takes no other lock while it
// holds its own, so device threads may send and wait for room at any time,
// from inside a firmware callback or not, and tests may inspect from any
// thread.
class Channel
{
public:
    // Opens the operations that belong to the bus itself: the bridge that
    // owns the channel and the bus's D2XX calls make keys, nobody else can.
    class Key
    {
        friend class Bridge;
        friend class Bus;
        Key() {} // user-provided: no aggregate initialisation around it
    };

    Channel(Key, Bridge& bridge, int index);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int index() const { return m_index; }
    Bridge& bridge() const { return m_bridge; }

    // ---- Device side ------------------------------------------------------
    // Queue bytes for the host; never blocks. Bytes sent while the bridge is
    // off the bus are lost, as on a real cable.
    void send(const uint8_t* data, std::size_t size);
    void send(const std::vector<uint8_t>& data) { send(data.data(), data.size()); }
    void send(std::initializer_list<uint8_t> bytes) { send(bytes.begin(), bytes.size()); }
    // Waits until fewer than maxPending bytes are held back on the device
    // side. False on time-out or when the bridge leaves the bus, so a
    // streaming thread can use it as its pacing and its stop signal.
    bool waitForRoom(std::size_t maxPending, std::chrono::milliseconds timeout);
    // Bytes sent but held back on the device side (no credit, host buffer full).
    std::size_t pendingBytes() const;
    // Bytes the device has handed on that the host has not taken yet: in the
    // host's receive queue, delayed, or held back in the chip as a short
    // packet.
    std::size_t hostQueued() const;
    // Bytes the host has taken out of its receive queue so far (read or purged).
    uint64_t hostConsumed() const;

    // ---- Block credits ----------------------------------------------------
    // With credits on, every 0x00 byte the host writes on this channel lets
    // the device release one more block of blockSize bytes. The budget is
    // bytes: a packet may straddle two blocks and then waits, half sent,
    // for the next credit. The credit left over is dropped whenever the host
    // opens the channel and when the bridge leaves the bus.
    void enableCredits(std::size_t blockSize);
    void disableCredits();
    void setBlockSize(std::size_t blockSize);
    bool creditsEnabled() const;
    std::size_t blockSize() const;
    // Bytes the device may still release before the next credit.
    std::size_t credit() const;
    // One entry per credit received: how many bytes the host had taken from
    // this channel when the credit arrived (0, 4096, 8192 for a host that
    // acknowledges each 4096-byte block after reading it completely).
    std::vector<uint64_t> creditLog() const;

    // ---- Latency timer ------------------------------------------------------
    // Off by default: device bytes reach the host as soon as the channel
    // releases them. On, the chip forwards them in USB packets of
    // packetPayload() bytes, the way a real chip does: a full packet at
    // once, a short one only when the latency timer expires, that is once
    // its first byte (or the last packet sent, when more followed) has
    // waited the latency the host set with FT_SetLatencyTimer (every open
    // restores the chip's 16 ms). Until then FT_GetQueueStatus and FT_Read do
    // not see the short packet; a purge drops it with the rest. Switching
    // the timer off sends what is held at once.
    void enableLatencyTimer();
    void disableLatencyTimer();
    bool latencyTimerEnabled() const;
    // Data bytes in one USB packet (its first two bytes are the chip's
    // status): 510 on the high-speed chips (FT2232H, FT232H), 62 on the
    // full-speed ones.
    std::size_t packetPayload() const { return m_packetPayload; }
    // Bytes the chip holds back as a short packet.
    std::size_t heldBytes() const;

    // Size of the host's receive buffer (default 1 MiB). Bytes beyond it stay
    // on the device side until the host reads, like a chip under flow control.
    void setHostBufferSize(std::size_t bytes);

    // ---- Host side, for inspection ----------------------------------------
    bool isOpen() const;
    FT_HANDLE handle() const; // the handle open on this channel, or null
    HostConfig hostConfig() const;
    // Every byte the host wrote (credit bytes excluded while credits are on).
    std::vector<uint8_t> hostWritten() const;
    void clearHostWritten();
    // The calls that reached this channel (FT_Open included), in order.
    std::vector<Call> calls() const;
    // The serial number and description this channel shows in the device list.
    std::string listSerialNumber() const;
    std::string listDescription() const;

    // Held open by another process: listed with ID 0, FT_Open fails.
    void setBusyElsewhere(bool busy);
    bool isBusyElsewhere() const;

    // ---- Faults -------------------------------------------------------------
    // Device bytes sent from now on reach the host only after this delay
    // (0 switches it off). Order is kept: later bytes wait behind delayed ones.
    void delayBytes(std::chrono::milliseconds delay);
    // The next `count` device bytes are lost.
    void dropBytes(std::size_t count);
    // The device byte `offset` bytes after the next one sent is XORed with mask.
    void corruptByte(std::size_t offset, uint8_t xorMask);
    // The next FT_Write on this channel accepts only this many bytes (and
    // reports that count with status FT_OK).
    void truncateNextWrite(std::size_t acceptedBytes);

    // ---- The bus's side -------------------------------------------------------
    // What the D2XX calls do to the channel. The bus calls these with its own
    // lock held, except hostRead(), which waits and is called without it.

    // Takes the channel for `handle` and restores the default configuration;
    // false when it is open already or busy elsewhere.
    bool hostOpen(Key, FT_HANDLE handle);
    // Lets go of `handle` and drops what the host has not read; false when
    // the channel is not open for that handle (closed, or the bridge left).
    bool hostClose(Key, FT_HANDLE handle);
    // Changes what the host configured; a status other than FT_OK from
    // `change` is the call's, and `change` then leaves the configuration alone.
    FT_STATUS hostConfigure(Key, const std::function<FT_STATUS(HostConfig&)>& change);
    // FT_Purge of the receive side.
    void hostPurge(Key);
    // Bytes the host can read now (delayed bytes not yet due left out).
    std::size_t hostReadable(Key) const;
    // FT_Read: takes up to `count` bytes, waiting under the read time-out set
    // by FT_SetTimeouts (0: without limit) for the rest. Returns the bytes
    // taken; `handleGone` tells that the read ended because the channel is
    // no longer open for `handle` (closed, or the bridge left the bus).
    std::size_t hostRead(Key, FT_HANDLE handle, uint8_t* out, std::size_t count, bool& handleGone);
    // FT_Write: takes what the host wrote, cut by truncateNextWrite(), and
    // returns how many bytes it accepted. With credits on, the credit bytes
    // are consumed here; `payload` receives the bytes for the firmware.
    std::size_t hostWrite(Key, const uint8_t* data, std::size_t size, std::vector<uint8_t>& payload);

    // ---- The bridge's side ------------------------------------------------------
    // The bridge left the bus: the handle is lost, queued bytes and the credit
    // are dropped, and device senders and host readers wake.
    void leaveBus(Key);
    // The bridge is on the bus again.
    void enterBus(Key);

private:
    // Everything below is guarded by m_mutex.
    struct DelayMark
    {
        uint64_t start;
        std::chrono::steady_clock::time_point readyAt;
    };
    struct Corruption
    {
        uint64_t position;
        uint8_t mask;
    };

    void releaseLocked();
    // The latency timer: the short packet whose time has come counts as sent.
    void flushExpiredLocked(std::chrono::steady_clock::time_point now);
    // The end of what the chip has sent on to the host by `now`; while it
    // still holds a short packet, the time that packet goes out is written
    // to `nextReady` (when given).
    uint64_t forwardedLocked(std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::time_point* nextReady) const;
    std::size_t readableLocked(std::chrono::steady_clock::time_point now,
                               std::chrono::steady_clock::time_point* nextReady) const;
    void purgeHostLocked();

    Bridge& m_bridge;
    const int m_index;
    const std::size_t m_packetPayload;

    mutable std::mutex m_mutex;
    std::condition_variable m_hostCv;   // host readers wait for bytes
    std::condition_variable m_deviceCv; // device senders wait for room

    bool m_onBus = true;       // bytes sent while off the bus are lost
    uint64_t m_departures = 0; // times the bridge left the bus, for waiters to notice

    ByteRing m_ring;         // [consumed, sent): released part first, then pending
    uint64_t m_sent = 0;     // bytes that entered the ring
    uint64_t m_released = 0; // bytes handed to the host's queue
    uint64_t m_consumed = 0; // bytes taken by the host
    std::size_t m_hostBufferSize = 1u << 20;
    std::deque<DelayMark> m_delays;
    std::chrono::milliseconds m_delay{0};
    uint64_t m_dropRemaining = 0;
    std::vector<Corruption> m_corruptions;
    uint64_t m_upstream = 0; // device bytes offered to send(), dropped ones included
    long long m_writeLimit = -1;

    // The latency timer: [m_forwarded, m_released) is the short packet the
    // chip holds, waiting since m_heldSince.
    bool m_latencyTimer = false;
    uint64_t m_forwarded = 0;
    std::chrono::steady_clock::time_point m_heldSince;

    bool m_credits = false;
    std::size_t m_blockSize = 0;
    uint64_t m_credit = 0;
    std::vector<uint64_t> m_creditLog;

    FT_HANDLE m_handle = nullptr;
    bool m_busyElsewhere = false;
    HostConfig m_config;
    std::vector<uint8_t> m_hostWritten;
};

} // namespace sim
