// The emulated camera's flash and sensor record, read through the library's
// own decoders: two independent implementations of the same formats must agree.

#include "OrvelDriverCalibration.h"
#include "OrvelDriverDataBlock.h"
#include "OrvelDriverSensorConfiguration.h"
#include "OrvelTraits.h"
#include "SimCameraFlash.h"
#include "SimSensorConfiguration.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using Bytes = CT<unsigned char>::Vector;
using OT = OrvelTraits;

Bytes toBytes(const std::vector<std::uint8_t>& data)
{
    return Bytes(data.begin(), data.end());
}

// Wraps one sim flash page the way the library takes a page reply: a two-byte page number, low
// byte first, followed by the page contents. Page 300, for example, is prefixed with 2C 01.
OrvelDriverFlashPage readPage(const sim::CameraFlash& flash, int page)
{
    Bytes raw;
    raw.append(static_cast<unsigned char>(page & 0xFF));
    raw.append(static_cast<unsigned char>(page >> 8));
    raw += toBytes(flash.readPage(static_cast<std::size_t>(page)));
    return OrvelDriverFlashPage(raw);
}

// Follows the host's read sequence. The start page alone goes to processStartFlashPage, which
// answers with the further pages it needs, and those are read and handed back together. An empty
// answer skips the second step.
OrvelDriverDataBlock download(const sim::CameraFlash& flash, int startPage)
{
    OrvelDriverDataBlock block(startPage);
    const QVector<OrvelDriverFlashPage> further = block.processStartFlashPage(readPage(flash, startPage));
    if (!further.isEmpty()) {
        QVector<OrvelDriverFlashPage> pages;
        for (const OrvelDriverFlashPage& request : further)
            pages.append(readPage(flash, request.getPageNumber()));
        block.processFlashPages(pages);
    }
    return block;
}

// Narrows the sim's double values to float so that they compare exactly against the library's
// float vectors.
CT<float>::Vector floats(const std::vector<double>& values)
{
    CT<float>::Vector result;
    for (const double value : values)
        result.append(static_cast<float>(value));
    return result;
}

// The serial number and sensor pixel count given to OrvelDriverCameraInfo, whose getPixelCount
// then sizes the calibration image.
struct FactoryCase
{
    const char* serialNumber;
    int sensorPixels;
};

void PrintTo(const FactoryCase& c, std::ostream* out)
{
    *out << c.serialNumber << " " << c.sensorPixels;
}

class SimFactoryCalibration : public ::testing::TestWithParam<FactoryCase>
{
};

TEST_P(SimFactoryCalibration, DecodesToTheValuesItWasBuiltFrom)
{
    OrvelDriverSensorConfiguration sensor;
    sensor.setProperty(OrvelDriverSensorConfiguration::PixelCount, GetParam().sensorPixels);
    const OrvelDriverCameraInfo info(USBSerialNumber(QString::fromLatin1(GetParam().serialNumber)),
                                     USBFirmwareVersion(6, 0), sensor);
    // The image is sized from the library's own pixel count, so the sim image and the calibration
    // decoder agree on its length.
    const int pixels = info.getPixelCount(OT::Binning_none);

    // Any fixed millisecond value serves here; the test only checks that it comes back unchanged
    // through the flash block.
    const std::uint64_t timestampMs = 1765700000123ull;
    const sim::CalibrationImage image = sim::CalibrationImage::factoryDefault(static_cast<std::size_t>(pixels));
    const sim::CameraFlash flash = sim::CameraFlash::withFactoryCalibration(image, timestampMs);

    const OrvelDriverDataBlock block = download(flash, 0);
    ASSERT_TRUE(block.isValid());

    OrvelDriverCalibration calibration;
    calibration.setCameraInfo(info);
    calibration.setDataBlock(block);
    EXPECT_EQ(calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_slow), floats(image.gradientsSlow));
    EXPECT_EQ(calibration.getOffsets(OT::Binning_none, OT::ProcessSpeed_slow), floats(image.offsetsSlow));
    EXPECT_EQ(calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_fast), floats(image.gradientsFast));
    EXPECT_EQ(calibration.getOffsets(OT::Binning_none, OT::ProcessSpeed_fast), floats(image.offsetsFast));
    EXPECT_EQ(calibration.getCalibrationTimestamp().toMSecsSinceEpoch(), static_cast<qint64>(timestampMs));
    // Not neutral: the image carries values of its own.
    EXPECT_NE(calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_fast), CT<float>::Vector(pixels, 1.0f));
}

INSTANTIATE_TEST_SUITE_P(Sensors, SimFactoryCalibration,
                         ::testing::Values(FactoryCase{"KVBP00501", 0}, FactoryCase{"KVBP01801", 2048},
                                           FactoryCase{"KVBP01801", 4096}));

TEST(SimCameraFlash, ErasedFlashHoldsNoBlock)
{
    const sim::CameraFlash flash(16);
    EXPECT_EQ(flash.readPage(3), std::vector<std::uint8_t>(256, 0xFF));
    // Page 16 lies past the end of a 16-page flash, yet it still reads as an erased page of 0xFF.
    EXPECT_EQ(flash.readPage(16), std::vector<std::uint8_t>(256, 0xFF));
    const OrvelDriverDataBlock block = download(flash, 0);
    EXPECT_FALSE(block.isValid());
}

TEST(SimCameraFlash, ProgrammingOnlyClearsBitsUntilErased)
{
    sim::CameraFlash flash(4);
    // Programming only clears bits: 0x0F followed by 0xF3 leaves 0x0F & 0xF3 = 0x03, and 0xF0
    // followed by 0xFF leaves 0xF0.
    EXPECT_TRUE(flash.programPage(1, {0x0F, 0xF0}));
    EXPECT_TRUE(flash.programPage(1, {0xF3, 0xFF}));
    std::vector<std::uint8_t> expected(256, 0xFF);
    expected[0] = 0x03;
    expected[1] = 0xF0;
    EXPECT_EQ(flash.readPage(1), expected);
    EXPECT_TRUE(flash.erasePage(1));
    EXPECT_EQ(flash.readPage(1), std::vector<std::uint8_t>(256, 0xFF));
    // Pages are numbered 0 to 3 here, so programming or erasing page 4 returns false.
    EXPECT_FALSE(flash.programPage(4, {0x00}));
    EXPECT_FALSE(flash.erasePage(4));
}

TEST(SimCameraFlash, BlocksThatDoNotFitAreNotWritten)
{
    sim::CameraFlash flash(4);
    // Starting at page 2 of 4 leaves two pages. 600 bytes do not fit, so nothing is written and 0
    // pages are reported, while 400 bytes fit and use both pages.
    EXPECT_EQ(flash.writeBlock(2, std::vector<std::uint8_t>(600, 1), 0), 0u);
    EXPECT_EQ(flash.readPage(2), std::vector<std::uint8_t>(256, 0xFF));
    EXPECT_EQ(flash.writeBlock(2, std::vector<std::uint8_t>(400, 1), 0), 2u);
}

// The library's writer and the sim's writer produce the same pages.
class SimFlashBlockImage : public ::testing::TestWithParam<int>
{
};

TEST_P(SimFlashBlockImage, MatchesTheLibrarysPagesByteForByte)
{
    const int length = GetParam();
    std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
    // A repeatable byte pattern that wraps modulo 256, so every length gets varied content.
    for (int i = 0; i < length; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 13 + 5);

    const int startPage = 7;
    // The library builds the upload pages from the same bytes, and its timestamp is handed to the
    // sim writer so that both page images carry the same time.
    const OrvelDriverDataBlock written(startPage, QByteArray(reinterpret_cast<const char*>(data.data()), length));
    const QVector<OrvelDriverFlashPage> pages = written.getUploadFlashPages();

    sim::CameraFlash flash(300);
    const std::size_t used = flash.writeBlock(startPage, data, static_cast<std::uint64_t>(written.getTimestamp().toMSecsSinceEpoch()));
    ASSERT_EQ(static_cast<int>(used), pages.size());
    for (const OrvelDriverFlashPage& page : pages)
        EXPECT_EQ(toBytes(flash.readPage(static_cast<std::size_t>(page.getPageNumber()))), page.getPageData())
            << "page " << page.getPageNumber();
    // The sim's pages must also read back as a valid block through download.
    EXPECT_TRUE(download(flash, startPage).isValid());
    // Pins the sim's CRC-16 variant by its result on the usual check string "123456789".
    EXPECT_EQ(sim::CameraFlash::crc16({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x906E);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SimFlashBlockImage, ::testing::Values(0, 1, 233, 235, 1000, 65556));

// --- sensor record -----------------------------------------------------------------------

struct SensorCase
{
    USBDeviceDescriptor descriptor;
    USBFirmwareVersion firmware;
    int sensorType;
};

void PrintTo(const SensorCase& c, std::ostream* out)
{
    *out << "type " << c.sensorType << " on (" << c.descriptor.deviceID << "," << c.descriptor.version << ") fw "
         << c.firmware.majorVersion << "." << c.firmware.minorVersion;
}

class SimSensorRecord : public ::testing::TestWithParam<SensorCase>
{
};

TEST_P(SimSensorRecord, AgreesWithTheLibrarysEncoderAndDecoder)
{
    const SensorCase c = GetParam();
    const std::optional<sim::SensorConfiguration> record = sim::SensorConfiguration::forSensor(
        c.descriptor.deviceID, c.descriptor.version, c.firmware.majorVersion, c.sensorType);

    OrvelDriverSensorConfiguration library;
    library.setProperty(OrvelDriverSensorConfiguration::SensorType, c.sensorType);
    const Bytes encoded = library.toRawData(c.descriptor, c.firmware);
    // forSensor returns nothing for combinations the sim does not model, and the library must then
    // encode an empty record, so both sides agree on which combinations exist.
    ASSERT_EQ(record.has_value(), !encoded.isEmpty());
    if (!record)
        return;

    // The sim's bytes must match the library's encoding exactly and then decode through the
    // library to the sim's pixel count and minimum cycles.
    const Bytes reply = toBytes(record->encode(c.descriptor.deviceID, c.descriptor.version));
    EXPECT_EQ(reply, encoded);
    OrvelDriverSensorConfiguration decoded;
    ASSERT_TRUE(OrvelDriverSensorConfiguration::fromRawData(reply, c.descriptor, c.firmware, &decoded).isValid());
    EXPECT_EQ(decoded.getProperty(OrvelDriverSensorConfiguration::PixelCount).toInt(), record->pixelCount);
    EXPECT_EQ(decoded.getProperty(OrvelDriverSensorConfiguration::MinimumCycles).toInt(), record->minimumCycles);
}

INSTANTIATE_TEST_SUITE_P(
    Models, SimSensorRecord,
    ::testing::Values(SensorCase{OT::Device_18_1, {2, 9}, 1}, SensorCase{OT::Device_18_1, {3, 0}, 1},
                      SensorCase{OT::Device_18_1, {2, 9}, 3}, SensorCase{OT::Device_18_1, {6, 0}, 4},
                      SensorCase{OT::Device_18_2, {2, 9}, 2}, SensorCase{OT::Device_18_2, {6, 0}, 3},
                      SensorCase{OT::Device_20_1, {1, 0}, 1}, SensorCase{OT::Device_24_1, {1, 0}, 2},
                      SensorCase{OT::Device_20_1, {1, 0}, 3}, SensorCase{OT::Device_24_1, {1, 0}, 4},
                      SensorCase{OT::Device_18_1, {6, 0}, 7}, SensorCase{OT::Device_18_1, {6, 0}, 0},
                      SensorCase{OT::Device_13_1, {2, 0}, 1}));

TEST(SimSensorRecordFields, AnyRecordCanBeReported)
{
    sim::SensorConfiguration odd;
    odd.sensorType = 9;
    odd.pixelCount = 1020;
    // Sensor type 9 is the first byte, and pixel count 1020 (0x03FC) follows low byte first as FC
    // 03. ID 18 version 2 gets eight bytes, while ID 20 version 1 and ID 18 version 3 get seven.
    EXPECT_EQ(odd.encode(18, 2), std::vector<std::uint8_t>({9, 0xFC, 0x03, 0, 0, 0, 0, 0}));
    EXPECT_EQ(odd.encode(20, 1).size(), 7u);
    EXPECT_EQ(sim::SensorConfiguration::recordSize(18, 3), 7u);
}

} // namespace
