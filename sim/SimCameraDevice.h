#pragma once

#include "SimCameraCommandSet.h"
#include "SimCameraFlash.h"
#include "SimCameraModel.h"
#include "SimDeviceFirmware.h"
#include "SimProcessRecord.h"
#include "SimSensorConfiguration.h"
#include "SimStreamEncoder.h"
#include "SimTriggerQueue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// An emulated line-scan camera of one of the eight models, complete with its
// bridge, identity, bootloader, command set, flash, sensor and acquisition.
//
// Plugging (one call; the bus must exist, tests reset it first):
//     sim::Bus::instance().reset();
//     sim::Emulation::reset();
//     auto camera = sim::CameraDevice::plug(18, 1, 6);       // (18,1), firmware 6.0, instance 1
//     auto other = sim::CameraDevice::plug(cfg);              // any CameraDevice::Config
// The bridge's EEPROM and the user-signature page carry the serial number
// KVBP<id:3><version:2><instance:4> (or Config::serialNumber) and the firmware
// version. (18,x) sit on an FT2232H: channel B (list entry "<serial>B") takes
// commands and answers them, channel A ("<serial>A") streams the scans in
// blocks the host grants with 0x00 credit bytes. The other models sit on one
// channel (FT232R, or FT232H for (20,1) and (24,1); Config::chip chooses any
// single-channel chip) that carries commands, replies and the scan packets
// among the replies.
//
// Commands: the camera's command set by model and firmware (CameraCommandSet;
// commandCode(action) gives a byte). Every command is answered with status 0
// and exactly its reply length: 0 bytes for actions 0 to 14, 258 for 15 and
// 17, 4 for 16 and 19, 2 for 21 and 23, the process-record length for 18
// (ProcessRecord::size), 2 (3 on (20,1)) for 20, 8 ((18,x)) or 7 for 22. A
// byte outside the set gets status 1. The camera keeps what it is sent:
//   write process settings  the record, exactly ProcessRecord::size bytes
//   write delay settings    4 bytes (trigger delay in us, u32)
//   write test mode         1 byte
//   write LED settings      2 bytes
//   set USB block size      4 bytes (u32), the size of the blocks it streams
//   set flash page          2 bytes (page number, u16)
// A payload of another length is refused with status 1 and changes nothing.
// Read flash page answers the page number (u16) and the page's 256 bytes;
// read process settings the record held; read sensor configuration the
// sensor record; the other reads zeros. All of it returns to power-on
// defaults (ProcessRecord::powerOn, zeros, the model's block size) when the
// bridge re-enumerates: after the bootloader's access key and Reset, after
// FT_CyclePort, or after vanish and reappear.
//
// Acquisition. Start begins an acquisition with the record held: ScanCount
// output scans (0: until Stop), each the average of 2^Averaging raw scans
// (per pixel, rounded down), then the camera stops by itself; Stop ends it
// early and is acknowledged also when idle; a Start while acquiring starts
// afresh. No scan packet follows the reply to Stop. Raw scans are triggered:
//   - trigger source 2: by fireTriggers() (the external input; triggers that
//     come while the camera does not acquire with source 2 are lost);
//   - trigger source 0 on a camera that is not the sync master, when a
//     master is on the bus (SyncBus) at Start: by each raw trigger the master
//     emits from then on; it waits for them, also before the master starts;
//   - otherwise the camera paces itself: raw scan k (from 0) completes at
//     start + (k + 1) x period, in device time. With trigger source 1 (the
//     internal trigger) period = max(integration time (us), 1 / trigger
//     frequency (Hz; the record carries ten times it, 0 for none), 1 us),
//     the frequency counting only where the record has one; with source 0
//     (free running) period = max(integration time, 1 us).
// The triggers of the first two sources wait for the camera in a queue of
// Config::triggerCapacity: one that comes while the queue is full is lost, as
// a real camera triggered while it is busy loses it (triggersLost counts
// them), and the camera sends one raw scan fewer.
// Every raw scan lands the trigger delay after its trigger. The sync master
// (Config::syncMaster or setSyncMaster) puts each of its raw triggers on the
// sync bus, whatever its trigger source.
//
// Each output scan is one packet: 0x05, id 0 (u32), status 0, length (u16),
// then the stream (StreamEncoder): ticks (u32, wrapping) = tick origin +
// device time of its last raw scan / tick period (CameraModel::tickNs); on
// device ID 18 the state byte: bit 0 the aux port (setAuxPort), bits 1-5 the
// cycle state, scan index modulo the out cycle count; then the pixels: plain,
// or compressed on device ID 18 from firmware major 5. Pixel p of raw scan k
// (k counted from 0 at every Start) is pixelFunction(k, p); on device ID 18
// from firmware major 6 with the record's binning flag set the camera sends
// half the pixels, each the mean (rounded down) of a pair of averaged pixels.
// Device ID 18 streams the pixel count of its sensor record
// (setSensorConfiguration), the others their fixed count.
//
// Time: every period, tick and delay is device time (Emulation: time scale,
// pacing). With pacing off a self-paced camera sends as fast as the host
// reads and grants credits; its ticks still step by one period per raw scan.
//
// A typical test:
//     sim::Emulation::setTimeScale(0.01);                  // 1 ms of device time in 10 us
//     auto camera = sim::CameraDevice::plug(11, 1, 3);
//     camera->setPixelFunction([](std::uint64_t scan, int pixel) { return std::uint16_t(scan + pixel); });
//     camera->setReplyFault(camera->commandCode(sim::CameraCommandSet::StopAcquisition),
//                           sim::ReplyFault::withStatus(2, 1));  // the next Stop answers "busy"
//     ... the host connects, starts, reads scans ...
//     EXPECT_TRUE(camera->waitForScans(10, std::chrono::seconds(5)));
//     for (const sim::CommandRecord& command : camera->commands()) ...  // what the host sent, with payloads
//
// Faults (each stays until changed, also across re-enumerations):
//   setReplyFault / vanishOnCommand      see DeviceFirmware
//   setStreamFault(kind, first, count)   output scans first .. first+count-1
//                                        of each acquisition get a malformed
//                                        stream (StreamFault)
//   cutPacket(scan, bytes)               that scan's packet stops after
//                                        `bytes` bytes (frame included) and
//                                        the camera sends nothing more until
//                                        the next Start
//   vanishAfterScans(n)                  the bridge vanishes right after the
//                                        nth output scan of an acquisition
//   setCreditViolation(true)             the FIFO channel streams without
//                                        waiting for credits
//   setIgnoreStart(true)                 Start is acknowledged, nothing runs
//   setFlashFault(kind)                  the flash reads back wrong (FlashFault)
//   setSensorConfiguration(record)       any sensor record (pixel count 0, 2,
//                                        1030...), which device ID 18 also
//                                        streams: a count that is not a
//                                        multiple of 4 ends a compressed
//                                        stream in a block that overshoots it;
//                                        a reply of the wrong length is
//                                        setReplyFault(commandCode(
//                                        CameraCommandSet::
//                                        ReadSensorConfiguration), ...)
//
// Thread contract: the host's writing thread runs the commands; one thread
// per camera, started when the bridge is on the bus and joined when it
// leaves, acquires and streams; tests call the public members from any
// thread. Every wait of the camera is bounded and ends when the bridge leaves
// the bus.
class CameraDevice : public DeviceFirmware
{
public:
    struct Config
    {
        int deviceId = 18;
        int deviceVersion = 1;
        std::uint16_t firmwareMajor = 6;
        std::uint16_t firmwareMinor = 0;
        int instance = 1;
        std::string serialNumber; // empty: serialFor(deviceId, deviceVersion, instance)
        int sensorType = 1;       // the sensor of (18,x), (20,1), (24,1) (SensorConfiguration::forSensor)
        FT_DEVICE chip = 0;       // 0: the model's bridge
        DWORD locationId = 0;     // 0: the bus picks one
        std::string description = "USB Camera";
        bool syncMaster = false;
        bool factoryCalibration = true; // flash page 0 on holds the factory calibration; false: erased flash
        // Triggers (sync bus or external input) that may wait while the
        // camera is busy; at least 1.
        std::size_t triggerCapacity = TriggerQueue::DefaultCapacity;
    };

    enum class StreamFault
    {
        None,
        ShortStream,   // one byte short (a compressed stream ends inside its last block)
        LongStream,    // one zero byte more (a compressed stream: a trailing byte)
        HeaderOnly,    // the header and three pixels only
        MissingBlocks, // ends halfway, at a pixel or block boundary
        ZeroBlock,     // compressed: the first block's first byte is 0
        BadSelector,   // compressed: the first block's selector is 15
    };

    enum class FlashFault
    {
        None,
        Empty,         // every page reads erased (0xFF)
        BadChecksum,   // page 0 reads with the block checksum's low byte inverted
        BadPageCount,  // page 0 reads with the block's page count one higher
        WrongPageEcho, // a read page comes back numbered one higher than asked
    };

    using PixelFunction = std::function<std::uint16_t(std::uint64_t scan, int pixel)>;
    using AuxFunction = std::function<bool(std::uint64_t scan)>;

    // Plugs the camera into Bus::instance(); throws std::invalid_argument for
    // a model that is none of the eight, a sensor type never built into it
    // or a trigger capacity of 0.
    static std::shared_ptr<CameraDevice> plug(const Config& config);
    static std::shared_ptr<CameraDevice> plug(int deviceId, int deviceVersion, std::uint16_t firmwareMajor,
                                              std::uint16_t firmwareMinor = 0, int instance = 1);
    static std::string serialFor(int deviceId, int deviceVersion, int instance);
    // The default pixel function: 1000 + (scan + pixel) % 1024.
    static std::uint16_t defaultPixel(std::uint64_t scan, int pixel);

    ~CameraDevice() override;

    const Config& config() const { return m_config; }
    const CameraModel& model() const { return m_model; }
    const CameraCommandSet& commandSet() const { return m_commands; }
    // The byte of an action in this camera's set, 0 when the set lacks it.
    std::uint8_t commandCode(int action) const;
    std::string serialNumber() const { return m_serial; }

    // ---- What the camera holds ----------------------------------------------
    std::vector<std::uint8_t> processRecord() const;
    std::vector<std::uint8_t> delayRecord() const;
    std::vector<std::uint8_t> testMode() const;
    std::vector<std::uint8_t> ledRecord() const;
    std::uint32_t usbBlockSize() const;
    // The pixels one stream carries with the record held.
    int streamedPixelCount() const;

    // The sensor record it reports (and, on device ID 18, the pixel count it
    // streams); kept across re-enumerations.
    SensorConfiguration sensorConfiguration() const;
    void setSensorConfiguration(const SensorConfiguration& record);
    CameraFlash flash() const;
    void setFlash(const CameraFlash& flash);

    // ---- Acquisition --------------------------------------------------------
    bool acquiring() const;
    // Output scans sent since the last Start.
    std::uint64_t scansSent() const;
    // Triggers lost since the last Start because the trigger queue was full.
    std::uint64_t triggersLost() const;
    bool waitForScans(std::uint64_t count, std::chrono::milliseconds timeout) const;
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;

    // Taken at the next Start.
    void setPixelFunction(PixelFunction function);
    void setAuxPort(AuxFunction function);
    // Renders only the first n output scans of an acquisition and repeats
    // them (n = 0, the default, renders every scan); ticks and state still
    // advance. For benchmarks.
    void setScanCache(std::size_t outputScans);
    // Added to every tick counter (to reach the wrap quickly).
    void setTickOrigin(std::uint32_t ticks);

    // The external trigger input.
    void fireTriggers(int count = 1);
    // The sync cable: this camera's sync-out drives the bus.
    void setSyncMaster(bool master);

    // ---- Faults -------------------------------------------------------------
    void setStreamFault(StreamFault fault, std::uint64_t firstScan = 0, std::uint64_t count = 1);
    void cutPacket(std::uint64_t scan, std::size_t keptBytes);
    void vanishAfterScans(std::uint64_t scans); // 0 switches it off
    void setCreditViolation(bool violate);
    void setIgnoreStart(bool ignore);
    void setFlashFault(FlashFault fault);

protected:
    std::optional<Answer> performLocked(Bridge& bridge, std::uint8_t code,
                                        const std::vector<std::uint8_t>& payload) override;
    void powerOnLocked(Bridge& bridge) override;
    void startThreads(Bridge& bridge) override;
    void stopThreads() override;

private:
    // Everything one acquisition needs, fixed at Start.
    struct Plan
    {
        std::uint64_t id = 0;
        std::uint64_t scanCount = 0; // 0: until Stop
        int averagingShift = 0;
        enum Source
        {
            SelfPaced,
            External,
            Follower
        } source = SelfPaced;
        bool master = false;
        std::uint64_t startNs = 0;
        std::uint64_t periodNs = 1000;
        std::uint64_t delayNs = 0;
        std::uint32_t tickNs = 200;
        std::uint32_t tickOrigin = 0;
        int sensorPixels = 0;
        bool hardwareBinning = false;
        bool compressed = false;
        bool stateInfo = false;
        std::uint32_t outCycleCount = 0;
        std::size_t cacheSize = 0;
        PixelFunction pixel;
        AuxFunction aux;
        std::shared_ptr<TriggerQueue> triggers;
    };

    struct Faults
    {
        StreamFault stream = StreamFault::None;
        std::uint64_t streamFirst = 0;
        std::uint64_t streamCount = 0;
        bool cut = false;
        std::uint64_t cutScan = 0;
        std::size_t cutBytes = 0;
        std::uint64_t vanishAfter = 0;
        bool creditViolation = false;
        bool ignoreStart = false;
        FlashFault flash = FlashFault::None;
    };

    explicit CameraDevice(const Config& config, const CameraModel& model, const SensorConfiguration& sensor);

    Channel& streamChannel(Bridge& bridge) const;
    void applyCreditsLocked(Bridge& bridge);
    Answer startLocked();
    void stopLocked();
    std::vector<std::uint8_t> flashPageReplyLocked() const;
    bool currentLocked(std::uint64_t id) const;
    bool current(std::uint64_t id) const;

    void run(Bridge* bridge);
    void acquire(Bridge& bridge, const Plan& plan);
    // The device time of raw scan `raw`; false when the acquisition ended.
    bool nextTrigger(const Plan& plan, std::uint64_t raw, std::uint64_t& deviceNs);
    void encode(const Plan& plan, const std::vector<std::uint16_t>& pixels,
                std::vector<std::uint8_t>& stream) const;
    void applyStreamFault(StreamFault fault, const Plan& plan, std::vector<std::uint8_t>& stream) const;

    const Config m_config;
    const CameraModel& m_model;
    const CameraCommandSet& m_commands;
    const std::string m_serial;

    // Guarded by m_mutex.
    SensorConfiguration m_sensor;
    CameraFlash m_flash;
    ProcessRecord m_process;
    std::vector<std::uint8_t> m_delay;
    std::vector<std::uint8_t> m_testMode;
    std::vector<std::uint8_t> m_led;
    std::uint32_t m_blockSize = 0;
    std::uint16_t m_flashPage = 0;
    bool m_syncMaster = false;
    bool m_acquiring = false;
    Plan m_plan;
    std::uint64_t m_nextPlanId = 1;
    std::uint64_t m_scansSent = 0;
    PixelFunction m_pixel;
    AuxFunction m_aux;
    std::size_t m_cacheSize = 0;
    std::uint32_t m_tickOrigin = 0;
    Faults m_faults;
    bool m_stopThreads = false;

    std::thread m_thread;
};

} // namespace sim
