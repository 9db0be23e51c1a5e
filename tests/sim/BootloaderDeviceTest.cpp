// An emulated bridge with its bootloader, reached only through the D2XX calls
// the way the host library reaches a real device.
#include "SimBootloaderDevice.h"
#include "SimBus.h"
#include "d2xx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sim::BootloaderDevice;
using sim::BootloaderResponder;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Must equal the responder's access key; sending it ahead of Reset is what lets the bridge
// re-enumerate.
const std::string kAccessKey = "6F1C2A4E-93B7-4D58-A0E2-7C35B19D8F46";

// A framed request with no payload: type 0x05, the request id low byte first, the code, and a zero
// payload length.
Bytes frame(std::uint32_t id, std::uint8_t code)
{
    return {0x05, std::uint8_t(id), std::uint8_t(id >> 8), std::uint8_t(id >> 16), std::uint8_t(id >> 24), code, 0, 0};
}

// The list index of the entry showing this serial number, or -1.
int listIndex(const std::string& serial)
{
    // FT_CreateDeviceInfoList builds the snapshot that FT_GetDeviceInfoList then reads; a failed
    // call or an empty list also gives -1.
    DWORD count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK || count == 0)
        return -1;
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    if (FT_GetDeviceInfoList(nodes.data(), &count) != FT_OK)
        return -1;
    for (DWORD i = 0; i < count; ++i)
        if (serial == nodes[i].SerialNumber)
            return int(i);
    return -1;
}

FT_HANDLE openBySerial(const std::string& serial)
{
    const int index = listIndex(serial);
    // These are EXPECTs, not ASSERTs, so a missing device is reported and the test continues with
    // a null handle.
    EXPECT_GE(index, 0) << serial << " is not listed";
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_Open(index, &handle), FT_OK);
    // Read and write timeouts of 200 ms make a read with no reply return short instead of
    // blocking.
    EXPECT_EQ(FT_SetTimeouts(handle, 200, 200), FT_OK);
    return handle;
}

FT_STATUS write(FT_HANDLE handle, Bytes bytes)
{
    DWORD written = 0;
    const FT_STATUS status = FT_Write(handle, bytes.data(), DWORD(bytes.size()), &written);
    // A successful write must have sent every byte; a failing status is returned for the caller to
    // check.
    EXPECT_TRUE(status != FT_OK || written == bytes.size());
    return status;
}

Bytes read(FT_HANDLE handle, std::size_t count)
{
    Bytes bytes(count);
    DWORD got = 0;
    EXPECT_EQ(FT_Read(handle, bytes.data(), DWORD(count), &got), FT_OK);
    // Trimmed to what arrived, so a short or timed-out read shows up as a shorter vector.
    bytes.resize(got);
    return bytes;
}

DWORD queued(FT_HANDLE handle)
{
    DWORD rx = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle, &rx), FT_OK);
    return rx;
}

// GetBootloaderInfo, PrepareUserSignatureRead, ReadUserSignature: returns the page.
Bytes readSignaturePage(FT_HANDLE handle)
{
    // The info request goes out in two writes, as a host may split it.
    const Bytes info = frame(11, BootloaderResponder::GetBootloaderInfo);
    write(handle, Bytes(info.begin(), info.begin() + 3));
    write(handle, Bytes(info.begin() + 3, info.end()));
    // The four data bytes are the four-byte info form: FF, the page size 0x0100 high byte first,
    // and 01 for a required write unlock.
    EXPECT_EQ(read(handle, 12), (Bytes{0x05, 11, 0, 0, 0, 0x00, 0x04, 0x00, 0xFF, 0x01, 0x00, 0x01}));

    write(handle, frame(12, BootloaderResponder::PrepareUserSignatureRead));
    EXPECT_EQ(read(handle, 8), (Bytes{0x05, 12, 0, 0, 0, 0x00, 0x00, 0x00}));

    write(handle, frame(13, BootloaderResponder::ReadUserSignature));
    const Bytes header = read(handle, 8);
    EXPECT_EQ(header, (Bytes{0x05, 13, 0, 0, 0, 0x00, 0x02, 0x01})); // 258 bytes follow
    // The page and its two-byte trailer come back in one 258-byte read. The trailer must be 0xFF
    // 0xFF before it is cut off, leaving the 256-byte page.
    Bytes page = read(handle, 258);
    EXPECT_EQ(page.size(), 258u);
    if (page.size() != 258u)
        return {};
    EXPECT_EQ(page[256], 0xFF);
    EXPECT_EQ(page[257], 0xFF);
    page.resize(256);
    // Nothing may remain queued, or the next request would read leftover bytes.
    EXPECT_EQ(queued(handle), 0u);
    return page;
}

std::string serialOf(const Bytes& page)
{
    // The serial is read from the nine bytes starting at offset 44 of the signature page.
    return std::string(page.begin() + 44, page.begin() + 44 + 9);
}

class BootloaderDeviceTest : public ::testing::Test
{
protected:
    // The bus is a process-wide singleton. Resetting it before and after each test keeps devices
    // plugged by one test out of the next test's device list.
    void SetUp() override { sim::Bus::instance().reset(); }
    void TearDown() override { sim::Bus::instance().reset(); }
};

} // namespace

TEST_F(BootloaderDeviceTest, TwoChannelAndSingleChannelBridgesAnswerOnTheirCommandChannel)
{
    // The two-channel bridge appears as two list entries, its serial with A or B appended, and is
    // reached through B. The single-channel bridge is listed under its plain serial.
    const auto camera = BootloaderDevice::plug(FT_DEVICE_2232H, "KVBP01801", 5, 2);
    const auto module = BootloaderDevice::plug(FT_DEVICE_232R, "KVAP01101", 3, 1);

    struct Case
    {
        std::string listed;
        std::string serial;
        Bytes firmware;
    };
    const Case cases[] = {
        {"KVBP01801B", "KVBP01801", {0x00, 0x05, 0x00, 0x02}},
        {"KVAP01101", "KVAP01101", {0x00, 0x03, 0x00, 0x01}},
    };
    std::vector<FT_HANDLE> handles;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        FT_HANDLE handle = openBySerial(c.listed);
        handles.push_back(handle);
        const Bytes page = readSignaturePage(handle);
        ASSERT_EQ(page.size(), 256u);
        EXPECT_EQ(Bytes(page.begin(), page.begin() + 4), (Bytes{0x35, 0x72, 0xD1, 0x02}));
        EXPECT_EQ(serialOf(page), c.serial);
        // Bytes 64 to 67 hold the last two numbers passed to plug, each as two bytes high byte
        // first: 5 and 2 give 00 05 00 02.
        EXPECT_EQ(Bytes(page.begin() + 64, page.begin() + 68), c.firmware);
    }

    // The FIFO channel of the FT2232H carries no bootloader.
    FT_HANDLE fifo = openBySerial("KVBP01801A");
    write(fifo, frame(14, BootloaderResponder::GetBootloaderInfo));
    EXPECT_EQ(queued(fifo), 0u);
    EXPECT_EQ(queued(handles[0]), 0u);
    // Three events each: the split info request, the prepare and the read; the FIFO write reached
    // neither bootloader.
    EXPECT_EQ(camera->bootloader().events().size(), 3u);
    EXPECT_EQ(module->bootloader().events().size(), 3u);

    for (FT_HANDLE handle : handles)
        EXPECT_EQ(FT_Close(handle), FT_OK);
    EXPECT_EQ(FT_Close(fifo), FT_OK);
}

TEST_F(BootloaderDeviceTest, ResetWithTheAccessKeyReEnumeratesTheBridge)
{
    const auto device = BootloaderDevice::plug(FT_DEVICE_232R, "KVBP01101", 2, 0);
    FT_HANDLE handle = openBySerial("KVBP01101");
    ASSERT_EQ(readSignaturePage(handle).size(), 256u);

    // A reset without the key is ignored.
    write(handle, {BootloaderResponder::Reset});
    EXPECT_EQ(device->bridge()->enumerations(), 1);

    // The key and Reset are immediate bytes sent in one unframed write. The bridge then enumerates
    // a second time, and the bootloader counts one reset.
    Bytes keyAndReset = {BootloaderResponder::SendAccessKey};
    keyAndReset.insert(keyAndReset.end(), kAccessKey.begin(), kAccessKey.end());
    keyAndReset.push_back(BootloaderResponder::Reset);
    write(handle, keyAndReset);
    EXPECT_EQ(device->bridge()->enumerations(), 2);
    EXPECT_EQ(device->bootloader().state().resetCount, 1);

    // The old handle is dead; the device is listed again and answers afresh.
    EXPECT_NE(write(handle, frame(1, BootloaderResponder::GetBootloaderInfo)), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    handle = openBySerial("KVBP01101");
    const Bytes page = readSignaturePage(handle);
    ASSERT_EQ(page.size(), 256u);
    EXPECT_EQ(serialOf(page), "KVBP01101");
    EXPECT_EQ(FT_Close(handle), FT_OK);
}
