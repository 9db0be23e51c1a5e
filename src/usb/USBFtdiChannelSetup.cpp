/*
 * Brings FTDI channels up through the D2XX library. openChannel opens a list entry by position,
 * reads its chip type and checks its listed serial number. bringUp then reads the EEPROM serial
 * number, runs the configuration steps of the chosen profile and purges both directions. Profiles
 * are data: each maps to an ordered list of steps, and runStep turns each step into one library
 * call or a pause. commandProfile picks the profile from the chip type and the serial-line
 * attribute, and the EEPROM helpers choose between the record-based read and the FT-X series read.
 */
#include "USBFtdiChannelSetup.h"

#include <QThread>

#include <cstring>
#include <vector>

#include "USBFtdiResult.h"
#include "USBGlobalSettings.h"

namespace {

// One configuration call; arguments that depend on the open come from the
// socket (baud rate, serial number) or from the global settings.
enum class Step {
    BitModeReset,     // FT_SetBitMode 0xFF, 0x00
    BitModeSyncFifo,  // FT_SetBitMode 0xFF, 0x40
    Pause10ms,
    BaudRate,         // the rate given to open
    FlowFromSerial,   // none or RTS/CTS by the serial number's letter
    FlowRtsCts,
    Data8E1,          // 8 data bits, 1 stop bit, even parity
    Latency2,
    LatencyGlobal,    // the global latency, low 8 bits
    UsbSerialLine,    // in 8192, out 256
    UsbFull,          // in 65536, out 65536
    UsbGlobal         // in the global transfer size, out 0
};

// Pairs a profile with the steps that configure runs for it, in order.
struct ProfileSteps
{
    USBFtdiChannelSetup::Profile profile;
    std::vector<Step> steps;
};

// Built once, on first use. Every bit-mode call is followed by a 10 ms pause before the next call.
// The FT232R and FT-X serial-line profile runs no bit-mode steps, and only the two serial-line
// profiles set the baud rate and the data format.
const std::vector<ProfileSteps>& profileTable()
{
    static const std::vector<ProfileSteps> table = {
        {USBFtdiChannelSetup::SyncFifo232H,
         {Step::BitModeReset, Step::Pause10ms, Step::BitModeSyncFifo, Step::Pause10ms, Step::Latency2, Step::UsbFull,
          Step::FlowRtsCts}},
        {USBFtdiChannelSetup::SerialLine2232H,
         {Step::BitModeReset, Step::Pause10ms, Step::BaudRate, Step::FlowFromSerial, Step::Data8E1, Step::Latency2,
          Step::UsbSerialLine}},
        {USBFtdiChannelSetup::Fifo2232H,
         {Step::BitModeReset, Step::Pause10ms, Step::LatencyGlobal, Step::UsbGlobal, Step::FlowRtsCts}},
        {USBFtdiChannelSetup::SerialLine,
         {Step::BaudRate, Step::FlowFromSerial, Step::Data8E1, Step::Latency2, Step::UsbSerialLine}},
    };
    return table;
}

// Sets flow control through the library and passes zero for the XON and XOFF characters, which
// only software flow control uses.
FT_STATUS setFlow(FT_HANDLE handle, bool rtsCts)
{
    return FT_SetFlowControl(handle, rtsCts ? FT_FLOW_RTS_CTS : FT_FLOW_NONE, 0, 0);
}

// Records the latency only when the chip accepted it, so on failure latencyMs keeps its earlier
// value and reports only a timer that was actually set.
FT_STATUS setLatency(FT_HANDLE handle, UCHAR milliseconds, int& latencyMs)
{
    const FT_STATUS status = FT_SetLatencyTimer(handle, milliseconds);
    if (status == FT_OK)
        latencyMs = milliseconds;
    return status;
}

// Maps one step to its call and returns that call's status; the pause always reports FT_OK. A step
// outside the switch yields FT_OTHER_ERROR, so configure stops there.
FT_STATUS runStep(FT_HANDLE handle, Step step, int baudRate, const USBSerialNumber& serialNumber, int& latencyMs)
{
    USBGlobalSettings* global = USBGlobalSettings::getInstance();
    switch (step) {
    case Step::BitModeReset:
        return FT_SetBitMode(handle, 0xFF, FT_BITMODE_RESET);
    case Step::BitModeSyncFifo:
        return FT_SetBitMode(handle, 0xFF, FT_BITMODE_SYNC_FIFO);
    case Step::Pause10ms:
        QThread::msleep(10);
        return FT_OK;
    case Step::BaudRate:
        return FT_SetBaudRate(handle, static_cast<ULONG>(baudRate));
    case Step::FlowFromSerial:
        // Uses RTS/CTS exactly when the serial number asks for it; any other flow-control value
        // turns flow control off.
        return setFlow(handle, serialNumber.getFlowControl() == USBSerialNumber::RtsCtsFlowControl);
    case Step::FlowRtsCts:
        return setFlow(handle, true);
    case Step::Data8E1:
        return FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_EVEN);
    case Step::Latency2:
        return setLatency(handle, 2, latencyMs);
    case Step::LatencyGlobal:
        // Only the low byte of the global latency reaches the chip: a setting of 300 becomes 44,
        // and latencyMs then reports 44.
        return setLatency(handle, static_cast<UCHAR>(global->getLatency() & 0xFF), latencyMs);
    case Step::UsbSerialLine:
        return FT_SetUSBParameters(handle, 8192, 256);
    case Step::UsbFull:
        return FT_SetUSBParameters(handle, 65536, 65536);
    case Step::UsbGlobal:
        return FT_SetUSBParameters(handle, static_cast<ULONG>(global->getTransferSize()), 0);
    }
    return FT_OTHER_ERROR;
}

// The EEPROM record version of FT_EE_Read per chip type; the FT-X series
// reads through FT_EEPROM_Read instead.
struct EepromVersion
{
    FT_DEVICE chipType;
    DWORD version;
};
// Chip types missing from this table, the FT-X series among them, make programDataVersion return
// false.
constexpr EepromVersion s_eepromVersions[] = {
    {FT_DEVICE_232R, FT_EE_VERSION_232R},
    {FT_DEVICE_232H, FT_EE_VERSION_232H},
    {FT_DEVICE_2232H, FT_EE_VERSION_2232H},
};

// How a command channel opens, by chip type and the serial-line attribute.
struct CommandProfile
{
    FT_DEVICE chipType;
    bool serialLineAttribute;
    bool eitherAttribute;
    USBFtdiChannelSetup::Profile profile;
};
// Searched in order, and the first match wins. eitherAttribute makes the attribute irrelevant for
// that entry. Only the FT2232H depends on it: with the attribute it gets its serial-line profile,
// and without it the FIFO profile.
constexpr CommandProfile s_commandProfiles[] = {
    {FT_DEVICE_232H, false, true, USBFtdiChannelSetup::SyncFifo232H},
    {FT_DEVICE_2232H, true, false, USBFtdiChannelSetup::SerialLine2232H},
    {FT_DEVICE_2232H, false, false, USBFtdiChannelSetup::Fifo2232H},
    {FT_DEVICE_232R, false, true, USBFtdiChannelSetup::SerialLine},
    {FT_DEVICE_X_SERIES, false, true, USBFtdiChannelSetup::SerialLine},
};

} // namespace

// Example: an FT2232H with the attribute set fails the first entry on chip type and matches the
// second, giving SerialLine2232H. A chip type with no entry yields NoProfile, which configure
// rejects with FT_OTHER_ERROR because the table has no steps for it.
USBFtdiChannelSetup::Profile USBFtdiChannelSetup::commandProfile(FT_DEVICE chipType, bool serialLineAttribute)
{
    for (const CommandProfile& entry : s_commandProfiles) {
        if (entry.chipType == chipType && (entry.serialLineAttribute == serialLineAttribute || entry.eitherAttribute))
            return entry.profile;
    }
    return NoProfile;
}

bool USBFtdiChannelSetup::programDataVersion(FT_DEVICE chipType, DWORD& version)
{
    for (const EepromVersion& entry : s_eepromVersions) {
        if (entry.chipType == chipType) {
            version = entry.version;
            return true;
        }
    }
    return false;
}

// The record holds pointers into strings, so the buffers must outlive every library call made with
// the record.
void USBFtdiChannelSetup::prepareProgramData(FT_PROGRAM_DATA& record, DWORD version, EepromStrings& strings)
{
    record.Signature1 = FT_EE_SIGNATURE1;
    record.Signature2 = FT_EE_SIGNATURE2;
    record.Version = version;
    record.Manufacturer = strings.manufacturer;
    record.ManufacturerId = strings.manufacturerId;
    record.Description = strings.description;
    record.SerialNumber = strings.serialNumber;
}

// Never reads past size, so a field filled to its end without a zero still yields size characters.
QString USBFtdiChannelSetup::fieldText(const char* field, int size)
{
    int length = 0;
    while (length < size && field[length] != '\0')
        ++length;
    return QString::fromLatin1(field, length);
}

void USBFtdiChannelSetup::prepareXSeries(FT_EEPROM_X_SERIES& record)
{
    std::memset(&record, 0, sizeof(record));
    record.common.deviceType = FT_DEVICE_X_SERIES;
}

// The FT-X series is read through its own zeroed record. Other chips need a known record version
// first, so an unlisted chip type returns false before any EEPROM access. Either read is handed
// the serial-number buffer, whose text is then cut at its terminator.
bool USBFtdiChannelSetup::readSerialNumber(FT_HANDLE handle, FT_DEVICE chipType, QString& serialNumber)
{
    EepromStrings strings;
    if (chipType == FT_DEVICE_X_SERIES) {
        FT_EEPROM_X_SERIES record;
        prepareXSeries(record);
        if (FT_EEPROM_Read(handle, &record, sizeof(record), strings.manufacturer, strings.manufacturerId,
                           strings.description, strings.serialNumber)
            != FT_OK)
            return false;
    } else {
        DWORD version = 0;
        if (!programDataVersion(chipType, version))
            return false;
        FT_PROGRAM_DATA record;
        std::memset(&record, 0, sizeof(record));
        prepareProgramData(record, version, strings);
        if (FT_EE_Read(handle, &record) != FT_OK)
            return false;
    }
    serialNumber = fieldText(strings.serialNumber, sizeof(strings.serialNumber));
    return true;
}

USBResult USBFtdiChannelSetup::openChannel(int socketNumber, const QString& listedSerial,
                                           std::shared_ptr<USBFtdiHandle>& handle, FT_DEVICE& chipType)
{
    FT_HANDLE raw = nullptr;
    // Opens by list position, so the entry must not have moved since the list was taken; the
    // serial check below catches a moved entry.
    const FT_STATUS openStatus = FT_Open(socketNumber, &raw);
    if (openStatus != FT_OK)
        return USBFtdiResult(openStatus);
    // From here on the handle is closed by its owner on every way out that
    // does not keep it.
    auto owner = std::make_shared<USBFtdiHandle>(raw);
    DWORD id = 0;
    char listSerial[FT_EE_SERIAL_NUMBER_SIZE] = {};
    char listDescription[FT_EE_DESCRIPTION_SIZE] = {};
    // chipType is written here even when the serial check below fails.
    const FT_STATUS infoStatus = FT_GetDeviceInfo(raw, &chipType, &id, listSerial, listDescription, nullptr);
    if (infoStatus != FT_OK)
        return USBFtdiResult(infoStatus);
    // An empty listedSerial skips the check; otherwise the device's listed serial text must match
    // exactly.
    if (!listedSerial.isEmpty() && fieldText(listSerial, sizeof(listSerial)) != listedSerial)
        return USBFtdiResult(FT_DEVICE_NOT_FOUND);
    // Only now does the caller receive ownership. Every earlier return drops owner, and the open
    // handle with it.
    handle = owner;
    return USBFtdiResult(FT_OK);
}

USBResult USBFtdiChannelSetup::bringUp(FT_HANDLE handle, FT_DEVICE chipType, Profile profile, int baudRate,
                                       int& latencyMs)
{
    QString serialText;
    // The check applies to every profile, even though only FlowFromSerial reads the parsed number.
    // It stops bring-up before the chip's configuration is touched.
    const bool haveSerial = readSerialNumber(handle, chipType, serialText);
    const USBSerialNumber serialNumber(serialText);
    if (!haveSerial || !serialNumber.isValid())
        return USBResult(QStringLiteral("Unknown USB serial number"), USBResult::Error);

    FT_STATUS status = configure(handle, profile, baudRate, serialNumber, latencyMs);
    // The purge runs only after a complete configuration, so on failure the chip's buffers are
    // left as they were, and the result carries the first failing status.
    if (status == FT_OK)
        status = FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX);
    return USBFtdiResult(status);
}

FT_STATUS USBFtdiChannelSetup::configure(FT_HANDLE handle, Profile profile, int baudRate,
                                         const USBSerialNumber& serialNumber, int& latencyMs)
{
    // Takes the first table entry for the profile. A failing step ends the loop with the chip
    // configured up to that step, and a profile without an entry returns FT_OTHER_ERROR without
    // making any call.
    for (const ProfileSteps& entry : profileTable()) {
        if (entry.profile != profile)
            continue;
        for (Step step : entry.steps) {
            const FT_STATUS status = runStep(handle, step, baudRate, serialNumber, latencyMs);
            if (status != FT_OK)
                return status;
        }
        return FT_OK;
    }
    return FT_OTHER_ERROR;
}
