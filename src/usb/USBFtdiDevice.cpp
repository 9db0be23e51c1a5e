/*
 * Turns the D2XX device list into devices and writes a device's EEPROM settings. enumerate copies
 * the list, groupInfoList sorts the entries into groups by location and kind, and
 * createFromInfoGroup builds at most one device per group. An FT2232H's two channels become a
 * serial-line socket first and a buffered stream socket second. The socket-wide calls go through
 * forEachSocket to every socket in list order. configureUSB opens the primary socket's channel
 * only for the write, chooses the X-series or program-data EEPROM path by chip type, and cycles
 * the port only after the write succeeds.
 */
#include "USBFtdiDevice.h"

#include <QMap>
#include <QPair>

#include <cstring>
#include <memory>
#include <vector>

#include "OrvelAssert.h"
#include "USBFtdiBufferedSocket.h"
#include "USBFtdiChannelSetup.h"
#include "USBFtdiResult.h"
#include "USBFtdiSocket.h"

namespace {

// The list entry's serial-number text, read from its fixed-size field with that field's size
// passed along.
QString listSerialNumber(const USBFtdiDevice::Info& info)
{
    return USBFtdiChannelSetup::fieldText(info.node.SerialNumber, sizeof(info.node.SerialNumber));
}

QString listDescription(const USBFtdiDevice::Info& info)
{
    return USBFtdiChannelSetup::fieldText(info.node.Description, sizeof(info.node.Description));
}

// Copies at most size - 1 characters into a zero-terminated buffer;
// characters outside Latin-1 become 0.
void putText(char* buffer, int size, const QString& text)
{
    // Zeroing the whole buffer first is what terminates it. count is at most size - 1, so the last
    // byte stays 0: with size 16 and a 20-character text, 15 characters are copied and byte 15
    // remains 0.
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    const int count = std::min(static_cast<int>(text.size()), size - 1);
    for (int i = 0; i < count; ++i) {
        const ushort code = text.at(i).unicode();
        // A 0 here ends the C string early, so the stored text stops at the first character above
        // 255.
        buffer[i] = code > 255 ? '\0' : static_cast<char>(code);
    }
}

// Character limits applied with left() before copying: a 20-character serial number keeps its
// first 15 characters and a 70-character description its first 63.
constexpr int MaxSerialNumberLength = 15;
constexpr int MaxDescriptionLength = 63;

// The configuration's texts for the EEPROM strings; an EEPROM that was never
// programmed also gets the maker's name and ID.
void fillEepromTexts(USBFtdiChannelSetup::EepromStrings& strings, const USBDevice::Config& config,
                     FT_STATUS readStatus)
{
    putText(strings.description, sizeof(strings.description), config.description.left(MaxDescriptionLength));
    putText(strings.serialNumber, sizeof(strings.serialNumber),
            config.serialNumber.left(MaxSerialNumberLength));
    // Only an unprogrammed EEPROM gets these; otherwise the manufacturer texts just read from the
    // chip are written back unchanged.
    if (readStatus == FT_EEPROM_NOT_PROGRAMMED) {
        putText(strings.manufacturer, sizeof(strings.manufacturer), QStringLiteral("FTDI"));
        putText(strings.manufacturerId, sizeof(strings.manufacturerId), QStringLiteral("FT"));
    }
}

bool readableEeprom(FT_STATUS readStatus)
{
    // Both statuses leave a record and strings fit to write back; any other read status is
    // returned by the caller and nothing is programmed.
    return readStatus == FT_OK || readStatus == FT_EEPROM_NOT_PROGRAMMED;
}

// Reads, changes and writes back the EEPROM of an FT-X series chip.
FT_STATUS programXSeriesEeprom(FT_HANDLE handle, const USBDevice::Config& config)
{
    USBFtdiChannelSetup::EepromStrings strings;
    FT_EEPROM_X_SERIES record;
    USBFtdiChannelSetup::prepareXSeries(record);
    const FT_STATUS readStatus =
        FT_EEPROM_Read(handle, &record, sizeof(record), strings.manufacturer, strings.manufacturerId,
                       strings.description, strings.serialNumber);
    if (!readableEeprom(readStatus))
        return readStatus;
    fillEepromTexts(strings, config, readStatus);
    record.common.deviceType = FT_DEVICE_X_SERIES;
    // Only the power and wakeup fields change; every other field keeps the value the read
    // returned, and the booleans are stored as 1 or 0.
    record.common.MaxPower = static_cast<WORD>(config.maxPower);
    record.common.SelfPowered = config.selfPowered ? 1 : 0;
    record.common.RemoteWakeup = config.remoteWakeup ? 1 : 0;
    return FT_EEPROM_Program(handle, &record, sizeof(record), strings.manufacturer, strings.manufacturerId,
                             strings.description, strings.serialNumber);
}

// Reads, changes and writes back the EEPROM of a chip read through the
// program-data record.
FT_STATUS programEeprom(FT_HANDLE handle, FT_DEVICE chipType, const USBDevice::Config& config)
{
    DWORD version = 0;
    // A chip type with no program-data version is refused with FT_NOT_SUPPORTED before anything is
    // read.
    if (!USBFtdiChannelSetup::programDataVersion(chipType, version))
        return FT_NOT_SUPPORTED;
    USBFtdiChannelSetup::EepromStrings strings;
    FT_PROGRAM_DATA record;
    // Zeroed so that any field prepareProgramData does not set starts at 0 for the read.
    std::memset(&record, 0, sizeof(record));
    USBFtdiChannelSetup::prepareProgramData(record, version, strings);
    const FT_STATUS readStatus = FT_EE_Read(handle, &record);
    if (!readableEeprom(readStatus))
        return readStatus;
    fillEepromTexts(strings, config, readStatus);
    // The read fills the record; its header and string pointers are ours
    // again before it is written back.
    USBFtdiChannelSetup::prepareProgramData(record, version, strings);
    record.MaxPower = static_cast<WORD>(config.maxPower);
    record.SelfPowered = config.selfPowered ? 1 : 0;
    record.RemoteWakeup = config.remoteWakeup ? 1 : 0;
    return FT_EE_Program(handle, &record);
}

} // namespace

USBFtdiDevice::USBFtdiDevice() = default;

// Runs the operation on each socket in list order, so on a bridge the serial-line socket is
// handled before the stream socket. The method is const, but the sockets are reached through
// shared pointers and can still change.
template <typename Operation>
void USBFtdiDevice::forEachSocket(Operation operation) const
{
    for (const auto& socket : m_sockets)
        operation(*socket);
}

void USBFtdiDevice::reset()
{
    forEachSocket([](USBISocket& socket) { socket.reset(); });
}

void USBFtdiDevice::clearBuffers()
{
    forEachSocket([](USBISocket& socket) { socket.clearBuffers(); });
}

void USBFtdiDevice::close()
{
    forEachSocket([](USBISocket& socket) { socket.close(); });
}

// Returns the pointers themselves, so callers act on the same socket objects this device holds.
QVector<CT<USBISocket>::Ptr> USBFtdiDevice::getSockets() const { return m_sockets; }

CT<USBISocket>::Ptr USBFtdiDevice::getSocket(int index) const
{
    // Precondition: index lies in 0..count-1; a single-channel device accepts only 0.
    ORVEL_ASSERT(index >= 0 && index < m_sockets.count());
    return m_sockets.at(index);
}

CT<USBISocket>::Ptr USBFtdiDevice::getPrimarySocket() const
{
    ORVEL_ASSERT(!m_sockets.isEmpty());
    return m_sockets.first();
}

QVector<CT<USBISocket>::Ptr> USBFtdiDevice::getSecondarySockets() const
{
    // Empty for a single-channel device; for a bridge it holds the stream socket alone.
    return m_sockets.mid(1);
}

void USBFtdiDevice::configureHandshakeTimeouts()
{
    forEachSocket([](USBISocket& socket) { socket.configureHandshakeTimeouts(); });
}

void USBFtdiDevice::configurePacketStreamTimeouts()
{
    forEachSocket([](USBISocket& socket) { socket.configurePacketStreamTimeouts(); });
}

CT<USBFtdiDevice>::Ptr USBFtdiDevice::clone() const
{
    // The copy constructor is defaulted, so the clone holds the same socket pointers. A socket
    // closed through either device is closed for both.
    return std::make_shared<USBFtdiDevice>(*this);
}

QVector<QVector<USBFtdiDevice::Info>> USBFtdiDevice::groupInfoList(const QVector<Info>& infos)
{
    // Keyed by (location, kind): a single-channel chip whose location equals
    // a two-channel bridge's cleared location stays a group of its own.
    enum Kind { PairKind = 0, SingleKind = 1 };
    QMap<QPair<quint32, int>, QVector<Info>> groups;
    for (const Info& info : infos) {
        if (info.node.ID == 0)
            continue;
        const bool pair = info.node.ID == FT_ID_2232H;
        // Example: bridge channels at LocId 0x21 and 0x22 both map to 0x20 and share the key
        // (0x20, 0). A single chip at 0x20 gets (0x20, 1) and stays apart.
        const quint32 location = pair ? (info.node.LocId & ~0xFu) : info.node.LocId;
        groups[qMakePair(location, pair ? int(PairKind) : int(SingleKind))].append(info);
    }
    // QMap yields values in key order: ascending location, and at the same location the pair group
    // comes before the single one.
    return groups.values().toVector();
}

CT<USBFtdiDevice>::Ptr USBFtdiDevice::createFromInfoGroup(const QVector<Info>& group)
{
    if (group.isEmpty())
        return CT<USBFtdiDevice>::Ptr();

    auto device = std::make_shared<USBFtdiDevice>();
    const Info& first = group.first();
    // The first entry supplies the device's identity; for a bridge these texts are trimmed below.
    QString serialNumber = listSerialNumber(first);
    QString description = listDescription(first);

    // The first entry's chip type decides the path. A bridge group must have exactly two entries
    // and any other group exactly one, or no device is made.
    if (first.node.Type == FT_DEVICE_2232H) {
        if (group.size() != 2)
            return CT<USBFtdiDevice>::Ptr();
        // Each channel's list text ends in its letter; exactly one A (the
        // FIFO stream) and one B (the serial line) make a usable bridge.
        const Info* channelA = nullptr;
        const Info* channelB = nullptr;
        for (const Info& info : group) {
            const QString text = listSerialNumber(info);
            // The !channelA test keeps the first A. A second entry ending in A then fails the B
            // test as well, so two A entries leave channelB null and the group is refused.
            if (text.endsWith(QLatin1Char('A')) && !channelA)
                channelA = &info;
            else if (text.endsWith(QLatin1Char('B')) && !channelB)
                channelB = &info;
        }
        if (!channelA || !channelB)
            return CT<USBFtdiDevice>::Ptr();
        // Both entries' texts end in a channel letter, so dropping the last character of the
        // serial number and the last two of the description gives the device's shared identity.
        serialNumber.chop(1);
        description.chop(2);
        // B is appended first, so it becomes the primary socket and A the only secondary one. Each
        // socket keeps its own listed serial number, letter included, to check at open.
        auto serialLine = std::make_shared<USBFtdiSocket>(channelB->index, listSerialNumber(*channelB));
        serialLine->setAttribute(USBFtdiSocket::SerialLine, true);
        device->m_sockets.append(serialLine);
        device->m_sockets.append(
            std::make_shared<USBFtdiBufferedSocket>(channelA->index, listSerialNumber(*channelA)));
    } else {
        if (group.size() != 1)
            return CT<USBFtdiDevice>::Ptr();
        device->m_sockets.append(std::make_shared<USBFtdiSocket>(first.index, serialNumber));
    }
    // The node ID becomes the device's identity number, alongside the trimmed texts.
    device->setIdentity(static_cast<int>(first.node.ID), serialNumber, description);
    return device;
}

QVector<CT<USBDevice>::Ptr> USBFtdiDevice::enumerate(bool onlySupported)
{
    QVector<CT<USBDevice>::Ptr> devices;
    DWORD count = 0;
    // A failed or empty list gives an empty result rather than an error.
    if (FT_CreateDeviceInfoList(&count) != FT_OK || count == 0)
        return devices;

    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    // Zeroed so any entry the driver does not fill holds zeros, not stale memory.
    std::memset(nodes.data(), 0, nodes.size() * sizeof(FT_DEVICE_LIST_INFO_NODE));
    DWORD filled = count;
    // The list may have shrunk since it was created; only what was filled
    // is read.
    if (FT_GetDeviceInfoList(nodes.data(), &filled) != FT_OK)
        return devices;
    // Clamping keeps the loop inside the vector even if the driver reports more entries than were
    // allocated.
    filled = std::min(filled, count);

    QVector<Info> infos;
    infos.reserve(static_cast<int>(filled));
    for (DWORD i = 0; i < filled; ++i) {
        Info info;
        info.node = nodes[i];
        // The position in the list becomes the socket number that open uses later.
        info.index = static_cast<int>(i);
        infos.append(info);
    }

    for (const QVector<Info>& group : groupInfoList(infos)) {
        CT<USBFtdiDevice>::Ptr device = createFromInfoGroup(group);
        if (!device)
            continue;
        // Support is judged on the built device, so groups that fail to build are dropped before
        // this check runs.
        if (onlySupported && !device->isSupported())
            continue;
        devices.append(device);
    }
    return devices;
}

USBResult USBFtdiDevice::configureUSB(const Config& config)
{
    // With no socket there is no channel to open, so the call fails before touching the driver.
    if (m_sockets.isEmpty())
        return USBResult(QStringLiteral("Device has no channel"), USBResult::Error);

    // The chip is opened for the write alone; the handle's owner closes it on
    // every way out.
    std::shared_ptr<USBFtdiHandle> owner;
    FT_DEVICE chipType = 0;
    const USBResult opened =
        USBFtdiChannelSetup::openChannel(getPrimarySocket()->getSocketNumber(), QString(), owner, chipType);
    if (!opened.isValid())
        return opened;

    // X-series chips use their own EEPROM record; every other type goes through the program-data
    // record, which may refuse the type.
    const FT_STATUS status = chipType == FT_DEVICE_X_SERIES ? programXSeriesEeprom(owner->get(), config)
                                                            : programEeprom(owner->get(), chipType, config);
    // The chip takes the new EEPROM contents when it enumerates again.
    if (status == FT_OK)
        owner->cycleAndClose();
    // On failure the port is not cycled; the owner's destructor closes the handle. After
    // cycleAndClose the handle is already null, so that close does nothing.
    return USBFtdiResult(status);
}
