// The bootloader client end to end: the library's transport over the
// simulated bus, talking to an emulated device bootloader byte for byte.
#include "Bootloader.h"
#include "BootloaderIData.h"
#include "BootloaderIProgress.h"
#include "BootloaderKeys.h"
#include "BootloaderSecondaryPackage.h"
#include "BootloaderUserSignature.h"
#include "USBDriver.h"
#include "USBPacketProtocol.h"

#include "SimBootloaderDevice.h"
#include "SimBus.h"
#include "SimHostFrameDecoder.h"
#include "SimPacketEncoder.h"
#include "TransportTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using usbtest::Bytes;
using usbtest::waitFor;
using Responder = sim::BootloaderResponder;
using Event = Responder::Event;

// Serial used both for the bridge and for the user signature the emulated device holds; the
// signature read compares against it.
const std::string kSerial = "KVBP01801";

// Bytes of the text without a terminator, for comparing keys sent on the wire.
Bytes ascii(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Sits between the bus and the emulated device and keeps every byte the host
// writes on the command channel, so tests can check the wire itself.
class WireTap : public sim::Firmware
{
public:
    explicit WireTap(std::shared_ptr<sim::BootloaderDevice> device)
        : m_device(std::move(device))
    {
    }

    sim::BootloaderDevice& device() { return *m_device; }

    // received appends under the same mutex, so a copy is returned instead of a reference.
    Bytes written() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_written.clear();
    }

    void connected(sim::Bridge& bridge) override { m_device->connected(bridge); }
    void disconnected(sim::Bridge& bridge) override { m_device->disconnected(bridge); }
    void opened(sim::Bridge& bridge, int channel) override { m_device->opened(bridge, channel); }
    void closed(sim::Bridge& bridge, int channel) override { m_device->closed(bridge, channel); }
    // Only command-channel bytes are recorded. Every call is still forwarded unchanged, so the
    // device behaves as if no tap were there.
    void received(sim::Bridge& bridge, int channel, const std::uint8_t* data, std::size_t size) override
    {
        if (channel == sim::BootloaderDevice::commandChannel(bridge)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_written.insert(m_written.end(), data, data + size);
        }
        m_device->received(bridge, channel, data, size);
    }

private:
    std::shared_ptr<sim::BootloaderDevice> m_device;
    mutable std::mutex m_mutex;
    Bytes m_written;
};

// A main firmware image whose page p holds the bytes p * 7 + k.
class PagedImage : public BootloaderIData
{
public:
    explicit PagedImage(int pages)
        : m_pages(pages)
    {
    }
    // The page count ignores the page size it is given.
    int getPageCount(int) override { return m_pages; }
    // Byte k of page p is p * 7 + k, cut to 8 bits. Page 1 starts 7, 8, 9, so pages written to the
    // wrong address are told apart.
    CT<unsigned char>::Vector getPage(int pageSize, int pageIndex) override
    {
        CT<unsigned char>::Vector page;
        for (int k = 0; k < pageSize; ++k)
            page.append(static_cast<unsigned char>(pageIndex * 7 + k));
        return page;
    }
    // The same formula as getPage, as plain bytes, to compare with the pages the emulated device
    // stored.
    static Bytes expectedPage(int pageSize, int pageIndex)
    {
        Bytes page;
        for (int k = 0; k < pageSize; ++k)
            page.push_back(static_cast<std::uint8_t>(pageIndex * 7 + k));
        return page;
    }

private:
    int m_pages;
};

// Records each progress report as "text @percent" in order, and counts completions.
class ProgressLog : public BootloaderIProgress
{
public:
    void reportProgress(const QString& text, int percent) override
    {
        reports.push_back(text.toStdString() + " @" + std::to_string(percent));
    }
    void reportCompleted() override { ++completed; }

    std::vector<std::string> reports;
    int completed = 0;
};

// The instruction codes the emulated device saw, in the order it saw them.
std::vector<std::uint8_t> codesOf(const std::vector<Event>& events)
{
    std::vector<std::uint8_t> codes;
    for (const Event& event : events)
        codes.push_back(event.code);
    return codes;
}

bool sawCode(const std::vector<Event>& events, std::uint8_t code)
{
    for (const Event& event : events)
        if (event.code == code)
            return true;
    return false;
}

class BootloaderTest : public ::testing::Test
{
protected:
    // Both key variables are unset so that each test starts from the default keys and an empty
    // bus.
    void SetUp() override
    {
        qunsetenv(BootloaderKeys::s_accessKeyVariable);
        qunsetenv(BootloaderKeys::s_unlockKeyVariable);
        sim::Bus::instance().reset();
    }

    // The device is closed while still plugged. The driver and protocol are released before the
    // bus is reset, and the key variables are cleared for the next test.
    void TearDown() override
    {
        if (m_driver)
            m_driver->closeDevice();
        m_driver.reset();
        m_protocol.reset();
        sim::Bus::instance().reset();
        qunsetenv(BootloaderKeys::s_accessKeyVariable);
        qunsetenv(BootloaderKeys::s_unlockKeyVariable);
    }

    // Plugs a device with the given identity and opens it through the library.
    void connect(FT_DEVICE chip = FT_DEVICE_232R, std::uint16_t major = 5, std::uint16_t minor = 2)
    {
        // The signature is set before plugging, so the device already holds the serial and
        // firmware version when the driver first sees it.
        m_tap = std::make_shared<WireTap>(std::make_shared<sim::BootloaderDevice>());
        bootloader().setUserSignature(sim::UserSignature::forDevice(kSerial, major, minor));
        sim::BridgeConfig config;
        config.chip = chip;
        config.serialNumber = kSerial;
        config.description = "USB Camera";
        m_bridge = sim::Bus::instance().plug(config, m_tap);

        m_protocol = std::make_shared<USBPacketProtocol>();
        m_driver = std::make_unique<USBDriver>(m_protocol);
        const QVector<CT<USBDevice>::Ptr> devices = m_driver->getDevices(true);
        ASSERT_EQ(devices.size(), 1);
        // The tap is cleared after opening, so written() holds only the bytes the test itself
        // causes.
        ASSERT_TRUE(m_driver->openDevice(devices.first(), 500000).isValid());
        m_tap->clear();
    }

    Responder& bootloader() { return m_tap->device().bootloader(); }
    USBDriver& driver() { return *m_driver; }

    std::shared_ptr<WireTap> m_tap;
    std::shared_ptr<sim::Bridge> m_bridge;
    CT<USBIProtocol>::Ptr m_protocol;
    std::unique_ptr<USBDriver> m_driver;
};

} // namespace

TEST_F(BootloaderTest, SignatureReadGivesTheDeviceItsFirmwareVersion)
{
    connect(FT_DEVICE_2232H, 5, 2);
    // Calls are cleared so that the recorded list starts with what downloadUserSignature does.
    sim::Bus::instance().clearCalls();

    BootloaderUserSignature signature;
    bool unlockRequired = false;
    const USBResult result = Bootloader().downloadUserSignature(driver(), signature, &unlockRequired);
    ASSERT_TRUE(result.isValid()) << result.getDescription().toStdString();
    EXPECT_TRUE(signature.valid);
    EXPECT_EQ(signature.serialNumber, QString::fromStdString(kSerial));
    EXPECT_EQ(driver().getConnectedDevice()->getFirmwareVersion(), USBFirmwareVersion(5, 2));
    // The emulated device's default info reply asks for a write unlock; the two-byte form below
    // does not.
    EXPECT_TRUE(unlockRequired);

    // Whatever the sockets held is purged before the first request goes out.
    const std::vector<sim::Call> calls = sim::Bus::instance().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().name, "FT_Purge");
    EXPECT_EQ(codesOf(bootloader().events()),
              (std::vector<std::uint8_t>{Responder::GetBootloaderInfo, Responder::PrepareUserSignatureRead,
                                         Responder::ReadUserSignature}));
    // The info request is the frame 05, id, 0x14, empty payload.
    const Bytes wire = m_tap->written();
    ASSERT_GE(wire.size(), 8u);
    EXPECT_EQ(wire[0], 0x05);
    EXPECT_EQ(wire[5], 0x14);
    EXPECT_EQ(wire[6], 0x00);
    EXPECT_EQ(wire[7], 0x00);

    bootloader().setInfoForm(Responder::InfoForm::TwoBytes);
    ASSERT_TRUE(Bootloader().downloadUserSignature(driver(), signature, &unlockRequired).isValid());
    EXPECT_FALSE(unlockRequired);
}

TEST_F(BootloaderTest, DamagedPageLeavesTheCallersSignatureAlone)
{
    connect();
    BootloaderUserSignature signature;
    signature.serialNumber = QStringLiteral("untouched");

    // An FF 00 trailer is reported as corrupt data. The caller's signature and the device's
    // firmware version of 0.0 stay unchanged; an empty trailer gives a length error instead.
    bootloader().setSignatureTrailer({0xFF, 0x00});
    USBResult result = Bootloader().downloadUserSignature(driver(), signature);
    EXPECT_EQ(result.getDescription(), QStringLiteral("Data from device is corrupt"));
    EXPECT_EQ(signature.serialNumber, QStringLiteral("untouched"));
    EXPECT_EQ(driver().getConnectedDevice()->getFirmwareVersion(), USBFirmwareVersion(0, 0));

    bootloader().setSignatureTrailer({});
    result = Bootloader().downloadUserSignature(driver(), signature);
    EXPECT_EQ(result.getDescription(), QStringLiteral("Unexpected packet length."));
    EXPECT_EQ(signature.serialNumber, QStringLiteral("untouched"));
}

TEST_F(BootloaderTest, MalformedInfoRepliesEndTheReadBeforeThePage)
{
    connect();
    // The first four replies are shapes BootloaderInfo refuses. 00 00 is well formed but gives
    // page size 0. Every one must stop after the info request, before any page read.
    const Bytes replies[] = {{0x01}, {0x01, 0x00, 0x00}, {0x00, 0x01, 0x00, 0x01}, {0xFF, 0x01, 0x00, 0x01, 0x00},
                             {0x00, 0x00}};
    for (const Bytes& reply : replies) {
        SCOPED_TRACE(reply.size());
        bootloader().setInfoReplyOverride(reply);
        bootloader().clearEvents();
        BootloaderUserSignature signature;
        const USBResult result = Bootloader().downloadUserSignature(driver(), signature);
        EXPECT_EQ(result.getDescription(), QStringLiteral("Data from device is corrupt"));
        EXPECT_EQ(codesOf(bootloader().events()), (std::vector<std::uint8_t>{Responder::GetBootloaderInfo}));
    }
}

TEST_F(BootloaderTest, RefusedInstructionsReachTheCaller)
{
    connect();
    BootloaderUserSignature signature;
    // Busy (2), an unknown status (7) and a success code (92) are forced on the prepare step,
    // matching the acknowledge table in the request tests.
    bootloader().forceStatus(Responder::PrepareUserSignatureRead, 2);
    EXPECT_EQ(Bootloader().downloadUserSignature(driver(), signature).getDescription(),
              QStringLiteral("Target device is busy"));
    bootloader().forceStatus(Responder::PrepareUserSignatureRead, 7);
    EXPECT_EQ(Bootloader().downloadUserSignature(driver(), signature).getDescription(),
              QStringLiteral("Instruction stream was corrupted (unexpected return value [7])"));
    bootloader().forceStatus(Responder::PrepareUserSignatureRead, 92);
    EXPECT_TRUE(Bootloader().downloadUserSignature(driver(), signature).isValid());
    EXPECT_TRUE(signature.valid);
}

TEST_F(BootloaderTest, ResetSendsTheKeyThenTheResetAndTheDeviceReenumerates)
{
    connect();
    ASSERT_EQ(m_bridge->enumerations(), 1);

    // The expected wire is 0x06 (send access key), the 36-byte default key, then 0x02 (reset).
    // These are immediate bytes with no frames.
    ASSERT_TRUE(Bootloader().reset(driver(), true).isValid());

    Bytes expected{0x06};
    const Bytes key = ascii(BootloaderKeys::s_defaultAccessKey);
    expected.insert(expected.end(), key.begin(), key.end());
    expected.push_back(0x02);
    EXPECT_EQ(m_tap->written(), expected);
    // The reset makes the device enumerate again on the bus.
    EXPECT_TRUE(waitFor([&] { return m_bridge->enumerations() == 2; }));
}

TEST_F(BootloaderTest, AccessKeySettingReachesTheDevice)
{
    const char* key = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    // 38 bytes: the key code, the 36-byte key and the reset code.
    qputenv(BootloaderKeys::s_accessKeyVariable, key); // read by both sides
    connect();

    ASSERT_TRUE(Bootloader().reset(driver(), true).isValid());
    const Bytes wire = m_tap->written();
    ASSERT_EQ(wire.size(), 38u);
    EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 37), ascii(key));
    EXPECT_TRUE(waitFor([&] { return m_bridge->enumerations() == 2; }));

    // A setting that is no key is refused before anything is sent.
    qputenv(BootloaderKeys::s_accessKeyVariable, "12345");
    // The last reset made the device re-enumerate, so the bus is reset and the device plugged and
    // opened again.
    sim::Bus::instance().reset();
    connect();
    // "12345" is not in key form, so the reset is refused and nothing reaches the wire.
    EXPECT_FALSE(Bootloader().reset(driver(), true).isValid());
    EXPECT_TRUE(m_tap->written().empty());
}

TEST_F(BootloaderTest, QueuedResetGoesOutBeforeTheDeviceIsClosed)
{
    // Thirty queued info requests keep the protocol busy, so the reset waits in the queue. The
    // test then closes the device straight away and expects the reset to go out anyway.
    connect();
    // Keep the worker busy so the reset has to wait its turn in the queue.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(driver()
                        .queueRequest(std::make_shared<BootloaderCommRequest>(BootloaderCommRequest::Version_1,
                                                                              BootloaderCommRequest::GetBootloaderInfo),
                                      nullptr, 0)
                        .isValid());
    ASSERT_TRUE(m_protocol->isRunning());

    ASSERT_TRUE(Bootloader().reset(driver(), true).isValid());
    driver().closeDevice();

    EXPECT_TRUE(waitFor([&] { return m_bridge->enumerations() == 2; }));
    const Bytes wire = m_tap->written();
    ASSERT_GE(wire.size(), 38u);
    // The reset is the last thing sent, so its key code sits 38 bytes from the end.
    EXPECT_EQ(wire[wire.size() - 38], 0x06);
    EXPECT_EQ(wire.back(), 0x02);
}

TEST_F(BootloaderTest, EnterBootloaderSendsTheAccessKeyFirstWhenAsked)
{
    connect();
    // Without the key the device does not enter.
    ASSERT_TRUE(Bootloader().enterBootloader(driver(), false).isValid());
    // Without the key only the 0x04 instruction is sent, and the device stays out of the
    // bootloader.
    EXPECT_EQ(m_tap->written(), Bytes{0x04});
    EXPECT_FALSE(bootloader().state().inBootloader);

    m_tap->clear();
    ASSERT_TRUE(Bootloader().enterBootloader(driver(), true).isValid());
    Bytes expected{0x06};
    const Bytes key = ascii(BootloaderKeys::s_defaultAccessKey);
    expected.insert(expected.end(), key.begin(), key.end());
    expected.push_back(0x04);
    EXPECT_EQ(m_tap->written(), expected);
    EXPECT_TRUE(bootloader().state().accessGranted);
    EXPECT_TRUE(bootloader().state().inBootloader);

    // A key that does not go out ends the operation before the instruction.
    m_tap->clear();
    // A failing FT_Write makes sending the key fail, so the enter instruction never follows and
    // the wire stays empty.
    sim::Bus::instance().injectFault({"FT_Write", FT_IO_ERROR, 1, 1, -1, -1});
    EXPECT_FALSE(Bootloader().enterBootloader(driver(), true).isValid());
    EXPECT_TRUE(m_tap->written().empty());
}

TEST_F(BootloaderTest, BothExitsLeaveTheBootloader)
{
    struct Row
    {
        const char* name;
        // A member pointer lets both exit methods run through the same steps.
        USBResult (Bootloader::*exit)(USBDriver&);
        std::uint8_t code;
    };
    const Row rows[] = {
        {"exit", &Bootloader::exitBootloader, Responder::ExitBootloader},
        {"exit without init", &Bootloader::exitBootloaderWithoutInit, Responder::ExitBootloaderWithoutInit},
    };
    connect();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The device is entered again on each row, because the previous row's exit left it.
        ASSERT_TRUE(Bootloader().enterBootloader(driver(), true).isValid());
        ASSERT_TRUE(bootloader().state().inBootloader);
        m_tap->clear();
        Bootloader client;
        ASSERT_TRUE((client.*row.exit)(driver()).isValid());
        EXPECT_EQ(m_tap->written(), Bytes{row.code});
        EXPECT_FALSE(bootloader().state().inBootloader);
    }
}

TEST_F(BootloaderTest, SoftResetDropsTheDevicesTransientState)
{
    connect();
    ASSERT_TRUE(Bootloader().unlockWrite(driver()).isValid());
    ASSERT_TRUE(bootloader().state().writeUnlocked);
    m_tap->clear();

    // The soft reset is the single byte 0x09. It drops the write unlock and counts as a soft
    // reset, not a full one.
    ASSERT_TRUE(Bootloader().softReset(driver()).isValid());
    EXPECT_EQ(m_tap->written(), Bytes{0x09});
    EXPECT_EQ(bootloader().state().softResetCount, 1);
    EXPECT_FALSE(bootloader().state().writeUnlocked);
    EXPECT_EQ(bootloader().state().resetCount, 0);
}

TEST_F(BootloaderTest, FirmwareUploadUnlocksWhenTheDeviceAsks)
{
    connect();
    PagedImage image(3);
    ASSERT_TRUE(Bootloader().uploadFirmware(driver(), image, false, 0).isValid());

    // Pages compare at 256 bytes, the page size of the emulated device's default info reply.
    const auto pages = bootloader().firmwarePages();
    ASSERT_EQ(pages.size(), 3u);
    for (std::uint16_t p = 0; p < 3; ++p)
        EXPECT_EQ(pages.at(p), PagedImage::expectedPage(256, p)) << p;
    const std::vector<std::uint8_t> codes = codesOf(bootloader().events());
    ASSERT_GE(codes.size(), 3u);
    // Info comes first, then the unlock the default reply asks for, then the erase, before any
    // page.
    EXPECT_EQ(codes[0], Responder::GetBootloaderInfo);
    EXPECT_EQ(codes[1], Responder::UnlockWrite);
    EXPECT_EQ(codes[2], Responder::EraseFirmware);
}

TEST_F(BootloaderTest, FirmwareUploadWithoutUnlock)
{
    connect();
    // With no unlock required, the upload sends no unlock instruction.
    bootloader().setWriteUnlockRequired(false);
    PagedImage image(2);
    ASSERT_TRUE(Bootloader().uploadFirmware(driver(), image, true, 1).isValid());
    EXPECT_FALSE(sawCode(bootloader().events(), Responder::UnlockWrite));
    EXPECT_EQ(bootloader().firmwarePages().size(), 2u);
    EXPECT_EQ(bootloader().state().firmwareEraseCount, 2); // once more after the first page
}

TEST_F(BootloaderTest, WrongUnlockKeyLeavesTheFirmwareAlone)
{
    connect();
    qputenv(BootloaderKeys::s_unlockKeyVariable, "00000000-0000-0000-0000-000000000000");
    PagedImage image(2);
    // The device refuses the unlock with status 3. The upload stops before any erase, so no page
    // is written.
    EXPECT_EQ(Bootloader().uploadFirmware(driver(), image, false, 0).getDescription(),
              QStringLiteral("Device was not unlocked for write"));
    EXPECT_EQ(bootloader().state().firmwareEraseCount, 0);
    EXPECT_TRUE(bootloader().firmwarePages().empty());
}

TEST_F(BootloaderTest, FirmwarePageAddressLimits)
{
    connect();
    bootloader().setWriteUnlockRequired(false);

    // One address byte reaches 256 pages; page 256 would overwrite page 0.
    PagedImage tooLarge(257);
    // Bootloader(false) cannot address page 256, so the upload stops after the info request with
    // nothing erased.
    EXPECT_FALSE(Bootloader(false).uploadFirmware(driver(), tooLarge, false, 0).isValid());
    EXPECT_EQ(codesOf(bootloader().events()), (std::vector<std::uint8_t>{Responder::GetBootloaderInfo}));
    EXPECT_EQ(bootloader().state().firmwareEraseCount, 0);

    // Two address bytes, high byte first.
    bootloader().clearEvents();
    PagedImage twoPages(2);
    ASSERT_TRUE(Bootloader(true).uploadFirmware(driver(), twoPages, false, 0).isValid());
    std::vector<Bytes> addresses;
    for (const Event& event : bootloader().events())
        if (event.code == Responder::SetPageAddress)
            addresses.push_back(event.payload);
    // Page addresses 0 and 1 each take two bytes, 00 00 and 00 01.
    EXPECT_EQ(addresses, (std::vector<Bytes>{{0x00, 0x00}, {0x00, 0x01}}));

    // An empty image is still erased.
    PagedImage empty(0);
    ASSERT_TRUE(Bootloader().uploadFirmware(driver(), empty, false, 0).isValid());
    // The empty image still erases, so the erase count goes from 1 to 2.
    EXPECT_EQ(bootloader().state().firmwareEraseCount, 2);

    // A page size of 0 cannot be written.
    bootloader().setInfoReplyOverride(Bytes{0x00, 0x00});
    // The info reply 00 00 gives page size 0, so the upload is refused before erasing and the
    // count stays at 2.
    EXPECT_FALSE(Bootloader().uploadFirmware(driver(), twoPages, false, 0).isValid());
    EXPECT_EQ(bootloader().state().firmwareEraseCount, 2);
}

// The last page one address byte can name is page 255: 256 pages all land.
TEST_F(BootloaderTest, OneAddressByteReachesAll256Pages)
{
    connect();
    bootloader().setWriteUnlockRequired(false);
    PagedImage image(256);
    ASSERT_TRUE(Bootloader(false).uploadFirmware(driver(), image, false, 0).isValid());
    const auto pages = bootloader().firmwarePages();
    ASSERT_EQ(pages.size(), 256u);
    for (std::uint16_t p = 0; p < 256; ++p)
        ASSERT_EQ(pages.at(p), PagedImage::expectedPage(256, p)) << p;
}

TEST_F(BootloaderTest, UserSignatureUploadAndReadBack)
{
    connect();
    BootloaderUserSignature written;
    written.label = QStringLiteral("renamed");
    written.serialNumber = QStringLiteral("KVAH02401");
    written.firmwareMajor = 7;
    written.firmwareMinor = 1;
    // One secondary block with page offset 16, which must survive the write and the read back.
    written.secondaryFirmwareBlocks = {{QStringLiteral("fpga"), 1, 256, 8, 16}};
    ASSERT_TRUE(Bootloader().uploadUserSignature(driver(), written).isValid());
    // The signature upload unlocks by itself, unlike the secondary firmware upload below.
    EXPECT_TRUE(sawCode(bootloader().events(), Responder::UnlockWrite));

    BootloaderUserSignature read;
    ASSERT_TRUE(Bootloader().downloadUserSignature(driver(), read).isValid());
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(read.label, written.label);
    EXPECT_EQ(read.serialNumber, written.serialNumber);
    EXPECT_EQ(read.getFirmwareVersion(), USBFirmwareVersion(7, 1));
    ASSERT_EQ(read.secondaryFirmwareBlocks.size(), 1);
    EXPECT_EQ(read.secondaryFirmwareBlocks.at(0).pageOffset, 16);
}

TEST_F(BootloaderTest, UserSignatureLongerThanThePageIsNotSent)
{
    connect();
    bootloader().setPageSize(128);
    BootloaderUserSignature written;
    written.serialNumber = QStringLiteral("KVAH02401");
    written.secondaryFirmwareBlocks.resize(3); // 76 + 75 bytes
    bootloader().clearEvents();
    EXPECT_FALSE(Bootloader().uploadUserSignature(driver(), written).isValid());
    // The oversized signature is refused after only the info request, before any unlock or write.
    EXPECT_EQ(codesOf(bootloader().events()), (std::vector<std::uint8_t>{Responder::GetBootloaderInfo}));
}

TEST_F(BootloaderTest, SecondaryFirmwareUploadReportsProgressAndErasesEachSectorOnce)
{
    connect();
    // 1000 bytes at 256 per page make 4 pages, all in sector 0 of 8 pages. Each page adds 25
    // percent, and the erase is reported with the first page's 25.
    QByteArray image(1000, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i % 253);
    const BootloaderSecondaryPackage package(BootloaderSecondaryPackageInfo(QStringLiteral("fpga"), 1, 256, 8, 0),
                                             image);

    // The secondary upload leaves unlocking to its caller.
    ASSERT_TRUE(Bootloader().unlockWrite(driver()).isValid());
    ProgressLog progress;
    const USBResult uploaded = Bootloader().uploadSecondaryFirmware(driver(), package, &progress);
    ASSERT_TRUE(uploaded.isValid()) << uploaded.getDescription().toStdString();
    EXPECT_EQ(progress.reports, (std::vector<std::string>{"Erasing sector 0 @25", "Writing page 0 @25",
                                                          "Writing page 1 @50", "Writing page 2 @75",
                                                          "Writing page 3 @100"}));
    EXPECT_EQ(progress.completed, 1);
    EXPECT_EQ(bootloader().erasedSecondarySectors(), (std::vector<std::uint16_t>{0}));

    const auto pages = bootloader().secondaryPages();
    ASSERT_EQ(pages.size(), 4u);
    // The device's last page is image bytes 768 to 999, padded to 256 bytes with 0xFF.
    Bytes last(image.begin() + 768, image.end());
    last.resize(256, 0xFF);
    EXPECT_EQ(pages.at(3), last);

    // The same package again asks for no erase; the image is programmed only on request.
    ASSERT_TRUE(Bootloader().uploadSecondaryFirmware(driver(), package, nullptr).isValid());
    EXPECT_EQ(bootloader().erasedSecondarySectors().size(), 1u);
    EXPECT_EQ(bootloader().state().secondaryProgramCount, 0);
    // Programming happens only through programSecondaryFirmware, which raises the count from 0 to
    // 1.
    ASSERT_TRUE(Bootloader().programSecondaryFirmware(driver()).isValid());
    EXPECT_EQ(bootloader().state().secondaryProgramCount, 1);
}

// Sector and page addresses travel low byte first; only numbers above 255 show it.
TEST_F(BootloaderTest, SecondaryAddressesAboveOneByteTravelLowByteFirst)
{
    connect();
    ASSERT_TRUE(Bootloader().unlockWrite(driver()).isValid());
    // Pages 0x0810 and 0x0811 in sectors of 8 pages: sector 258 (0x0102).
    const BootloaderSecondaryPackage package(
        BootloaderSecondaryPackageInfo(QStringLiteral("fpga"), 1, 4, 8, 0x0810), QByteArray(8, 'x'));
    ProgressLog progress;
    ASSERT_TRUE(Bootloader().uploadSecondaryFirmware(driver(), package, &progress).isValid());

    std::vector<Bytes> sectorPayloads;
    for (const Event& event : bootloader().events())
        if (event.code == Responder::EraseSecondarySector)
            sectorPayloads.push_back(event.payload);
    EXPECT_EQ(sectorPayloads, (std::vector<Bytes>{{0x02, 0x01}}));
    EXPECT_EQ(bootloader().erasedSecondarySectors(), (std::vector<std::uint16_t>{258}));
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.front(), "Erasing sector 258 @50");
    const auto pages = bootloader().secondaryPages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages.begin()->first, 0x0810);
    EXPECT_EQ(pages.rbegin()->first, 0x0811);
}

TEST_F(BootloaderTest, SecondaryProgressIsRoundedHalfUp)
{
    connect();
    ASSERT_TRUE(Bootloader().unlockWrite(driver()).isValid());
    // Eight pages of 4 bytes: 12.5, 37.5, 62.5 and 87.5 percent round up.
    const BootloaderSecondaryPackage package(BootloaderSecondaryPackageInfo(QString(), 1, 4, 1024, 0),
                                             QByteArray(32, 'x'));
    ProgressLog progress;
    ASSERT_TRUE(Bootloader().uploadSecondaryFirmware(driver(), package, &progress).isValid());
    std::vector<std::string> writes;
    for (const std::string& report : progress.reports)
        if (report.rfind("Writing", 0) == 0)
            writes.push_back(report);
    EXPECT_EQ(writes, (std::vector<std::string>{"Writing page 0 @13", "Writing page 1 @25", "Writing page 2 @38",
                                                "Writing page 3 @50", "Writing page 4 @63", "Writing page 5 @75",
                                                "Writing page 6 @88", "Writing page 7 @100"}));
}

TEST_F(BootloaderTest, SecondaryPackagesThatCannotBeAddressedAreRefused)
{
    connect();
    bootloader().clearEvents();
    const BootloaderSecondaryPackage noSectors(BootloaderSecondaryPackageInfo(QString(), 1, 256, 0, 0),
                                               QByteArray(10, 'x'));
    // A sector size of 0 and a page size of 0 are refused before anything is sent.
    EXPECT_FALSE(Bootloader().uploadSecondaryFirmware(driver(), noSectors, nullptr).isValid());
    const BootloaderSecondaryPackage noPages(BootloaderSecondaryPackageInfo(QString(), 1, 0, 8, 0),
                                             QByteArray(10, 'x'));
    EXPECT_FALSE(Bootloader().uploadSecondaryFirmware(driver(), noPages, nullptr).isValid());
    // Two pages from the last 16-bit address on would wrap to address 0.
    const BootloaderSecondaryPackage wrapping(BootloaderSecondaryPackageInfo(QString(), 1, 4, 8, 0xFFFF),
                                              QByteArray(8, 'x'));
    // The second page's address would be 0x10000, which does not fit 16 bits. The empty event list
    // shows that none of the three packages sent anything, not even the info request.
    EXPECT_FALSE(Bootloader().uploadSecondaryFirmware(driver(), wrapping, nullptr).isValid());
    EXPECT_TRUE(bootloader().events().empty());
}

TEST_F(BootloaderTest, OperationsWithoutAnOpenDevice)
{
    // A driver with no open device: the download and the reset both report it, and the caller's
    // signature is left alone.
    USBDriver driver(std::make_shared<USBPacketProtocol>());
    BootloaderUserSignature signature;
    signature.serialNumber = QStringLiteral("untouched");
    EXPECT_EQ(Bootloader().downloadUserSignature(driver, signature).getDescription(),
              QStringLiteral("No device is open"));
    EXPECT_EQ(signature.serialNumber, QStringLiteral("untouched"));
    EXPECT_EQ(Bootloader().reset(driver, true).getDescription(), QStringLiteral("No device is open"));

    Bootloader bootloader;
    // Version 2 is refused and the version stays at 1. After switching to version 0, developer
    // mode is reported as not supported.
    EXPECT_EQ(bootloader.setVersion(2).getDescription(), QStringLiteral("Invalid bootloader version."));
    EXPECT_EQ(bootloader.getVersion(), 1);
    ASSERT_TRUE(bootloader.setVersion(0).isValid());
    EXPECT_EQ(bootloader.toggelDeveloperMode(driver).getDescription(), QStringLiteral("Not supported."));
}

TEST_F(BootloaderTest, VersionZeroFramesEveryRequestAndAwaitsItsStatus)
{
    // A version-0 bootloader: no immediates, every request answered with status 0.
    auto decoder = std::make_shared<sim::HostFrameDecoder>();
    auto frames = std::make_shared<std::vector<sim::HostFrameDecoder::Item>>();
    auto firmware = std::make_shared<sim::CallbackFirmware>();
    // Each decoded item is recorded and answered with status 0 and an empty payload under the
    // item's own ID, as a version-0 bootloader answers every request.
    firmware->onReceived = [decoder, frames](sim::Bridge& bridge, int channel, const Bytes& data) {
        decoder->feed(data);
        sim::HostFrameDecoder::Item item;
        while (decoder->next(item)) {
            frames->push_back(item);
            bridge.channel(channel).send(sim::PacketEncoder::reply(item.id, 0, {}));
        }
    };
    sim::Bus::instance().plug(sim::BridgeConfig::ft232r(kSerial), firmware);
    m_protocol = std::make_shared<USBPacketProtocol>();
    m_driver = std::make_unique<USBDriver>(m_protocol);
    const QVector<CT<USBDevice>::Ptr> devices = m_driver->getDevices(true);
    ASSERT_EQ(devices.size(), 1);
    ASSERT_TRUE(m_driver->openDevice(devices.first(), 500000).isValid());

    Bootloader bootloader;
    ASSERT_TRUE(bootloader.setVersion(0).isValid());
    ASSERT_TRUE(bootloader.reset(driver(), true).isValid());
    ASSERT_TRUE(bootloader.exitBootloader(driver()).isValid());

    // Reset with its key and then the exit make three frames. The key and the reset both carry
    // code 0x00, and the exit carries 0x45, as in the version-0 code table.
    ASSERT_EQ(frames->size(), 3u);
    for (const auto& frame : *frames)
        EXPECT_EQ(frame.kind, sim::HostFrameDecoder::Item::Frame);
    EXPECT_EQ((*frames)[0].code, 0x00);
    EXPECT_EQ((*frames)[0].payload, ascii(BootloaderKeys::s_defaultAccessKey));
    EXPECT_EQ((*frames)[1].code, 0x00);
    EXPECT_TRUE((*frames)[1].payload.empty());
    EXPECT_EQ((*frames)[2].code, 0x45);
}
