#pragma once

#include "CT.h"
#include "Properties.h"
#include "Range.h"
#include "USBResult.h"

class QSettings;

class OrvelDriverDelaySettingsTraits
{
public:
    enum Property {
        TriggerDelay = 0 // microseconds
    };
};

// The trigger delay of a camera; its raw record is the delay as unsigned
// 32-bit little-endian for every model and firmware.
class OrvelDriverDelaySettings : public OrvelDriverDelaySettingsTraits,
                                 public Properties<OrvelDriverDelaySettingsTraits>
{
public:
    static constexpr int s_maximumDelay = 100000;
    static constexpr int s_rawDataSize = 4;

    OrvelDriverDelaySettings();
    // The delay clamped into [0, 100000].
    explicit OrvelDriverDelaySettings(int triggerDelay);
    // Precondition: exactly 4 bytes (fromRawData checks device data).
    explicit OrvelDriverDelaySettings(const CT<unsigned char>::Vector& data);
    OrvelDriverDelaySettings(const OrvelDriverDelaySettings& other) = default;
    OrvelDriverDelaySettings& operator=(const OrvelDriverDelaySettings& other) = default;

    // A record of another length is an error result and leaves pResult alone.
    static USBResult fromRawData(const CT<unsigned char>::Vector& data, OrvelDriverDelaySettings* pResult);

    // The delay's 32-bit pattern; range checks are the setters' business.
    CT<unsigned char>::Vector toRawData() const;

    void matchPropertyValue(Property property, const Range<double>& range);
    void matchPropertyValue(Property property, const Range<int>& range);

    void saveToGlobalSettings(QSettings& settings) const;
    void loadFromGlobalSettings(QSettings& settings);
};
