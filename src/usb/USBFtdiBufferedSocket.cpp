/*
 * Implements the stream channel of a two-channel bridge over a shared USBFtdiHandle. open checks
 * the chip type and brings the channel up with the FIFO profile, and reads hand out bytes only
 * within the credit that a one-byte acknowledge grants for each block. readRawBytes and
 * getInQCount first compare the handle's purge count with the one this object last saw, so a purge
 * made through any copy that shares the handle resets this object's credit and read-ahead. Small
 * reads are served from a read-ahead buffer that is filled in one chip read where possible. The
 * block size must be set before the first read, or granting throws.
 */
#include "USBFtdiBufferedSocket.h"

#include <QDateTime>
#include <QThread>

#include <algorithm>
#include <cstring>

#include "USBFlags.h"
#include "USBFtdiChannelSetup.h"

namespace {
// The same value is used for read and write timeouts in both modes, so the two configure methods
// set identical timeouts.
constexpr unsigned int StreamTimeoutMs = 200;
// Passed to every chip read as the text that describes a read ending before all requested bytes
// arrived.
const char* const s_shortRead = "Reading data from device timed out";

// Wraps a message as an error result; the methods below throw it as well as return it.
USBResult failure(const char* text)
{
    return USBResult(QString::fromLatin1(text), USBResult::Error);
}
} // namespace

USBFtdiBufferedSocket::USBFtdiBufferedSocket(int socketNumber, const QString& listedSerialNumber)
    : m_socketNumber(socketNumber), m_listedSerialNumber(listedSerialNumber), m_pHandle(std::make_shared<USBFtdiHandle>()),
      m_threadPriority(QThread::InheritPriority)
{
}

// Copies the read state and shares the handle, so a clone and its source see the same purge count.
// The log file is not copied, and the atomic block size is copied by value through load.
USBFtdiBufferedSocket::USBFtdiBufferedSocket(const USBFtdiBufferedSocket& other)
    : USBISocket(other)
    , m_socketNumber(other.m_socketNumber)
    , m_listedSerialNumber(other.m_listedSerialNumber)
    , m_pHandle(other.m_pHandle)
    , m_threadPriority(other.m_threadPriority)
    , m_openedLatency(other.m_openedLatency)
    , m_blockSize(other.m_blockSize.load())
    , m_credit(other.m_credit)
    , m_readAhead(other.m_readAhead)
    , m_readPos(other.m_readPos)
    , m_readEnd(other.m_readEnd)
    , m_seenPurges(other.m_seenPurges)
{
}

USBFtdiBufferedSocket::~USBFtdiBufferedSocket() = default;

void USBFtdiBufferedSocket::writeACK()
{
    grant();
}

// Writes the acknowledge before it resets the credit to a full block. The credit reaches zero only
// after every granted byte was read, because each read subtracts what it took.
void USBFtdiBufferedSocket::grant() const
{
    // Without a block size the device would never be granted anything and a
    // reader would wait for ever.
    const int blockSize = m_blockSize.load();
    if (blockSize <= 0)
        throw failure("Stream channel block size is not set");
    const unsigned char acknowledge = 0x00;
    m_pHandle->write(&acknowledge, 1);
    m_credit = blockSize;
}

void USBFtdiBufferedSocket::catchUpWithPurges() const
{
    const quint64 purges = m_pHandle->purgeCount();
    if (purges != m_seenPurges)
        startOver(purges);
}

void USBFtdiBufferedSocket::startOver(quint64 purges) const
{
    // What was granted may have been purged with the buffers; the next read
    // acknowledges anew rather than wait for bytes that will not come.
    m_seenPurges = purges;
    m_readPos = 0;
    m_readEnd = 0;
    m_credit = 0;
}

int USBFtdiBufferedSocket::getBlockSize() const { return m_blockSize.load(); }

int USBFtdiBufferedSocket::getCredit() const { return m_credit; }

CT<USBISocket>::Ptr USBFtdiBufferedSocket::clone() const
{
    return std::make_shared<USBFtdiBufferedSocket>(*this);
}

// Resets the read state and the priority first, so a failed open keeps nothing from an earlier
// session. The new handle is kept only when bring-up succeeds. On any earlier return the local
// owner is dropped, and by openChannel's contract the chip handle is then closed.
USBResult USBFtdiBufferedSocket::open(int)
{
    if (m_pHandle->isOpen())
        return failure("Device already open");

    m_threadPriority = QThread::InheritPriority;
    m_credit = 0;
    m_readPos = 0;
    m_readEnd = 0;
    m_seenPurges = 0;
    std::shared_ptr<USBFtdiHandle> handle;
    FT_DEVICE chipType = 0;
    USBResult result = USBFtdiChannelSetup::openChannel(m_socketNumber, m_listedSerialNumber, handle, chipType);
    if (!result.isValid())
        return result;
    // The device list may have changed since enumeration.
    if (chipType != FT_DEVICE_2232H)
        return failure("Stream channel is not on a two-channel bridge");
    m_threadPriority = QThread::TimeCriticalPriority;

    int latency = 0;
    // The FIFO profile sets no baud rate, so 0 is passed. The latency goes to a local and reaches
    // m_openedLatency only on success.
    result = USBFtdiChannelSetup::bringUp(handle->get(), chipType, USBFtdiChannelSetup::Fifo2232H, 0, latency);
    if (result.isValid()) {
        m_pHandle = handle;
        m_openedLatency = latency;
    }
    return result;
}

USBResult USBFtdiBufferedSocket::close()
{
    m_pHandle->close();
    return USBResult();
}

void USBFtdiBufferedSocket::reset()
{
    m_pHandle->cycleAndClose();
}

int USBFtdiBufferedSocket::getThreadPriority() const { return m_threadPriority; }

int USBFtdiBufferedSocket::getSocketNumber() const { return m_socketNumber; }

bool USBFtdiBufferedSocket::isOpened() const { return m_pHandle->isOpen(); }

int USBFtdiBufferedSocket::getOpenedLatency() const { return m_openedLatency; }

USBDriverStatus USBFtdiBufferedSocket::getStatus() const { return m_pHandle->status(); }

// Purges through the shared handle and then adopts the new purge count at once. This object
// therefore does not start over a second time at its next read, while its copies still do.
void USBFtdiBufferedSocket::clearBuffers()
{
    m_pHandle->purge();
    startOver(m_pHandle->purgeCount());
}

void USBFtdiBufferedSocket::writeByte(unsigned char value)
{
    m_pHandle->write(&value, 1);
}

void USBFtdiBufferedSocket::writeVector(CT<unsigned char>::Vector data)
{
    m_pHandle->write(data.constData(), data.size());
}

CT<unsigned char>::Vector USBFtdiBufferedSocket::readBytes(int)
{
    throw failure("Not offered on a stream channel");
}

int USBFtdiBufferedSocket::readAppendBytes(CT<unsigned char>::Vector&, int)
{
    throw failure("Not offered on a stream channel");
}

// Copies at most count bytes from [m_readPos, m_readEnd) and advances m_readPos. Returns 0 when
// the read-ahead is empty or count is not positive.
int USBFtdiBufferedSocket::takeBuffered(unsigned char* buffer, int count)
{
    const int n = std::min(m_readEnd - m_readPos, count);
    if (n <= 0)
        return 0;
    std::copy_n(m_readAhead.data() + m_readPos, n, buffer);
    m_readPos += n;
    return n;
}

void USBFtdiBufferedSocket::readRawBytes(unsigned char* buffer, int count)
{
    m_pHandle->require();
    catchUpWithPurges();
    const bool logging = USBFlags::isSocketLogEnabled();
    // The fast path is skipped while logging, so that every read reaches the end of the method and
    // is logged.
    if (count > 0 && m_readEnd - m_readPos >= count && !logging) {
        // Most reads of a streaming device are served from what was read ahead.
        std::memcpy(buffer, m_readAhead.data() + m_readPos, static_cast<std::size_t>(count));
        m_readPos += count;
        return;
    }
    // Example with a credit of 4096: a 6-byte read while the chip holds 1000 bytes reads all 1000
    // ahead, leaves a credit of 3096 and returns the first 6. A following 4-byte read is then
    // served from the read-ahead.
    int done = takeBuffered(buffer, count);
    while (done < count) {
        if (m_credit == 0)
            grant();
        const int needed = count - done;
        const int waiting = m_pHandle->queueCount();
        // Both limits must exceed the need. When the chip holds no more than is needed, or the
        // credit would be used up, the else branch reads exactly what is missing.
        if (waiting > needed && m_credit > needed) {
            // More is already there: take it in one read, within the credit.
            const int chunk = std::min(waiting, m_credit);
            if (m_readAhead.size() < static_cast<std::size_t>(chunk))
                m_readAhead.resize(static_cast<std::size_t>(chunk));
            // The positions are cleared before the read, so a read that throws leaves the
            // read-ahead empty rather than pointing at overwritten bytes.
            m_readPos = 0;
            m_readEnd = 0;
            m_pHandle->read(m_readAhead.data(), chunk, s_shortRead);
            m_readEnd = chunk;
            m_credit -= chunk;
            done += takeBuffered(buffer + done, needed);
        } else {
            // Wait for what is missing, never past the credit.
            const int chunk = std::min(needed, m_credit);
            m_pHandle->read(buffer + done, chunk, s_shortRead);
            m_credit -= chunk;
            done += chunk;
        }
    }
    if (logging)
        logRead(buffer, count);
}

// Reports the read-ahead bytes when there are any, without asking the chip. Otherwise it grants
// first when the credit is used up, so a caller polling for data does not wait on a device that
// was never allowed to send.
int USBFtdiBufferedSocket::getInQCount() const
{
    m_pHandle->require();
    catchUpWithPurges();
    if (m_readPos < m_readEnd)
        return m_readEnd - m_readPos;
    if (m_credit == 0)
        grant();
    return m_pHandle->queueCount();
}

void USBFtdiBufferedSocket::configureHandshakeTimeouts()
{
    m_pHandle->setTimeouts(StreamTimeoutMs, StreamTimeoutMs);
}

void USBFtdiBufferedSocket::configurePacketStreamTimeouts()
{
    m_pHandle->setTimeouts(StreamTimeoutMs, StreamTimeoutMs);
}

void USBFtdiBufferedSocket::setBlockSize(int size)
{
    m_blockSize.store(size);
}

// Opens the log on the first logged read, named after the socket number and the time of opening.
// Each record is the byte count as four little-endian bytes followed by the bytes themselves: a
// 6-byte read writes 06 00 00 00 and then six data bytes.
void USBFtdiBufferedSocket::logRead(const unsigned char* buffer, int count)
{
    if (!m_pLogFile) {
        const QString name = QStringLiteral("Socket-%1-%2.log")
                                 .arg(m_socketNumber)
                                 .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd-hh.mm.ss")));
        m_pLogFile = std::make_unique<QFile>(name);
        m_pLogFile->open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    // If the file could not be opened, the file object stays, and later reads skip logging instead
    // of trying to open it again.
    if (!m_pLogFile->isOpen())
        return;
    const qint32 length = count;
    unsigned char header[4];
    for (int i = 0; i < 4; ++i)
        header[i] = static_cast<unsigned char>((static_cast<quint32>(length) >> (8 * i)) & 0xFF);
    m_pLogFile->write(reinterpret_cast<const char*>(header), 4);
    if (count > 0)
        m_pLogFile->write(reinterpret_cast<const char*>(buffer), count);
    m_pLogFile->flush();
}
