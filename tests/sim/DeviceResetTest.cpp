// Resetting emulated devices: the bootloader's access key and reset, and a
// port cycle, each restart the device at its power-on state on a fresh
// enumeration.
#include "EmulatedDeviceFixture.h"
#include "SimBootloaderKeys.h"
#include "SimCameraDevice.h"
#include "SimPdDevice.h"

#include <thread>

using namespace simtest;
using sim::CameraDevice;
using sim::PdDevice;
using namespace std::chrono_literals;

namespace {

// The (18,1) firmware 6 record a camera holds at power-on.
const Bytes kPowerOnRecord = {0x00, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x10, 0x27, 0x00,
                              0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0x03, 0x00};

Bytes accessKey()
{
    const std::string key = sim::BootloaderKeys::fromEnvironment().accessKey;
    Bytes bytes = {0x06};
    bytes.insert(bytes.end(), key.begin(), key.end());
    return bytes;
}

bool waitListed(const std::string& serial, bool listed)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((listIndex(serial) >= 0) != listed) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Leaves the camera acquiring until stopped, with a delay record set.
void configureAndStart(HostChannel& host)
{
    Acquisition a;
    a.scanCount = 0;
    a.integrationUs = 1000;
    ASSERT_EQ(host.call(1, 0x21, processRecord(18, 1, 6, a))->status, 0);
    ASSERT_EQ(host.call(2, 0x22, u32(500))->status, 0);
    ASSERT_EQ(host.call(3, 0x2C)->status, 0);
}

} // namespace

class DeviceResetTest : public EmulatedDeviceTest
{};

TEST_F(DeviceResetTest, AccessKeyAndResetRestartTheCameraOnAFreshEnumeration)
{
    sim::Bus::instance().setReenumerationDelay(1000ms); // long enough to look at the list meanwhile
    auto camera = CameraDevice::plug(18, 1, 6);
    auto pd = PdDevice::plug();
    const std::string commandSerial = camera->serialNumber() + "B";
    EXPECT_EQ(listIndex(pd->serialNumber()), 2);

    HostChannel host(commandSerial);
    configureAndStart(host);
    ASSERT_TRUE(camera->acquiring());

    // Bytes after the reset are lost with the device's old life.
    ASSERT_EQ(host.write(concat({accessKey(), {0x02}, {0x05, 9, 0, 0, 0, 0x43, 0, 0}})), FT_OK);
    EXPECT_EQ(camera->bridge()->enumerations(), 2);
    EXPECT_FALSE(camera->acquiring());
    FT_STATUS status = FT_OK;
    host.read(1, &status);
    EXPECT_EQ(status, FT_IO_ERROR);

    // Off the list while it re-enumerates: the PD module moves up.
    EXPECT_EQ(listIndex(commandSerial), -1);
    EXPECT_EQ(listIndex(pd->serialNumber()), 0);
    ASSERT_TRUE(waitListed(commandSerial, true));
    EXPECT_EQ(listIndex(pd->serialNumber()), 2);

    HostChannel again(commandSerial);
    EXPECT_EQ(again.call(4, 0x43)->data, kPowerOnRecord);
    EXPECT_EQ(camera->delayRecord(), u32(0));
    EXPECT_EQ(camera->bootloader().state().resetCount, 1);
    EXPECT_EQ(camera->commands(0x43).size(), 1u); // the request sent after the reset never arrived
}

TEST_F(DeviceResetTest, ResetWithoutTheAccessKeyChangesNothing)
{
    auto camera = CameraDevice::plug(18, 1, 6);
    HostChannel host(camera->serialNumber() + "B");
    configureAndStart(host);
    ASSERT_EQ(host.write({0x02}), FT_OK);
    EXPECT_EQ(camera->bridge()->enumerations(), 1);
    EXPECT_TRUE(camera->acquiring());
    EXPECT_EQ(host.call(4, 0x22, u32(7))->status, 0);
}

TEST_F(DeviceResetTest, PortCycleRestartsCameraAndPdModule)
{
    auto camera = CameraDevice::plug(18, 1, 6);
    auto pd = PdDevice::plug();
    HostChannel cameraHost(camera->serialNumber() + "B");
    HostChannel pdHost(pd->serialNumber());
    configureAndStart(cameraHost);
    ASSERT_EQ(
        pdHost.call(1, 0x20, {0x01, 0x0A, 0x00, 0x02, 0x00, 0x01, 0x00, 0x40, 0x42, 0x0F, 0x00})->status, 0);
    ASSERT_EQ(pdHost.call(2, 0x24)->status, 0);

    ASSERT_EQ(FT_CyclePort(cameraHost.handle()), FT_OK);
    ASSERT_EQ(FT_CyclePort(pdHost.handle()), FT_OK);
    EXPECT_FALSE(camera->acquiring());
    EXPECT_FALSE(pd->started());
    EXPECT_EQ(camera->processRecord(), kPowerOnRecord);
    EXPECT_EQ(pd->settingsRecord(),
              (Bytes{0x00, 0x14, 0x00, 0x02, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x00}));
    EXPECT_EQ(camera->bridge()->enumerations(), 2);
    EXPECT_EQ(pd->bridge()->enumerations(), 2);

    // Both answer again on fresh handles.
    HostChannel cameraAgain(camera->serialNumber() + "B");
    HostChannel pdAgain(pd->serialNumber());
    EXPECT_EQ(cameraAgain.call(3, 0x43)->data, kPowerOnRecord);
    EXPECT_EQ(pdAgain.call(4, 0x40)->status, 0);
}

// A reset device that leaves late stays listed, and answers on its handle,
// until its departure delay has passed or the host next opens a device,
// whichever comes first; then it is away for the re-enumeration delay.
TEST_F(DeviceResetTest, ResetDeviceLeavesLateWhenTheBusSaysSo)
{
    sim::Bus::instance().setDepartureDelay(100ms);
    sim::Bus::instance().setReenumerationDelay(300ms);
    auto camera = CameraDevice::plug(12, 1, 1);
    auto pd = PdDevice::plug();
    const std::string serial = camera->serialNumber();
    ASSERT_EQ(listIndex(serial), 0);
    ASSERT_EQ(listIndex(pd->serialNumber()), 1);

    {
        // By time: still there at once, then away, then back.
        HostChannel host(serial);
        ASSERT_EQ(FT_CyclePort(host.handle()), FT_OK);
        EXPECT_EQ(host.call(1, 0x43)->status, 0);
        host.close(); // an open entry is listed without its serial number
        EXPECT_EQ(listIndex(serial), 0);
        EXPECT_EQ(camera->bridge()->enumerations(), 1);
        ASSERT_TRUE(waitListed(serial, false));
        EXPECT_EQ(camera->bridge()->enumerations(), 2);
        ASSERT_TRUE(waitListed(serial, true));
    }
    {
        // At the next open: the position the host read before it is stale.
        HostChannel host(serial);
        ASSERT_EQ(FT_CyclePort(host.handle()), FT_OK);
        host.close();
        const int pdIndex = listIndex(pd->serialNumber());
        EXPECT_EQ(pdIndex, 1);
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_Open(pdIndex, &handle), FT_DEVICE_NOT_FOUND);
        EXPECT_EQ(camera->bridge()->enumerations(), 3);
        EXPECT_EQ(listIndex(pd->serialNumber()), 0);
    }
}
