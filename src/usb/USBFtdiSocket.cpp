/*
 * Drives one channel. open looks the chip up and brings it up through USBFtdiChannelSetup, then
 * keeps the new handle; every other call goes through the handle object. Clones copy the handle
 * pointer, so a socket and its clones share open, close and purge state from the moment the clone
 * is made.
 */
#include "USBFtdiSocket.h"

#include <QThread>

#include <algorithm>

#include "USBFtdiChannelSetup.h"

namespace {
constexpr unsigned int CommandTimeoutMs = 1000;
const char* const s_shortRead = "Communication timed out";

USBResult failure(const char* text)
{
    return USBResult(QString::fromLatin1(text), USBResult::Error);
}
} // namespace

USBFtdiSocket::USBFtdiSocket(int socketNumber, const QString& listedSerialNumber)
    : m_socketNumber(socketNumber), m_listedSerialNumber(listedSerialNumber), m_pHandle(std::make_shared<USBFtdiHandle>()),
      m_threadPriority(QThread::InheritPriority)
{
}

USBFtdiSocket::USBFtdiSocket(const USBFtdiSocket& other) = default;

// Attributes are bits in one integer, so setting one leaves the others unchanged.
void USBFtdiSocket::setAttribute(Attribute attribute, bool on)
{
    if (on)
        m_attributes |= attribute;
    else
        m_attributes &= ~attribute;
}

bool USBFtdiSocket::hasAttribute(Attribute attribute) const
{
    return (m_attributes & attribute) != 0;
}

CT<USBISocket>::Ptr USBFtdiSocket::clone() const
{
    return std::make_shared<USBFtdiSocket>(*this);
}

USBResult USBFtdiSocket::open(int baudRate)
{
    // Refuses a second open rather than replacing a handle that is in use.
    if (m_pHandle->isOpen())
        return failure("Device already open");

    // Reset first, so a failed open leaves the default priority.
    m_threadPriority = QThread::InheritPriority;
    std::shared_ptr<USBFtdiHandle> handle;
    FT_DEVICE chipType = 0;
    USBResult result = USBFtdiChannelSetup::openChannel(m_socketNumber, m_listedSerialNumber, handle, chipType);
    if (!result.isValid())
        return result;

    const bool serialLine = hasAttribute(SerialLine);
    // Example: an FT232H, or the stream channel A of an FT2232H, runs time-critical; the
    // serial-line channel B keeps the inherited priority.
    if (chipType == FT_DEVICE_232H || (chipType == FT_DEVICE_2232H && !serialLine))
        m_threadPriority = QThread::TimeCriticalPriority;

    int latency = 0;
    result = USBFtdiChannelSetup::bringUp(handle->get(), chipType,
                                          USBFtdiChannelSetup::commandProfile(chipType, serialLine), baudRate,
                                          latency);
    // The handle is kept only after bring-up succeeds; otherwise the local pointer is dropped.
    // Clones made before this open still hold the old, unopened handle object.
    if (result.isValid()) {
        m_pHandle = handle;
        m_openedLatency = latency;
    }
    return result;
}

USBResult USBFtdiSocket::close()
{
    m_pHandle->close();
    return USBResult();
}

void USBFtdiSocket::reset()
{
    m_pHandle->cycleAndClose();
}

int USBFtdiSocket::getThreadPriority() const { return m_threadPriority; }

int USBFtdiSocket::getSocketNumber() const { return m_socketNumber; }

bool USBFtdiSocket::isOpened() const { return m_pHandle->isOpen(); }

int USBFtdiSocket::getOpenedLatency() const { return m_openedLatency; }

USBDriverStatus USBFtdiSocket::getStatus() const { return m_pHandle->status(); }

void USBFtdiSocket::clearBuffers() { m_pHandle->purge(); }

void USBFtdiSocket::writeByte(unsigned char value)
{
    m_pHandle->write(&value, 1);
}

void USBFtdiSocket::writeVector(CT<unsigned char>::Vector data)
{
    m_pHandle->write(data.constData(), data.size());
}

CT<unsigned char>::Vector USBFtdiSocket::readBytes(int count)
{
    // Checked before reading, so the fixed stack buffer cannot be overrun.
    if (count < 0 || count >= ReadBufferSize)
        throw failure("Read request exceeds the command channel's buffer");
    unsigned char buffer[ReadBufferSize];
    readRawBytes(buffer, count);
    CT<unsigned char>::Vector data(count);
    std::copy(buffer, buffer + count, data.begin());
    return data;
}

void USBFtdiSocket::readRawBytes(unsigned char* buffer, int count)
{
    m_pHandle->read(buffer, count, s_shortRead);
}

int USBFtdiSocket::readAppendBytes(CT<unsigned char>::Vector& data, int total)
{
    // Throws on a closed handle even when nothing more is wanted.
    m_pHandle->require();
    const int wanted = total - data.size();
    if (wanted <= 0)
        return 0;
    // Example: total 100 with 40 bytes held wants 60; with 25 queued, 25 are read. Only what the
    // driver reports queued is taken, capped at ReadAppendLimit.
    const int count = std::min(wanted, std::min(m_pHandle->queueCount(), ReadAppendLimit));
    if (count <= 0)
        return 0;
    const int start = data.size();
    data.resize(start + count);
    try {
        m_pHandle->read(data.data() + start, count, s_shortRead);
    } catch (...) {
        // The vector shrinks back to its length before the call, so the caller never sees a
        // zero-filled tail.
        data.resize(start);
        throw;
    }
    return count;
}

int USBFtdiSocket::getInQCount() const { return m_pHandle->queueCount(); }

void USBFtdiSocket::configureHandshakeTimeouts()
{
    // Both timeout profiles set 1000 ms for reads and writes on a command channel.
    m_pHandle->setTimeouts(CommandTimeoutMs, CommandTimeoutMs);
}

void USBFtdiSocket::configurePacketStreamTimeouts()
{
    m_pHandle->setTimeouts(CommandTimeoutMs, CommandTimeoutMs);
}

void USBFtdiSocket::setBlockSize(int)
{
    // No block credits on a command channel; there is nothing to set.
}
