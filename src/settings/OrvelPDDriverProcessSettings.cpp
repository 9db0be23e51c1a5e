/*
 * Converts PD module process settings between properties and an 11-byte record. The record holds
 * the enable byte at 0, a 16-bit window period at 1, range select at 3, three flag bytes at 4 to 6
 * and a 32-bit count at 7. Two small tables drive the flag bytes and the range-to-factor mapping,
 * so decoding and encoding walk the same offsets and bits.
 */
#include "OrvelPDDriverProcessSettings.h"

#include "OrvelAssert.h"
#include "OrvelRawValue.h"
#include "SaturatingConversion.h"
#include "USBUtils.h"

namespace {

using Traits = OrvelPDDriverProcessSettingsTraits;

// The three flag bytes, two flags each in bits 0 and 1.
struct FlagByte
{
    int offset;
    Traits::Property bit0;
    Traits::Property bit1;
};

// Decoder and encoder both iterate this table, so bit positions cannot drift apart; for example,
// byte 5 equal to 0x03 sets EnableChannel1 and EnableChannel2.
const FlagByte s_flagBytes[] = {
    {4, Traits::HighGain1, Traits::HighGain2},
    {5, Traits::EnableChannel1, Traits::EnableChannel2},
    {6, Traits::Option1, Traits::Option2},
};

struct RangeScale
{
    int rangeSelect;
    double factor;
};

const RangeScale s_rangeScales[] = {{1, 4.0}, {2, 2.0}, {3, 1.0}};

} // namespace

OrvelPDDriverProcessSettings::OrvelPDDriverProcessSettings()
{
    setProperty(Enable, false);
    setProperty(WindowPeriod, 20);
    setProperty(RangeSelect, 2);
    setProperty(HighGain1, false);
    setProperty(HighGain2, false);
    setProperty(EnableChannel1, true);
    setProperty(EnableChannel2, false);
    setProperty(Option1, false);
    setProperty(Option2, false);
    setProperty(Count, 10000);
}

OrvelPDDriverProcessSettings::OrvelPDDriverProcessSettings(const QVector<unsigned char>& data)
{
    ORVEL_ASSERT_X(data.size() == s_rawDataSize, "data.size() == 11");
    // Only the exact value 1 reads as enabled; any other byte, such as 2, gives false.
    setProperty(Enable, data[0] == 1);
    setProperty(WindowPeriod, int(USBUtils::toUINT16(data, 1)));
    setProperty(RangeSelect, int(data[3]));
    for (const FlagByte& flags : s_flagBytes) {
        setProperty(flags.bit0, (data[flags.offset] & 0x01) != 0);
        setProperty(flags.bit1, (data[flags.offset] & 0x02) != 0);
    }
    // The count may exceed the int range; toRawData reads it back through OrvelRawValue::integer,
    // which keeps unsigned 32-bit values instead of turning them into 0.
    setProperty(Count, USBUtils::toUINT32(data, 7));
}

USBResult OrvelPDDriverProcessSettings::fromRawData(const QVector<unsigned char>& data,
                                                    OrvelPDDriverProcessSettings* pResult)
{
    // Checking here keeps device data away from the constructor's assertion.
    if (data.size() != s_rawDataSize)
        return USBResult(QStringLiteral("Unexpected PD settings length %1 (expected 11).").arg(data.size()),
                         USBResult::Error);
    *pResult = OrvelPDDriverProcessSettings(data);
    return USBResult();
}

bool OrvelPDDriverProcessSettings::isValidWindowPeriod(int period)
{
    return period >= 0 && period <= s_maximumWindowPeriod;
}

double OrvelPDDriverProcessSettings::getScaleFactor() const
{
    const int rangeSelect = getProperty(RangeSelect).toInt();
    for (const RangeScale& scale : s_rangeScales) {
        if (scale.rangeSelect == rangeSelect)
            return scale.factor;
    }
    return 1.0;
}

QVector<unsigned char> OrvelPDDriverProcessSettings::toRawData() const
{
    QVector<unsigned char> data;
    data.reserve(s_rawDataSize);
    data.append(OrvelRawValue::flag(getProperty(Enable)) ? 1 : 0);
    // A period the field cannot carry is sent as the nearest one it can,
    // never as its low 16 bits.
    USBUtils::appendUINT16(data, static_cast<unsigned short>(toSaturatedUnsigned(
                                     getProperty(WindowPeriod).toDouble(), s_maximumWindowPeriod)));
    // Range select is cut to its low 8 bits, not saturated, so 258 goes out as 2.
    data.append(static_cast<unsigned char>(OrvelRawValue::integer(getProperty(RangeSelect)) & 0xFF));
    for (const FlagByte& flags : s_flagBytes) {
        unsigned char byte = 0;
        if (OrvelRawValue::flag(getProperty(flags.bit0)))
            byte |= 0x01;
        if (OrvelRawValue::flag(getProperty(flags.bit1)))
            byte |= 0x02;
        data.append(byte);
    }
    // Only the low 32 bits are sent, so a negative count such as -1 goes out as 0xFFFFFFFF.
    USBUtils::appendUINT32(data, static_cast<unsigned int>(OrvelRawValue::integer(getProperty(Count)) & 0xFFFFFFFF));
    return data;
}
