#pragma once

#include "Properties.h"
#include "USBResult.h"

#include <QVector>

class OrvelPDDriverProcessSettingsTraits
{
public:
    enum Property {
        Enable = 0,
        WindowPeriod = 1,
        RangeSelect = 2,
        HighGain1 = 3,
        HighGain2 = 4,
        EnableChannel1 = 5,
        EnableChannel2 = 6,
        Option1 = 7,
        Option2 = 8,
        Count = 9
    };
};

// The process settings of a PD module: an 11-byte little-endian record.
class OrvelPDDriverProcessSettings : public OrvelPDDriverProcessSettingsTraits,
                                     public Properties<OrvelPDDriverProcessSettingsTraits>
{
public:
    static constexpr int s_rawDataSize = 11;
    static constexpr int s_maximumWindowPeriod = 0xFFFF;

    OrvelPDDriverProcessSettings();
    // Precondition: exactly 11 bytes (fromRawData checks device data).
    explicit OrvelPDDriverProcessSettings(const QVector<unsigned char>& data);
    OrvelPDDriverProcessSettings(const OrvelPDDriverProcessSettings& other) = default;
    OrvelPDDriverProcessSettings& operator=(const OrvelPDDriverProcessSettings& other) = default;

    // A record of another length is an error result and leaves pResult alone.
    static USBResult fromRawData(const QVector<unsigned char>& data, OrvelPDDriverProcessSettings* pResult);

    // Whether a window period fits its 16-bit field. The encoder saturates a
    // period that does not; callers that take one from a user check it here.
    static bool isValidWindowPeriod(int period);

    // The factor of the selected measuring range: 1 gives 4.0, 2 gives 2.0,
    // 3 and every other value 1.0.
    double getScaleFactor() const;

    QVector<unsigned char> toRawData() const;
};
