/*
 * Maps each bootloader action to its instruction code under both protocol versions and implements
 * the USBICommRequest hooks the driver calls while handling a request. These cover the code and
 * payload to send, the acknowledge status, a fixed-length reply or the custom info read, and
 * finally the handled flag. One table holds both version codes and whether a version 1 instruction
 * is immediate; codeMap builds its lookup map from that table on first use. Received data is
 * stored as delivered and is only trimmed or checked when read back.
 */
#include "BootloaderCommRequest.h"

#include "Counter.h"
#include "USBISocket.h"

#include <QMap>

namespace {

// Marks an action a version lacks. Such actions get no map entry, so a lookup yields code 0x00.
constexpr int s_absent = -1;

struct CodeEntry
{
    BootloaderCommRequest::Action action;
    int version0;
    int version1;
    bool immediate; // under version 1 only
};

// clang-format off
const CodeEntry s_codeTable[] = {
    {BootloaderCommRequest::Reset,                     0x00,     2,  true},
    {BootloaderCommRequest::SoftReset,                 0x00,     9,  true},
    {BootloaderCommRequest::ExitBootloader,            0x45,     3,  true},
    {BootloaderCommRequest::ExitBootloaderWithoutInit, s_absent, 7,  true},
    {BootloaderCommRequest::EnterBootloader,           0x2A,     4,  true},
    {BootloaderCommRequest::ToggleDeveloperMode,       0x00,     8,  true},
    {BootloaderCommRequest::EraseFirmware,             0x43,     16, false},
    {BootloaderCommRequest::UploadPageData,            0x44,     17, false},
    {BootloaderCommRequest::ReadUserSignature,         0x64,     18, false},
    {BootloaderCommRequest::SetPageAddress,            0x50,     19, false},
    {BootloaderCommRequest::GetBootloaderInfo,         0x70,     20, false},
    {BootloaderCommRequest::PrepareUserSignatureRead,  0x73,     21, false},
    {BootloaderCommRequest::ReservedAction,            0x61,     22, false},
    {BootloaderCommRequest::ProgramFirmwarePage,       0x41,     23, false},
    {BootloaderCommRequest::FinishUserSignatureWrite,  0x53,     24, false},
    {BootloaderCommRequest::SendAccessKey,             0x00,     6,  true},
    {BootloaderCommRequest::UnlockWrite,               0x00,     10, true},
    {BootloaderCommRequest::GetSecondaryPageSize,      s_absent, 25, false},
    {BootloaderCommRequest::WriteSecondaryPage,        s_absent, 26, false},
    {BootloaderCommRequest::EraseSecondarySector,      s_absent, 27, false},
    {BootloaderCommRequest::ProgramSecondaryFirmware,  s_absent, 28, false},
};
// clang-format on

using CodeMap = QMap<int, QMap<int, unsigned char>>;

const CodeMap& codeMap()
{
    // Built on the first call, so requests made at any time see a filled map; function-local
    // static initialisation runs once even across threads.
    static const CodeMap s_map = [] {
        CodeMap map;
        for (const CodeEntry& entry : s_codeTable) {
            if (entry.version0 != s_absent)
                map[BootloaderCommRequest::Version_0][entry.action] = static_cast<unsigned char>(entry.version0);
            if (entry.version1 != s_absent)
                map[BootloaderCommRequest::Version_1][entry.action] = static_cast<unsigned char>(entry.version1);
        }
        return map;
    }();
    return s_map;
}

bool isImmediateAction(BootloaderCommRequest::Action action)
{
    // Linear scan of the table; an action not found in it counts as not immediate, so it is framed
    // and awaits a status.
    for (const CodeEntry& entry : s_codeTable)
        if (entry.action == action)
            return entry.immediate;
    return false;
}

// The two 0xFF bytes that follow a user-signature page.
constexpr int s_trailerSize = 2;
constexpr int s_secondaryPageSizeReplySize = 2;
// A first reply byte of this value announces the four-byte extended info reply.
constexpr unsigned char s_extendedInfoMarker = 0xFF;

} // namespace

// The instruction code is resolved once here, and m_id takes the next value from Counter.
BootloaderCommRequest::BootloaderCommRequest(Version version, Action action, int pageSize)
    : m_instructionCode(lookupInstructionCode(version, action))
    , m_action(action)
    , m_version(version)
    , m_pageSize(pageSize)
    , m_id(static_cast<unsigned int>(Counter::getNextId()))
{
}

unsigned char BootloaderCommRequest::lookupInstructionCode(Version version, Action action)
{
    // QMap::value yields an empty inner map for an unknown version and 0x00 for an unknown action.
    return codeMap().value(version).value(action, 0x00);
}

bool BootloaderCommRequest::isIMInstruction() const
{
    return m_version == Version_1 && isImmediateAction(m_action);
}

unsigned char BootloaderCommRequest::getInstructionCode() const
{
    return m_instructionCode;
}

CT<unsigned char>::Vector BootloaderCommRequest::getSendData() const
{
    return m_sendData;
}

void BootloaderCommRequest::setDataToUpload(const CT<unsigned char>::Vector& data)
{
    m_sendData = data;
}

bool BootloaderCommRequest::matchesAction(int action) const
{
    return action == m_action;
}

void BootloaderCommRequest::setReceivedData(const CT<unsigned char>::Vector& data)
{
    m_receivedData = data;
}

CT<unsigned char>::Vector BootloaderCommRequest::getReceivedData() const
{
    // With a page size of 0 the reply is returned whole. Otherwise the trailer is cut off: 66
    // bytes with page size 64 give the first 64.
    if (m_pageSize == 0)
        return m_receivedData;
    return m_receivedData.mid(0, m_pageSize);
}

USBResult BootloaderCommRequest::validateAcknowledge(unsigned char status) const
{
    // 0, 91 and 92 count as success, and 1 to 3 have their own messages. Any other value is
    // reported with its raw number.
    switch (status) {
    case 0:
    case 91:
    case 92:
        return USBResult();
    case 1:
        return USBResult(QStringLiteral("Instruction was not recognised by target device"), USBResult::Error);
    case 2:
        return USBResult(QStringLiteral("Target device is busy"), USBResult::Error);
    case 3:
        return USBResult(QStringLiteral("Device was not unlocked for write"), USBResult::Error);
    default:
        return USBResult(QStringLiteral("Instruction stream was corrupted (unexpected return value [%1])").arg(status),
                         USBResult::Error);
    }
}

int BootloaderCommRequest::getExpectedReturnDataCount() const
{
    switch (m_action) {
    case ReadUserSignature:
        // For a page size of 64 the driver waits for 66 bytes: the page and the 0xFF 0xFF trailer.
        return m_pageSize + s_trailerSize;
    case GetSecondaryPageSize:
        return s_secondaryPageSizeReplySize;
    default:
        return 0;
    }
}

bool BootloaderCommRequest::isCustomDataReceive() const
{
    return m_action == GetBootloaderInfo;
}

USBResult BootloaderCommRequest::preformCustomDataReceive(CT<USBISocket>::Ptr socket)
{
    if (m_action != GetBootloaderInfo || !socket)
        return USBResult();
    try {
        // Reads two bytes, and two more when the first is 0xFF, giving the four-byte extended
        // reply. A failure thrown as a USBResult is returned instead and leaves m_receivedData as
        // it was.
        CT<unsigned char>::Vector data = socket->readBytes(2);
        if (data.size() == 2 && data.at(0) == s_extendedInfoMarker)
            data += socket->readBytes(2);
        m_receivedData = data;
    } catch (const USBResult& failure) {
        return failure;
    }
    return USBResult();
}

USBResult BootloaderCommRequest::preformCustomDataReceive(const CT<unsigned char>::Vector& data)
{
    // The reply's shape is judged by the caller that decodes it, so a
    // malformed reply reaches it as data rather than as a transport failure.
    if (m_action == GetBootloaderInfo)
        m_receivedData = data;
    return USBResult();
}

bool BootloaderCommRequest::isReceivedDataValid() const
{
    // A negative page size would match a reply too short to hold the trailer.
    const int size = m_receivedData.size();
    return m_pageSize > 0 && size == m_pageSize + s_trailerSize && m_receivedData.at(size - 2) == 0xFF
           && m_receivedData.at(size - 1) == 0xFF;
}

int BootloaderCommRequest::getQueriedPageSize() const
{
    if ((m_action != GetBootloaderInfo && m_action != GetSecondaryPageSize) || m_receivedData.size() != 2)
        return 0;
    // Big-endian: {0x01, 0x00} gives 256.
    return m_receivedData.at(0) * 256 + m_receivedData.at(1);
}

unsigned int BootloaderCommRequest::getID() const
{
    return m_id;
}

void BootloaderCommRequest::setHandled(const USBResult& result)
{
    m_handledResult = result;
    // The release store comes after the result is written, pairing with the acquire load in
    // wasHandled.
    m_handled.store(true, std::memory_order_release);
}

bool BootloaderCommRequest::wasHandled() const
{
    return m_handled.load(std::memory_order_acquire);
}

USBResult BootloaderCommRequest::getHandledResult() const
{
    return m_handledResult;
}
