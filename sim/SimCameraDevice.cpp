/*
 * Emulates a camera that sits behind a bridge on the simulated bus. plug() checks the model,
 * builds the camera, sets the bootloader's user signature and plugs the bridge. Host commands
 * reach performLocked under m_mutex: the command set turns each byte into an action that changes a
 * record, replies, or starts or stops an acquisition. startLocked stores a Plan, a snapshot of
 * every setting, under a new id. run() takes each new plan and acquire() renders, encodes,
 * damages, packs and sends the scans on channel 0 without holding the lock, which it takes again
 * only to check that the plan is still current and to send. Test setters change faults between
 * scans; pixel, aux, cache and tick settings only reach the next Start.
 */
#include "SimCameraDevice.h"

#include "SimBus.h"
#include "SimEmulation.h"
#include "SimPacketEncoder.h"
#include "SimSyncBus.h"
#include "SimUserSignature.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the camera's thread waits at a time before it looks again whether
// it should go on; every wait of the camera is made of such slices.
constexpr auto WaitSlice = 20ms;
// Stream bytes the camera lets pile up on the device side before it waits.
constexpr std::size_t MaxPending = 256 * 1024;

// Little-endian over the first four bytes; a shorter vector leaves the high bytes 0. Example:
// {0x10, 0x27} gives 10000.
std::uint32_t readU32(const std::vector<std::uint8_t>& bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i)
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return value;
}

// Throws std::invalid_argument that names the (id, version) pair when no model matches.
const CameraModel& requireModel(int deviceId, int deviceVersion)
{
    const CameraModel* model = CameraModel::find(deviceId, deviceVersion);
    if (!model)
        throw std::invalid_argument("sim::CameraDevice: no camera model (" + std::to_string(deviceId) + ","
                                    + std::to_string(deviceVersion) + ")");
    return *model;
}

// Models that report no sensor get a default record. For the others the sensor type must have a
// record for this id, version and firmware major, or construction throws.
SensorConfiguration sensorOf(const CameraDevice::Config& config, const CameraModel& model)
{
    if (!model.reportsSensor)
        return SensorConfiguration{};
    const std::optional<SensorConfiguration> record = SensorConfiguration::forSensor(
        config.deviceId, config.deviceVersion, config.firmwareMajor, config.sensorType);
    if (!record)
        throw std::invalid_argument("sim::CameraDevice: sensor type " + std::to_string(config.sensorType)
                                    + " was never built into this model");
    return *record;
}

} // namespace

// ---- Plugging -------------------------------------------------------------

std::string CameraDevice::serialFor(int deviceId, int deviceVersion, int instance)
{
    char text[32];
    // Zero-padded fields after the fixed prefix: id 18, version 1 and instance 3 give
    // "KVBP018010003".
    std::snprintf(text, sizeof text, "KVBP%03d%02d%04d", deviceId, deviceVersion, instance);
    return text;
}

std::uint16_t CameraDevice::defaultPixel(std::uint64_t scan, int pixel)
{
    // Values run from 1000 to 2023 and shift by one each scan: scan 5, pixel 1020 gives 1000 +
    // 1025 % 1024 = 1001.
    return static_cast<std::uint16_t>(1000 + (scan + static_cast<std::uint64_t>(pixel)) % 1024);
}

std::shared_ptr<CameraDevice> CameraDevice::plug(int deviceId, int deviceVersion, std::uint16_t firmwareMajor,
                                                 std::uint16_t firmwareMinor, int instance)
{
    Config config;
    config.deviceId = deviceId;
    config.deviceVersion = deviceVersion;
    config.firmwareMajor = firmwareMajor;
    config.firmwareMinor = firmwareMinor;
    config.instance = instance;
    return plug(config);
}

std::shared_ptr<CameraDevice> CameraDevice::plug(const Config& config)
{
    // The model and the trigger capacity are checked before anything is built or plugged, so a bad
    // config leaves the bus untouched.
    const CameraModel& model = requireModel(config.deviceId, config.deviceVersion);
    if (config.triggerCapacity == 0)
        throw std::invalid_argument("sim::CameraDevice: a trigger queue holds at least one trigger");
    std::shared_ptr<CameraDevice> camera(new CameraDevice(config, model, sensorOf(config, model)));
    // The signature is set from the final serial, so a serial taken from the config is the one it
    // carries.
    camera->bootloader().setUserSignature(
        UserSignature::forDevice(camera->m_serial, config.firmwareMajor, config.firmwareMinor));

    BridgeConfig bridge;
    // A chip given in the config overrides the model's chip only when it is nonzero.
    bridge.chip = config.chip ? config.chip : model.chip;
    bridge.serialNumber = camera->m_serial;
    bridge.description = config.description;
    bridge.locationId = config.locationId;
    camera->attach(Bus::instance().plug(bridge, camera));
    return camera;
}

CameraDevice::CameraDevice(const Config& config, const CameraModel& model, const SensorConfiguration& sensor)
    : m_config(config)
    , m_model(model)
    , m_commands(CameraCommandSet::forCamera(config.deviceId, config.deviceVersion, config.firmwareMajor))
    , m_serial(config.serialNumber.empty() ? serialFor(config.deviceId, config.deviceVersion, config.instance)
                                           : config.serialNumber)
    , m_sensor(sensor)
    , m_process(ProcessRecord::powerOn(config.deviceId, config.deviceVersion, config.firmwareMajor))
    , m_syncMaster(config.syncMaster)
    , m_pixel(&CameraDevice::defaultPixel)
{
    // The model's fixed pixel count wins; a model with none takes the count from its sensor
    // record.
    const std::size_t pixels = model.pixelCount ? model.pixelCount : sensor.pixelCount;
    if (config.factoryCalibration)
        m_flash =
            CameraFlash::withFactoryCalibration(CalibrationImage::factoryDefault(pixels), 1500000000000ull);
}

CameraDevice::~CameraDevice()
{
    // The bus joins the thread before it lets go of the firmware; this only
    // covers a camera that never reached the bus.
    stopThreads();
    // Leaves the sync bus without a master pointer to this camera once it is destroyed.
    SyncBus::instance().clearMaster(this);
}

std::uint8_t CameraDevice::commandCode(int action) const
{
    // 0 for an action this camera's set lacks, the same marker the table uses.
    return m_commands.code(action).value_or(0);
}

// ---- State ----------------------------------------------------------------

std::vector<std::uint8_t> CameraDevice::processRecord() const
{
    // Each accessor copies under m_mutex because the command path and the acquisition thread
    // change this state.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_process.bytes();
}

std::vector<std::uint8_t> CameraDevice::delayRecord() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delay;
}

std::vector<std::uint8_t> CameraDevice::testMode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_testMode;
}

std::vector<std::uint8_t> CameraDevice::ledRecord() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_led;
}

std::uint32_t CameraDevice::usbBlockSize() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blockSize;
}

int CameraDevice::streamedPixelCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int pixels = m_model.pixelCount ? m_model.pixelCount : m_sensor.pixelCount;
    const bool binning =
        m_model.binsInHardware(m_config.firmwareMajor) && m_process.value(ProcessRecord::Binning) != 0;
    // Hardware binning halves the output: 2048 pixels stream as 1024, and an odd count rounds
    // down.
    return binning ? pixels / 2 : pixels;
}

SensorConfiguration CameraDevice::sensorConfiguration() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sensor;
}

void CameraDevice::setSensorConfiguration(const SensorConfiguration& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sensor = record;
}

CameraFlash CameraDevice::flash() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flash;
}

void CameraDevice::setFlash(const CameraFlash& flash)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flash = flash;
}

bool CameraDevice::acquiring() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acquiring;
}

std::uint64_t CameraDevice::scansSent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scansSent;
}

std::uint64_t CameraDevice::triggersLost() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // 0 until some acquisition has created a trigger queue.
    return m_plan.triggers ? m_plan.triggers->lost() : 0;
}

bool CameraDevice::waitForScans(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_scansSent restarts at 0 on every Start, so count is per acquisition; false on timeout.
    return m_cv.wait_for(lock, timeout, [&] { return m_scansSent >= count; });
}

bool CameraDevice::waitUntilIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return !m_acquiring; });
}

void CameraDevice::setPixelFunction(PixelFunction function)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty function brings back defaultPixel. The change reaches only the next Start, because
    // the plan copies m_pixel.
    m_pixel = function ? std::move(function) : PixelFunction(&CameraDevice::defaultPixel);
}

void CameraDevice::setAuxPort(AuxFunction function)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aux = std::move(function);
}

void CameraDevice::setScanCache(std::size_t outputScans)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cacheSize = outputScans;
}

void CameraDevice::setTickOrigin(std::uint32_t ticks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tickOrigin = ticks;
}

void CameraDevice::fireTriggers(int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Triggers are ignored unless an acquisition with an external source runs. Each one pushed
    // carries the same emulated time.
    if (!m_acquiring || m_plan.source != Plan::External)
        return;
    const std::uint64_t now = Emulation::nowNs();
    for (int i = 0; i < count; ++i)
        m_plan.triggers->push(now);
}

void CameraDevice::setSyncMaster(bool master)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_syncMaster = master;
    // The bus learns of the master at once only while a live bridge exists; otherwise startThreads
    // claims the role later.
    if (master && liveBridgeLocked())
        SyncBus::instance().setMaster(this);
    else if (!master)
        SyncBus::instance().clearMaster(this);
}

// ---- Faults -----------------------------------------------------------------

void CameraDevice::setStreamFault(StreamFault fault, std::uint64_t firstScan, std::uint64_t count)
{
    // Scans firstScan to firstScan + count - 1 of every acquisition are damaged: first 3 and count
    // 2 hit scans 3 and 4. acquire reads the faults per scan, so this takes effect
    // mid-acquisition.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.stream = fault;
    m_faults.streamFirst = firstScan;
    m_faults.streamCount = count;
}

void CameraDevice::cutPacket(std::uint64_t scan, std::size_t keptBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The packet of that scan is cut to keptBytes, and the camera then sends nothing more until
    // the next Start.
    m_faults.cut = true;
    m_faults.cutScan = scan;
    m_faults.cutBytes = keptBytes;
}

void CameraDevice::vanishAfterScans(std::uint64_t scans)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The camera vanishes right after sending that many scans; 0 means never.
    m_faults.vanishAfter = scans;
}

void CameraDevice::setCreditViolation(bool violate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.creditViolation = violate;
    // On a live bridge the FIFO channel's credits change at once rather than at the next power-on.
    if (Bridge* bridge = liveBridgeLocked())
        applyCreditsLocked(*bridge);
}

void CameraDevice::setIgnoreStart(bool ignore)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An ignored Start still answers OK and zeroes the scan count, but no acquisition begins.
    m_faults.ignoreStart = ignore;
}

void CameraDevice::setFlashFault(FlashFault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.flash = fault;
}

// ---- Commands ---------------------------------------------------------------

Channel& CameraDevice::streamChannel(Bridge& bridge) const
{
    // Channel 0: the FIFO channel A of a two-channel bridge, or the one
    // channel that carries the scans among the replies.
    return bridge.channel(0);
}

void CameraDevice::applyCreditsLocked(Bridge& bridge)
{
    // Only models that stream in blocks, on bridges with at least two channels, have credits on
    // their FIFO channel. A credit violation turns them off; otherwise they follow the current
    // block size.
    if (!m_model.usesBlocks() || bridge.channelCount() < 2)
        return;
    Channel& fifo = streamChannel(bridge);
    if (m_faults.creditViolation)
        fifo.disableCredits();
    else
        fifo.enableCredits(m_blockSize);
}

void CameraDevice::powerOnLocked(Bridge& bridge)
{
    // Any acquisition stops first. The records then go back to power-on sizes (delay 4 bytes, test
    // mode 1, LED 2), the sizes that store() accepts.
    stopLocked();
    m_process = ProcessRecord::powerOn(m_config.deviceId, m_config.deviceVersion, m_config.firmwareMajor);
    m_delay.assign(4, 0);
    m_testMode.assign(1, 0);
    m_led.assign(2, 0);
    m_blockSize = m_model.usesBlocks() ? m_model.powerOnBlockSize(m_config.firmwareMajor) : 0;
    m_flashPage = 0;
    m_scansSent = 0;
    applyCreditsLocked(bridge);
}

std::optional<DeviceFirmware::Answer> CameraDevice::performLocked(Bridge& bridge, std::uint8_t code,
                                                                  const std::vector<std::uint8_t>& payload)
{
    // A byte outside this camera's set gets no answer from this method, only nullopt.
    const std::optional<int> action = m_commands.action(code);
    if (!action)
        return std::nullopt;
    const Answer refused{BootloaderResponder::NotRecognised, {}};
    // A payload of the wrong size is refused and the stored record stays as it was.
    auto store = [&](std::vector<std::uint8_t>& into, std::size_t size) {
        if (payload.size() != size)
            return refused;
        into = payload;
        return Answer{};
    };
    auto zeros = [](std::size_t size) { return Answer{0, std::vector<std::uint8_t>(size, 0)}; };

    switch (*action) {
    case CameraCommandSet::WriteProcessSettings: {
        // ProcessRecord::read judges the payload for this model and firmware; on refusal the old
        // settings stay.
        std::optional<ProcessRecord> record =
            ProcessRecord::read(m_config.deviceId, m_config.deviceVersion, m_config.firmwareMajor, payload);
        if (!record)
            return refused;
        m_process = *record;
        return Answer{};
    }
    case CameraCommandSet::WriteDelaySettings:
        return store(m_delay, 4);
    case CameraCommandSet::WriteTestMode:
        return store(m_testMode, 1);
    case CameraCommandSet::WriteLEDSettings:
        return store(m_led, 2);
    case CameraCommandSet::SetUSBBlockSize:
        if (payload.size() != 4)
            return refused;
        m_blockSize = readU32(payload);
        // The channel learns the block size only on block models with a second channel;
        // m_blockSize is stored in every case.
        if (m_model.usesBlocks() && bridge.channelCount() > 1)
            streamChannel(bridge).setBlockSize(m_blockSize);
        return Answer{};
    case CameraCommandSet::SetFlashPage:
        if (payload.size() != 2)
            return refused;
        // Little-endian page number: {0x03, 0x01} selects page 259.
        m_flashPage = static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
        return Answer{};
    case CameraCommandSet::StartAcquisition:
        return startLocked();
    case CameraCommandSet::StopAcquisition:
        stopLocked();
        return Answer{};
    case CameraCommandSet::ReadFlashPage:
        return Answer{0, flashPageReplyLocked()};
    case CameraCommandSet::ReadProcessSettings:
        return Answer{0, m_process.bytes()};
    case CameraCommandSet::ReadOffsetSettings:
        return zeros(m_model.offsetRecordSize);
    case CameraCommandSet::ReadSensorConfiguration:
        return Answer{0, m_sensor.encode(m_config.deviceId, m_config.deviceVersion)};
    // Actions with no name answer fixed zero-filled replies of 258, 4 or 2 bytes.
    case 15:
        return zeros(258);
    case 16:
    case 19:
        return zeros(4);
    case 21:
    case 23:
        return zeros(2);
    default:
        return Answer{}; // the other actions take their payload and answer nothing
    }
}

std::vector<std::uint8_t> CameraDevice::flashPageReplyLocked() const
{
    // The reply is a little-endian page-number echo followed by the page. Empty fills the page
    // with 0xFF, and WrongPageEcho echoes one page higher. BadChecksum inverts byte 20 and
    // BadPageCount adds one to byte 6, both only on the calibration start page.
    std::vector<std::uint8_t> page = m_flash.readPage(m_flashPage);
    std::uint16_t echo = m_flashPage;
    switch (m_faults.flash) {
    case FlashFault::Empty:
        std::fill(page.begin(), page.end(), 0xFF);
        break;
    case FlashFault::BadChecksum:
        if (m_flashPage == CameraFlash::CalibrationStartPage)
            page[20] = static_cast<std::uint8_t>(~page[20]);
        break;
    case FlashFault::BadPageCount:
        if (m_flashPage == CameraFlash::CalibrationStartPage)
            page[6] = static_cast<std::uint8_t>(page[6] + 1);
        break;
    case FlashFault::WrongPageEcho:
        echo = static_cast<std::uint16_t>(echo + 1);
        break;
    case FlashFault::None:
        break;
    }
    // An N-byte page gives N + 2 bytes; page 5 starts with 05 00.
    std::vector<std::uint8_t> reply(2 + page.size());
    reply[0] = static_cast<std::uint8_t>(echo);
    reply[1] = static_cast<std::uint8_t>(echo >> 8);
    std::copy(page.begin(), page.end(), reply.begin() + 2);
    return reply;
}

DeviceFirmware::Answer CameraDevice::startLocked()
{
    // The count is zeroed before the ignoreStart check, so even an ignored Start resets it.
    m_scansSent = 0;
    if (m_faults.ignoreStart)
        return Answer{};
    // The running acquisition ends first, and its trigger queue is interrupted before the new plan
    // replaces it.
    stopLocked();

    const ProcessRecord& record = m_process;
    Plan plan;
    // A fresh id for each Start, so run() and currentLocked see a restart as a new plan even when
    // the settings are the same.
    plan.id = m_nextPlanId++;
    // A scan count of 0 runs until stopped, as acquire's loop condition shows.
    plan.scanCount = record.value(ProcessRecord::ScanCount, 1);
    // Each output scan averages 2^shift raw scans: a setting of 3 gives 8, and settings above 15
    // count as 15.
    plan.averagingShift =
        static_cast<int>(std::min<std::uint32_t>(record.value(ProcessRecord::Averaging), 15));
    const std::uint32_t source = record.value(ProcessRecord::TriggerSource);
    SyncBus& sync = SyncBus::instance();
    plan.master = sync.isMaster(this);
    // Source 2 waits for external triggers. Source 0 follows when another camera is sync master.
    // Everything else paces itself, including a source-0 master and source 1.
    if (source == 2)
        plan.source = Plan::External;
    else if (source == 0 && !plan.master && sync.hasMaster())
        plan.source = Plan::Follower;
    else
        plan.source = Plan::SelfPaced;

    // The value is multiplied by 1000 to give nanoseconds, so it is taken as microseconds.
    const std::uint64_t integrationNs = std::uint64_t(record.value(ProcessRecord::IntegrationTime)) * 1000;
    const std::uint32_t frequencyX10 = record.value(ProcessRecord::TriggerFrequency);
    // Only the internal trigger (source 1) runs at the trigger frequency; a
    // free-running camera (source 0) starts each raw scan when the last one
    // is integrated.
    const std::uint64_t frequencyNs = source == 1 && frequencyX10 ? 10000000000ull / frequencyX10 : 0;
    // The period is the longest of the integration time, the trigger period and 1 µs: an
    // integration of 20000 µs at 100 Hz gives 20 ms.
    plan.periodNs = std::max<std::uint64_t>({integrationNs, frequencyNs, 1000});
    plan.delayNs = std::uint64_t(readU32(m_delay)) * 1000;
    // -1 is passed when the record has no process speed.
    plan.tickNs = m_model.tickNs(record.has(ProcessRecord::ProcessSpeed)
                                     ? static_cast<int>(record.value(ProcessRecord::ProcessSpeed))
                                     : -1);
    plan.tickOrigin = m_tickOrigin;
    plan.sensorPixels = m_model.pixelCount ? m_model.pixelCount : m_sensor.pixelCount;
    plan.hardwareBinning =
        m_model.binsInHardware(m_config.firmwareMajor) && record.value(ProcessRecord::Binning) != 0;
    plan.compressed = m_model.compresses(m_config.firmwareMajor);
    plan.stateInfo = m_model.stateInfo;
    plan.outCycleCount = record.value(ProcessRecord::OutCycleCount);
    plan.cacheSize = m_cacheSize;
    plan.pixel = m_pixel;
    plan.aux = m_aux;
    plan.startNs = Emulation::nowNs();

    // Each acquisition has triggers of its own, so a thread still leaving the
    // previous one cannot take them.
    plan.triggers = std::make_shared<TriggerQueue>(m_config.triggerCapacity);
    m_plan = plan;
    m_acquiring = true;
    m_scansSent = 0;
    // A follower's queue is registered with the sync bus so the master's emitted triggers reach
    // it.
    if (plan.source == Plan::Follower)
        sync.follow(plan.triggers.get());
    // Wakes run() from its wait slice so the new plan starts without delay.
    m_cv.notify_all();
    return Answer{};
}

void CameraDevice::stopLocked()
{
    // Does nothing when idle. The plan stays stored, so triggersLost still reports on it.
    // Unfollowing before the interrupt stops new triggers from arriving, and the interrupt wakes a
    // thread blocked on the queue.
    if (!m_acquiring)
        return;
    m_acquiring = false;
    if (m_plan.triggers) {
        SyncBus::instance().unfollow(m_plan.triggers.get());
        m_plan.triggers->interrupt();
    }
    m_cv.notify_all();
}

// ---- The acquisition thread -------------------------------------------------

void CameraDevice::startThreads(Bridge& bridge)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_syncMaster)
        SyncBus::instance().setMaster(this);
    m_stopThreads = false;
    // The thread keeps a reference to the bridge, so the bridge has to outlive it until
    // stopThreads joins it.
    m_thread = std::thread([this, &bridge] { run(&bridge); });
}

void CameraDevice::stopThreads()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopThreads = true;
        stopLocked();
        SyncBus::instance().clearMaster(this);
        m_cv.notify_all();
    }
    // A thread cannot join itself, since std::thread::join would throw, so a call from the
    // camera's own thread leaves it running out.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool CameraDevice::currentLocked(std::uint64_t id) const
{
    // A plan goes stale once the threads stop, the acquisition stops, or a later Start replaces
    // its id.
    return !m_stopThreads && m_acquiring && m_plan.id == id;
}

bool CameraDevice::current(std::uint64_t id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return currentLocked(id);
}

// `done` holds the id of the last plan acquired, so each plan runs once; while idle the thread
// wakes every 20 ms to check for stop and new plans.
void CameraDevice::run(Bridge* bridge)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::uint64_t done = 0;
    while (!m_stopThreads) {
        if (!m_acquiring || m_plan.id == done) {
            m_cv.wait_for(lock, WaitSlice);
            continue;
        }
        const Plan plan = m_plan;
        done = plan.id;
        lock.unlock();
        acquire(*bridge, plan);
        lock.lock();
        // Only a plan that is still current and has sent all its scans stops by itself, which lets
        // waitUntilIdle return. A cut or vanish leaves the camera marked as acquiring.
        if (currentLocked(plan.id) && plan.scanCount != 0 && m_scansSent >= plan.scanCount) {
            // All scans sent: the camera stops by itself.
            stopLocked();
        }
    }
}

bool CameraDevice::nextTrigger(const Plan& plan, std::uint64_t raw, std::uint64_t& deviceNs)
{
    // Queued triggers are popped in 20 ms slices between staleness checks. The check after a pop
    // turns away a trigger that arrived just as the plan was stopped.
    if (plan.source != Plan::SelfPaced) {
        while (!plan.triggers->pop(deviceNs, WaitSlice)) {
            if (!current(plan.id))
                return false;
        }
        return current(plan.id);
    }
    // Self-paced trigger times count up from the start: with a 10 ms period, raw scan 0 falls at
    // start + 10 ms and raw scan 1 at start + 20 ms.
    deviceNs = plan.startNs + (raw + 1) * plan.periodNs;
    std::unique_lock<std::mutex> lock(m_mutex);
    // With pacing on, the wait lasts until the real time of the trigger plus the delay; without
    // it, scans follow each other at once.
    if (Emulation::pacing()) {
        const Clock::time_point due = Emulation::realTimeOf(deviceNs + plan.delayNs);
        while (currentLocked(plan.id) && Clock::now() < due)
            m_cv.wait_until(lock, std::min(due, Clock::now() + WaitSlice));
    }
    return currentLocked(plan.id);
}

void CameraDevice::encode(const Plan& plan, const std::vector<std::uint16_t>& pixels,
                          std::vector<std::uint8_t>& stream) const
{
    // The header written here is a placeholder; acquire writes the real ticks and state over it
    // for every scan, cached ones included.
    stream.clear();
    StreamEncoder::Header header;
    header.stateInfo = plan.stateInfo;
    if (plan.compressed)
        StreamEncoder::appendCompressed(stream, header, pixels.data(), pixels.size());
    else
        StreamEncoder::appendPlain(stream, header, pixels.data(), pixels.size());
}

void CameraDevice::applyStreamFault(StreamFault fault, const Plan& plan,
                                    std::vector<std::uint8_t>& stream) const
{
    // firstBlock is taken as the offset of the first compressed block, eight bytes past the
    // header.
    const std::size_t header = StreamEncoder::headerSize(plan.stateInfo);
    const std::size_t firstBlock = header + 8;
    switch (fault) {
    case StreamFault::ShortStream:
        if (!stream.empty())
            stream.pop_back();
        break;
    case StreamFault::LongStream:
        stream.push_back(0);
        break;
    case StreamFault::HeaderOnly:
        stream.resize(std::min(stream.size(), header + 6));
        break;
    case StreamFault::MissingBlocks:
        if (plan.compressed) {
            // Walk the blocks and end the stream where the second half begins.
            std::vector<std::size_t> starts;
            // The low four bits of each block's first byte choose its size. Ten blocks leave the
            // stream ending where block 5 begins, so five remain.
            for (std::size_t pos = firstBlock; pos < stream.size();
                 pos += StreamEncoder::blockSize(stream[pos] & 0x0F))
                starts.push_back(pos);
            if (!starts.empty())
                stream.resize(starts[starts.size() / 2]);
        } else if (stream.size() > header) {
            // Uncompressed pixels are two bytes each, and half of them are kept: 1024 pixels
            // become 512.
            const std::size_t pixels = (stream.size() - header) / 2;
            stream.resize(header + 2 * (pixels / 2));
        }
        break;
    case StreamFault::ZeroBlock:
        if (plan.compressed && stream.size() > firstBlock)
            stream[firstBlock] = 0;
        break;
    case StreamFault::BadSelector:
        if (plan.compressed && stream.size() > firstBlock)
            stream[firstBlock] = static_cast<std::uint8_t>((stream[firstBlock] & 0xF0) | 0x0F);
        break;
    case StreamFault::None:
        break;
    }
}

void CameraDevice::acquire(Bridge& bridge, const Plan& plan)
{
    Channel& channel = streamChannel(bridge);
    const int rawPixels = plan.sensorPixels;
    const int pixels = plan.hardwareBinning ? rawPixels / 2 : rawPixels;
    // The number of raw scans averaged into each output scan.
    const std::uint64_t averaged = std::uint64_t(1) << plan.averagingShift;

    std::vector<std::uint32_t> sums(static_cast<std::size_t>(rawPixels));
    std::vector<std::uint16_t> scan(static_cast<std::size_t>(pixels));
    std::vector<std::vector<std::uint8_t>> cache(plan.cacheSize);
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> packet;
    std::uint64_t raw = 0;

    for (std::uint64_t index = 0; plan.scanCount == 0 || index < plan.scanCount; ++index) {
        // Output scan i uses slot i % cacheSize. An empty slot is rendered and stored, and a full
        // one is replayed without calling the pixel function. With 4 slots, scans 4 to 7 repeat
        // scans 0 to 3.
        std::vector<std::uint8_t>* cached = plan.cacheSize ? &cache[index % plan.cacheSize] : nullptr;
        const bool render = !cached || cached->empty();
        // A scan of one raw scan without binning takes its pixels as they come.
        const bool direct = averaged == 1 && !plan.hardwareBinning;
        if (render && !direct)
            std::fill(sums.begin(), sums.end(), 0);

        std::uint64_t lastNs = 0;
        // Each raw scan takes one trigger, cached or not. raw counts across output scans, so
        // self-paced trigger times carry on without a gap.
        for (std::uint64_t a = 0; a < averaged; ++a, ++raw) {
            std::uint64_t triggerNs = 0;
            if (!nextTrigger(plan, raw, triggerNs))
                return;
            // A master passes each of its trigger times to the cameras that follow it.
            if (plan.master)
                SyncBus::instance().emit(triggerNs);
            // The tick stamp is taken from the last raw scan's trigger plus the delay.
            lastNs = triggerNs + plan.delayNs;
            if (render && direct) {
                for (int p = 0; p < rawPixels; ++p)
                    scan[static_cast<std::size_t>(p)] = plan.pixel(raw, p);
            } else if (render) {
                for (int p = 0; p < rawPixels; ++p)
                    sums[static_cast<std::size_t>(p)] += plan.pixel(raw, p);
            }
        }

        if (render) {
            for (int p = 0; !direct && p < pixels; ++p) {
                if (plan.hardwareBinning) {
                    // Each pair is averaged after the shift: 1000 and 1003 give 1001.
                    const std::uint32_t a = sums[std::size_t(2 * p)] >> plan.averagingShift;
                    const std::uint32_t b = sums[std::size_t(2 * p + 1)] >> plan.averagingShift;
                    scan[std::size_t(p)] = static_cast<std::uint16_t>((a + b) / 2);
                } else {
                    // Eight raw values of 1000 add up to 8000, and 8000 >> 3 gives 1000; 2^15 ×
                    // 65535 still fits in 32 bits.
                    scan[std::size_t(p)] =
                        static_cast<std::uint16_t>(sums[std::size_t(p)] >> plan.averagingShift);
                }
            }
            encode(plan, scan, stream);
            if (cached)
                *cached = stream;
        } else {
            stream = *cached;
        }

        StreamEncoder::Header header;
        header.stateInfo = plan.stateInfo;
        // Ticks wrap at 32 bits: a 1000 ns tick and lastNs of 5,000,000 give origin + 5000.
        header.ticks = static_cast<std::uint32_t>(plan.tickOrigin + lastNs / plan.tickNs);
        if (plan.stateInfo) {
            const bool aux = plan.aux && plan.aux(index);
            const std::uint32_t cycle = plan.outCycleCount ? std::uint32_t(index % plan.outCycleCount) : 0;
            // Bit 0 holds the aux level and bits 1 to 5 the cycle index: with 3 cycles, scan 7
            // with aux set gives cycle 1 and state 0x03.
            header.state = static_cast<std::uint8_t>((aux ? 1 : 0) | ((cycle & 0x1F) << 1));
        }
        // A stream cut shorter than a header by an earlier fault is left without one.
        if (stream.size() >= StreamEncoder::headerSize(plan.stateInfo))
            StreamEncoder::writeHeader(stream.data(), header);

        // The faults are copied under the lock, so a test can change them between scans and each
        // scan sees one consistent set.
        Faults faults;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            faults = m_faults;
        }
        // Comparing index - first with count avoids the overflow that first + count could cause.
        if (faults.stream != StreamFault::None && index >= faults.streamFirst
            && index - faults.streamFirst < faults.streamCount)
            applyStreamFault(faults.stream, plan, stream);

        packet.clear();
        PacketEncoder::appendReply(packet, 0, 0, stream);
        const bool cut = faults.cut && faults.cutScan == index;
        if (cut)
            packet.resize(std::min(packet.size(), faults.cutBytes));

        // Back-pressure: the scan waits in 20 ms slices for room under the 256 KiB of pending
        // bytes and is dropped if the plan goes stale meanwhile.
        while (!channel.waitForRoom(MaxPending, WaitSlice)) {
            if (!current(plan.id))
                return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A Stop that came during the wait stops the send. Sending and counting together under
            // the lock means waitForScans sees a scan only once its bytes are on the channel.
            if (!currentLocked(plan.id))
                return;
            channel.send(packet);
            ++m_scansSent;
            m_cv.notify_all();
        }
        if (cut)
            return; // silent until the next Start
        // vanishAfter counts scans sent: 3 vanishes right after scan index 2.
        if (faults.vanishAfter != 0 && index + 1 == faults.vanishAfter) {
            requestVanish();
            return;
        }
    }
}

} // namespace sim
