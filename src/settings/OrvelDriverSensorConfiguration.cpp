/*
 * Holds a sensor's configuration record and converts it to and from the bytes exchanged with a
 * camera, with an optional trailing sensor-delay byte on models whose record carries it. Decoding
 * copies the bytes into properties, but encoding uses only SensorType: the other values come from
 * the local sensor table and from the model's per-sensor cycle table, scaled by a
 * firmware-dependent factor. onPropertyChanged keeps SensorName derived from SensorType.
 */
#include "OrvelDriverSensorConfiguration.h"

#include "OrvelAssert.h"
#include "OrvelDriverCameraModel.h"
#include "USBUtils.h"

namespace {

const char* const UndefinedSensorName = "Undefined sensor";

struct SensorRow
{
    int sensorType;
    const char* name;
    int pixelCount;
    int gainFlags;
    int sensorDelay;
};

// Searched linearly by sensorType; a type not listed has no name of its own and produces no
// outgoing record.
const SensorRow s_sensors[] = {
    {1, "S11639", 2048, 0, 1},
    {2, "S11639-01", 2048, 0, 1},
    {3, "S10453-1024Q", 1024, 0, 1},
    {4, "S13496", 4096, 0, 1},
};

const SensorRow* findSensor(int sensorType)
{
    for (const SensorRow& row : s_sensors) {
        if (row.sensorType == sensorType)
            return &row;
    }
    return nullptr;
}

} // namespace

OrvelDriverSensorConfiguration::OrvelDriverSensorConfiguration()
{
    // Type 0 matches no table row; the name is set directly below to the undefined text.
    setProperty(SensorType, 0);
    setProperty(PixelCount, 1);
    setProperty(MinimumCycles, 1);
    setProperty(PostIntegrationCycles, 1);
    setProperty(GainFlags, 0);
    setProperty(SensorDelay, 0);
    setProperty(SensorName, QString::fromLatin1(UndefinedSensorName));
}

OrvelDriverSensorConfiguration::OrvelDriverSensorConfiguration(const CT<unsigned char>::Vector& data,
                                                               const USBDeviceDescriptor& descriptor,
                                                               const USBFirmwareVersion& firmwareVersion)
{
    Q_UNUSED(firmwareVersion);
    // 8 bytes when the model reports the delay, otherwise 7; fromRawData rejects other lengths
    // before this runs.
    if (reportsSensorDelay(descriptor))
        ORVEL_ASSERT_X(data.count() == 8, "data.count() == 8");
    else
        ORVEL_ASSERT_X(data.count() == 7, "data.count() == 7");

    setProperty(SensorType, int(data[0]));
    // Byte 0 is the type, bytes 1-2 the pixel count, 3-4 the minimum cycles, 5 the
    // post-integration cycles, 6 the gain flags and 7 the delay.
    setProperty(PixelCount, int(USBUtils::toUINT16(data, 1)));
    setProperty(MinimumCycles, int(USBUtils::toUINT16(data, 3)));
    setProperty(PostIntegrationCycles, int(data[5]));
    setProperty(GainFlags, int(data[6]));
    // Without a delay byte, SensorDelay is not set here.
    if (reportsSensorDelay(descriptor))
        setProperty(SensorDelay, int(data[7]));
}

USBResult OrvelDriverSensorConfiguration::fromRawData(const CT<unsigned char>::Vector& data,
                                                      const USBDeviceDescriptor& descriptor,
                                                      const USBFirmwareVersion& firmwareVersion,
                                                      OrvelDriverSensorConfiguration* pResult)
{
    const int expected = getExpectedReturnDataCount(descriptor, firmwareVersion);
    if (data.count() != expected) {
        return USBResult(QStringLiteral("Sensor configuration of %1 bytes received, %2 expected.")
                             .arg(data.count())
                             .arg(expected),
                         USBResult::Error);
    }
    // A null pResult just validates the length and returns success.
    if (pResult)
        *pResult = OrvelDriverSensorConfiguration(data, descriptor, firmwareVersion);
    return USBResult();
}

int OrvelDriverSensorConfiguration::getExpectedReturnDataCount(const USBDeviceDescriptor& descriptor,
                                                               const USBFirmwareVersion& firmwareVersion)
{
    Q_UNUSED(firmwareVersion);
    return reportsSensorDelay(descriptor) ? 8 : 7;
}

QString OrvelDriverSensorConfiguration::getSensorName(int sensorType)
{
    const SensorRow* sensor = findSensor(sensorType);
    return QString::fromLatin1(sensor ? sensor->name : UndefinedSensorName);
}

bool OrvelDriverSensorConfiguration::reportsSensorDelay(const USBDeviceDescriptor& descriptor)
{
    return OrvelDriverCameraModel::lookup(descriptor).sensorRecordCarriesDelay;
}

CT<unsigned char>::Vector OrvelDriverSensorConfiguration::toRawData(const USBDeviceDescriptor& descriptor,
                                                                    const USBFirmwareVersion& firmwareVersion) const
{
    const int sensorType = getProperty(SensorType).toInt();
    const OrvelDriverCameraModel& model = OrvelDriverCameraModel::lookup(descriptor);
    const SensorRow* sensor = findSensor(sensorType);
    const auto cycles = model.sensorCycles.constFind(sensorType);
    // Both the sensor row and the model's cycles entry must exist; otherwise the result is an
    // empty vector, which matches neither expected length of 7 or 8.
    if (!sensor || cycles == model.sensorCycles.constEnd())
        return {};

    // Some firmware expects a multiple of the minimum cycles (in 16 bits).
    const unsigned short minimumCycles = static_cast<unsigned short>(
        cycles->minimumCycles * model.sensorMinimumCyclesFactor.at(firmwareVersion));

    CT<unsigned char>::Vector raw;
    raw.append(static_cast<unsigned char>(sensorType));
    USBUtils::appendUINT16(raw, static_cast<unsigned short>(sensor->pixelCount));
    // The scaled value, e.g. 100 minimum cycles with a factor of 2 is sent as 200.
    USBUtils::appendUINT16(raw, minimumCycles);
    raw.append(static_cast<unsigned char>(cycles->postIntegrationCycles));
    raw.append(static_cast<unsigned char>(sensor->gainFlags));
    if (reportsSensorDelay(descriptor))
        raw.append(static_cast<unsigned char>(sensor->sensorDelay));
    return raw;
}

void OrvelDriverSensorConfiguration::onPropertyChanged(Property property, ChangeReason reason)
{
    Q_UNUSED(reason);
    // Only a SensorType change refreshes the name, e.g. type 3 gives S10453-1024Q and an unlisted
    // 9 gives the undefined text.
    if (property == SensorType)
        setProperty(SensorName, getSensorName(getProperty(SensorType).toInt()));
}
