/*
 * Converts PD trigger levels between millivolt properties and a 5-byte record of two 16-bit counts
 * of 5 mV steps plus a flag byte. It also stores the separate 9-byte auto-level report. Registered
 * observers are told when auto-level data arrives and when the record is destroyed. Both
 * notifications iterate a snapshot and skip any observer removed meanwhile. Copies share values
 * but never observers.
 */
#include "OrvelPDDriverTriggerLevelSettings.h"

#include "OrvelAssert.h"
#include "OrvelRawValue.h"
#include "SaturatingConversion.h"
#include "USBUtils.h"

#include <cmath>

namespace {

using Traits = OrvelPDDriverTriggerLevelSettingsTraits;

// The order matters: setAutoLevelData reads level i from bytes 2*i and 2*i+1 of the report.
const Traits::Property s_autoLevels[] = {Traits::AutoLevel1, Traits::AutoLevel2, Traits::AutoLevel3,
                                         Traits::AutoLevel4};

} // namespace

OrvelPDDriverTriggerLevelSettings::OrvelPDDriverTriggerLevelSettings()
{
    setProperty(TriggerLevel1, 500);
    setProperty(TriggerLevel2, 500);
    setProperty(LevelFlag, false);
    setProperty(AutoLevelValid, false);
    for (Property level : s_autoLevels)
        setProperty(level, 0.0);
    setProperty(AutoLevelStatus, 0);
}

OrvelPDDriverTriggerLevelSettings::OrvelPDDriverTriggerLevelSettings(const QVector<unsigned char>& data)
{
    ORVEL_ASSERT_X(data.size() == s_rawDataSize, "data.size() == 5");
    // Whole steps of 5 mV: every value the field carries, not cut to 16 bits.
    setProperty(TriggerLevel1, int(USBUtils::toUINT16(data, 0)) * s_millivoltsPerStep);
    setProperty(TriggerLevel2, int(USBUtils::toUINT16(data, 2)) * s_millivoltsPerStep);
    // Only bit 2 of the fifth byte is kept; other bits are dropped, and toRawData writes them as
    // zero.
    setProperty(LevelFlag, (data[4] & 0x04) != 0);
}

// m_observers is left out of the initialiser list, so it starts empty.
OrvelPDDriverTriggerLevelSettings::OrvelPDDriverTriggerLevelSettings(const OrvelPDDriverTriggerLevelSettings& other)
    : OrvelPDDriverTriggerLevelSettingsTraits(), Properties<OrvelPDDriverTriggerLevelSettingsTraits>(other)
{
}

OrvelPDDriverTriggerLevelSettings::~OrvelPDDriverTriggerLevelSettings()
{
    // A callback may deregister observers and change m_observers during the loop; the snapshot
    // keeps the iteration valid, and the contains check skips those already removed.
    const QList<IAutoLevelObserver*> observers = m_observers;
    for (IAutoLevelObserver* pObserver : observers) {
        if (m_observers.contains(pObserver))
            pObserver->onTriggerLevelSettingsDestroyed(this);
    }
}

OrvelPDDriverTriggerLevelSettings& OrvelPDDriverTriggerLevelSettings::operator=(
    const OrvelPDDriverTriggerLevelSettings& other)
{
    Properties<OrvelPDDriverTriggerLevelSettingsTraits>::operator=(other);
    return *this;
}

USBResult OrvelPDDriverTriggerLevelSettings::fromRawData(const QVector<unsigned char>& data,
                                                         OrvelPDDriverTriggerLevelSettings* pResult)
{
    if (data.size() != s_rawDataSize)
        return USBResult(QStringLiteral("Unexpected trigger level settings length %1 (expected 5).").arg(data.size()),
                         USBResult::Error);
    *pResult = OrvelPDDriverTriggerLevelSettings(data);
    return USBResult();
}

bool OrvelPDDriverTriggerLevelSettings::isValidTriggerLevel(double millivolts)
{
    // The bound is exclusive at the maximum plus one, so a fractional level such as 327675.9
    // passes; toRawData truncates it to 327675.
    return millivolts >= 0.0 && millivolts < s_maximumTriggerLevel + 1.0; // NaN fails both
}

QVector<unsigned char> OrvelPDDriverTriggerLevelSettings::toRawData() const
{
    QVector<unsigned char> data;
    data.reserve(s_rawDataSize);
    for (Property level : {TriggerLevel1, TriggerLevel2}) {
        const quint64 millivolts = toSaturatedUnsigned(getProperty(level).toDouble(), s_maximumTriggerLevel);
        // The division drops the remainder: 503 mV goes out as 100 steps and reads back as 500 mV.
        USBUtils::appendUINT16(data, static_cast<unsigned short>(millivolts / s_millivoltsPerStep));
    }
    data.append(OrvelRawValue::flag(getProperty(LevelFlag)) ? 0x04 : 0x00);
    return data;
}

void OrvelPDDriverTriggerLevelSettings::setAutoLevelData(const QVector<unsigned char>& data)
{
    ORVEL_ASSERT_X(data.size() == s_autoLevelDataSize, "data.size() == 9");
    for (int i = 0; i < 4; ++i)
        setProperty(s_autoLevels[i], int(USBUtils::toUINT16(data, 2 * i)) * s_millivoltsPerStep);
    setProperty(AutoLevelStatus, int(data[8]));
    // Set after all five values and before any observer runs, so each callback sees a complete,
    // valid report.
    setProperty(AutoLevelValid, true);

    // Observers may deregister themselves or others while being told; one
    // that has left (and may be gone) is not called any more.
    const QList<IAutoLevelObserver*> observers = m_observers;
    for (IAutoLevelObserver* pObserver : observers) {
        if (m_observers.contains(pObserver))
            pObserver->onAutoLevelDataChanged(this);
    }
}

USBResult OrvelPDDriverTriggerLevelSettings::applyAutoLevelData(const QVector<unsigned char>& data)
{
    if (data.size() != s_autoLevelDataSize)
        return USBResult(QStringLiteral("Unexpected auto level data length %1 (expected 9).").arg(data.size()),
                         USBResult::Error);
    setAutoLevelData(data);
    return USBResult();
}

void OrvelPDDriverTriggerLevelSettings::registerObserver(IAutoLevelObserver* pObserver)
{
    // Each observer appears at most once, so a single removeOne in deregisterObserver removes it
    // completely.
    ORVEL_ASSERT_X(!m_observers.contains(pObserver), "!m_observers.contains(pObserver)");
    m_observers.append(pObserver);
}

void OrvelPDDriverTriggerLevelSettings::deregisterObserver(IAutoLevelObserver* pObserver)
{
    ORVEL_ASSERT_X(m_observers.contains(pObserver), "m_observers.contains(pObserver)");
    m_observers.removeOne(pObserver);
}
