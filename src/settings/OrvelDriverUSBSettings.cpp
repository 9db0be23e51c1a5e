/*
 * Reads the USB latency, transfer size and stream block size from environment variables when the
 * singleton is first created, and hands the first two to USBGlobalSettings. Each variable is
 * parsed as a C-style number and replaced by its fallback when unreadable, zero or refused by its
 * validator. The block size stays in an atomic member that the per-model queries consult. The
 * camera model table decides whether a descriptor and firmware take that configured size or
 * FixedUSBBlockSize.
 */
#include "OrvelDriverUSBSettings.h"

#include "OrvelAssert.h"
#include "OrvelDriverCameraModel.h"
#include "USBGlobalSettings.h"

namespace {

#ifdef Q_OS_WIN
// The default text differs by platform and is parsed exactly like user input.
const char* const s_defaultBlockSizeText = "0x1F000";
#else
const char* const s_defaultBlockSizeText = "0xF800";
#endif

// An unset variable yields defaultText, which goes through the same parse, so fallback is used
// only when the resulting text fails.
int readVariable(const QProcessEnvironment& environment, const char* name, const char* defaultText, int fallback,
                 bool (*isValid)(int))
{
    const QString text = environment.value(QLatin1String(name), QLatin1String(defaultText));
    return OrvelDriverUSBSettings::parseValue(text, fallback, isValid);
}

} // namespace

const char* const OrvelDriverUSBSettings::LatencyVariable = "ORVEL_USB_LATENCY";
const char* const OrvelDriverUSBSettings::TransferSizeVariable = "ORVEL_USB_TRANSFER_SIZE";
const char* const OrvelDriverUSBSettings::BlockSizeVariable = "ORVEL_USB_BLOCK_SIZE";

std::unique_ptr<OrvelDriverUSBSettings> OrvelDriverUSBSettings::s_pInstance;

OrvelDriverUSBSettings::EnvironmentValues OrvelDriverUSBSettings::readEnvironment(
    const QProcessEnvironment& environment)
{
    EnvironmentValues values;
    values.latency = readVariable(environment, LatencyVariable, "2", USBGlobalSettings::DefaultLatency,
                                  &USBGlobalSettings::isValidLatency);
    values.transferSize = readVariable(environment, TransferSizeVariable, "0x10000",
                                       USBGlobalSettings::DefaultTransferSize, &USBGlobalSettings::isValidTransferSize);
    values.usbBlockSize = readVariable(environment, BlockSizeVariable, s_defaultBlockSizeText, DefaultUSBBlockSize,
                                       &OrvelDriverUSBSettings::isValidUSBBlockSize);
    return values;
}

int OrvelDriverUSBSettings::parseValue(const QString& text, int fallback, bool (*isValid)(int))
{
    bool ok = false;
    // Base 0 accepts hexadecimal, octal or decimal text; for example "0x10000" gives 65536.
    const int value = text.toInt(&ok, 0);
    // Zero is refused apart from isValid, so "0" or "0x0" always gives the fallback.
    if (!ok || value == 0 || !isValid(value))
        return fallback;
    return value;
}

bool OrvelDriverUSBSettings::isValidUSBBlockSize(int bytes)
{
    return bytes >= MinUSBBlockSize && bytes <= MaxUSBBlockSize;
}

OrvelDriverUSBSettings* OrvelDriverUSBSettings::getInstance()
{
    if (!s_pInstance)
        createInstance();
    return s_pInstance.get();
}

void OrvelDriverUSBSettings::forceInstantiation()
{
    if (!s_pInstance)
        createInstance();
}

// s_pInstance is assigned last, after latency and transfer size have been pushed, so a non-null
// instance means USBGlobalSettings already holds the environment values.
void OrvelDriverUSBSettings::createInstance()
{
    const EnvironmentValues values = readEnvironment(QProcessEnvironment::systemEnvironment());
    std::unique_ptr<OrvelDriverUSBSettings> pInstance(new OrvelDriverUSBSettings(values.usbBlockSize));
    USBGlobalSettings::getInstance()->setLatency(values.latency);
    USBGlobalSettings::getInstance()->setTransferSize(values.transferSize);
    s_pInstance = std::move(pInstance);
}

OrvelDriverUSBSettings::OrvelDriverUSBSettings(int usbBlockSize)
    : m_usbBlockSize(isValidUSBBlockSize(usbBlockSize) ? usbBlockSize : DefaultUSBBlockSize)
{
}

bool OrvelDriverUSBSettings::supportsUSBBlockSize(const USBDeviceDescriptor& descriptor,
                                                  const USBFirmwareVersion&) const
{
    // The firmware version is ignored; only the model record decides.
    return OrvelDriverCameraModel::lookup(descriptor).supportsUSBBlockSize;
}

bool OrvelDriverUSBSettings::supportsVariableUSBBlockSize(const USBDeviceDescriptor& descriptor,
                                                          const USBFirmwareVersion& firmwareVersion) const
{
    const OrvelDriverCameraModel& model = OrvelDriverCameraModel::lookup(descriptor);
    return model.supportsUSBBlockSize && model.supportsVariableUSBBlockSize.at(firmwareVersion);
}

int OrvelDriverUSBSettings::getUSBBlockSize() const
{
    return m_usbBlockSize.load();
}

bool OrvelDriverUSBSettings::setUSBBlockSize(int bytes)
{
    if (!isValidUSBBlockSize(bytes))
        return false;
    m_usbBlockSize = bytes;
    return true;
}

int OrvelDriverUSBSettings::getUSBBlockSize(const USBDeviceDescriptor& descriptor,
                                            const USBFirmwareVersion& firmwareVersion) const
{
    const OrvelDriverCameraModel& model = OrvelDriverCameraModel::lookup(descriptor);
    ORVEL_ASSERT_X(model.supportsUSBBlockSize, "supportsUSBBlockSize(descriptor, firmwareVersion)");
    // Firmware that does not use the configured size always gets FixedUSBBlockSize, whatever
    // setUSBBlockSize stored.
    return model.usesConfiguredUSBBlockSize.at(firmwareVersion) ? m_usbBlockSize.load() : FixedUSBBlockSize;
}
