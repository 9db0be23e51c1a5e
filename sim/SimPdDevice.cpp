/*
 * Emulates a PD module's firmware: performLocked runs framed commands under m_mutex, keeping the
 * settings and trigger-level records and beginning or ending streams. A streaming thread started
 * per bridge runs each stream, timing packets either by SyncBus triggers or by a free-running
 * one-millisecond clock, and sends type-0x07 packets on channel 0. Each stream gets a new id;
 * ending one only clears m_streaming and interrupts its trigger queue, and the streaming loop
 * checks that its id is still current before waiting and again under the mutex before each send.
 * Setters inject faults, sample and sync functions, and a vanish.
 */
#include "SimPdDevice.h"

#include "SimBus.h"
#include "SimEmulation.h"
#include "SimPacketEncoder.h"
#include "SimSyncBus.h"
#include "SimUserSignature.h"

#include <cstdio>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every wait is cut into slices of this length so that stop and stream-end are noticed within 20
// ms.
constexpr auto WaitSlice = 20ms;
// The limit passed to channel.waitForRoom before each packet is queued.
constexpr std::size_t MaxPending = 64 * 1024;

// The records restored at every power-on.
const std::vector<std::uint8_t> s_powerOnSettings = {0x00, 0x14, 0x00, 0x02, 0x00, 0x01,
                                                     0x00, 0x10, 0x27, 0x00, 0x00};
const std::vector<std::uint8_t> s_powerOnLevels = {0x64, 0x00, 0x64, 0x00, 0x00};

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

} // namespace

std::string PdDevice::serialFor(int instance)
{
    char text[32];
    // The instance is printed with at least four zero-padded digits; for example 42 becomes 0042.
    std::snprintf(text, sizeof text, "KVBP00601%04d", instance);
    return text;
}

std::uint16_t PdDevice::defaultSample(std::uint64_t packet, int channel)
{
    // For example, packet 123 of channel 1 gives 1000 + 1000 + 23 = 2023.
    return static_cast<std::uint16_t>(1000 + 1000 * channel + packet % 100);
}

std::shared_ptr<PdDevice> PdDevice::plug(int instance)
{
    Config config;
    config.instance = instance;
    return plug(config);
}

std::shared_ptr<PdDevice> PdDevice::plug(const Config& config)
{
    // The constructor is private, so the shared pointer is built with new rather than make_shared.
    std::shared_ptr<PdDevice> pd(new PdDevice(config));
    pd->bootloader().setUserSignature(
        UserSignature::forDevice(pd->m_serial, config.firmwareMajor, config.firmwareMinor));
    BridgeConfig bridge;
    bridge.chip = config.chip;
    bridge.serialNumber = pd->m_serial;
    bridge.description = config.description;
    bridge.locationId = config.locationId;
    pd->attach(Bus::instance().plug(bridge, pd));
    return pd;
}

PdDevice::PdDevice(const Config& config)
    : m_config(config)
    , m_serial(config.serialNumber.empty() ? serialFor(config.instance) : config.serialNumber)
    , m_settings(s_powerOnSettings)
    , m_levels(s_powerOnLevels)
    , m_autoLevel(AutoLevelSize, 0)
    , m_sample(&PdDevice::defaultSample)
{}

PdDevice::~PdDevice()
{
    stopThreads();
}

std::vector<std::uint8_t> PdDevice::settingsRecord() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

std::vector<std::uint8_t> PdDevice::triggerLevelRecord() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_levels;
}

void PdDevice::setAutoLevelData(const std::vector<std::uint8_t>& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (data.size() == AutoLevelSize)
        m_autoLevel = data;
}

bool PdDevice::started() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

std::uint64_t PdDevice::packetsSent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packetsSent;
}

bool PdDevice::waitForPackets(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_packetsSent is reset at every start and stream begin, so count is relative to the current
    // stream; each send notifies m_cv. It returns false on timeout.
    return m_cv.wait_for(lock, timeout, [&] { return m_packetsSent >= count; });
}

void PdDevice::setSampleFunction(SampleFunction function)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty function falls back to defaultSample, so every stream has a callable sample
    // function.
    m_sample = function ? std::move(function) : SampleFunction(&PdDevice::defaultSample);
}

void PdDevice::setSyncFunction(SyncFunction function)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sync = std::move(function);
}

void PdDevice::setTickOrigin(std::uint32_t ticks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tickOrigin = ticks;
}

void PdDevice::setStreamAtConnect(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_atConnect = on;
}

void PdDevice::setStreamBeforeStart(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_beforeStart = on;
}

void PdDevice::setStreamAfterStop(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_afterStop = on;
}

void PdDevice::setPacketFault(PacketFault fault, std::uint64_t firstPacket, std::uint64_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packetFault = fault;
    m_packetFaultFirst = firstPacket;
    m_packetFaultCount = count;
}

void PdDevice::vanishAfterPackets(std::uint64_t packets)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vanishAfter = packets;
}

// ---- Commands ---------------------------------------------------------------

void PdDevice::powerOnLocked(Bridge&)
{
    // Any running stream ends before the records and counters are reset; with the at-connect fault
    // a faulty stream then begins.
    endStreamLocked();
    m_started = false;
    m_settings = s_powerOnSettings;
    m_levels = s_powerOnLevels;
    m_packetsSent = 0;
    if (m_atConnect)
        beginStreamLocked(true);
}

std::optional<DeviceFirmware::Answer> PdDevice::performLocked(Bridge&, std::uint8_t code,
                                                              const std::vector<std::uint8_t>& payload)
{
    const Answer refused{BootloaderResponder::NotRecognised, {}};
    switch (code) {
    case WriteSettings:
        if (payload.size() != SettingsSize)
            return refused;
        m_settings = payload;
        // Only when neither started nor already streaming, so repeated settings writes do not
        // restart a stream begun by this fault.
        if (m_beforeStart && !m_started && !m_streaming)
            beginStreamLocked(true);
        return Answer{};
    case WriteTriggerLevels:
        if (payload.size() != TriggerLevelSize)
            return refused;
        m_levels = payload;
        return Answer{};
    case 0x21:
    case 0x23:
    case 0x26:
        return Answer{};
    case Start:
        m_started = true;
        m_packetsSent = 0;
        // Byte 0 is the enable byte: Start with it zero ends any running stream, for example one
        // begun by a fault, instead of beginning one.
        if (m_settings[0] != 0)
            beginStreamLocked(false);
        else
            endStreamLocked();
        return Answer{};
    case Stop:
        m_started = false;
        // With the after-stop fault, Stop is acknowledged but the running stream continues.
        if (!m_afterStop)
            endStreamLocked();
        return Answer{};
    case ReadSettings:
        return Answer{0, m_settings};
    case ReadTriggerLevels:
        return Answer{0, m_levels};
    case ReadAutoLevel:
        return Answer{0, m_autoLevel};
    case 0x41:
    case 0x43:
        return Answer{0, std::vector<std::uint8_t>(4, 0)};
    default:
        return std::nullopt;
    }
}

void PdDevice::beginStreamLocked(bool faulty)
{
    // Ending first unfollows and interrupts the previous stream's queue, so at most one queue of
    // this device stays registered with SyncBus.
    endStreamLocked();
    Stream stream;
    stream.id = m_nextStreamId++;
    stream.faulty = faulty;
    // Whether a stream follows a master is fixed here; a master appearing later does not change a
    // free-running stream.
    stream.follower = SyncBus::instance().hasMaster();
    stream.startNs = Emulation::nowNs();
    stream.tickOrigin = m_tickOrigin;
    // Sample and sync functions are copied into the stream, so later setters take effect at the
    // next begin.
    stream.sample = m_sample;
    stream.sync = m_sync;
    // Each stream gets its own queue, held by shared_ptr, so the streaming thread's copy keeps it
    // alive after m_stream is replaced.
    stream.triggers = std::make_shared<TriggerQueue>();
    if (stream.follower)
        SyncBus::instance().follow(stream.triggers.get());
    m_stream = stream;
    m_streaming = true;
    m_packetsSent = 0;
    m_cv.notify_all();
}

void PdDevice::endStreamLocked()
{
    if (!m_streaming)
        return;
    m_streaming = false;
    SyncBus::instance().unfollow(m_stream.triggers.get());
    // interrupt wakes a streaming thread blocked in pop on this queue.
    m_stream.triggers->interrupt();
    m_cv.notify_all();
}

// ---- The streaming thread -----------------------------------------------------

void PdDevice::startThreads(Bridge& bridge)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopThreads = false;
    m_thread = std::thread([this, &bridge] { run(&bridge); });
}

void PdDevice::stopThreads()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopThreads = true;
        endStreamLocked();
        m_cv.notify_all();
    }
    // The join is skipped when called on the streaming thread itself, because a thread cannot join
    // itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool PdDevice::currentLocked(std::uint64_t id) const
{
    return !m_stopThreads && m_streaming && m_stream.id == id;
}

bool PdDevice::current(std::uint64_t id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return currentLocked(id);
}

void PdDevice::run(Bridge* bridge)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::uint64_t done = 0;
    while (!m_stopThreads) {
        // done holds the id of the stream last run, so an ended stream is not run again; the
        // thread polls in slices until a new id appears.
        if (!m_streaming || m_stream.id == done) {
            m_cv.wait_for(lock, WaitSlice);
            continue;
        }
        // A copy is run with the lock released, while commands may replace m_stream meanwhile.
        const Stream current = m_stream;
        done = current.id;
        lock.unlock();
        stream(*bridge, current);
        lock.lock();
    }
}

bool PdDevice::nextTrigger(const Stream& stream, std::uint64_t packet, std::uint64_t& deviceNs)
{
    if (stream.follower) {
        // A follower takes its next trigger time from the SyncBus queue, retrying each slice until
        // one arrives or the stream ends.
        while (!stream.triggers->pop(deviceNs, WaitSlice)) {
            if (!current(stream.id))
                return false;
        }
        return current(stream.id);
    }
    // Packet n is due at start + (n + 1) ms; for example n = 0 is due at startNs + 1,000,000 ns.
    deviceNs = stream.startNs + (packet + 1) * FreeRunPeriodNs;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (Emulation::pacing()) {
        const Clock::time_point due = Emulation::realTimeOf(deviceNs);
        // Ending the stream notifies m_cv, so this wait ends early rather than running to the due
        // time.
        while (currentLocked(stream.id) && Clock::now() < due)
            m_cv.wait_until(lock, std::min(due, Clock::now() + WaitSlice));
    }
    return currentLocked(stream.id);
}

void PdDevice::stream(Bridge& bridge, const Stream& stream)
{
    Channel& channel = bridge.channel(0);
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> packet;
    for (std::uint64_t n = 0;; ++n) {
        std::uint64_t triggerNs = 0;
        if (!nextTrigger(stream, n, triggerNs))
            return;

        PacketFault fault = PacketFault::None;
        std::uint8_t enabled = 0;
        std::uint64_t vanishAfter = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // For example, first 5 and count 2 affect packets 5 and 6; the subtraction avoids
            // overflow when first + count is very large.
            if (m_packetFault != PacketFault::None && n >= m_packetFaultFirst
                && n - m_packetFaultFirst < m_packetFaultCount)
                fault = m_packetFault;
            // The channel-enable bits are reread for every packet, so a settings write during a
            // stream changes the next packet.
            enabled = m_settings[5];
            vanishAfter = m_vanishAfter;
        }

        std::uint8_t flags = 0x03;
        if (stream.sync && !stream.sync(n, 0))
            flags &= ~0x02;
        if (stream.sync && !stream.sync(n, 1))
            flags &= ~0x01;
        if (fault == PacketFault::OutOfSync1)
            flags &= ~0x02;
        if (fault == PacketFault::OutOfSync2)
            flags &= ~0x01;
        if (fault == PacketFault::Ignored)
            flags |= 0x80;
        // Ticks are 250 ns units wrapped to 32 bits; for example origin 0 and a trigger at
        // 1,000,000 ns give 4000.
        const auto ticks = static_cast<std::uint32_t>(stream.tickOrigin + triggerNs / TickNs);
        data = {flags, std::uint8_t(ticks), std::uint8_t(ticks >> 8), std::uint8_t(ticks >> 16),
                std::uint8_t(ticks >> 24)};
        // A sample is included only when its channel is both in sync and enabled; flag bit 1 pairs
        // with enable bit 0 (PD1).
        if ((flags & 0x02) && (enabled & 0x01))
            putU16(data, stream.sample(n, 0));
        if ((flags & 0x01) && (enabled & 0x02))
            putU16(data, stream.sample(n, 1));
        // Empty removes the flags and ticks as well; Short removes the last byte, whatever it is.
        if (fault == PacketFault::Empty)
            data.clear();
        else if (fault == PacketFault::Short)
            data.pop_back();
        else if (fault == PacketFault::Long)
            data.push_back(0);

        packet.clear();
        // A dropped packet leaves the buffer empty, yet it is still counted below.
        if (fault != PacketFault::Dropped)
            PacketEncoder::appendShort(packet, data.data(), data.size());
        if (fault == PacketFault::Extra)
            PacketEncoder::appendShort(packet, data.data(), data.size());

        // When there is no room, the wait repeats each slice until room appears or the stream is
        // no longer current.
        while (!channel.waitForRoom(MaxPending, WaitSlice)) {
            if (!current(stream.id))
                return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The check and the send share the mutex that commands run under, so once a command
            // ends this stream, none of its packets is sent.
            if (!currentLocked(stream.id))
                return;
            if (!packet.empty())
                channel.send(packet);
            ++m_packetsSent;
            m_cv.notify_all();
        }
        // The count is 1-based: vanishAfter 3 vanishes right after packet n = 2 and ends this
        // stream's loop.
        if (vanishAfter != 0 && n + 1 == vanishAfter) {
            requestVanish();
            return;
        }
    }
}

} // namespace sim
