#include "OrvelDriverCameraDecompressDecoder.h"

#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverSensorConfiguration.h"
#include "USBFirmwareVersion.h"
#include "USBSerialNumber.h"

#include <QFile>
#include <QtEndian>

#if defined(__SIZEOF_INT128__)
// The widest block (nine bytes) is 72 bits: one 128-bit integer holds it.
using BlockBits = unsigned __int128;
#else
// Targets without a native 128-bit type (32-bit x86) take Boost's.
#include <boost/multiprecision/cpp_int.hpp>
using BlockBits = boost::multiprecision::uint128_t;
#endif

namespace {

constexpr int s_groupSize = 4;
constexpr int s_firstSelector = 7;
constexpr int s_lastSelector = 14;

// Selector m takes m - 5 bytes.
constexpr int blockLength(int selector)
{
    return selector - 5;
}

constexpr int s_longestBlock = blockLength(s_lastSelector);

// A read log gathers reads until they hold more than a packet frame and a
// short payload; the frame is dropped before decoding.
constexpr int s_logGatherThreshold = 16;
constexpr int s_asciiHeaderLines = 8;
constexpr int s_maxAsciiLineLength = 1024;

// Delta k of a block lies at bit 4 + k * DeltaBits; adding its two's
// complement value modulo 2^32 adds the signed delta. A field that ends
// within the low 64 bits is taken from them alone.
template <int DeltaBits, int Shift>
Q_ALWAYS_INLINE quint32 delta(const BlockBits& bits)
{
    constexpr quint32 mask = (quint32(1) << DeltaBits) - 1;
    constexpr quint32 signBit = quint32(1) << (DeltaBits - 1);
    quint32 field;
    if constexpr (Shift + DeltaBits <= 64)
        field = static_cast<quint32>(static_cast<quint64>(bits & ~quint64(0)) >> Shift) & mask;
    else
        field = static_cast<quint32>((bits >> Shift) & mask);
    return (field ^ signBit) - signBit;
}

template <int Selector>
Q_ALWAYS_INLINE quint32 addGroup(const BlockBits& bits, quint32 running, quint16* pixels)
{
    constexpr int w = 2 * Selector - 11;
    running += delta<w, 4>(bits);
    pixels[0] = quint16(running);
    running += delta<w, 4 + w>(bits);
    pixels[1] = quint16(running);
    running += delta<w, 4 + 2 * w>(bits);
    pixels[2] = quint16(running);
    running += delta<w, 4 + 3 * w>(bits);
    pixels[3] = quint16(running);
    return running;
}

// Adds the four deltas of one block to the running pixel value, storing each
// pixel. One case per selector, so that every shift and mask is a constant.
Q_ALWAYS_INLINE quint32 addDeltas(int selector, const BlockBits& bits, quint32 running, quint16* pixels)
{
    switch (selector) {
    case 7:
        return addGroup<7>(bits, running, pixels);
    case 8:
        return addGroup<8>(bits, running, pixels);
    case 9:
        return addGroup<9>(bits, running, pixels);
    case 10:
        return addGroup<10>(bits, running, pixels);
    case 11:
        return addGroup<11>(bits, running, pixels);
    case 12:
        return addGroup<12>(bits, running, pixels);
    case 13:
        return addGroup<13>(bits, running, pixels);
    default:
        return addGroup<14>(bits, running, pixels);
    }
}

inline bool isSelector(int selector)
{
    return selector >= s_firstSelector && selector <= s_lastSelector;
}

// The camera that the test operations decode for.
OrvelDriverCameraInfo testCameraInfo()
{
    OrvelDriverSensorConfiguration sensor;
    sensor.setProperty(OrvelDriverSensorConfiguration::PixelCount, 2048);
    return OrvelDriverCameraInfo(USBSerialNumber(QStringLiteral("KVBP018010001")), USBFirmwareVersion(5, 0),
                                 sensor);
}

USBResult testError(const QString& path, const QString& reason)
{
    return USBResult(QStringLiteral("%1: %2").arg(path, reason), USBResult::Error);
}

} // namespace

USBResult OrvelDriverCameraDecompressDecoder::decodeBlocks(const unsigned char* stream, int size, int offset,
                                                           quint16* pixels, int pixelCount)
{
    quint32 running = pixels[s_groupSize - 1];
    int index = s_groupSize;

    // While the widest block would still fit, only the selector needs a check.
    // The nine bytes are loaded at once: bytes past a shorter block belong to
    // the next one, but its four deltas end exactly at its last bit, so they
    // are never used.
    while (index < pixelCount && size - offset >= s_longestBlock) {
        const unsigned char* block = stream + offset;
        const int selector = block[0] & 0x0F;
        if (!isSelector(selector))
            return badBlockStart(block[0], offset, index);
        const BlockBits bits = BlockBits(qFromLittleEndian<quint64>(block)) | (BlockBits(block[8]) << 64);
        running = addDeltas(selector, bits, running, pixels + index);
        offset += blockLength(selector);
        index += s_groupSize;
    }

    // The last blocks, near the end of the stream: each one must lie inside it.
    for (; index < pixelCount; index += s_groupSize) {
        if (offset >= size) {
            return malformed(QStringLiteral("it ends after %1 bytes, before pixel %2 of %3.")
                                 .arg(size)
                                 .arg(index)
                                 .arg(pixelCount));
        }
        const int selector = stream[offset] & 0x0F;
        if (!isSelector(selector))
            return badBlockStart(stream[offset], offset, index);
        const int blockBytes = blockLength(selector);
        if (blockBytes > size - offset) {
            return malformed(QStringLiteral("the %1-byte block at offset %2 runs past its end (%3 bytes).")
                                 .arg(blockBytes)
                                 .arg(offset)
                                 .arg(size));
        }
        BlockBits bits = 0;
        for (int i = blockBytes - 1; i >= 0; --i)
            bits = (bits << 8) | BlockBits(stream[offset + i]);
        running = addDeltas(selector, bits, running, pixels + index);
        offset += blockBytes;
    }
    return USBResult();
}

USBResult OrvelDriverCameraDecompressDecoder::badBlockStart(unsigned char first, int offset, int index)
{
    if (first == 0) {
        return malformed(QStringLiteral("a zero byte at offset %1 where the block of pixel %2 starts.")
                             .arg(offset)
                             .arg(index));
    }
    return malformed(
        QStringLiteral("undefined block selector %1 at offset %2.").arg(first & 0x0F).arg(offset));
}

CT<std::complex<double>>::Vector OrvelDriverCameraDecompressDecoder::decodeDataStream(
    const CT<unsigned char>::Vector& dataStream, const OrvelDriverCameraInfo& info,
    OrvelTraits::Binning binning, bool reversed, USBResult& result)
{
    const ScanLayout layout = layoutOf(info, binning, true);
    // Against what the camera would have sent uncompressed: its header and
    // two bytes for every pixel it streams, which is half the sensor when it
    // bins in hardware.
    countStream(qint64(dataStream.size()) + s_packetFrameSize,
                layout.headerSize + 2 * qint64(layout.streamedPixelCount) + s_packetFrameSize);

    result = checkLayout(layout);
    if (!result.isValid())
        return {};
    const int pixelCount = layout.streamedPixelCount;
    if (pixelCount % s_groupSize != 0) {
        result = malformed(
            QStringLiteral("the camera streams %1 pixels per scan; compressed scans come in groups of four.")
                .arg(pixelCount));
        return {};
    }
    const int blocksOffset = layout.headerSize + 2 * s_groupSize;
    if (dataStream.size() < blocksOffset) {
        result =
            malformed(QStringLiteral("%1 bytes do not hold the header and the first four pixels (%2 bytes).")
                          .arg(dataStream.size())
                          .arg(blocksOffset));
        return {};
    }

    quint16* pixels = pixelBuffer(pixelCount);
    const unsigned char* stream = dataStream.constData();
    qFromLittleEndian<quint16>(stream + layout.headerSize, s_groupSize, pixels);
    result = decodeBlocks(stream, dataStream.size(), blocksOffset, pixels, pixelCount);
    if (!result.isValid())
        return {};
    return binPixels(pixels, layout, reversed);
}

USBResult OrvelDriverCameraDecompressDecoder::runTestFromAsciiFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return testError(path, file.errorString());

    CT<unsigned char>::Vector stream;
    for (int lineNumber = 1; !file.atEnd(); ++lineNumber) {
        const QByteArray line = file.readLine(s_maxAsciiLineLength);
        if (!line.endsWith('\n') && !file.atEnd())
            return testError(
                path,
                QStringLiteral("line %1 is longer than %2 bytes.").arg(lineNumber).arg(s_maxAsciiLineLength));
        const QByteArray text = line.trimmed();
        if (lineNumber <= s_asciiHeaderLines || text.isEmpty())
            continue;
        bool ok = false;
        const uint value = text.toUInt(&ok, 10);
        if (!ok || value > 255) {
            return testError(path, QStringLiteral("line %1, \"%2\", is no byte value.")
                                       .arg(lineNumber)
                                       .arg(QString::fromLatin1(text.left(32))));
        }
        if (stream.size() >= s_maxTestStreamSize)
            return testError(path, QStringLiteral("more than %1 stream bytes.").arg(s_maxTestStreamSize));
        stream.append(static_cast<unsigned char>(value));
    }

    OrvelDriverCameraDecompressDecoder decoder;
    USBResult result;
    decoder.decodeDataStream(stream, testCameraInfo(), OrvelTraits::Binning_none, false, result);
    return result.isValid() ? result : testError(path, result.getDescription());
}

USBResult OrvelDriverCameraDecompressDecoder::runTestFromStreamFile(const QString& path, int* pDecodedScans)
{
    int decoded = 0;
    const auto finish = [&](const USBResult& result) {
        if (pDecodedScans)
            *pDecodedScans = decoded;
        return result;
    };

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return finish(testError(path, file.errorString()));

    const OrvelDriverCameraInfo info = testCameraInfo();
    OrvelDriverCameraDecompressDecoder decoder;
    CT<unsigned char>::Vector gathered;
    for (;;) {
        const qint64 recordOffset = file.pos();
        uchar countBytes[4];
        const qint64 got = file.read(reinterpret_cast<char*>(countBytes), sizeof countBytes);
        if (got == 0)
            break;
        if (got != qint64(sizeof countBytes))
            return finish(
                testError(path, QStringLiteral("the record at offset %1 is cut short.").arg(recordOffset)));
        const qint32 count = qFromLittleEndian<qint32>(countBytes);
        if (count < 0 || count > s_maxTestStreamSize - gathered.size()) {
            return finish(testError(
                path, QStringLiteral("the record at offset %1 gives %2 bytes; a stream takes at most %3.")
                          .arg(recordOffset)
                          .arg(count)
                          .arg(s_maxTestStreamSize)));
        }
        const int start = gathered.size();
        gathered.resize(start + count);
        if (file.read(reinterpret_cast<char*>(gathered.data() + start), count) != count)
            return finish(
                testError(path, QStringLiteral("the record at offset %1 is cut short.").arg(recordOffset)));
        if (gathered.size() <= s_logGatherThreshold)
            continue;

        gathered.remove(0, s_packetFrameSize);
        USBResult result;
        decoder.decodeDataStream(gathered, info, OrvelTraits::Binning_none, false, result);
        if (!result.isValid()) {
            return finish(testError(path, QStringLiteral("scan %1 (ending with the record at offset %2): %3")
                                              .arg(decoded + 1)
                                              .arg(recordOffset)
                                              .arg(result.getDescription())));
        }
        ++decoded;
        gathered.clear();
    }
    return finish(USBResult());
}
