/*
 * Decodes and encodes fixed-size unsigned integers in byte vectors. Both kinds of reader share one
 * decode template, which assembles the value byte by byte in the requested order. toUINT* reach it
 * through readTrusted, which asserts the bounds first, and readUINT* reach it through readChecked,
 * which turns a bounds failure into an error result instead. The appenders always write
 * little-endian, matching the little-endian readers.
 */
#include "USBUtils.h"

#include "OrvelAssert.h"

namespace {

enum class ByteOrder { Little, Big };

template <typename T, ByteOrder order>
T decode(const QVector<uchar>& data, int index)
{
    // Callers check the range with hasBytes before this, so bytes[0] to bytes[sizeof(T) - 1] all
    // lie inside data.
    const uchar* bytes = data.constData() + index;
    T value = 0;
    for (int i = 0; i < int(sizeof(T)); ++i) {
        // Little-endian puts byte i at bit 8*i, and big-endian reverses that: bytes 0x34, 0x12
        // give 0x1234 little-endian and 0x3412 big-endian.
        const int shift = (order == ByteOrder::Little ? i : int(sizeof(T)) - 1 - i) * 8;
        value |= T(bytes[i]) << shift;
    }
    return value;
}

template <typename T, ByteOrder order>
T readTrusted(const QVector<uchar>& data, int index)
{
    ORVEL_ASSERT_X(USBUtils::hasBytes(data, index, int(sizeof(T))), "USBUtils: read past the end of a buffer");
    return decode<T, order>(data, index);
}

template <typename T, ByteOrder order>
USBResult readChecked(const QVector<uchar>& data, int index, T& value)
{
    // Zeroed first so that a failing read leaves 0 in value, not whatever the caller held.
    value = 0;
    if (!USBUtils::hasBytes(data, index, int(sizeof(T)))) {
        // A 32-bit read at offset 6 of an 8-byte buffer, for example, reports "4 bytes at offset 6
        // of 8 bytes".
        return USBResult(QStringLiteral("Received data too short: %1 bytes at offset %2 of %3 bytes")
                             .arg(sizeof(T))
                             .arg(index)
                             .arg(data.size()),
                         USBResult::Error);
    }
    value = decode<T, order>(data, index);
    return USBResult();
}

template <typename T>
void appendLittleEndian(QVector<uchar>& data, T value)
{
    // Shifting by 8*i takes the i-th byte from the low end, so 0x1234 appends 0x34, then 0x12.
    for (int i = 0; i < int(sizeof(T)); ++i)
        data.append(uchar(value >> (i * 8)));
}

} // namespace

// A negative index or count is refused. Count 0 at index data.size() is accepted, while index 6
// with count 4 on 8 bytes gives 10 > 8 and is refused.
bool USBUtils::hasBytes(const QVector<uchar>& data, int index, int count)
{
    // Compared in 64 bits so that index + count cannot overflow.
    return index >= 0 && count >= 0 && qint64(index) + count <= data.size();
}

unsigned short USBUtils::toUINT16(const QVector<uchar>& data, int index)
{
    return readTrusted<unsigned short, ByteOrder::Little>(data, index);
}

unsigned int USBUtils::toUINT32(const QVector<uchar>& data, int index)
{
    return readTrusted<unsigned int, ByteOrder::Little>(data, index);
}

unsigned long long USBUtils::toUINT64(const QVector<uchar>& data, int index)
{
    return readTrusted<unsigned long long, ByteOrder::Little>(data, index);
}

unsigned short USBUtils::toUINT16_BigEndian(const QVector<uchar>& data, int index)
{
    return readTrusted<unsigned short, ByteOrder::Big>(data, index);
}

unsigned int USBUtils::toUINT32_BigEndian(const QVector<uchar>& data, int index)
{
    return readTrusted<unsigned int, ByteOrder::Big>(data, index);
}

unsigned long long USBUtils::toUINT64_BigEndian(const QVector<uchar>& data, int index)
{
    return readTrusted<unsigned long long, ByteOrder::Big>(data, index);
}

USBResult USBUtils::readUINT16(const QVector<uchar>& data, int index, unsigned short& value)
{
    return readChecked<unsigned short, ByteOrder::Little>(data, index, value);
}

USBResult USBUtils::readUINT32(const QVector<uchar>& data, int index, unsigned int& value)
{
    return readChecked<unsigned int, ByteOrder::Little>(data, index, value);
}

USBResult USBUtils::readUINT64(const QVector<uchar>& data, int index, unsigned long long& value)
{
    return readChecked<unsigned long long, ByteOrder::Little>(data, index, value);
}

USBResult USBUtils::readUINT16_BigEndian(const QVector<uchar>& data, int index, unsigned short& value)
{
    return readChecked<unsigned short, ByteOrder::Big>(data, index, value);
}

USBResult USBUtils::readUINT32_BigEndian(const QVector<uchar>& data, int index, unsigned int& value)
{
    return readChecked<unsigned int, ByteOrder::Big>(data, index, value);
}

USBResult USBUtils::readUINT64_BigEndian(const QVector<uchar>& data, int index, unsigned long long& value)
{
    return readChecked<unsigned long long, ByteOrder::Big>(data, index, value);
}

void USBUtils::appendUINT16(QVector<uchar>& data, unsigned short value)
{
    appendLittleEndian(data, value);
}

void USBUtils::appendUINT32(QVector<uchar>& data, unsigned int value)
{
    appendLittleEndian(data, value);
}

void USBUtils::appendUINT64(QVector<uchar>& data, unsigned long long value)
{
    appendLittleEndian(data, value);
}
