/*
 * Builds the commands sent to a PD module and the reply size each one expects. The constructor
 * looks up the command byte's reply size and, for a byte with no entry, stores an error result
 * instead. The protocol's worker then reads the command byte, payload and reply size through the
 * overrides. getInstructionCode throws the stored error, so a bad request fails before anything is
 * sent, and every acknowledge goes through the shared acknowledge check.
 */
#include "OrvelPDDriverCommRequest.h"

#include "OrvelDriverCommAcknowledge.h"
#include "OrvelPDDriverProcessSettings.h"
#include "OrvelPDDriverTriggerLevelSettings.h"

#include <utility>

namespace {

// Reply bytes by command byte; -1 for a byte that is no PD command.
int replyLength(int action)
{
    // The write, start and stop commands (0x20 to 0x26) reply with nothing beyond the acknowledge;
    // the reads reply with a record of fixed size, 4 bytes for 0x41 and 0x43.
    switch (action) {
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x26:
        return 0;
    case OrvelPDDriverCommRequest::ReadPDSettings:
        return OrvelPDDriverProcessSettings::s_rawDataSize;
    case 0x41:
    case 0x43:
        return 4;
    case OrvelPDDriverCommRequest::ReadTriggerLevelSettings:
        return OrvelPDDriverTriggerLevelSettings::s_rawDataSize;
    case OrvelPDDriverCommRequest::ReadAutoLevelData:
        return OrvelPDDriverTriggerLevelSettings::s_autoLevelDataSize;
    default:
        return -1;
    }
}

} // namespace

OrvelPDDriverCommRequest::OrvelPDDriverCommRequest(Action action)
    : m_action(int(action))
    , m_expectedReturnDataCount(0)
{
    const int length = replyLength(m_action);
    // An unknown byte leaves the expected count at 0 and keeps the error, which getInstructionCode
    // later throws.
    if (length < 0) {
        m_buildResult =
            USBResult(QStringLiteral("Command byte %1 is no PD command.").arg(m_action), USBResult::Error);
        return;
    }
    m_expectedReturnDataCount = length;
}

OrvelPDDriverCommRequest::OrvelPDDriverCommRequest(const OrvelPDDriverCommRequest& other)
    : USBDefaultCommRequest(other)
    , m_action(other.m_action)
    , m_uploadData(other.m_uploadData)
    , m_expectedReturnDataCount(other.m_expectedReturnDataCount)
    , m_buildResult(other.m_buildResult)
{}

OrvelPDDriverCommRequest::~OrvelPDDriverCommRequest() = default;

USBResult OrvelPDDriverCommRequest::getBuildResult() const
{
    return m_buildResult;
}

void OrvelPDDriverCommRequest::setDataToUpload(QVector<unsigned char> data)
{
    m_uploadData = std::move(data);
}

bool OrvelPDDriverCommRequest::isIMInstruction() const
{
    return false;
}

unsigned char OrvelPDDriverCommRequest::getInstructionCode() const
{
    if (!m_buildResult.isValid())
        throw m_buildResult;
    return static_cast<unsigned char>(m_action);
}

CT<unsigned char>::Vector OrvelPDDriverCommRequest::getSendData() const
{
    return m_uploadData;
}

USBResult OrvelPDDriverCommRequest::validateAcknowledge(unsigned char status) const
{
    return OrvelDriverCommAcknowledge::check(status);
}

int OrvelPDDriverCommRequest::getExpectedReturnDataCount() const
{
    return m_expectedReturnDataCount;
}
