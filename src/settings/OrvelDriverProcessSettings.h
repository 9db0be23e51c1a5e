#pragma once

#include "CT.h"
#include "OrvelTraits.h"
#include "Properties.h"
#include "Range.h"
#include "USBDeviceDescriptor.h"
#include "USBFirmwareVersion.h"
#include "USBResult.h"

#include <QSet>

class QSettings;

class OrvelDriverProcessSettingsTraits
{
public:
    enum Property {
        Averaging = 0,
        ScanCount = 1,
        TriggerSource = 2,
        IntegrationTime = 3,
        ProcessSpeed = 4,
        TriggerFrequency = 5,
        SyncOutMode = 6,
        SyncActiveLow = 7,
        AuxOutMode = 8,
        AuxActiveLow = 9,
        OutCycleCount = 10,
        Binning = 11,
        IntegrationMode = 12,
        IntegrationModeCode = 13,
        DACGain = 14,
        Property15 = 15
    };
};

// A camera's acquisition settings, encoded into the raw process record of a
// camera model and firmware version.
//
// The record layouts are data in the camera-model records
// (OrvelDriverCameraModel: one field list per model and firmware), so that
// encoding, decoding and the record length always agree.
class OrvelDriverProcessSettings : public OrvelDriverProcessSettingsTraits,
                                   public Properties<OrvelDriverProcessSettingsTraits>
{
public:
    // Largest trigger frequency a 16-bit field carries (sent in tenths).
    static constexpr double s_maximumTriggerFrequency16 = 6553.5;
    // Largest trigger frequency a 32-bit field carries (sent in tenths).
    static constexpr double s_maximumTriggerFrequency32 = 429496729.5;

    // The sixteen defaults.
    OrvelDriverProcessSettings();
    // Properties 0 to 5 and 11 from the arguments; the rest stay absent.
    OrvelDriverProcessSettings(OrvelTraits::Averaging averaging, int scanCount,
                               OrvelTraits::TriggerSource triggerSource, int integrationTime,
                               OrvelTraits::ProcessSpeed processSpeed, OrvelTraits::Binning binning,
                               int triggerFrequency);
    // Decodes a raw record read from a camera. Precondition: the record has
    // exactly getExpectedReturnDataCount bytes (use fromRawData for device
    // data whose length is not checked yet).
    OrvelDriverProcessSettings(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion,
                               const CT<unsigned char>::Vector& data);
    OrvelDriverProcessSettings(const OrvelDriverProcessSettings& other) = default;
    OrvelDriverProcessSettings& operator=(const OrvelDriverProcessSettings& other) = default;

    // Decodes device data: a record of the wrong length, or one for a model
    // this library does not know, is an error result and leaves pResult alone.
    static USBResult fromRawData(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion,
                                 const CT<unsigned char>::Vector& data, OrvelDriverProcessSettings* pResult);

    // 2^Averaging; an exponent outside 0..15 is a broken invariant.
    int getAverageCount() const;

    // The raw process record. On (18,x) this first stores the sync-out mode,
    // its polarity and the integration-mode code that integration mode 1
    // demands, so the record must not be a const object there.
    CT<unsigned char>::Vector toRawData(const USBDeviceDescriptor& descriptor,
                                        const USBFirmwareVersion& firmwareVersion) const;

    static int getExpectedReturnDataCount(const USBDeviceDescriptor& descriptor,
                                          const USBFirmwareVersion& firmwareVersion);

    // Whether the model's record has a trigger-frequency field, and the
    // largest frequency that field carries (0.0 when there is none or the
    // model is unknown). A capability range for the model must not exceed
    // it: the encoder saturates larger values.
    static bool carriesTriggerFrequency(const USBDeviceDescriptor& descriptor,
                                        const USBFirmwareVersion& firmwareVersion);
    static double getMaximumTriggerFrequency(const USBDeviceDescriptor& descriptor,
                                             const USBFirmwareVersion& firmwareVersion);

    // Bring one property into a range (an invalid range reads as [0, 0]).
    void matchPropertyValue(Property property, const Range<double>& range);
    void matchPropertyValue(Property property, const Range<int>& range);
    // Bring one property into a set: a value outside it becomes the set's
    // smallest member; an empty set changes nothing. Instantiated for
    // OrvelTraits::Averaging, PortOutMode, IntegrationtMode and TriggerSource.
    template <typename T>
    void matchPropertyValue(Property property, const QSet<T>& values);

    void saveToGlobalSettings(QSettings& settings) const;
    void loadFromGlobalSettings(QSettings& settings);

    CT<unsigned char>::Vector toRawDataDevice_5_1(const USBFirmwareVersion& firmwareVersion) const;
    CT<unsigned char>::Vector toRawDataDevice_11_1(const USBFirmwareVersion& firmwareVersion) const;
    CT<unsigned char>::Vector toRawDataDevice_12_1(const USBFirmwareVersion& firmwareVersion) const;
    CT<unsigned char>::Vector toRawDataDevice_13_1(const USBFirmwareVersion& firmwareVersion) const;
    CT<unsigned char>::Vector toRawDataDevice_18_1(const USBFirmwareVersion& firmwareVersion) const;
    CT<unsigned char>::Vector toRawDataDevice_18_2(const USBFirmwareVersion& firmwareVersion) const;
    CT<unsigned char>::Vector toRawDataDevice_20_1(const USBFirmwareVersion& firmwareVersion) const;
    CT<unsigned char>::Vector toRawDataDevice_24_1(const USBFirmwareVersion& firmwareVersion) const;

    void loadFromDevice_5_1(const USBFirmwareVersion& firmwareVersion, const CT<unsigned char>::Vector& data);
    void loadFromDevice_11_1(const USBFirmwareVersion& firmwareVersion, const CT<unsigned char>::Vector& data);
    void loadFromDevice_12_1(const USBFirmwareVersion& firmwareVersion, const CT<unsigned char>::Vector& data);
    void loadFromDevice_13_1(const USBFirmwareVersion& firmwareVersion, const CT<unsigned char>::Vector& data);
    void loadFromDevice_18_1(const USBFirmwareVersion& firmwareVersion, const CT<unsigned char>::Vector& data);
    void loadFromDevice_18_2(const USBFirmwareVersion& firmwareVersion, const CT<unsigned char>::Vector& data);
    void loadFromDevice_20_1(const USBFirmwareVersion& firmwareVersion, const CT<unsigned char>::Vector& data);
    void loadFromDevice_24_1(const USBFirmwareVersion& firmwareVersion,
                             const CT<unsigned char>::Vector& data);
};
