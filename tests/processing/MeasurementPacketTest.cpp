/*
 * Checks the measurement packet and the 16-bit conversion it relies on. Real input becomes complex
 * data with zero imaginary parts and converts back, copies do not share data, scan values saturate
 * into 0..65535, and the state byte splits into an aux flag and a cycle number.
 */
#include "OrvelDriverMeasurementPacket.h"
#include "OrvelDriverStateInfo.h"
#include "SaturatingConversion.h"

#include <gtest/gtest.h>

#include <limits>

using Complex = std::complex<double>;

TEST(MeasurementPacketTest, RealDataBecomesComplexAndBack)
{
    const OrvelDriverMeasurementPacket packet(17, QVector<double>{1.5, 70000.0}, 0x3);
    EXPECT_EQ(packet.getTimestamp(), 17);
    EXPECT_EQ(packet.getState(), 0x3);
    EXPECT_EQ(packet.getData(), (CT<Complex>::Vector{Complex(1.5, 0), Complex(70000.0, 0)}));
    EXPECT_EQ(packet.getRealData(), (QVector<double>{1.5, 70000.0}));
}

TEST(MeasurementPacketTest, CopiesAreIndependent)
{
    OrvelDriverMeasurementPacket first(0, QVector<double>{1.0, 2.0}, 0);
    // The copy gets new data through setData; the original must keep its two values.
    OrvelDriverMeasurementPacket second = first;
    second.setData(QVector<double>{5.0});
    EXPECT_EQ(first.getRealData(), (QVector<double>{1.0, 2.0}));
    EXPECT_EQ(second.getRealData(), (QVector<double>{5.0}));
}

// Scan values leave the library as 16-bit samples in several places; they
// must saturate rather than wrap (or hit an undefined conversion), so that a
// value just below zero after background subtraction reads 0 and not 65535.
TEST(MeasurementPacketTest, SixteenBitConversionSaturates)
{
    struct Row
    {
        double value;
        quint16 expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Fractions are truncated toward zero, as 1.5 → 1 and 65535.9 → 65535 show; values past either
    // end and the infinities clamp to 0 or 65535, and NaN reads 0.
    const Row rows[] = {
        {0.0, 0},         {1.5, 1},          {40000.0, 40000}, {65535.0, 65535}, {65535.9, 65535},
        {65536.0, 65535}, {70000.0, 65535},  {1e300, 65535},   {inf, 65535},     {-0.5, 0},
        {-1.7, 0},        {-1e300, 0},       {-inf, 0},        {nan, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(toSaturatedUInt16(row.value), row.expected) << row.value;

    const OrvelDriverMeasurementPacket packet(0, QVector<double>{1.5, 70000.0, -1.7, nan}, 0);
    // getUINT16Data applies the same conversion to each sample.
    EXPECT_EQ(packet.getUINT16Data(), (QVector<quint16>{1, 65535, 0, 0}));
}

TEST(MeasurementPacketTest, StateByteFields)
{
    struct Row
    {
        unsigned char state;
        bool aux;
        int cycle;
    };
    // The rows fit aux as bit 0 and cycle as bits 1 to 5: 0x05 gives aux set and cycle 2, 0x40
    // sets only bit 6 and reads 0, and 0xFE reads cycle 31.
    const Row rows[] = {{0x00, false, 0}, {0x3F, true, 31}, {0x40, false, 0}, {0x05, true, 2}, {0xFE, false, 31}};
    for (const Row& row : rows) {
        const OrvelDriverStateInfo info(row.state);
        EXPECT_EQ(info.getAuxPortState(), row.aux) << int(row.state);
        EXPECT_EQ(info.getCycleState(), row.cycle) << int(row.state);
    }
}
