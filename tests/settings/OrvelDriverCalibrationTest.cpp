/*
 * Checks that the calibration keeps per-pixel gradients and offsets for two process speeds, starts
 * from neutral values (gradient 1, offset 0) once camera information is set, and reads and writes
 * them as a versioned big-endian payload inside a flash data block. Payload builds bytes one field
 * at a time, so each malformed form can be fed through setDataBlock, and a refused payload must
 * leave neutral values. Binned reads average whole groups of pixels. Death tests pin the
 * assertions on sizes, indices and binning values. setCameraInfo must come first, because it fixes
 * the pixel count that every vector is checked against.
 */
#include "OrvelDriverCalibration.h"
#include "OrvelDriverSensorConfiguration.h"

#include <gtest/gtest.h>

#include <QDataStream>

#include <functional>
#include <limits>

namespace {

using Floats = CT<float>::Vector;
using OT = OrvelTraits;

// The calibration tests rely on this information reporting exactly the given pixel count, as the
// binning case checks through getPixelCount.
OrvelDriverCameraInfo cameraWithPixels(int pixels)
{
    OrvelDriverSensorConfiguration sensor;
    sensor.setProperty(OrvelDriverSensorConfiguration::PixelCount, pixels);
    return OrvelDriverCameraInfo(USBSerialNumber(QStringLiteral("KVBP01801")), USBFirmwareVersion(6, 0), sensor);
}

// For example, ramp(4, 0.5f, 0.25f) gives {0.5, 0.75, 1.0, 1.25}. The payload steps of 0.25, 1,
// -0.125 and 0.5 keep every value exact in float, so EXPECT_EQ can compare whole vectors.
Floats ramp(int count, float start, float step)
{
    Floats values(count);
    for (int i = 0; i < count; ++i)
        values[i] = start + step * static_cast<float>(i);
    return values;
}

// The four vectors in payload order: gradients and offsets of speed 0, then of speed 1.
struct Payload
{
    qint32 version = 1;
    QVector<QVector<double>> vectors;
    // Replaces the count of the vector at this index when set.
    int countIndex = -1;
    quint32 count = 0;

    // The layout is a qint32 version, then for each vector a quint32 count followed by that many
    // doubles, all in QDataStream's default big-endian order.
    QByteArray bytes() const
    {
        QByteArray data;
        QDataStream stream(&data, QIODevice::WriteOnly);
        stream << version;
        for (int v = 0; v < vectors.size(); ++v) {
            // Only the count is overridden and the real values still follow, so the count and the
            // data disagree.
            stream << (v == countIndex ? count : static_cast<quint32>(vectors[v].size()));
            for (const double value : vectors[v])
                stream << value;
        }
        return data;
    }
};

// Widening float to double is exact, so a payload built from a ramp reads back to the same floats.
QVector<double> doubles(const Floats& values)
{
    QVector<double> result;
    for (const float value : values)
        result.append(value);
    return result;
}

// Each vector in the payload must hold exactly this many values, as the FewerValuesThanPixels and
// MoreValuesThanPixels cases show.
const int Pixels = 16;

Payload validPayload()
{
    Payload p;
    // The order follows getGradients and getOffsets at slow, then at fast, which the loading
    // branch checks against the same ramps.
    p.vectors = {doubles(ramp(Pixels, 0.5f, 0.25f)), doubles(ramp(Pixels, -3.0f, 1.0f)),
                 doubles(ramp(Pixels, 2.0f, -0.125f)), doubles(ramp(Pixels, 100.0f, 0.5f))};
    return p;
}

struct PayloadCase
{
    const char* name;
    std::function<QByteArray()> payload;
    // When true, the four ramps must be read back; when false, neutral values are expected at both
    // speeds.
    bool loads;
};

void PrintTo(const PayloadCase& c, std::ostream* out)
{
    *out << c.name;
}

class CalibrationPayload : public ::testing::TestWithParam<PayloadCase>
{
};

TEST_P(CalibrationPayload, LoadsOrFallsBackToNeutralValues)
{
    OrvelDriverCalibration calibration;
    calibration.setCameraInfo(cameraWithPixels(Pixels));
    // Values from before the load must never survive it.
    calibration.setGradients(Floats(Pixels, 7.0f), OT::ProcessSpeed_slow);

    const OrvelDriverDataBlock block(0, GetParam().payload());
    ASSERT_TRUE(block.isValid());
    calibration.setDataBlock(block);

    if (GetParam().loads) {
        EXPECT_EQ(calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_slow), ramp(Pixels, 0.5f, 0.25f));
        EXPECT_EQ(calibration.getOffsets(OT::Binning_none, OT::ProcessSpeed_slow), ramp(Pixels, -3.0f, 1.0f));
        EXPECT_EQ(calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_fast), ramp(Pixels, 2.0f, -0.125f));
        EXPECT_EQ(calibration.getOffsets(OT::Binning_none, OT::ProcessSpeed_fast), ramp(Pixels, 100.0f, 0.5f));
    } else {
        for (const OT::ProcessSpeed speed : {OT::ProcessSpeed_slow, OT::ProcessSpeed_fast}) {
            EXPECT_EQ(calibration.getGradients(OT::Binning_none, speed), Floats(Pixels, 1.0f));
            EXPECT_EQ(calibration.getOffsets(OT::Binning_none, speed), Floats(Pixels, 0.0f));
        }
    }
    // This check sits outside the branch: the block's timestamp is taken even when its payload is
    // refused.
    EXPECT_EQ(calibration.getCalibrationTimestamp(), block.getTimestamp());
}

// Because the count is taken from the replaced vector, only the number of values differs from a
// valid payload.
QByteArray withVector(int index, const QVector<double>& values)
{
    Payload p = validPayload();
    p.vectors[index] = values;
    return p.bytes();
}

// The counts stay correct, so only the changed value can cause the refusal.
QByteArray withValue(int vector, int index, double value)
{
    Payload p = validPayload();
    p.vectors[vector][index] = value;
    return p.bytes();
}

// Trailing bytes after the fourth vector are ignored. The truncated cases cut into the last double
// (chopped(5)), into the first count (4 version bytes plus 2 of its 4), or right after the
// version. 1e300 lies beyond float's largest value, about 3.4e38, so it is refused like NaN and
// infinity.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationPayload,
    ::testing::Values(
        PayloadCase{"Valid", [] { return validPayload().bytes(); }, true},
        PayloadCase{"TrailingBytesIgnored", [] { return validPayload().bytes() + QByteArray(5, 'x'); }, true},
        PayloadCase{"Version2",
                    [] {
                        Payload p = validPayload();
                        p.version = 2;
                        return p.bytes();
                    },
                    false},
        PayloadCase{"TruncatedInLastVector", [] { return validPayload().bytes().chopped(5); }, false},
        PayloadCase{"TruncatedInCount", [] { return validPayload().bytes().left(4 + 2); }, false},
        PayloadCase{"VersionOnly", [] { return validPayload().bytes().left(4); }, false},
        PayloadCase{"Empty", [] { return QByteArray(); }, false},
        PayloadCase{"HugeCount",
                    [] {
                        // The first vector claims 0x7FFFFFFF values while only 16 follow, so the
                        // data ends long before the count is met.
                        Payload p = validPayload();
                        p.countIndex = 0;
                        p.count = 0x7FFFFFFF;
                        return p.bytes();
                    },
                    false},
        PayloadCase{"LargestCount",
                    [] {
                        // 0xFFFFFFFF is the largest count the field can hold. Here it sits on the
                        // third vector, so the first two vectors read normally before it.
                        Payload p = validPayload();
                        p.countIndex = 2;
                        p.count = 0xFFFFFFFF;
                        return p.bytes();
                    },
                    false},
        PayloadCase{"FewerValuesThanPixels", [] { return withVector(1, doubles(ramp(Pixels - 4, 0, 1))); }, false},
        PayloadCase{"MoreValuesThanPixels", [] { return withVector(3, doubles(ramp(Pixels + 4, 0, 1))); }, false},
        PayloadCase{"NoValues", [] { return withVector(2, {}); }, false},
        PayloadCase{"NaN", [] { return withValue(0, 3, std::numeric_limits<double>::quiet_NaN()); }, false},
        PayloadCase{"Infinity", [] { return withValue(3, 15, -std::numeric_limits<double>::infinity()); }, false},
        PayloadCase{"BeyondFloatRange", [] { return withValue(1, 0, 1e300); }, false}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

TEST(CalibrationDataBlock, WrittenBlockRestoresEveryValue)
{
    const int pixels = 2048;
    OrvelDriverCalibration source;
    source.setCameraInfo(cameraWithPixels(pixels));
    // Steps such as 1e-4f are not exact in binary, but the float-to-double-to-float round trip
    // keeps them, so exact equality still holds.
    source.setGradients(ramp(pixels, 0.9f, 1e-4f), OT::ProcessSpeed_slow);
    source.setOffsets(ramp(pixels, -12.5f, 0.013f), OT::ProcessSpeed_slow);
    source.setGradients(ramp(pixels, 1.1f, -3e-5f), OT::ProcessSpeed_fast);
    source.setOffsets(ramp(pixels, 40.0f, -0.7f), OT::ProcessSpeed_fast);

    const OrvelDriverDataBlock block = source.getDataBlock();
    ASSERT_TRUE(block.isValid());
    EXPECT_EQ(block.getStartFlashPageNumber(), 0);
    // The 20 bytes are a 4-byte version plus four 4-byte counts, and four vectors of 8-byte
    // doubles add 32 bytes per pixel. For 2048 pixels that is 65556 bytes, which the test expects
    // to span 257 pages.
    EXPECT_EQ(block.getData().size(), 20 + 32 * pixels);
    EXPECT_EQ(block.getPageCount(), 257);

    // Through the pages, as a camera would read it back.
    const QVector<OrvelDriverFlashPage> pages = block.getUploadFlashPages();
    OrvelDriverDataBlock read = source.getRequestStartDataBlock();
    EXPECT_EQ(read.getStartFlashPageNumber(), 0);
    // The test expects 256 entries from the first page, the same number as the pages still to read
    // after it.
    EXPECT_EQ(read.processStartFlashPage(pages[0]).size(), 256);
    read.processFlashPages(pages.mid(1));
    ASSERT_TRUE(read.isValid());

    OrvelDriverCalibration target;
    target.setCameraInfo(cameraWithPixels(pixels));
    target.setDataBlock(read);
    for (const OT::ProcessSpeed speed : {OT::ProcessSpeed_slow, OT::ProcessSpeed_fast}) {
        EXPECT_EQ(target.getGradients(OT::Binning_none, speed), source.getGradients(OT::Binning_none, speed));
        EXPECT_EQ(target.getOffsets(OT::Binning_none, speed), source.getOffsets(OT::Binning_none, speed));
    }
    EXPECT_EQ(target.getCalibrationTimestamp().toMSecsSinceEpoch(), block.getTimestamp().toMSecsSinceEpoch());
}

// With 8 pixels, the first 4 bytes hold version 1, the next 4 hold the first vector's count of 8,
// and its first double follows.
TEST(CalibrationDataBlock, PayloadIsBigEndianWithDoubles)
{
    OrvelDriverCalibration calibration;
    calibration.setCameraInfo(cameraWithPixels(8));
    calibration.setGradients(ramp(8, 1.5f, 0.0f), OT::ProcessSpeed_slow);
    const QByteArray data = calibration.getDataBlock().getData();
    ASSERT_EQ(data.size(), 20 + 32 * 8);
    EXPECT_EQ(data.left(8), QByteArray::fromHex("0000000100000008"));
    // 1.5 as a big-endian double.
    EXPECT_EQ(data.mid(8, 8), QByteArray::fromHex("3ff8000000000000"));
}

// Without camera information nothing is sized, so the vectors are empty. A default sensor
// configuration on this model then sizes them to 1024 pixels, and with no load the timestamp stays
// null.
TEST(CalibrationValues, CameraInformationGivesNeutralValues)
{
    OrvelDriverCalibration calibration;
    EXPECT_TRUE(calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_slow).isEmpty());
    calibration.setCameraInfo(OrvelDriverCameraInfo(USBSerialNumber(QStringLiteral("KVBP00501")), USBFirmwareVersion(2, 0),
                                                    OrvelDriverSensorConfiguration()));
    for (const OT::ProcessSpeed speed : {OT::ProcessSpeed_slow, OT::ProcessSpeed_fast}) {
        EXPECT_EQ(calibration.getOffsets(OT::Binning_none, speed), Floats(1024, 0.0f));
        EXPECT_EQ(calibration.getGradients(OT::Binning_none, speed), Floats(1024, 1.0f));
    }
    EXPECT_TRUE(calibration.getCalibrationTimestamp().isNull());
}

// Any speed other than slow reads the fast values. Setters and reset at speed 5 change nothing, so
// the gradients stay {1, 3, 5, 7} and the offsets stay neutral.
TEST(CalibrationValues, SpeedsOtherThanZeroReadSpeedOneAndWriteNothing)
{
    OrvelDriverCalibration calibration;
    calibration.setCameraInfo(cameraWithPixels(4));
    calibration.setGradients({1, 3, 5, 7}, OT::ProcessSpeed_fast);
    calibration.setGradients({9, 9, 9, 9}, static_cast<OT::ProcessSpeed>(5));
    calibration.setOffsets({9, 9, 9, 9}, static_cast<OT::ProcessSpeed>(5));
    EXPECT_EQ(calibration.getGradients(OT::Binning_none, static_cast<OT::ProcessSpeed>(5)), Floats({1, 3, 5, 7}));
    EXPECT_EQ(calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_slow), Floats(4, 1.0f));
    EXPECT_EQ(calibration.getOffsets(OT::Binning_none, static_cast<OT::ProcessSpeed>(5)), Floats(4, 0.0f));

    calibration.resetGradients(static_cast<OT::ProcessSpeed>(5));
    EXPECT_EQ(calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_fast), Floats({1, 3, 5, 7}));
    calibration.resetGradients(OT::ProcessSpeed_fast);
    EXPECT_EQ(calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_fast), Floats(4, 1.0f));
}

// A copy takes the source's timestamp, but assignment keeps the target's null one while it still
// takes the values and the camera information.
TEST(CalibrationValues, AssignmentKeepsTheTargetsTimestamp)
{
    OrvelDriverCalibration loaded;
    loaded.setCameraInfo(cameraWithPixels(Pixels));
    loaded.setDataBlock(OrvelDriverDataBlock(0, validPayload().bytes()));

    const OrvelDriverCalibration copy(loaded);
    EXPECT_EQ(copy.getCalibrationTimestamp(), loaded.getCalibrationTimestamp());
    EXPECT_EQ(copy.getGradients(OT::Binning_none, OT::ProcessSpeed_fast), ramp(Pixels, 2.0f, -0.125f));

    OrvelDriverCalibration assigned;
    assigned = loaded;
    EXPECT_TRUE(assigned.getCalibrationTimestamp().isNull());
    EXPECT_EQ(assigned.getOffsets(OT::Binning_none, OT::ProcessSpeed_fast), ramp(Pixels, 100.0f, 0.5f));
    EXPECT_EQ(assigned.getCameraInfo().getPixelCount(OT::Binning_none), Pixels);
}

// --- binning -------------------------------------------------------------------------

struct BinningCase
{
    // Each binned entry is the mean of one whole group, and a partial group at the end is dropped.
    Floats values;
    Floats byTwo;
    Floats byFour;
};

void PrintTo(const BinningCase& c, std::ostream* out)
{
    *out << c.values.size() << " pixels";
}

class CalibrationBinning : public ::testing::TestWithParam<BinningCase>
{
};

// For example, {1, 3, 5, 7} binned by two gives (1+3)/2 = 2 and (5+7)/2 = 6, and by four gives
// 16/4 = 4. With five pixels the fifth is dropped, giving {1.5, 3.5} and {2.5}.
TEST_P(CalibrationBinning, AveragesWholeGroupsOnly)
{
    const BinningCase c = GetParam();
    OrvelDriverCalibration calibration;
    calibration.setCameraInfo(cameraWithPixels(c.values.size()));
    // The same values go into the gradients at slow and the offsets at fast, so one case covers
    // both getters and both speeds.
    calibration.setGradients(c.values, OT::ProcessSpeed_slow);
    calibration.setOffsets(c.values, OT::ProcessSpeed_fast);

    EXPECT_EQ(calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_slow), c.values);
    EXPECT_EQ(calibration.getGradients(OT::Binning_2, OT::ProcessSpeed_slow), c.byTwo);
    EXPECT_EQ(calibration.getGradients(OT::Binning_4, OT::ProcessSpeed_slow), c.byFour);
    EXPECT_EQ(calibration.getOffsets(OT::Binning_2, OT::ProcessSpeed_fast), c.byTwo);
    EXPECT_EQ(calibration.getOffsets(OT::Binning_4, OT::ProcessSpeed_fast), c.byFour);
    const OrvelDriverCameraInfo& info = calibration.getCameraInfo();
    // The size of each binned vector must match the count the camera information reports for that
    // binning.
    EXPECT_EQ(c.byTwo.size(), info.getPixelCount(OT::Binning_2));
    EXPECT_EQ(c.byFour.size(), info.getPixelCount(OT::Binning_4));

    for (int i = 0; i < c.byTwo.size(); ++i) {
        EXPECT_EQ(calibration.getGradient(i, OT::Binning_2, OT::ProcessSpeed_slow), c.byTwo[i]);
        EXPECT_EQ(calibration.getOffset(i, OT::Binning_2, OT::ProcessSpeed_fast), c.byTwo[i]);
    }
    for (int i = 0; i < c.byFour.size(); ++i)
        EXPECT_EQ(calibration.getGradient(i, OT::Binning_4, OT::ProcessSpeed_slow), c.byFour[i]);
    for (int i = 0; i < c.values.size(); ++i)
        EXPECT_EQ(calibration.getGradient(i, OT::Binning_none, OT::ProcessSpeed_slow), c.values[i]);
}

INSTANTIATE_TEST_SUITE_P(Counts, CalibrationBinning,
                         ::testing::Values(BinningCase{{1, 3, 5, 7}, {2, 6}, {4}},
                                           BinningCase{{0, 2, 4, 6}, {1, 5}, {3}},
                                           BinningCase{{1, 2, 3, 4, 5}, {1.5f, 3.5f}, {2.5f}},
                                           BinningCase{{1, 2, 3, 4, 5, 6}, {1.5f, 3.5f, 5.5f}, {2.5f}},
                                           BinningCase{{8}, {}, {}}));

// With 6 pixels, binning by two leaves 3 values and binning by four leaves 1, so indices 3 and 1
// are out of range. Unbinned, 6 and -1 are out of range, and 3 is not a binning value.
TEST(CalibrationBinningDeathTest, SingleBinnedPixelsOutsideTheVectorAreBrokenInvariants)
{
    OrvelDriverCalibration calibration;
    calibration.setCameraInfo(cameraWithPixels(6));
    EXPECT_DEATH(calibration.getGradient(3, OT::Binning_2, OT::ProcessSpeed_slow), "index < gradients.count\\(\\)");
    EXPECT_DEATH(calibration.getOffset(1, OT::Binning_4, OT::ProcessSpeed_slow), "index < offsets.count\\(\\)");
    EXPECT_DEATH(calibration.getOffset(6, OT::Binning_none, OT::ProcessSpeed_slow), "index < offsets.count\\(\\)");
    EXPECT_DEATH(calibration.getGradient(-1, OT::Binning_none, OT::ProcessSpeed_slow), "index");
    EXPECT_DEATH(calibration.getGradients(static_cast<OT::Binning>(3), OT::ProcessSpeed_slow), "binning");
}

// setCameraInfo refuses invalid information and setDataBlock refuses an invalid block. The setters
// refuse any vector whose size differs from the 8 pixels set here.
TEST(CalibrationDeathTest, BrokenInvariants)
{
    OrvelDriverCalibration calibration;
    EXPECT_DEATH(calibration.setCameraInfo(OrvelDriverCameraInfo()), "m_cameraInfo.isValid\\(\\)");
    calibration.setCameraInfo(cameraWithPixels(8));
    EXPECT_DEATH(calibration.setDataBlock(OrvelDriverDataBlock(0)), "dataBlock.isValid\\(\\)");
    EXPECT_DEATH(calibration.setOffsets(Floats(7), OT::ProcessSpeed_slow), "offsets.count\\(\\) == ");
    EXPECT_DEATH(calibration.setGradients(Floats(9), OT::ProcessSpeed_fast), "gradients.count\\(\\) == ");
}

} // namespace
