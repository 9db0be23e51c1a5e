/*
 * Checks the device list, device info and EEPROM records that the simulated bus reports through
 * the D2XX calls. Each test plugs bridges into the bus from the SimBusTest fixture and then reads
 * the list or opens a channel. The tests cover how two-channel chips split into A and B entries
 * and how location ids are grouped. They also cover how open or busy channels are listed, and how
 * the count from the last FT_CreateDeviceInfoList caps FT_GetDeviceInfoList. EEPROM reads must
 * match the chip's record version, and a programmed serial only shows in the list after a port
 * cycle.
 */
#include "SimBusFixture.h"

#include <cstring>

using sim::Bridge;
using sim::BridgeConfig;

namespace {

// Expected list entries for one chip: one serial and description per channel, and the Flags value
// each entry must carry.
struct ListShape {
    FT_DEVICE chip;
    DWORD id;
    std::vector<std::string> serials;
    std::vector<std::string> descriptions;
    ULONG hiSpeed;
};

class DeviceListShapes : public SimBusTest, public ::testing::WithParamInterface<ListShape> {};

TEST_P(DeviceListShapes, ListsOneEntryPerChannel)
{
    const ListShape& shape = GetParam();
    BridgeConfig config;
    config.chip = shape.chip;
    config.serialNumber = "KVBP01801";
    config.description = "Camera";
    // Serial and description are the same for every chip; a two-channel chip lists them with an A
    // or B letter appended.
    bus().plug(config);

    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), shape.serials.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].Type, shape.chip);
        EXPECT_EQ(nodes[i].ID, shape.id);
        EXPECT_EQ(nodes[i].Flags, shape.hiSpeed);
        EXPECT_STREQ(nodes[i].SerialNumber, shape.serials[i].c_str());
        EXPECT_STREQ(nodes[i].Description, shape.descriptions[i].c_str());
        // No channel is open here, so every entry has a null handle.
        EXPECT_EQ(nodes[i].ftHandle, nullptr);
    }
    if (nodes.size() == 2) {
        EXPECT_NE(nodes[0].LocId, nodes[1].LocId);
        // Masking the low four bits leaves the bridge's group, which both channels share while
        // their full ids differ.
        EXPECT_EQ(nodes[0].LocId & ~0xFu, nodes[1].LocId & ~0xFu);
    }
}

// Only the 2232H lists two entries, and only the 2232H and 232H carry the high-speed flag.
INSTANTIATE_TEST_SUITE_P(
    Chips, DeviceListShapes,
    ::testing::Values(
        ListShape{FT_DEVICE_232R, 0x04036001, {"KVBP01801"}, {"Camera"}, 0},
        ListShape{FT_DEVICE_2232H, 0x04036010, {"KVBP01801A", "KVBP01801B"}, {"Camera A", "Camera B"}, FT_FLAGS_HISPEED},
        ListShape{FT_DEVICE_232H, 0x04036014, {"KVBP01801"}, {"Camera"}, FT_FLAGS_HISPEED},
        ListShape{FT_DEVICE_X_SERIES, 0x04036015, {"KVBP01801"}, {"Camera"}, 0}));

TEST_F(SimBusTest, BridgesKeepDistinctLocationGroupsInPlugOrder)
{
    auto first = bus().plug(BridgeConfig::ft2232h("KVBP01801"));
    auto single = bus().plug(BridgeConfig::ft232r("KVAA00501"));
    auto second = bus().plug(BridgeConfig::ft2232h("KVBP01802"));

    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_STREQ(nodes[0].SerialNumber, "KVBP01801A");
    EXPECT_STREQ(nodes[1].SerialNumber, "KVBP01801B");
    EXPECT_STREQ(nodes[2].SerialNumber, "KVAA00501");
    EXPECT_STREQ(nodes[3].SerialNumber, "KVBP01802A");
    EXPECT_STREQ(nodes[4].SerialNumber, "KVBP01802B");
    // The group of each bridge is taken from its first entry: index 0, then 2 for the
    // single-channel bridge, then 3.
    const DWORD groups[] = {nodes[0].LocId & ~0xFu, nodes[2].LocId & ~0xFu, nodes[3].LocId & ~0xFu};
    EXPECT_NE(groups[0], groups[1]);
    EXPECT_NE(groups[0], groups[2]);
    EXPECT_NE(groups[1], groups[2]);
    EXPECT_EQ(nodes[3].LocId & ~0xFu, nodes[4].LocId & ~0xFu);
}

TEST_F(SimBusTest, ChosenLocationIdIsChannelAsAndBFollows)
{
    auto config = BridgeConfig::ft2232h("KVBP01801");
    // With channel A at 0x21, channel B takes the next id, 0x22.
    config.locationId = 0x21;
    bus().plug(config);
    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].LocId, 0x21u);
    EXPECT_EQ(nodes[1].LocId, 0x22u);
}

TEST_F(SimBusTest, OpenedAndBusyChannelsAreListedWithIdZero)
{
    auto bridge = bus().plug(BridgeConfig::ft2232h("KVBP01801"));
    FT_HANDLE handle = openSerial("KVBP01801B");
    ASSERT_NE(handle, nullptr);

    auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].ID, 0x04036010u);
    // An entry opened here is listed with ID 0, the opened flag, an empty serial and its handle,
    // but it keeps its chip type.
    EXPECT_EQ(nodes[1].ID, 0u);
    EXPECT_EQ(nodes[1].Flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);
    EXPECT_STREQ(nodes[1].SerialNumber, "");
    EXPECT_EQ(nodes[1].ftHandle, handle);
    EXPECT_EQ(nodes[1].Type, static_cast<ULONG>(FT_DEVICE_2232H));

    // With opened entries no longer hidden, the open channel B lists its real ID and serial again.
    bus().setOpenedEntriesHidden(false);
    nodes = deviceList();
    EXPECT_EQ(nodes[1].ID, 0x04036010u);
    EXPECT_STREQ(nodes[1].SerialNumber, "KVBP01801B");

    // Held by another process: listed like an open channel, and it cannot
    // be opened here.
    bus().setOpenedEntriesHidden(true);
    // A channel held elsewhere is listed like an open one, so channel A shows ID 0, and opening
    // index 0 fails.
    bridge->fifo().setBusyElsewhere(true);
    nodes = deviceList();
    EXPECT_EQ(nodes[0].ID, 0u);
    FT_HANDLE other = nullptr;
    EXPECT_EQ(FT_Open(0, &other), FT_DEVICE_NOT_OPENED);

    // Closing the handle brings channel B's full entry back.
    EXPECT_EQ(FT_Close(handle), FT_OK);
    nodes = deviceList();
    EXPECT_EQ(nodes[1].ID, 0x04036010u);
}

TEST_F(SimBusTest, InfoListNeverExceedsTheCountOfTheLastCreate)
{
    bus().plug(BridgeConfig::ft232r("KVAA00501"));
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);

    // This bridge is plugged after the count was taken, so the next info list still reports one
    // entry, however many are plugged.
    bus().plug(BridgeConfig::ft2232h("KVBP01801"));
    FT_DEVICE_LIST_INFO_NODE nodes[1];
    DWORD filled = 0;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &filled), FT_OK);
    EXPECT_EQ(filled, 1u);

    // A fresh create counts the 232R and both 2232H channels: 1 + 2 = 3.
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 3u);
}

TEST_F(SimBusTest, DeviceInfoOfAnOpenChannel)
{
    bus().plug(BridgeConfig::ft2232h("KVBP01801", "Camera"));
    FT_HANDLE handle = openSerial("KVBP01801A");
    FT_DEVICE type = 0;
    DWORD id = 0;
    char serial[16] = {};
    char description[64] = {};
    ASSERT_EQ(FT_GetDeviceInfo(handle, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(type, static_cast<FT_DEVICE>(FT_DEVICE_2232H));
    EXPECT_EQ(id, 0x04036010u);
    EXPECT_STREQ(serial, "KVBP01801A");
    // The open channel reports its lettered serial and description, as in the list.
    EXPECT_STREQ(description, "Camera A");
}

// ---- EEPROM ---------------------------------------------------------------

struct EeStrings {
    // Buffers that a record built by record() points into, so an EeStrings must outlive every
    // record built from it.
    char manufacturer[FT_EE_MANUFACTURER_SIZE] = {};
    char manufacturerId[FT_EE_MANUFACTURER_ID_SIZE] = {};
    char description[FT_EE_DESCRIPTION_SIZE] = {};
    char serial[FT_EE_SERIAL_NUMBER_SIZE] = {};

    // Zeroes every field, then sets the two signatures and the version that FT_EE_Read checks, and
    // points the four string fields at this struct's buffers.
    FT_PROGRAM_DATA record(DWORD version)
    {
        FT_PROGRAM_DATA data;
        std::memset(&data, 0, sizeof data);
        data.Signature1 = FT_EE_SIGNATURE1;
        data.Signature2 = FT_EE_SIGNATURE2;
        data.Version = version;
        data.Manufacturer = manufacturer;
        data.ManufacturerId = manufacturerId;
        data.Description = description;
        data.SerialNumber = serial;
        return data;
    }
};

struct EeCase {
    FT_DEVICE chip;
    DWORD version;
};

class ProgramDataRecords : public SimBusTest, public ::testing::WithParamInterface<EeCase> {};

// Each chip accepts only its own record version, 2 for the 232R, 3 for the 2232H and 5 for the
// 232H, and any other version or a bad signature is rejected.
TEST_P(ProgramDataRecords, AnswerOnlyTheChipsVersion)
{
    BridgeConfig config;
    config.chip = GetParam().chip;
    config.serialNumber = "KVBP01801";
    config.description = "Camera";
    auto bridge = bus().plug(config);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);

    EeStrings strings;
    FT_PROGRAM_DATA data = strings.record(GetParam().version);
    ASSERT_EQ(FT_EE_Read(handle, &data), FT_OK);
    EXPECT_STREQ(strings.serial, "KVBP01801"); // no channel letter in the EEPROM
    EXPECT_STREQ(strings.description, "Camera");
    EXPECT_STREQ(strings.manufacturer, "FTDI");
    EXPECT_STREQ(strings.manufacturerId, "FT");
    EXPECT_EQ(data.VendorId, 0x0403);

    // The loop skips the chip's own version, so only the two wrong versions are tried.
    for (DWORD wrong : {2u, 3u, 5u}) {
        if (wrong == GetParam().version)
            continue;
        FT_PROGRAM_DATA other = strings.record(wrong);
        EXPECT_EQ(FT_EE_Read(handle, &other), FT_INVALID_PARAMETER) << "version " << wrong;
    }
    FT_PROGRAM_DATA badSignature = strings.record(GetParam().version);
    badSignature.Signature2 = 0;
    EXPECT_EQ(FT_EE_Read(handle, &badSignature), FT_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Chips, ProgramDataRecords,
                         ::testing::Values(EeCase{FT_DEVICE_232R, 2}, EeCase{FT_DEVICE_2232H, 3},
                                           EeCase{FT_DEVICE_232H, 5}));

// An X-series chip is read only through FT_EEPROM_Read with a matching deviceType; the older
// FT_EE_Read call is not supported for it.
TEST_F(SimBusTest, XSeriesRecordIsReadThroughTheEepromCall)
{
    bus().plug(BridgeConfig::ftX("KVAB00501", "PD"));
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);

    EeStrings strings;
    FT_EEPROM_X_SERIES record;
    std::memset(&record, 0, sizeof record);
    record.common.deviceType = FT_DEVICE_X_SERIES;
    ASSERT_EQ(FT_EEPROM_Read(handle, &record, sizeof record, strings.manufacturer,
                             strings.manufacturerId, strings.description, strings.serial),
              FT_OK);
    EXPECT_STREQ(strings.serial, "KVAB00501");
    EXPECT_STREQ(strings.description, "PD");

    record.common.deviceType = FT_DEVICE_232R;
    EXPECT_EQ(FT_EEPROM_Read(handle, &record, sizeof record, strings.manufacturer,
                             strings.manufacturerId, strings.description, strings.serial),
              FT_INVALID_PARAMETER);
    FT_PROGRAM_DATA data = strings.record(2);
    EXPECT_EQ(FT_EE_Read(handle, &data), FT_NOT_SUPPORTED);
}

// An unprogrammed EEPROM lists no serial and makes the read fail with FT_EEPROM_NOT_PROGRAMMED.
TEST_F(SimBusTest, BlankEepromReportsNotProgrammedAndListsNoSerial)
{
    auto config = BridgeConfig::ft232r("KVAA00501");
    config.programmed = false;
    bus().plug(config);
    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_STREQ(nodes[0].SerialNumber, "");

    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    EeStrings strings;
    // The stale text shows that the failed read still clears the serial buffer.
    std::strcpy(strings.serial, "stale");
    FT_PROGRAM_DATA data = strings.record(2);
    EXPECT_EQ(FT_EE_Read(handle, &data), FT_EEPROM_NOT_PROGRAMMED);
    EXPECT_STREQ(strings.serial, "");
}

TEST_F(SimBusTest, ProgrammedEepromShowsInTheListAfterThePortCycles)
{
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501", "Old"));
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);

    EeStrings strings;
    std::strcpy(strings.manufacturer, "FTDI");
    std::strcpy(strings.manufacturerId, "FT");
    std::strcpy(strings.description, "New");
    std::strcpy(strings.serial, "KVAA00502");
    FT_PROGRAM_DATA data = strings.record(2);
    data.MaxPower = 200;
    // Programming changes the EEPROM at once, but the channel's listed serial keeps its old value.
    ASSERT_EQ(FT_EE_Program(handle, &data), FT_OK);
    EXPECT_EQ(bridge->eeprom().serialNumber, "KVAA00502");
    EXPECT_EQ(bridge->eeprom().maxPower, 200);
    EXPECT_EQ(bridge->channel(0).listSerialNumber(), "KVAA00501");

    // The new serial and description reach the list only after the port cycles and the handle is
    // closed.
    ASSERT_EQ(FT_CyclePort(handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_STREQ(nodes[0].SerialNumber, "KVAA00502");
    EXPECT_STREQ(nodes[0].Description, "New");
}

} // namespace
