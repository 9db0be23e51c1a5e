/*
 * Checks the USB value types and helpers: result descriptions, firmware version ordering, device
 * descriptors as hash and map keys, byte-order conversion, bounds-checked reads, driver status
 * defaults and the socket-log flag. Each test builds values directly and compares them with fixed
 * expectations. The flag test alters process-wide state and restores it at the end.
 */
#include "USBDeviceDescriptor.h"
#include "USBDriverStatus.h"
#include "USBFirmwareVersion.h"
#include "USBFlags.h"
#include "USBResult.h"
#include "USBUtils.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QVector>

TEST(USBResult, ValidResultsAlwaysReadSuccess)
{
    EXPECT_TRUE(USBResult().isValid());
    EXPECT_EQ(USBResult().getDescription(), QStringLiteral("Success"));
    // A Valid result reads "Success" whatever text it was built with; only Warning and Error keep
    // their own description.
    EXPECT_EQ(USBResult(QStringLiteral("x"), USBResult::Valid).getDescription(), QStringLiteral("Success"));

    const USBResult warning(QStringLiteral("slow"), USBResult::Warning);
    EXPECT_FALSE(warning.isValid());
    EXPECT_TRUE(warning.isWarning());
    EXPECT_EQ(warning.getDescription(), QStringLiteral("slow"));

    const USBResult error(QStringLiteral("Communication timed out"), USBResult::Error);
    EXPECT_FALSE(error.isValid());
    EXPECT_FALSE(error.isWarning());
    EXPECT_EQ(error.getDescription(), QStringLiteral("Communication timed out"));
}

TEST(USBFirmwareVersion, OrdersOnMajorThenMinor)
{
    struct Case { USBFirmwareVersion a, b; bool less, lessEqual, greaterEqual, equal; };
    // The last case pins a default-constructed version as equal to 0.0.
    const Case cases[] = {
        {{5, 0}, {5, 1}, true, true, false, false},
        {{4, 9}, {5, 0}, true, true, false, false},
        {{5, 1}, {5, 1}, false, true, true, true},
        {{6, 0}, {5, 9}, false, false, true, false},
        {{}, {0, 0}, false, true, true, true},
    };
    for (const Case& c : cases) {
        // Labels any failed expectation with the pair being compared, e.g. "4.9 vs 5.0".
        SCOPED_TRACE(testing::Message() << c.a.majorVersion << "." << c.a.minorVersion << " vs "
                                        << c.b.majorVersion << "." << c.b.minorVersion);
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.a <= c.b, c.lessEqual);
        EXPECT_EQ(c.a >= c.b, c.greaterEqual);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
}

TEST(USBDeviceDescriptor, WorksAsHashAndMapKey)
{
    // Pins the hash of descriptor (18, 2) to the hash of the int 1802.
    EXPECT_EQ(qHash(USBDeviceDescriptor(18, 2), 0), qHash(1802, 0));
    EXPECT_EQ(USBDeviceDescriptor(18, 1), USBDeviceDescriptor(18, 1));
    EXPECT_NE(USBDeviceDescriptor(18, 1), USBDeviceDescriptor(18, 2));

    QHash<USBDeviceDescriptor, int> blockSizes;
    blockSizes.insert(USBDeviceDescriptor(18, 1), 1);
    blockSizes.insert(USBDeviceDescriptor(18, 2), 2);
    blockSizes.insert(USBDeviceDescriptor(5, 1), 3);
    EXPECT_EQ(blockSizes.value(USBDeviceDescriptor(18, 2)), 2);
    // (1, 18) swaps the fields of the stored (18, 1) and must not be found.
    EXPECT_FALSE(blockSizes.contains(USBDeviceDescriptor(1, 18)));
    // Ordering compares the first field before the second: 5 < 18 decides, whatever 9 and 1 are.
    EXPECT_TRUE(USBDeviceDescriptor(5, 9) < USBDeviceDescriptor(18, 1));
}

TEST(USBUtils, AppendsLittleEndianAndReadsBothOrders)
{
    QVector<uchar> data;
    USBUtils::appendUINT32(data, 0x04036010u);
    EXPECT_EQ(data, (QVector<uchar>{0x10, 0x60, 0x03, 0x04}));
    EXPECT_EQ(USBUtils::toUINT32(data, 0), 0x04036010u);
    // Reading the stored bytes 10 60 03 04 from the first as most significant gives 0x10600304.
    EXPECT_EQ(USBUtils::toUINT32_BigEndian(data, 0), 0x10600304u);

    data.clear();
    USBUtils::appendUINT16(data, 0xBEEF);
    USBUtils::appendUINT64(data, 0x0102030405060708ull);
    ASSERT_EQ(data.size(), 10);
    EXPECT_EQ(USBUtils::toUINT16(data, 0), 0xBEEF);
    EXPECT_EQ(USBUtils::toUINT16_BigEndian(data, 0), 0xEFBE);
    // The 64-bit value starts at index 2, after the two bytes of the 16-bit one.
    EXPECT_EQ(USBUtils::toUINT64(data, 2), 0x0102030405060708ull);
    EXPECT_EQ(USBUtils::toUINT64_BigEndian(data, 2), 0x0807060504030201ull);
    // High bytes must not sign-extend.
    EXPECT_EQ(USBUtils::toUINT32(QVector<uchar>{0xFF, 0xFF, 0xFF, 0xFF}, 0), 0xFFFFFFFFu);
}

TEST(USBUtils, CheckedReadersRefuseShortDeviceData)
{
    // Five bytes: a read of width w at index i fits only if i >= 0 and i + w <= 5, so 16 bits fit
    // at index 3 but not at 4, and 32 bits fit at 0 but not at 2.
    const QVector<uchar> data{1, 2, 3, 4, 5};
    struct Case { const char* name; int index; int width; bool ok; };
    const Case cases[] = {
        {"16 bits at the last fitting index", 3, 2, true},
        {"16 bits one past", 4, 2, false},
        {"32 bits at the start", 0, 4, true},
        {"32 bits one past", 2, 4, false},
        {"64 bits longer than the data", 0, 8, false},
        {"negative index", -1, 2, false},
        {"index far beyond", 0x7FFFFFFF, 2, false},
    };
    // Every outputs start at 99, so a failing read is shown to overwrite them with 0 rather than
    // leave them untouched.
    for (const Case& c : cases) {
        USBResult result;
        unsigned long long value = 99;
        if (c.width == 2) {
            unsigned short v = 99;
            result = USBUtils::readUINT16(data, c.index, v);
            value = v;
        } else if (c.width == 4) {
            unsigned int v = 99;
            result = USBUtils::readUINT32_BigEndian(data, c.index, v);
            value = v;
        } else {
            result = USBUtils::readUINT64(data, c.index, value);
        }
        EXPECT_EQ(result.isValid(), c.ok) << c.name;
        // hasBytes must agree with each checked reader on every case.
        EXPECT_EQ(USBUtils::hasBytes(data, c.index, c.width), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(value, 0u) << c.name;
            EXPECT_FALSE(result.getDescription().isEmpty()) << c.name;
        }
    }
    unsigned short v = 0;
    ASSERT_TRUE(USBUtils::readUINT16(data, 3, v).isValid());
    // Bytes 4 and 5 at index 3, read low byte first, give 0x0504.
    EXPECT_EQ(v, 0x0504);
}

TEST(USBUtilsDeathTest, TrustedReaderPastTheEndStopsTheProcess)
{
    const QVector<uchar> data{1, 2, 3};
    // The unchecked reader on three bytes must end the process with a message containing "read
    // past the end".
    EXPECT_DEATH(USBUtils::toUINT32(data, 0), "read past the end");
}

TEST(USBDriverStatus, DefaultIsNotOpen)
{
    const USBDriverStatus status;
    EXPECT_EQ(status.getState(), USBDriverStatus::NotOpen);
    EXPECT_EQ(status.getRXBufferCount(), 0);
    EXPECT_EQ(status.getTXBufferCount(), 0);
    EXPECT_TRUE(status.getErrorDescription().isNull());

    const USBDriverStatus open = USBDriverStatus::open(12, 3);
    // Pins the numeric states: open reports 0 and a failed query reports 2.
    EXPECT_EQ(open.getState(), 0);
    EXPECT_EQ(open.getRXBufferCount(), 12);
    EXPECT_EQ(USBDriverStatus::queryFailed(QStringLiteral("gone")).getState(), 2);
}

TEST(USBFlags, SocketLogIsOffUntilSwitchedOn)
{
    // Assumes no earlier test in this process switched the flag on.
    EXPECT_FALSE(USBFlags::isSocketLogEnabled());
    USBFlags::setSocketLogEnabled(true);
    EXPECT_TRUE(USBFlags::isSocketLogEnabled());
    // Switches the flag back off so later tests see the default.
    USBFlags::setSocketLogEnabled(false);
}
