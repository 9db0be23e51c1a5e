#pragma once

#include "SimDeviceFirmware.h"
#include "SimTriggerQueue.h"

#include "d2xx.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// An emulated PD module (6,1): two photodiode channels behind one
// single-channel bridge, with its identity, bootloader and command set.
//
// Plugging (one call):
//     auto pd = sim::PdDevice::plug(1);          // serial KVBP006010001
//     auto other = sim::PdDevice::plug(config);  // any PdDevice::Config
// The EEPROM and the user-signature page carry the serial number
// KVBP00601<instance:4> (or Config::serialNumber) and the firmware version.
//
// Commands (framed, each answered once with status 0 and exactly its length):
//   0x20 write settings        11-byte record: enable, window period (u16),
//                              range, gain bits, channel-enable bits (bit 0
//                              PD1, bit 1 PD2), option bits, count (u32)
//   0x22 write trigger levels  5-byte record
//   0x21, 0x23, 0x26           taken, nothing to do
//   0x24 start, 0x25 stop      stop is acknowledged also when stopped
//   0x40 read settings (11 bytes), 0x42 read trigger levels (5),
//   0x44 read auto-level data (9), 0x41 and 0x43 (4 zero bytes)
// A payload of another length than the record's is refused with status 1;
// an unknown code gets status 1. Settings return to power-on (the records
// 00 14 00 02 00 01 00 10 27 00 00 and 64 00 64 00 00) at every
// re-enumeration.
//
// Stream: while started with the enable byte set, one type-0x07 packet per
// trigger: flags (bit 1 PD1 sample present and in sync, bit 0 the same for
// PD2, bit 7 ignore), ticks (u32, tick origin + device time / 250 ns), then
// a 16-bit sample for each channel whose bit is set and that the settings
// enable (PD1 first). Both bits are set on every packet unless a fault
// clears one. Triggers: while a sync master is on the bus when the module
// starts, every raw trigger of the master from the start on (so a module
// started before the master sees exactly the master's triggers, 2^averaging
// per master scan); otherwise the module runs free at one packet per
// millisecond of device time (paced by Emulation like a camera). The reply
// to a command always precedes the stream packets that follow it, and no
// packet follows the reply to Stop. Sample n (from 0 at every start) of
// channel c (0 PD1, 1 PD2) is sampleFunction(n, c).
//
// Synchronisation: setSyncFunction(f) makes packet n carry channel c's bit
// and sample only when f(n, c) is true, as a module whose trigger input
// misses some triggers (for example every other packet, so that the windows
// a host averages alternate between synchronised and not); taken at the
// next start. Without one every packet is in sync.
//
// Faults (each stays until changed):
//   setReplyFault / vanishOnCommand   see DeviceFirmware
//   setStreamAtConnect(true)          streams from power-on, before any command
//   setStreamBeforeStart(true)        streams from the first settings write on
//   setStreamAfterStop(true)          Stop is acknowledged, the stream goes on
//   setPacketFault(kind, first, n)    packets first .. first+n-1 of a stream
//                                     (counted from its start) are wrong
//                                     (PacketFault)
//   vanishAfterPackets(n)             the bridge vanishes after the nth packet
//
// Thread contract as for CameraDevice: commands on the host's writing
// thread, one streaming thread while the bridge is on the bus, tests from
// any thread; every wait is bounded.
class PdDevice : public DeviceFirmware
{
public:
    enum Command : std::uint8_t
    {
        WriteSettings = 0x20,
        WriteTriggerLevels = 0x22,
        Start = 0x24,
        Stop = 0x25,
        ReadSettings = 0x40,
        ReadTriggerLevels = 0x42,
        ReadAutoLevel = 0x44,
    };

    enum class PacketFault
    {
        None,
        Empty,      // a packet without data (07 00)
        Short,      // one byte short
        Long,       // one zero byte more
        Extra,      // the packet is sent twice
        Dropped,    // the packet is not sent
        OutOfSync1, // bit 1 clear and no PD1 sample
        OutOfSync2, // bit 0 clear and no PD2 sample
        Ignored,    // bit 7 set
    };

    struct Config
    {
        int instance = 1;
        std::string serialNumber; // empty: serialFor(instance)
        std::uint16_t firmwareMajor = 1;
        std::uint16_t firmwareMinor = 0;
        FT_DEVICE chip = FT_DEVICE_X_SERIES; // any single-channel chip
        DWORD locationId = 0;
        std::string description = "USB PD";
    };

    using SampleFunction = std::function<std::uint16_t(std::uint64_t packet, int channel)>;
    using SyncFunction = std::function<bool(std::uint64_t packet, int channel)>;

    static constexpr std::size_t SettingsSize = 11;
    static constexpr std::size_t TriggerLevelSize = 5;
    static constexpr std::size_t AutoLevelSize = 9;
    static constexpr std::uint64_t FreeRunPeriodNs = 1000000;
    static constexpr std::uint32_t TickNs = 250;

    static std::shared_ptr<PdDevice> plug(const Config& config);
    static std::shared_ptr<PdDevice> plug(int instance = 1);
    static std::string serialFor(int instance);
    // The default sample function: 1000 + 1000 x channel + packet % 100.
    static std::uint16_t defaultSample(std::uint64_t packet, int channel);

    ~PdDevice() override;

    const Config& config() const { return m_config; }
    std::string serialNumber() const { return m_serial; }

    std::vector<std::uint8_t> settingsRecord() const;
    std::vector<std::uint8_t> triggerLevelRecord() const;
    // The answer of 0x44 (9 bytes; another length is ignored).
    void setAutoLevelData(const std::vector<std::uint8_t>& data);

    bool started() const;
    // Packets sent since the last start or since the stream last began.
    std::uint64_t packetsSent() const;
    bool waitForPackets(std::uint64_t count, std::chrono::milliseconds timeout) const;

    void setSampleFunction(SampleFunction function);
    // An empty function: every packet in sync.
    void setSyncFunction(SyncFunction function);
    void setTickOrigin(std::uint32_t ticks);

    // ---- Faults -------------------------------------------------------------
    void setStreamAtConnect(bool on);
    void setStreamBeforeStart(bool on);
    void setStreamAfterStop(bool on);
    void setPacketFault(PacketFault fault, std::uint64_t firstPacket = 0, std::uint64_t count = 1);
    void vanishAfterPackets(std::uint64_t packets); // 0 switches it off

protected:
    std::optional<Answer> performLocked(Bridge& bridge, std::uint8_t code,
                                        const std::vector<std::uint8_t>& payload) override;
    void powerOnLocked(Bridge& bridge) override;
    void startThreads(Bridge& bridge) override;
    void stopThreads() override;

private:
    // One uninterrupted stream: from a start (or a fault) to a stop.
    struct Stream
    {
        std::uint64_t id = 0;
        bool follower = false;
        bool faulty = false; // streams regardless of start and enable
        std::uint64_t startNs = 0;
        std::uint32_t tickOrigin = 0;
        SampleFunction sample;
        SyncFunction sync;
        std::shared_ptr<TriggerQueue> triggers;
    };

    explicit PdDevice(const Config& config);

    void beginStreamLocked(bool faulty);
    void endStreamLocked();
    bool currentLocked(std::uint64_t id) const;
    bool current(std::uint64_t id) const;
    void run(Bridge* bridge);
    void stream(Bridge& bridge, const Stream& stream);
    bool nextTrigger(const Stream& stream, std::uint64_t packet, std::uint64_t& deviceNs);

    const Config m_config;
    const std::string m_serial;

    // Guarded by m_mutex.
    std::vector<std::uint8_t> m_settings;
    std::vector<std::uint8_t> m_levels;
    std::vector<std::uint8_t> m_autoLevel;
    bool m_started = false;
    bool m_streaming = false;
    Stream m_stream;
    std::uint64_t m_nextStreamId = 1;
    std::uint64_t m_packetsSent = 0;
    SampleFunction m_sample;
    SyncFunction m_sync;
    std::uint32_t m_tickOrigin = 0;
    bool m_atConnect = false;
    bool m_beforeStart = false;
    bool m_afterStop = false;
    PacketFault m_packetFault = PacketFault::None;
    std::uint64_t m_packetFaultFirst = 0;
    std::uint64_t m_packetFaultCount = 0;
    std::uint64_t m_vanishAfter = 0;
    bool m_stopThreads = false;

    std::thread m_thread;
};

} // namespace sim
