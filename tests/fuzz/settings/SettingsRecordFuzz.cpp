// Every settings record a device sends, decoded for the model and firmware
// the input picks. A record that decodes is encoded again: the encoder and
// decoder of a model must agree, so a second round gives the same bytes.

#include "FuzzCamera.h"
#include "OrvelDriverDelaySettings.h"
#include "OrvelDriverLEDSettings.h"
#include "OrvelDriverProcessSettings.h"
#include "OrvelPDDriverProcessSettings.h"
#include "OrvelPDDriverTriggerLevelSettings.h"

namespace {

// Runs decode, encode, decode, encode. The first encoding must have the model's expected reply
// size, and the second must reproduce it byte for byte. The comparison is against the first
// encoding, not against the input.
void processRecord(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmware,
                   const CT<unsigned char>::Vector& record)
{
    OrvelDriverProcessSettings settings;
    if (!OrvelDriverProcessSettings::fromRawData(descriptor, firmware, record, &settings).isValid())
        return;
    const CT<unsigned char>::Vector once = settings.toRawData(descriptor, firmware);
    FUZZ_CHECK(once.size() == OrvelDriverProcessSettings::getExpectedReturnDataCount(descriptor, firmware));
    OrvelDriverProcessSettings again;
    FUZZ_CHECK(OrvelDriverProcessSettings::fromRawData(descriptor, firmware, once, &again).isValid());
    FUZZ_CHECK(again.toRawData(descriptor, firmware) == once);
}

// A sensor record that decodes has its type name looked up and is encoded again. An empty encoding
// is accepted; any other must have the model's expected reply size. No second decode is checked.
void sensorRecord(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmware,
                  const CT<unsigned char>::Vector& record)
{
    OrvelDriverSensorConfiguration sensor;
    if (!OrvelDriverSensorConfiguration::fromRawData(record, descriptor, firmware, &sensor).isValid())
        return;
    OrvelDriverSensorConfiguration::getSensorName(
        sensor.getProperty(OrvelDriverSensorConfiguration::SensorType).toInt());
    const CT<unsigned char>::Vector built = sensor.toRawData(descriptor, firmware);
    if (!built.isEmpty())
        FUZZ_CHECK(built.size()
                   == OrvelDriverSensorConfiguration::getExpectedReturnDataCount(descriptor, firmware));
}

// Used for records whose codec takes no model or firmware. The encoding must keep the input's
// length and stay the same after a second round.
template <typename Record, typename Raw>
void plainRecord(const Raw& record)
{
    Record decoded;
    if (!Record::fromRawData(record, &decoded).isValid())
        return;
    const Raw once = decoded.toRawData();
    FUZZ_CHECK(once.size() == record.size());
    Record again;
    FUZZ_CHECK(Record::fromRawData(once, &again).isValid());
    FUZZ_CHECK(again.toRawData() == once);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const USBDeviceDescriptor descriptor = fuzzDescriptor(input);
    const USBFirmwareVersion firmware = fuzzFirmware(input);
    // The whole remainder goes to every decoder, and each accepts or rejects it on its own.
    const CT<unsigned char>::Vector record = input.rest();

    processRecord(descriptor, firmware, record);
    sensorRecord(descriptor, firmware, record);
    plainRecord<OrvelDriverDelaySettings>(record);
    // LED settings are built straight from bytes with no validity result, so only a record of
    // exactly the raw size is tried. It must encode back to the same bytes.
    if (record.size() == OrvelDriverLEDSettings::s_rawDataSize) {
        const OrvelDriverLEDSettings led(record, descriptor, firmware);
        FUZZ_CHECK(led.toRawData(descriptor, firmware) == record);
    }
    plainRecord<OrvelPDDriverProcessSettings>(record);
    plainRecord<OrvelPDDriverTriggerLevelSettings>(record);
    // Auto-level data is applied to a default record, which is then encoded; neither step has a
    // result checked.
    OrvelPDDriverTriggerLevelSettings levels;
    levels.applyAutoLevelData(record);
    levels.toRawData();
    return 0;
}
