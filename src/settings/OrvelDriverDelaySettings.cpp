/*
 * Holds a camera's trigger delay in microseconds and converts it to and from the 4-byte raw
 * record, a clamped integer, and the QSettings group "delay" under the key "us".
 */
#include "OrvelDriverDelaySettings.h"

#include "OrvelAssert.h"
#include "OrvelPropertyRange.h"
#include "OrvelRawValue.h"
#include "OrvelSettingsValue.h"
#include "USBUtils.h"

#include <QSettings>

OrvelDriverDelaySettings::OrvelDriverDelaySettings()
{
    setProperty(TriggerDelay, 0);
}

OrvelDriverDelaySettings::OrvelDriverDelaySettings(int triggerDelay)
{
    // The delay is clamped into range, so 150000 becomes 100000 and -5 becomes 0.
    setProperty(TriggerDelay, qBound(0, triggerDelay, s_maximumDelay));
}

OrvelDriverDelaySettings::OrvelDriverDelaySettings(const CT<unsigned char>::Vector& data)
{
    ORVEL_ASSERT_X(data.size() == s_rawDataSize, "data.size() == 4");
    // The raw value is the whole unsigned 32-bit field, set without the clamp the int constructor
    // applies.
    setProperty(TriggerDelay, USBUtils::toUINT32(data, 0));
}

USBResult OrvelDriverDelaySettings::fromRawData(const CT<unsigned char>::Vector& data,
                                                OrvelDriverDelaySettings* pResult)
{
    // Device data is length-checked here so that the asserting constructor only ever receives 4
    // bytes.
    if (data.size() != s_rawDataSize)
        return USBResult(QStringLiteral("Unexpected delay settings length %1 (expected 4).").arg(data.size()),
                         USBResult::Error);
    *pResult = OrvelDriverDelaySettings(data);
    return USBResult();
}

CT<unsigned char>::Vector OrvelDriverDelaySettings::toRawData() const
{
    CT<unsigned char>::Vector data;
    // Only the low 32 bits are written, little-endian.
    USBUtils::appendUINT32(data,
                           static_cast<unsigned int>(OrvelRawValue::integer(getProperty(TriggerDelay)) & 0xFFFFFFFF));
    return data;
}

void OrvelDriverDelaySettings::matchPropertyValue(Property property, const Range<double>& range)
{
    OrvelPropertyRange::match(*this, property, range);
}

void OrvelDriverDelaySettings::matchPropertyValue(Property property, const Range<int>& range)
{
    OrvelPropertyRange::match(*this, property, range);
}

void OrvelDriverDelaySettings::saveToGlobalSettings(QSettings& settings) const
{
    settings.beginGroup(QStringLiteral("delay"));
    settings.setValue(QStringLiteral("us"), QVariant(getProperty(TriggerDelay)));
    settings.endGroup();
}

void OrvelDriverDelaySettings::loadFromGlobalSettings(QSettings& settings)
{
    settings.beginGroup(QStringLiteral("delay"));
    // The delay is read with 0 as the default and set without a clamp.
    setProperty(TriggerDelay, OrvelSettingsValue::read(settings, QStringLiteral("us"), 0));
    settings.endGroup();
}
