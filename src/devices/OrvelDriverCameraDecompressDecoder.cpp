#include "OrvelDriverCameraDecompressDecoder.h"

#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverSensorConfiguration.h"
#include "USBFirmwareVersion.h"
#include "USBSerialNumber.h"

#include <QFile>
#include <QtEndian>

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

constexpr int s_groupSize = 4;
constexpr int s_firstSelector = 7;
constexpr int s_lastSelector = 14;

// Selector m takes m - 5 bytes and holds four deltas of 2m - 11 bits.
template <typename Selector>
constexpr Selector blockLength(Selector selector)
{
    return selector - 5;
}

// Where the four deltas of a block lie, for one selector. Delta k of width w
// takes bits 4 + k * w to 3 + (k + 1) * w of the block, read as a
// little-endian integer. Deltas 0 to 2 end by bit 55 and are cut from the
// block's first eight bytes as one 64-bit word; the last delta, which in a
// nine-byte block crosses bit 64, from the 32-bit word at its first byte (it
// spans at most 7 + 17 bits from there). Each is shifted left until its top
// bit is the word's top bit, then arithmetically right until it is the
// low bits, which also extends its sign.
struct DeltaLayout
{
    quint8 length = 0;
    quint8 left[3] = {};
    quint8 right = 0;
    quint8 lastByte = 0;
    quint8 lastLeft = 0;
    quint8 lastRight = 0;
};

constexpr DeltaLayout deltaLayout(int selector)
{
    const int width = 2 * selector - 11;
    const int lastBit = 4 + 3 * width;
    return DeltaLayout{quint8(blockLength(selector)),
                       {quint8(60 - width), quint8(60 - 2 * width), quint8(60 - 3 * width)},
                       quint8(64 - width),
                       quint8(lastBit / 8),
                       quint8(32 - width - lastBit % 8),
                       quint8(32 - width)};
}

// Indexed by a block's low nibble; only the defined selectors are used.
struct DeltaLayouts
{
    constexpr DeltaLayouts()
        : bySelector()
    {
        for (int selector = s_firstSelector; selector <= s_lastSelector; ++selector)
            bySelector[selector] = deltaLayout(selector);
    }
    DeltaLayout bySelector[16];
};
constexpr DeltaLayouts s_deltaLayouts;

// Decoding a block reads up to ten bytes from its start (the last delta's
// word of a nine-byte block starts at byte 6); the bits read past a shorter
// block belong to the next one and are shifted out.
constexpr int s_blockWindow = 10;
static_assert(deltaLayout(s_lastSelector).lastByte + 4 == s_blockWindow, "the read window");

// A read log gathers reads until they hold more than a packet frame and a
// short payload; the frame is dropped before decoding.
constexpr int s_logGatherThreshold = 16;
constexpr int s_asciiHeaderLines = 8;
// The longest line of the text form, its line break included.
constexpr int s_maxAsciiLineLength = 1024;

// Adds the four deltas of the block at block to the running pixel value,
// stores the four pixels from out on as little-endian words and returns the
// new running value. The same instructions serve every selector, only the
// shift amounts differ, so a stream that mixes selectors costs no
// mispredicted branches; only the running value and the block offset link
// one block to the next. (Signed shifts and conversions: two's complement,
// as every supported compiler defines them.)
Q_ALWAYS_INLINE quint32 decodeGroup(const unsigned char* block, const DeltaLayout& layout, quint32 running,
                                    unsigned char* out)
{
    const quint64 word = qFromLittleEndian<quint64>(block);
    const auto delta = [&](int k) { return quint32(qint64(word << layout.left[k]) >> layout.right); };
    const quint32 lastWord = qFromLittleEndian<quint32>(block + layout.lastByte);
    const quint32 last = quint32(qint32(lastWord << layout.lastLeft) >> layout.lastRight);
    const quint32 first = running + delta(0);
    const quint32 second = first + delta(1);
    const quint32 third = second + delta(2);
    const quint32 fourth = third + last;
    qToLittleEndian<quint16>(quint16(first), out);
    qToLittleEndian<quint16>(quint16(second), out + 2);
    qToLittleEndian<quint16>(quint16(third), out + 4);
    qToLittleEndian<quint16>(quint16(fourth), out + 6);
    return fourth;
}

inline bool isSelector(int selector)
{
    return selector >= s_firstSelector && selector <= s_lastSelector;
}

// Where decoding stands: the next block's offset, the next pixel's index.
struct Position
{
    int offset;
    int index;
};

// Decodes blocks while a whole read window lies inside the stream, so that
// only the selector needs a check; stops early at a block without a defined
// selector. Returns whether every block it met was defined.
//
// The offset of the next block depends on the selector just read: that
// chain (a byte load, a mask, an add) sets the pace, so the block length is
// computed from the selector rather than looked up, and pointers advance
// rather than indices.
Q_ALWAYS_INLINE bool decodeWindowed(const unsigned char* stream, int size, Position& at, quint32& running,
                                    unsigned char* pixels, int pixelCount)
{
    if (at.index >= pixelCount || size - at.offset < s_blockWindow)
        return true;
    const unsigned char* block = stream + at.offset;
    const unsigned char* const lastBlock = stream + (size - s_blockWindow);
    unsigned char* out = pixels + 2 * at.index;
    unsigned char* const outEnd = pixels + 2 * pixelCount;
    // A local, not the caller's variable: the pixel stores could alias that.
    quint32 value = running;
    bool defined = true;
    do {
        const std::size_t selector = block[0] & 0x0Fu;
        if (!isSelector(int(selector))) {
            defined = false;
            break;
        }
        value = decodeGroup(block, s_deltaLayouts.bySelector[selector], value, out);
        block += blockLength(selector);
        out += 2 * s_groupSize;
    } while (out < outEnd && block <= lastBlock);
    at = Position{int(block - stream), int(out - pixels) / 2};
    running = value;
    return defined;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVEL_DECODE_AVX2
// With AVX2 the four deltas of a block are cut out side by side, one per
// 32-bit lane: a byte shuffle gives lane k the four bytes from delta k's
// first byte on, a shift left by a per-lane amount puts the delta's top bit
// at bit 31, an arithmetic shift right by 32 - width extends its sign. Two
// shifted adds make the four running sums, and the running value passes to
// the next block in a register. Per selector, as data: the shuffle and the
// shift amounts.
struct LaneLayout
{
    alignas(16) quint8 gather[16] = {};
    alignas(16) qint32 left[4] = {};
    alignas(16) qint32 right[4] = {};
};

struct LaneLayouts
{
    constexpr LaneLayouts()
        : bySelector()
    {
        for (int selector = s_firstSelector; selector <= s_lastSelector; ++selector) {
            const int width = 2 * selector - 11;
            LaneLayout& layout = bySelector[selector];
            for (int k = 0; k < s_groupSize; ++k) {
                const int bit = 4 + k * width;
                for (int byte = 0; byte < 4; ++byte)
                    layout.gather[4 * k + byte] = quint8(bit / 8 + byte);
                layout.left[k] = 32 - width - bit % 8;
                layout.right[k] = 32 - width;
            }
        }
    }
    LaneLayout bySelector[16];
};
constexpr LaneLayouts s_laneLayouts;

// The lane form loads sixteen bytes from a block's start.
constexpr int s_laneWindow = 16;

__attribute__((target("avx2"))) bool decodeWindowedAvx2(const unsigned char* stream, int size, Position& at,
                                                        quint32& running, unsigned char* pixels,
                                                        int pixelCount)
{
    if (at.index < pixelCount && size - at.offset >= s_laneWindow) {
        const unsigned char* block = stream + at.offset;
        const unsigned char* const lastBlock = stream + (size - s_laneWindow);
        unsigned char* out = pixels + 2 * at.index;
        unsigned char* const outEnd = pixels + 2 * pixelCount;
        // The low two bytes of each lane, the pixels as little-endian words.
        const __m128i lowWords = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
        __m128i value = _mm_set1_epi32(qint32(running));
        bool defined = true;
        do {
            // Unsigned and pointer-wide, so that no extension lengthens the
            // chain from one block's first byte to the next block's.
            const std::size_t selector = block[0] & 0x0Fu;
            if (!isSelector(int(selector))) {
                defined = false;
                break;
            }
            const LaneLayout& layout = s_laneLayouts.bySelector[selector];
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
            __m128i deltas =
                _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(layout.gather)));
            deltas = _mm_sllv_epi32(deltas, _mm_load_si128(reinterpret_cast<const __m128i*>(layout.left)));
            deltas = _mm_srav_epi32(deltas, _mm_load_si128(reinterpret_cast<const __m128i*>(layout.right)));
            deltas = _mm_add_epi32(deltas, _mm_slli_si128(deltas, 4));
            deltas = _mm_add_epi32(deltas, _mm_slli_si128(deltas, 8));
            const __m128i group = _mm_add_epi32(deltas, value);
            value = _mm_shuffle_epi32(group, _MM_SHUFFLE(3, 3, 3, 3));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(group, lowWords));
            block += blockLength(selector);
            out += 2 * s_groupSize;
        } while (out < outEnd && block <= lastBlock);
        at = Position{int(block - stream), int(out - pixels) / 2};
        running = quint32(_mm_cvtsi128_si32(value));
        if (!defined)
            return false;
    }
    // The blocks in the last sixteen bytes.
    return decodeWindowed(stream, size, at, running, pixels, pixelCount);
}
#endif

bool decodeWindowedBest(const unsigned char* stream, int size, Position& at, quint32& running,
                        unsigned char* pixels, int pixelCount)
{
#if defined(ORVEL_DECODE_AVX2)
    static const bool s_avx2 = __builtin_cpu_supports("avx2");
    if (s_avx2)
        return decodeWindowedAvx2(stream, size, at, running, pixels, pixelCount);
#endif
    return decodeWindowed(stream, size, at, running, pixels, pixelCount);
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
                                                           unsigned char* pixels, int pixelCount)
{
    quint32 running = qFromLittleEndian<quint16>(pixels + 2 * (s_groupSize - 1));
    Position at{offset, s_groupSize};
    if (!decodeWindowedBest(stream, size, at, running, pixels, pixelCount))
        return badBlockStart(stream[at.offset], at.offset, at.index);

    // The last blocks, near the end of the stream: each one must lie inside
    // it, and is decoded from a copy padded to the read window.
    for (; at.index < pixelCount; at.index += s_groupSize) {
        if (at.offset >= size) {
            return malformed(QStringLiteral("it ends after %1 bytes, before pixel %2 of %3.")
                                 .arg(size)
                                 .arg(at.index)
                                 .arg(pixelCount));
        }
        const int selector = stream[at.offset] & 0x0F;
        if (!isSelector(selector))
            return badBlockStart(stream[at.offset], at.offset, at.index);
        const DeltaLayout& layout = s_deltaLayouts.bySelector[selector];
        if (layout.length > size - at.offset) {
            return malformed(QStringLiteral("the %1-byte block at offset %2 runs past its end (%3 bytes).")
                                 .arg(layout.length)
                                 .arg(at.offset)
                                 .arg(size));
        }
        unsigned char block[s_blockWindow] = {};
        std::memcpy(block, stream + at.offset, layout.length);
        running = decodeGroup(block, layout, running, pixels + 2 * at.index);
        at.offset += layout.length;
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

    unsigned char* pixels = pixelBuffer(pixelCount);
    const unsigned char* stream = dataStream.constData();
    std::memcpy(pixels, stream + layout.headerSize, 2 * s_groupSize);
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
        // readLine stops one byte short of its limit (it keeps room for a
        // terminator), so a line of exactly the longest length needs one more.
        const QByteArray line = file.readLine(s_maxAsciiLineLength + 1);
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
