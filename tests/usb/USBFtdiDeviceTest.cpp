/*
 * Checks how USBFtdiDevice turns a D2XX device-info list into devices, and how it writes a chip's
 * EEPROM. The helpers build Info entries by hand. groupInfoList groups them and
 * createFromInfoGroup builds one device per group. describe renders each device as a string of
 * serial, description and sockets, so whole results compare as vectors. The enumeration tests plug
 * simulated bridges into the sim::Bus singleton and call enumerate() or configureUSB() on what it
 * finds. The fixture resets the bus before and after each test so that plugged bridges, faults and
 * recorded calls do not carry over.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "USBFtdiBufferedSocket.h"
#include "USBFtdiDevice.h"
#include "USBFtdiSocket.h"
#include "TransportFakes.h"

using namespace usbtest;

namespace {

// Builds one list entry as the driver would report it. The whole node is zeroed first, so fields
// not set here are zero and texts shorter than their field end in a terminator. The copy length is
// capped at the field size, so a text as long as the field fills it with no terminator.
USBFtdiDevice::Info entry(int index, DWORD id, FT_DEVICE type, DWORD location, const char* serial,
                          const char* description)
{
    USBFtdiDevice::Info info;
    // Needed because memcpy writes no terminator; without it, short texts would run into leftover
    // bytes.
    std::memset(&info.node, 0, sizeof(info.node));
    info.node.ID = id;
    info.node.Type = type;
    info.node.LocId = location;
    // Fill the fields completely when the text is as long as the field:
    // nothing may be read past them.
    std::memcpy(info.node.SerialNumber, serial, std::min(std::strlen(serial), sizeof(info.node.SerialNumber)));
    std::memcpy(info.node.Description, description,
                std::min(std::strlen(description), sizeof(info.node.Description)));
    info.index = index;
    return info;
}

// One channel of a two-channel 2232H bridge. The channel letter is the last character of the
// serial and description, and the expected results show it dropped: "KVBP01801A" and "KVBP01801B"
// become the one serial "KVBP01801".
USBFtdiDevice::Info pairChannel(int index, DWORD location, const char* serial, const char* description)
{
    return entry(index, FT_ID_2232H, FT_DEVICE_2232H, location, serial, description);
}

// A single-channel entry with the fixed description "USB Camera". The type stays FT_DEVICE_232R
// whatever id is passed.
USBFtdiDevice::Info single(int index, DWORD location, const char* serial, DWORD id = FT_ID_232R)
{
    return entry(index, id, FT_DEVICE_232R, location, serial, "USB Camera");
}

// "serial|description|sockets": L<n> the serial line (attribute set), F<n> the
// stream channel, C<n> a plain command channel, n the list index.
std::string describe(const CT<USBDevice>::Ptr& device)
{
    std::string text = device->getSerialNumberText().toStdString() + "|" + device->getDescription().toStdString() + "|";
    for (const CT<USBISocket>::Ptr& socket : device->getSockets()) {
        // USBFtdiSocket is tested first. A socket of neither class gets only its number, with no
        // letter before it.
        if (auto* line = dynamic_cast<USBFtdiSocket*>(socket.get()))
            text += (line->hasAttribute(USBFtdiSocket::SerialLine) ? "L" : "C");
        else if (dynamic_cast<USBFtdiBufferedSocket*>(socket.get()))
            text += "F";
        // The number is the socket's list index, so "L1F0" means a serial line at index 1 and a
        // stream channel at index 0.
        text += std::to_string(socket->getSocketNumber());
    }
    return text;
}

// A group for which createFromInfoGroup returns null adds nothing, so a rejected group only
// shortens the result and does not fail the build.
std::vector<std::string> build(const QVector<USBFtdiDevice::Info>& list)
{
    std::vector<std::string> devices;
    for (const auto& group : USBFtdiDevice::groupInfoList(list)) {
        if (CT<USBFtdiDevice>::Ptr device = USBFtdiDevice::createFromInfoGroup(group))
            devices.push_back(describe(device));
    }
    return devices;
}

} // namespace

TEST(FtdiDeviceListTest, GroupsListEntriesIntoDevices)
{
    struct Case
    {
        const char* name;
        QVector<USBFtdiDevice::Info> list;
        std::vector<std::string> devices;
    };
    // The first two cases show the role follows the channel letter, not the list order. A is
    // always the stream channel and B the serial line, even when B is listed first. In the bridge
    // case the bridge at 0x21 comes out before the one at 0x31 that was listed first. A lone
    // channel, letters other than A and B, two A channels, or two single chips at one location
    // each give no device.
    const std::vector<Case> cases = {
        {"pair A then B",
         {pairChannel(0, 0x21, "KVBP01801A", "USB Camera A"), pairChannel(1, 0x22, "KVBP01801B", "USB Camera B")},
         {"KVBP01801|USB Camera|L1F0"}},
        {"pair B then A",
         {pairChannel(0, 0x22, "KVBP01801B", "USB Camera B"), pairChannel(1, 0x21, "KVBP01801A", "USB Camera A")},
         {"KVBP01801|USB Camera|L0F1"}},
        {"two bridges, larger location listed first",
         {pairChannel(0, 0x31, "KVBP02001A", "Cam2 A"), pairChannel(1, 0x32, "KVBP02001B", "Cam2 B"),
          pairChannel(2, 0x21, "KVBP01801A", "Cam1 A"), pairChannel(3, 0x22, "KVBP01801B", "Cam1 B")},
         {"KVBP01801|Cam1|L3F2", "KVBP02001|Cam2|L1F0"}},
        {"a lone channel", {pairChannel(0, 0x21, "KVBP01801A", "USB Camera A")}, {}},
        {"entry with ID 0 is skipped",
         {entry(0, 0, FT_DEVICE_232R, 0x40, "", ""), single(1, 0x50, "KVBP00501")},
         {"KVBP00501|USB Camera|C1"}},
        {"single chip at the location a pair clears to",
         {single(0, 0x20, "KVBP00501"), pairChannel(1, 0x21, "KVBP01801A", "USB Camera A"),
          pairChannel(2, 0x22, "KVBP01801B", "USB Camera B")},
         {"KVBP01801|USB Camera|L2F1", "KVBP00501|USB Camera|C0"}},
        {"pair letters not A and B",
         {pairChannel(0, 0x21, "KVBP01801A", "USB Camera A"), pairChannel(1, 0x22, "KVBP01801C", "USB Camera C")},
         {}},
        {"pair with two A channels",
         {pairChannel(0, 0x21, "KVBP01801A", "USB Camera A"), pairChannel(1, 0x22, "KVBP01801A", "USB Camera A")},
         {}},
        {"two single chips sharing a location", {single(0, 0x40, "KVBP00501"), single(1, 0x40, "KVBP00502")}, {}},
        {"texts filling their fields without terminator",
         {single(0, 0x40, "KVBP005010001XYZ",
                 FT_ID_232R)},
         {"KVBP005010001XYZ|USB Camera|C0"}},
        {"empty list", {}, {}},
    };
    for (const Case& c : cases) {
        // Names the failing case in the test output, since all cases share one test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(c.list), c.devices);
    }

    // The description fills the 64-byte field with no terminator; getting back exactly 64
    // characters shows the text is read only up to the field's end.
    const auto longDescription = std::string(64, 'd');
    const auto device = USBFtdiDevice::createFromInfoGroup(
        {entry(0, FT_ID_232R, FT_DEVICE_232R, 0x40, "KVBP00501", longDescription.c_str())});
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getDescription().size(), 64);
}

TEST(FtdiDeviceListTest, IdentityFromTheListText)
{
    // The descriptor and the serial's validity are parsed from the serial text alone; list index 3
    // plays no part in them.
    const auto device = USBFtdiDevice::createFromInfoGroup({single(3, 0x40, "KVBP018020007")});
    ASSERT_TRUE(device);
    // The device's ID is the node ID from the list entry.
    EXPECT_EQ(device->getID(), static_cast<int>(FT_ID_232R));
    EXPECT_TRUE(device->isSupported());
    EXPECT_TRUE(device->getSerialNumber().isValid());
    EXPECT_EQ(device->getDescriptor(), USBDeviceDescriptor(18, 2));
    EXPECT_EQ(device->getFirmwareVersion(), USBFirmwareVersion(0, 0));

    // A lower-case serial still parses as valid but is not supported, so support asks more than a
    // valid serial number.
    const auto lower = USBFtdiDevice::createFromInfoGroup({single(0, 0x40, "kvbp01801")});
    EXPECT_FALSE(lower->isSupported());
    EXPECT_TRUE(lower->getSerialNumber().isValid());

    // The descriptor holds what parsed before the first bad field.
    const auto broken = USBFtdiDevice::createFromInfoGroup({single(0, 0x40, "KVBP018ZZ")});
    EXPECT_FALSE(broken->getSerialNumber().isValid());
    // The first field still holds its parsed value, although the serial as a whole is invalid.
    EXPECT_EQ(broken->getDescriptor().deviceID, 18);

    // Equality is by identity; the copy shares sockets and firmware version.
    device->setFirmwareVersion(USBFirmwareVersion(5, 1));
    // The firmware version is set before cloning, so the clone's value below can only come from
    // the original.
    const auto copy = device->clone();
    EXPECT_TRUE(*copy == *device);
    EXPECT_EQ(copy->getFirmwareVersion(), USBFirmwareVersion(5, 1));
    EXPECT_EQ(copy->getPrimarySocket(), device->getPrimarySocket());
    // A single-chip device has only its primary socket, so there are no secondary sockets to
    // share.
    EXPECT_TRUE(copy->getSecondarySockets().isEmpty());
    // The two devices differ in serial, so equality is false.
    EXPECT_FALSE(*lower == *device);
}

class FtdiEnumerationTest : public ::testing::Test
{
protected:
    // The bus is a process-wide singleton, so each test starts and ends with no bridges and no
    // faults.
    void SetUp() override { sim::Bus::instance().reset(); }
    void TearDown() override { sim::Bus::instance().reset(); }
};

TEST_F(FtdiEnumerationTest, EnumeratesTheBus)
{
    // An empty bus gives an empty list, not a failure.
    EXPECT_TRUE(USBFtdiDevice::enumerate(false).isEmpty());

    sim::Bus::instance().plug(sim::BridgeConfig::ft2232h("KVBP01801"));
    // The bridge takes list indices 0 and 1, so the single chip plugged after it gets index 2.
    sim::Bus::instance().plug(sim::BridgeConfig::ft232r("kvbp00501", "Lower"));
    auto all = USBFtdiDevice::enumerate(false);
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(describe(all[0]), "KVBP01801|USB Camera|L1F0");
    EXPECT_EQ(describe(all[1]), "kvbp00501|Lower|C2");
    // With true, only devices that pass isSupported are kept, which drops the lower-case serial.
    auto supported = USBFtdiDevice::enumerate(true);
    ASSERT_EQ(supported.size(), 1);
    EXPECT_EQ(supported[0]->getSerialNumberText(), QStringLiteral("KVBP01801"));
}

// Only the two channels of a two-channel bridge share a location once its low
// bits are cleared; single-channel chips on neighbouring ports stay apart.
TEST_F(FtdiEnumerationTest, SingleChipsOnNeighbouringPortsAreDevicesOfTheirOwn)
{
    sim::BridgeConfig left = sim::BridgeConfig::ft232r("KVBP00501", "Left");
    // 0x41 and 0x42 are neighbouring ports; the expected result keeps them as two devices.
    left.locationId = 0x41;
    sim::BridgeConfig right = sim::BridgeConfig::ft232h("KVBP01801", "Right");
    right.locationId = 0x42;
    sim::BridgeConfig pair = sim::BridgeConfig::ft2232h("KVBP02001", "Pair");
    // The pair's channels take list indices 2 and 3, after the two single chips.
    pair.locationId = 0x51;
    for (const sim::BridgeConfig& config : {left, right, pair})
        sim::Bus::instance().plug(config);

    std::vector<std::string> devices;
    for (const auto& device : USBFtdiDevice::enumerate(false))
        devices.push_back(describe(device));
    EXPECT_EQ(devices,
              (std::vector<std::string>{"KVBP00501|Left|C0", "KVBP01801|Right|C1", "KVBP02001|Pair|L3F2"}));
}

TEST_F(FtdiEnumerationTest, ListFailuresGiveNoDevices)
{
    auto bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft2232h("KVBP01801"));
    for (const char* call : {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList"}) {
        SCOPED_TRACE(call);
        // The named call returns FT_IO_ERROR; either failing list call gives no devices at all,
        // not a partial list.
        sim::Bus::instance().injectFault({call, FT_IO_ERROR, 1, 1, -1, -1});
        EXPECT_TRUE(USBFtdiDevice::enumerate(false).isEmpty());
    }
    // A channel held elsewhere is listed with ID 0: the other alone is no device.
    bridge->channel(sim::Bridge::ChannelB).setBusyElsewhere(true);
    // Channel A is still listed, but alone it makes no device.
    EXPECT_TRUE(USBFtdiDevice::enumerate(false).isEmpty());
}

TEST_F(FtdiEnumerationTest, ConfigureUsbWritesTheEepromOfEachChip)
{
    struct Case
    {
        const char* name;
        sim::BridgeConfig config;
    };
    // A blank chip with an empty serial must still be writable; it is expected to be programmed
    // afterwards.
    sim::BridgeConfig blank = sim::BridgeConfig::ft232r("");
    blank.programmed = false;
    const std::vector<Case> cases = {
        {"FT232R", sim::BridgeConfig::ft232r("KVBP00501")},
        {"FT232H", sim::BridgeConfig::ft232h("KVBP00501")},
        {"FT2232H", sim::BridgeConfig::ft2232h("KVBP00501")},
        {"FT-X", sim::BridgeConfig::ftX("KVBP00501")},
        {"blank FT232R", blank},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, so only this case's bridge is on the bus and enumerate finds exactly one
        // device.
        sim::Bus::instance().reset();
        auto bridge = sim::Bus::instance().plug(c.config);
        auto devices = USBFtdiDevice::enumerate(false);
        ASSERT_EQ(devices.size(), 1);
        USBDevice::Config config;
        config.serialNumber = QStringLiteral("KVBP0180100071234"); // longer than the field
        config.description = QStringLiteral("Line Camera");
        config.maxPower = 250;
        config.selfPowered = true;
        // Calls made during enumeration are cleared, so only configureUSB's calls are checked.
        sim::Bus::instance().clearCalls();
        const USBResult result = devices[0]->configureUSB(config);
        EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();

        const sim::Eeprom eeprom = bridge->eeprom();
        EXPECT_TRUE(eeprom.programmed);
        // The 17-character serial is cut to its first 15 characters.
        EXPECT_EQ(eeprom.serialNumber, "KVBP01801000712");
        EXPECT_EQ(eeprom.description, "Line Camera");
        EXPECT_EQ(eeprom.maxPower, 250);
        EXPECT_TRUE(eeprom.selfPowered);
        // The manufacturer fields are written although Config sets none of them.
        EXPECT_EQ(eeprom.manufacturer, "FTDI");
        EXPECT_EQ(eeprom.manufacturerId, "FT");
        const auto names = callTexts(sim::Bus::instance().calls());
        ASSERT_GE(names.size(), 2u);
        // The EEPROM write ends by cycling the port and then closing the handle, in that order.
        EXPECT_EQ(names[names.size() - 2], "FT_CyclePort()");
        EXPECT_EQ(names.back(), "FT_Close()");
        // Every channel is closed, including both channels of the two-channel bridge.
        for (int i = 0; i < bridge->channelCount(); ++i)
            EXPECT_FALSE(bridge->channel(i).isOpen());
    }
}

// A step of the EEPROM write that fails ends it: its status is the result,
// the chip is closed and not cycled, and the EEPROM keeps its contents.
TEST_F(FtdiEnumerationTest, ConfigureUsbStopsAtAFailingStepAndClosesTheChip)
{
    struct Case
    {
        const char* name;
        sim::BridgeConfig config;
        const char* failingCall;
    };
    const std::vector<Case> cases = {
        {"chip type unreadable", sim::BridgeConfig::ft232r("KVBP00501"), "FT_GetDeviceInfo"},
        {"EEPROM unreadable", sim::BridgeConfig::ft232r("KVBP00501"), "FT_EE_Read"},
        {"EEPROM not written", sim::BridgeConfig::ft2232h("KVBP00501"), "FT_EE_Program"},
        {"FT-X EEPROM not written", sim::BridgeConfig::ftX("KVBP00501"), "FT_EEPROM_Program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus::instance().reset();
        auto bridge = sim::Bus::instance().plug(c.config);
        auto devices = USBFtdiDevice::enumerate(false);
        ASSERT_EQ(devices.size(), 1);
        // Only the call name is set; the fault's other fields keep their defaults.
        sim::Fault fault;
        fault.call = c.failingCall;
        sim::Bus::instance().injectFault(fault);
        sim::Bus::instance().clearCalls();
        USBDevice::Config config;
        config.serialNumber = QStringLiteral("KVBP00501000799");

        // Whichever step fails, the result text is the same.
        EXPECT_EQ(devices[0]->configureUSB(config).getDescription(), QStringLiteral("Communication error"));
        const auto names = callTexts(sim::Bus::instance().calls());
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "FT_Close()");
        EXPECT_EQ(std::count(names.begin(), names.end(), "FT_CyclePort()"), 0);
        // The serial is still the one the bridge was plugged with, so the EEPROM was not changed.
        EXPECT_EQ(bridge->eeprom().serialNumber, "KVBP00501");
        for (int i = 0; i < bridge->channelCount(); ++i)
            EXPECT_FALSE(bridge->channel(i).isOpen());
    }
}

// A broken invariant names the failed expression and the source file relative
// to the source root: no build machine's path ends up in the library.
TEST(FtdiDeviceListTest, BrokenInvariantNamesTheSourceRelativeToTheRoot)
{
    // A default-constructed device has no sockets, so getPrimarySocket trips its assertion.
    // EXPECT_DEATH runs it in a child process and matches the regular expression against what the
    // child writes to stderr.
    USBFtdiDevice device;
    EXPECT_DEATH(
        device.getPrimarySocket(),
        "^ASSERT: \"!m_sockets\\.isEmpty\\(\\)\" in file src/usb/USBFtdiDevice\\.cpp, line [0-9]+\n");
}
