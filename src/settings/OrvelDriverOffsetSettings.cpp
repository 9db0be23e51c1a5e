/*
 * Builds the raw offset record sent to the camera from the stored offset, adding an ADC gain byte
 * only on models whose record carries one. getExpectedReturnDataCount reads the same model flag,
 * so both agree on 2 or 3 bytes.
 */
#include "OrvelDriverOffsetSettings.h"

#include "OrvelDriverCameraModel.h"
#include "OrvelRawValue.h"
#include "USBUtils.h"

OrvelDriverOffsetSettings::OrvelDriverOffsetSettings()
{
    setProperty(Offset, 0);
}

OrvelDriverOffsetSettings::OrvelDriverOffsetSettings(int offset)
{
    setProperty(Offset, offset);
}

CT<unsigned char>::Vector OrvelDriverOffsetSettings::toRawData(const USBDeviceDescriptor& descriptor,
                                                               OrvelTraits::ADCGain gain) const
{
    CT<unsigned char>::Vector data;
    // Only the low 16 bits go out: an offset of 70000 (0x11170) is sent as 0x1170.
    USBUtils::appendUINT16(data, static_cast<unsigned short>(OrvelRawValue::integer(getProperty(Offset)) & 0xFFFF));
    if (OrvelDriverCameraModel::lookup(descriptor).offsetRecordCarriesADCGain)
        data.append(static_cast<unsigned char>(int(gain) & 0xFF));
    return data;
}

int OrvelDriverOffsetSettings::getExpectedReturnDataCount(const USBDeviceDescriptor& descriptor)
{
    return OrvelDriverCameraModel::lookup(descriptor).offsetRecordCarriesADCGain ? 3 : 2;
}
