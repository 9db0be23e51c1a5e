#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "USBFlags.h"
#include "USBFtdiBufferedSocket.h"
#include "TransportFakes.h"

using namespace usbtest;

namespace {

class BufferedSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::Bus::instance().reset();
        m_bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft2232h("KVBP01801"));
        m_socket = std::make_shared<USBFtdiBufferedSocket>(0); // channel A is listed first
        ASSERT_TRUE(m_socket->open(500000).isValid());
        // Short time-outs: a missing credit shows up as a fast failure.
        FT_SetTimeouts(fifo().handle(), 50, 50);
    }
    void TearDown() override
    {
        m_socket.reset();
        m_bridge.reset();
        sim::Bus::instance().reset();
    }

    sim::Channel& fifo() { return m_bridge->fifo(); }

    static Bytes pattern(std::size_t size)
    {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
        return bytes;
    }

    std::shared_ptr<sim::Bridge> m_bridge;
    std::shared_ptr<USBFtdiBufferedSocket> m_socket;
};

} // namespace

// 10000 bytes in blocks of 4096: acknowledges before bytes 1, 4097 and 8193,
// each sent only after the previous block was read completely.
TEST_F(BufferedSocketTest, ReadsWithinGrantedCredits)
{
    fifo().enableCredits(4096);
    m_socket->setBlockSize(4096);
    const Bytes sent = pattern(10000);
    fifo().send(sent);

    Bytes received(10000);
    m_socket->readRawBytes(received.data(), 10000);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(fifo().creditLog(), (std::vector<uint64_t>{0, 4096, 8192}));
    EXPECT_EQ(m_socket->getCredit(), 2288);

    // No read ever asked for more than the credit it had.
    for (const sim::Call& call : fifo().calls()) {
        if (call.name == "FT_Read") {
            const auto* read = call.argsAs<sim::ReadArgs>();
            ASSERT_NE(read, nullptr);
            EXPECT_LE(read->count, 4096u);
        }
    }
}

TEST_F(BufferedSocketTest, QueueQueryGrantsTheFirstBlock)
{
    fifo().enableCredits(64);
    m_socket->setBlockSize(64);
    fifo().send(pattern(100));
    EXPECT_EQ(m_socket->getInQCount(), 64);
    EXPECT_EQ(fifo().creditLog().size(), 1u);
    // Credit left: a second query grants nothing.
    EXPECT_EQ(m_socket->getInQCount(), 64);
    EXPECT_EQ(fifo().creditLog().size(), 1u);
}

TEST_F(BufferedSocketTest, ChangingTheBlockSizeKeepsTheCurrentCredit)
{
    fifo().enableCredits(16);
    m_socket->setBlockSize(16);
    fifo().send(pattern(40));
    Bytes buffer(10);
    m_socket->readRawBytes(buffer.data(), 10);
    const int credit = m_socket->getCredit();
    m_socket->setBlockSize(32);
    fifo().setBlockSize(32);
    EXPECT_EQ(m_socket->getCredit(), credit);
    // The next acknowledge grants the new size: 40 bytes took two credits.
    Bytes rest(30);
    m_socket->readRawBytes(rest.data(), 30);
    EXPECT_EQ(fifo().creditLog().size(), 2u);
    EXPECT_EQ(m_socket->getCredit(), 16 + 32 - 40);
    Bytes all(buffer);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, pattern(40));
}

// Small reads are served from one larger read of what the chip already
// holds; the byte order survives any split.
TEST_F(BufferedSocketTest, SmallReadsAcrossBlocksKeepTheStreamIntact)
{
    fifo().enableCredits(100);
    m_socket->setBlockSize(100);
    const Bytes sent = pattern(1000);
    fifo().send(sent);
    Bytes received;
    const int sizes[] = {1, 7, 93, 1, 7, 250, 3, 64, 1};
    std::size_t next = 0;
    while (received.size() < 900) {
        const int size = sizes[next++ % (sizeof(sizes) / sizeof(sizes[0]))];
        Bytes part(static_cast<std::size_t>(size));
        m_socket->readRawBytes(part.data(), size);
        received.insert(received.end(), part.begin(), part.end());
        EXPECT_LE(m_socket->getCredit(), 100);
    }
    EXPECT_EQ(received, Bytes(sent.begin(), sent.begin() + static_cast<long>(received.size())));
    // Never more credits than blocks read.
    EXPECT_LE(fifo().creditLog().size(), (received.size() + 99) / 100);

}

// Bytes purged from the host queue were counted against the credit; the
// next read must acknowledge anew instead of waiting for them.
TEST_F(BufferedSocketTest, PurgeForgetsTheGrantedCredit)
{
    fifo().enableCredits(100);
    m_socket->setBlockSize(100);
    fifo().send(pattern(30));
    EXPECT_EQ(m_socket->getInQCount(), 30);
    m_socket->clearBuffers();
    EXPECT_EQ(m_socket->getCredit(), 0);

    const Bytes fresh = pattern(100);
    fifo().send(fresh);
    Bytes received(100);
    EXPECT_NO_THROW(m_socket->readRawBytes(received.data(), 100));
    EXPECT_EQ(received, fresh);
}

// Without a block size the device would never be granted anything; reads and
// queue queries fail at once instead of waiting.
TEST_F(BufferedSocketTest, MissingBlockSizeIsAnError)
{
    for (int blockSize : {0, -4}) {
        SCOPED_TRACE(blockSize);
        m_socket->setBlockSize(blockSize);
        unsigned char byte = 0;
        EXPECT_THROW(m_socket->readRawBytes(&byte, 1), USBResult);
        EXPECT_THROW(m_socket->getInQCount(), USBResult);
        EXPECT_THROW(m_socket->writeACK(), USBResult);
    }
    EXPECT_TRUE(fifo().hostWritten().empty());
}

TEST_F(BufferedSocketTest, ShortReadAndRefusedOperations)
{
    fifo().enableCredits(4096);
    m_socket->setBlockSize(4096);
    fifo().send(pattern(3));
    Bytes buffer(8);
    try {
        m_socket->readRawBytes(buffer.data(), 8);
        ADD_FAILURE();
    } catch (const USBResult& r) {
        EXPECT_EQ(r.getDescription(), QStringLiteral("Reading data from device timed out"));
    }
    CT<unsigned char>::Vector data;
    EXPECT_THROW(m_socket->readBytes(1), USBResult);
    EXPECT_THROW(m_socket->readAppendBytes(data, 10), USBResult);
    EXPECT_TRUE(m_socket->isOpened());
}

TEST_F(BufferedSocketTest, ClonesShareTheChannelButNotTheCredit)
{
    m_socket->setBlockSize(4096);
    CT<USBISocket>::Ptr copy = m_socket->clone();
    auto* buffered = dynamic_cast<USBFtdiBufferedSocket*>(copy.get());
    ASSERT_NE(buffered, nullptr);
    EXPECT_EQ(buffered->getBlockSize(), 4096);
    EXPECT_EQ(copy->getThreadPriority(), m_socket->getThreadPriority());
    buffered->writeACK();
    EXPECT_EQ(buffered->getCredit(), 4096);
    EXPECT_EQ(m_socket->getCredit(), 0);
    m_socket->close();
    EXPECT_FALSE(copy->isOpened());
}

// Each logged read is a little-endian 32-bit count followed by the bytes.
TEST_F(BufferedSocketTest, ReadLogRecordsEveryRead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    USBFlags::setSocketLogEnabled(true);

    fifo().enableCredits(4096);
    m_socket->setBlockSize(4096);
    fifo().send({0xAA, 0xBB, 0xCC});
    Bytes buffer(3);
    m_socket->readRawBytes(buffer.data(), 3);
    m_socket->readRawBytes(buffer.data(), 0);
    m_socket.reset();

    USBFlags::setSocketLogEnabled(false);
    QDir::setCurrent(previous);

    const QStringList logs = QDir(dir.path()).entryList({QStringLiteral("Socket-0-*.log")}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(QRegExp(QStringLiteral("Socket-0-\\d{4}\\.\\d{2}\\.\\d{2}-\\d{2}\\.\\d{2}\\.\\d{2}\\.log"))
                    .exactMatch(logs.first()));
    QFile file(QDir(dir.path()).filePath(logs.first()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    EXPECT_EQ(content, QByteArray::fromHex("03000000aabbcc00000000"));
}
