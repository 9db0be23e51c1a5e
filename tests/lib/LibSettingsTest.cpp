// Acquisition setters against emulated set-ups: every refusal with its code
// and text in the order of the checks, every accepted value as the emulated
// camera receives it at the next run, and a refused value changing nothing
// the cameras receive.

#include "LibTestSupport.h"

#include <cmath>
#include <limits>

using namespace libtest;
using F = sim::ProcessRecord::Field;

namespace {

// The delay record's value instead of a process-record field.
constexpr int kDelay = -2;
// kDelay and kNoCheck share Row::field with process-record fields converted to int. kDelay makes
// checkRows read the first camera's delay record, and kNoCheck makes it check only that the call
// and the following run throw nothing.
constexpr int kNoCheck = -1;

// One setter call and what it must lead to. A row whose code is Ex::NoError must be accepted; any
// other code must be thrown with that code and description. Rows are applied in order to one
// document, so each row sees the settings left by the rows before it.
struct Row
{
    std::string name;
    std::function<void(Doc&)> call;
    // Compared with throwsCode for refusals; never looked at for accepted rows.
    Ex::ErrorCode code;      // NoError: accepted
    std::string description; // for a refusal
    // An F value converted to int, or kDelay, or kNoCheck. Only the first camera in checkRows'
    // list is examined.
    int field = kNoCheck;    // for an accepted value: what the first camera receives
    // Compared exactly against what the camera holds, so a setter's scaling shows up here, e.g. a
    // frequency of 2.4 gives 24.
    std::uint32_t value = 0;
};

// Leaves field at kNoCheck and value at 0; rows that name only the code pass an empty description
// to throwsCode.
Row refused(std::string name, std::function<void(Doc&)> call, Ex::ErrorCode code,
            std::string description = "")
{
    return Row{std::move(name), std::move(call), code, std::move(description)};
}

// The description is empty and never used; with field left at kNoCheck the row asserts only that
// the call and the next run throw nothing.
Row accepted(std::string name, std::function<void(Doc&)> call, int field = kNoCheck, std::uint32_t value = 0)
{
    return Row{std::move(name), std::move(call), Ex::NoError, "", field, value};
}

// Everything the cameras hold after a run: process and delay records.
std::vector<std::uint8_t> received(const std::vector<std::shared_ptr<sim::CameraDevice>>& cameras)
{
    // Concatenates, camera by camera, the process record and then the delay record. Two snapshots
    // are equal only if every byte of every camera's records is unchanged, which is how a refused
    // setter is shown to have changed nothing.
    std::vector<std::uint8_t> bytes;
    for (const auto& camera : cameras) {
        const auto process = camera->processRecord();
        const auto delay = camera->delayRecord();
        bytes.insert(bytes.end(), process.begin(), process.end());
        bytes.insert(bytes.end(), delay.begin(), delay.end());
    }
    return bytes;
}

// A short run; the external input of every camera is fired meanwhile, so a
// run with trigger mode 2 gets its triggers too.
void run(Doc& document, const std::vector<std::shared_ptr<sim::CameraDevice>>& cameras)
{
    // The trigger thread fires every camera's external input about once a millisecond until the
    // run has returned or thrown. This lets rows that switch to trigger mode 2 still finish their
    // run.
    std::atomic<bool> done{false};
    std::thread triggers([&] {
        while (!done) {
            for (const auto& camera : cameras)
                camera->fireTriggers();
            std::this_thread::sleep_for(1ms);
        }
    });
    // thrownBy catches whatever the run throws, so done is set and the thread is joined on every
    // path. A std::thread destroyed while still joinable would call std::terminate.
    const Thrown thrown = thrownBy([&] { document.runMeasurement(); });
    done = true;
    triggers.join();
    // The run must throw nothing (thrown.other stays "nothing"); on failure the library
    // exception's description is printed.
    EXPECT_EQ(thrown.other, "nothing") << thrown.exception.getDescription();
}

std::uint32_t delayOf(const sim::CameraDevice& camera)
{
    // Exactly four bytes are expected. A longer record is flagged by the EXPECT, and only its
    // first four bytes are read.
    const auto bytes = camera.delayRecord();
    EXPECT_EQ(bytes.size(), 4u);
    std::uint32_t value = 0;
    // Little-endian: byte i is shifted left by 8*i. For example, bytes A0 86 01 00 (hex) give
    // 0x000186A0 = 100000, the largest delay accepted.
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i)
        value |= std::uint32_t(bytes[i]) << (8 * i);
    return value;
}

void checkRows(Doc& document, const std::vector<std::shared_ptr<sim::CameraDevice>>& cameras,
               const std::vector<Row>& rows)
{
    // The first run with 2 scans gives the cameras their records, so the first refused row has a
    // baseline to compare against. Every later run also uses this scan count unless a row changes
    // it.
    document.setScanCount(2);
    run(document, cameras);
    std::vector<std::uint8_t> before = received(cameras);
    // A refused row must throw its code and text, and after another run the records must equal the
    // baseline. An accepted row must not throw, and after a run its value is read from the first
    // camera's held record or delay record.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.code != Ex::NoError) {
            // The run after the refusal is what would carry a half-applied value to the cameras;
            // comparing only before a run would miss it.
            EXPECT_TRUE(throwsCode([&] { row.call(document); }, row.code, row.description));
            run(document, cameras);
            EXPECT_EQ(received(cameras), before) << "a refused value reached a camera";
        } else {
            const Thrown thrown = thrownBy([&] { row.call(document); });
            EXPECT_EQ(thrown.other, "nothing") << thrown.exception.getDescription();
            run(document, cameras);
            if (row.field == kDelay) {
                EXPECT_EQ(delayOf(*cameras.front()), row.value);
            } else if (row.field != kNoCheck) {
                // Only the held process record of cameras.front() is read. In the mixed set-up
                // this is the master, so values are never checked on the follower here.
                EXPECT_EQ(heldRecord(*cameras.front()).value(F(row.field), 0xDEAD), row.value);
            }
        }
        // The baseline is retaken after every row, so an accepted row's change is not mistaken for
        // a later refused row's effect.
        before = received(cameras);
    }
}

// Used by the frequency rows to show that non-finite values are refused by the range check like
// any out-of-range number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

} // namespace

// Each test builds its own document and plugs cameras on the emulated bus provided by EmulatedBus.
class LibSettings : public EmulatedBus
{
protected:
    // A single-device set-up of this model.
    void single(Doc::SingleDeviceType type, const Model& model, const std::vector<Row>& rows)
    {
        // A fresh Doc per call, so settings from one model's rows never carry over to another
        // model's rows.
        const auto camera = plugCamera(model);
        Doc document;
        document.initialiseSingleDevice(type, false);
        checkRows(document, {camera}, rows);
    }
};

// The rows show how values are encoded. Averaging is stored as the exponent, so
// HardwareAveraging_256 gives 8. Frequency is stored in tenths: 9000 gives 90000 and 2.4 gives 24.
// IntegrationMode_Standard gives field value 0 and Synchronised gives 1. A sync-out of 5 is valid
// as a value but unsupported here, hence a different text from 6 or -1.
TEST_F(LibSettings, Camera18WithEverything)
{
    // (18,1), firmware 6, 1024-pixel sensor: averaging to 2^8, resolutions,
    // trigger sources 0 to 2, both integration modes, sync-out 0 to 4,
    // aux-out 0 to 5, cycle counting, no clock speeds, integration time
    // [2, 400000] us, trigger frequency [2.4, 9000].
    single(
        Doc::SingleDevice_18_1, {18, 1, 6},
        {
            refused(
                "averaging 9", [](Doc& d) { d.setHardwareAveraging(Doc::HardwareAveraging_512); },
                Ex::HardwareAveragingOutOfRange, "HW averaging must be in the range [0 .. 8]."),
            refused(
                "averaging -1", [](Doc& d) { d.setHardwareAveraging(Doc::HardwareAveraging(-1)); },
                Ex::HardwareAveragingOutOfRange, "HW averaging must be in the range [0 .. 8]."),
            accepted(
                "averaging 8", [](Doc& d) { d.setHardwareAveraging(Doc::HardwareAveraging_256); },
                F::Averaging, 8),
            accepted(
                "averaging 0", [](Doc& d) { d.setHardwareAveraging(Doc::HardwareAveraging_1); }, F::Averaging,
                0),
            refused(
                "scan count 0", [](Doc& d) { d.setScanCount(0); }, Ex::ScanCountOutOfRange,
                "Scan count must be in the range [1 .. 60000]."),
            refused(
                "scan count 60001", [](Doc& d) { d.setScanCount(60001); }, Ex::ScanCountOutOfRange),
            accepted(
                "scan count 60000, then 3",
                [](Doc& d) {
                    // 60000 is accepted, but the scan count is set back to 3 before the row's run,
                    // so the run stays short and the record shows 3.
                    d.setScanCount(60000);
                    d.setScanCount(3);
                },
                F::ScanCount, 3),
            refused(
                "trigger mode 3", [](Doc& d) { d.setTriggerMode(Doc::TriggerMode(3)); },
                Ex::InvalidTriggerMode, "Invalid trigger mode value."),
            refused(
                "trigger mode -1", [](Doc& d) { d.setTriggerMode(Doc::TriggerMode(-1)); },
                Ex::InvalidTriggerMode, "Invalid trigger mode value."),
            accepted(
                "trigger mode 2", [](Doc& d) { d.setTriggerMode(Doc::TriggerMode_ExternalUntimed); },
                F::TriggerSource, 2),
            accepted(
                "trigger mode 0", [](Doc& d) { d.setTriggerMode(Doc::TriggerMode_Internal); },
                F::TriggerSource, 0),
            refused(
                "integration mode 2", [](Doc& d) { d.setIntegrationMode(Doc::IntegrationMode(2)); },
                Ex::InvalidIntegrationMode, "Invalid integration mode value."),
            accepted(
                "integration mode 1 is mode 0",
                [](Doc& d) { d.setIntegrationMode(Doc::IntegrationMode_Standard); }, F::IntegrationMode, 0),
            accepted(
                "integration mode 0 is mode 1",
                [](Doc& d) { d.setIntegrationMode(Doc::IntegrationMode_Synchronised); }, F::IntegrationMode,
                1),
            // (Mode 1 takes the sync-out port for itself; the sync-out
            // rows below need mode 0.)
            accepted(
                "integration mode 1 again",
                [](Doc& d) { d.setIntegrationMode(Doc::IntegrationMode_Standard); }, F::IntegrationMode, 0),
            refused(
                "cycle count 32", [](Doc& d) { d.setOutCycleCount(32); }, Ex::CycleCountOutOfRange,
                "Cycle count out of range."),
            refused(
                "cycle count 0", [](Doc& d) { d.setOutCycleCount(0); }, Ex::CycleCountOutOfRange),
            accepted(
                "cycle count 31", [](Doc& d) { d.setOutCycleCount(31); }, F::OutCycleCount, 31),
            // Without clock speeds the value is not even looked at.
            refused(
                "clock speed 5", [](Doc& d) { d.setScanClockSpeed(Doc::ScanClockSpeed(5)); },
                Ex::ClockSpeedNotSupported, "Unsupported clock speed"),
            refused(
                "clock speed 0", [](Doc& d) { d.setScanClockSpeed(Doc::ScanClockSpeed_Fast); },
                Ex::ClockSpeedNotSupported),
            refused(
                "delay -1", [](Doc& d) { d.setTriggerDelay(-1); }, Ex::TriggerDelayOutOfRange,
                "Trigger delay must be in the range [0 .. 100000] us."),
            refused(
                "delay 100001", [](Doc& d) { d.setTriggerDelay(100001); }, Ex::TriggerDelayOutOfRange),
            accepted(
                "delay 100000", [](Doc& d) { d.setTriggerDelay(100000); }, kDelay, 100000),
            accepted(
                "delay 0", [](Doc& d) { d.setTriggerDelay(0); }, kDelay, 0),
            refused(
                "integration 1", [](Doc& d) { d.setIntegrationTime(1); }, Ex::IntegrationTimeOutOfRange,
                "Integration time must be in the range [2 .. 400000] us."),
            refused(
                "integration 400001", [](Doc& d) { d.setIntegrationTime(400001); },
                Ex::IntegrationTimeOutOfRange),
            accepted(
                "integration 400000", [](Doc& d) { d.setIntegrationTime(400000); }, F::IntegrationTime,
                400000),
            accepted(
                "integration 2", [](Doc& d) { d.setIntegrationTime(2); }, F::IntegrationTime, 2),
            refused(
                "frequency 2.3", [](Doc& d) { d.setInternalTriggerFrequency(2.3); },
                Ex::TriggerFrequencyOutOfRange,
                "Internal trigger frequency must be in the range [2.4 .. 9000] us."),
            refused(
                "frequency 9000.5", [](Doc& d) { d.setInternalTriggerFrequency(9000.5); },
                Ex::TriggerFrequencyOutOfRange),
            refused(
                "frequency NaN", [](Doc& d) { d.setInternalTriggerFrequency(kNaN); },
                Ex::TriggerFrequencyOutOfRange),
            refused(
                "frequency infinite", [](Doc& d) { d.setInternalTriggerFrequency(kInfinity); },
                Ex::TriggerFrequencyOutOfRange),
            refused(
                "frequency -infinite", [](Doc& d) { d.setInternalTriggerFrequency(-kInfinity); },
                Ex::TriggerFrequencyOutOfRange),
            accepted(
                "frequency 9000", [](Doc& d) { d.setInternalTriggerFrequency(9000); }, F::TriggerFrequency,
                90000),
            accepted(
                "frequency 2.4", [](Doc& d) { d.setInternalTriggerFrequency(2.4); }, F::TriggerFrequency, 24),
            refused(
                "sync out 6", [](Doc& d) { d.setSyncOutMode(Doc::OutPortMode(6)); }, Ex::InvalidSyncOutMode,
                "Invalid Sync out mode value."),
            refused(
                "sync out -1", [](Doc& d) { d.setSyncOutMode(Doc::OutPortMode(-1)); }, Ex::InvalidSyncOutMode,
                "Invalid Sync out mode value."),
            refused(
                "sync out 5", [](Doc& d) { d.setSyncOutMode(Doc::OutPortMode_5); }, Ex::InvalidSyncOutMode,
                "Unsupported Sync out mode value."),
            accepted(
                "sync out 4", [](Doc& d) { d.setSyncOutMode(Doc::OutPortMode_CycleOut4); }, F::SyncOutMode,
                4),
            refused(
                "aux out 6", [](Doc& d) { d.setAuxOutMode(Doc::OutPortMode(6)); }, Ex::InvalidAuxOutMode,
                "Invalid Aux out mode value."),
            accepted(
                "aux out 3", [](Doc& d) { d.setAuxOutMode(Doc::OutPortMode_CycleOut3); }, F::AuxOutMode, 3),
            // Any value above 2 is resolution 3; the record's byte 15 carries it.
            accepted(
                "resolution 7 is 3", [](Doc& d) { d.setResolution(Doc::Resolution(7)); }, F::Property15, 3),
            accepted(
                "resolution 1", [](Doc& d) { d.setResolution(Doc::Resolution_1); }, F::Property15, 1),
            accepted(
                "resolution -1 is 3", [](Doc& d) { d.setResolution(Doc::Resolution(-1)); }, F::Property15, 3),
        });
}

// Slow maps to process speed 0 and Fast to 1. Unlike the (18,1), a clock speed of 5 is refused as
// an invalid value, because this model has clock speeds. Cycle counting being unsupported is
// reported before the count's range, so 5 and 32 give the same refusal.
TEST_F(LibSettings, Camera13WithClockSpeedsAndOnlyIntegrationMode0)
{
    // (13,1), firmware 2: clock speeds, integration mode {0}, sync-out {0, 2},
    // no aux-out modes, no cycle counting, no resolutions.
    single(Doc::SingleDevice_13_1, {13, 1, 2},
           {
               refused(
                   "clock speed 5", [](Doc& d) { d.setScanClockSpeed(Doc::ScanClockSpeed(5)); },
                   Ex::InvalidClockSpeed, "Invalid clock speed value."),
               accepted(
                   "clock speed 1 is speed 0", [](Doc& d) { d.setScanClockSpeed(Doc::ScanClockSpeed_Slow); },
                   F::ProcessSpeed, 0),
               accepted(
                   "clock speed 0 is speed 1", [](Doc& d) { d.setScanClockSpeed(Doc::ScanClockSpeed_Fast); },
                   F::ProcessSpeed, 1),
               refused(
                   "integration mode 0 needs mode 1",
                   [](Doc& d) { d.setIntegrationMode(Doc::IntegrationMode_Synchronised); },
                   Ex::InvalidIntegrationMode, "Unsupported integration mode value."),
               // Not counting cycles decides before the value does.
               refused(
                   "cycle count 32", [](Doc& d) { d.setOutCycleCount(32); }, Ex::CycleCountingNotSupported,
                   "Cycle counting not supported."),
               refused(
                   "cycle count 5", [](Doc& d) { d.setOutCycleCount(5); }, Ex::CycleCountingNotSupported),
               refused(
                   "sync out 1", [](Doc& d) { d.setSyncOutMode(Doc::OutPortMode_1); }, Ex::InvalidSyncOutMode,
                   "Unsupported Sync out mode value."),
               accepted(
                   "sync out 2", [](Doc& d) { d.setSyncOutMode(Doc::OutPortMode_2); }, F::SyncOutMode, 2),
               refused(
                   "aux out 0", [](Doc& d) { d.setAuxOutMode(Doc::OutPortMode_0); }, Ex::InvalidAuxOutMode,
                   "Unsupported Aux out mode value."),
               refused(
                   "resolution 0", [](Doc& d) { d.setResolution(Doc::Resolution_0); },
                   Ex::ResolutionNotSupported, "Resolution not supported by device."),
               refused(
                   "integration 100001", [](Doc& d) { d.setIntegrationTime(100001); },
                   Ex::IntegrationTimeOutOfRange, "Integration time must be in the range [2 .. 100000] us."),
               accepted(
                   "trigger mode 2", [](Doc& d) { d.setTriggerMode(Doc::TriggerMode_ExternalUntimed); },
                   F::TriggerSource, 2),
           });
}

// Three single-device set-ups in one test, each with its own ranges in the refusal texts. A model
// without internal trigger frequency reports the range [0 .. 0].
TEST_F(LibSettings, OlderCamerasNarrowTheRanges)
{
    // (11,1), firmware 1: no internal trigger frequency (every positive
    // frequency is refused), trigger sources {0, 1}.
    single(Doc::SingleDevice_11_1, {11, 1, 1},
           {
               refused(
                   "frequency 1", [](Doc& d) { d.setInternalTriggerFrequency(1.0); },
                   Ex::TriggerFrequencyOutOfRange,
                   "Internal trigger frequency must be in the range [0 .. 0] us."),
               refused(
                   "trigger mode 2", [](Doc& d) { d.setTriggerMode(Doc::TriggerMode_ExternalUntimed); },
                   Ex::InvalidTriggerMode, "Unsupported trigger mode value."),
               refused(
                   "integration 5001", [](Doc& d) { d.setIntegrationTime(5001); },
                   Ex::IntegrationTimeOutOfRange, "Integration time must be in the range [2 .. 5000] us."),
           });
    // Resets the emulated bus before the next set-up plugs its own camera; the previous camera and
    // document are no longer used.
    sim::Bus::instance().reset();
    // (5,1): averaging up to 2^15.
    single(Doc::SingleDevice_5_1, {5, 1, 2},
           {
               refused(
                   "averaging 16", [](Doc& d) { d.setHardwareAveraging(Doc::HardwareAveraging(16)); },
                   Ex::HardwareAveragingOutOfRange, "HW averaging must be in the range [0 .. 15]."),
               accepted(
                   "averaging 1", [](Doc& d) { d.setHardwareAveraging(Doc::HardwareAveraging_2); },
                   F::Averaging, 1),
           });
    // Reset again so the firmware-4 (18,1) is set up with only its own camera on the bus.
    sim::Bus::instance().reset();
    // (18,1) before firmware 5 has no resolutions.
    single(Doc::SingleDevice_18_1, {18, 1, 4},
           {
               refused(
                   "resolution 0", [](Doc& d) { d.setResolution(Doc::Resolution_0); },
                   Ex::ResolutionNotSupported, "Resolution not supported by device."),
           });
}

// With a master and a follower, each check must suit both cameras: trigger mode 2 is refused
// because the firmware-4 follower lacks it. A resolution is accepted because it is applied through
// the master alone.
TEST_F(LibSettings, MixedCamerasAggregate)
{
    // A firmware-6 master and a firmware-4 follower: trigger sources and
    // every other set must suit both, a resolution only one of them.
    const auto master = plugCamera({18, 1, 6}, 1, true);
    // Firmware 4 is below the level that has resolutions, as the single-device test above shows.
    const auto follower = plugCamera({18, 1, 4}, 2, false);
    const std::string path = m_scratch.write(
        "mixed.xml", script(cameraElement(*master, 1, true) + cameraElement(*follower, 2, false)
                            + "<calculation name=\"c\"><measurement camera=\"1\"/></calculation>"));
    Doc document;
    document.initialiseScript(path);
    // checkRows reads values from the master only; the follower is examined separately after the
    // rows.
    checkRows(document, {master, follower},
              {
                  refused(
                      "trigger mode 2", [](Doc& d) { d.setTriggerMode(Doc::TriggerMode_ExternalUntimed); },
                      Ex::InvalidTriggerMode, "Unsupported trigger mode value."),
                  accepted(
                      "resolution 2", [](Doc& d) { d.setResolution(Doc::Resolution_2); }, F::Property15, 2),
              });
    // The follower's record has no resolution byte; it follows the master.
    EXPECT_FALSE(heldRecord(*follower).has(F::Property15));
    // After the refused trigger mode 2, the follower's trigger source still holds 0.
    EXPECT_EQ(heldRecord(*follower).value(F::TriggerSource), 0u);
}

// A calculation with auxgate="1" makes the aux port carry the gate. Ordinary aux-out modes such as
// 0 are then unsupported, while mode 5 is accepted and reaches the camera.
TEST_F(LibSettings, AuxGatingTakesTheAuxPortForTheGate)
{
    const auto camera = plugCamera({18, 1, 6});
    const std::string path =
        m_scratch.write("gated.xml", script(cameraElement(*camera, 1, true)
                                            + "<calculation name=\"gated\" auxgate=\"1\" gatestate=\"1\">"
                                              "<measurement camera=\"1\"/></calculation>"));
    Doc document;
    document.initialiseScript(path);
    // Same row procedure as the single-device tests, on the one camera of the script.
    checkRows(document, {camera},
              {
                  refused(
                      "aux out 0", [](Doc& d) { d.setAuxOutMode(Doc::OutPortMode_0); }, Ex::InvalidAuxOutMode,
                      "Unsupported Aux out mode value."),
                  accepted(
                      "aux out 5", [](Doc& d) { d.setAuxOutMode(Doc::OutPortMode_5); }, F::AuxOutMode, 5),
              });
}
