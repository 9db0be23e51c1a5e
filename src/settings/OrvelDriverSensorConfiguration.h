#pragma once

#include "CT.h"
#include "Properties.h"
#include "USBDeviceDescriptor.h"
#include "USBFirmwareVersion.h"
#include "USBResult.h"

#include <QString>

class OrvelDriverSensorConfigurationTraits
{
public:
    enum Property {
        SensorType = 0,
        PixelCount = 1,
        MinimumCycles = 2,
        PostIntegrationCycles = 3,
        GainFlags = 4,
        // Reported by the (18,x) models only.
        SensorDelay = 5,
        // Derived from SensorType; never stored on its own.
        SensorName = 6
    };
};

// The image sensor a camera reports about itself. Raw record, unsigned
// little-endian: type (1 byte), pixel count (2), minimum cycles (2),
// post-integration cycles (1), gain flags (1) and, on (18,x) only, the sensor
// delay (1).
class OrvelDriverSensorConfiguration : public OrvelDriverSensorConfigurationTraits,
                                       public Properties<OrvelDriverSensorConfigurationTraits>
{
public:
    using Property = OrvelDriverSensorConfigurationTraits::Property;

    OrvelDriverSensorConfiguration();
    // Decodes a record of exactly getExpectedReturnDataCount bytes; use
    // fromRawData for device data whose length is not checked yet.
    OrvelDriverSensorConfiguration(const CT<unsigned char>::Vector& data, const USBDeviceDescriptor& descriptor,
                                   const USBFirmwareVersion& firmwareVersion);
    OrvelDriverSensorConfiguration(const OrvelDriverSensorConfiguration& other) = default;
    OrvelDriverSensorConfiguration& operator=(const OrvelDriverSensorConfiguration& other) = default;

    // Device data: a record of the wrong length is an error result and leaves
    // pResult alone.
    static USBResult fromRawData(const CT<unsigned char>::Vector& data, const USBDeviceDescriptor& descriptor,
                                 const USBFirmwareVersion& firmwareVersion, OrvelDriverSensorConfiguration* pResult);

    static int getExpectedReturnDataCount(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static QString getSensorName(int sensorType);

    // The record a camera of this descriptor and firmware holds for this
    // record's sensor type (only the type is taken from the record). Empty
    // when the type is not built for the descriptor.
    CT<unsigned char>::Vector toRawData(const USBDeviceDescriptor& descriptor,
                                        const USBFirmwareVersion& firmwareVersion) const;

    void onPropertyChanged(Property property, ChangeReason reason) override;

private:
    static bool reportsSensorDelay(const USBDeviceDescriptor& descriptor);
};
