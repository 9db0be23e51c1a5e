#include "BootloaderUserSignature.h"

#include <QtEndian>

namespace {

const unsigned char s_magic[3] = {0x35, 0x72, 0xD1};

int readWord(const CT<unsigned char>::Vector& data, int index)
{
    // Words are unsigned on the page; a sign-extended read would turn a
    // firmware version of 0x8000 or more into a negative number.
    return qFromBigEndian<quint16>(data.constData() + index);
}

// Latin-1 text of a fixed-size field, up to the first 0x00 or the whole field
// when it has none.
QString readText(const CT<unsigned char>::Vector& data, int index, int size)
{
    const char* begin = reinterpret_cast<const char*>(data.constData() + index);
    int length = 0;
    while (length < size && begin[length] != 0)
        ++length;
    return QString::fromLatin1(begin, length);
}

void appendWord(CT<unsigned char>::Vector& data, int value)
{
    data.append(static_cast<unsigned char>((value >> 8) & 0xFF));
    data.append(static_cast<unsigned char>(value & 0xFF));
}

// The field keeps one byte for its terminator, so at most size - 1 characters
// of the text are written.
void appendText(CT<unsigned char>::Vector& data, const QString& text, int size)
{
    const QByteArray latin1 = text.toLatin1();
    for (int i = 0; i < size - 1; ++i)
        data.append(i < latin1.size() ? static_cast<unsigned char>(latin1.at(i)) : 0x00);
    data.append(0x00);
}

bool serialNumberAccepted(const QString& serialNumber, int format)
{
    if (serialNumber.size() < 5)
        return false;
    const QString lower = serialNumber.toLower();
    if (!lower.startsWith(format == 1 ? QLatin1String("kva") : QLatin1String("kv")))
        return false;
    const QChar mode = lower.at(3);
    return mode == QLatin1Char('h') || mode == QLatin1Char('p');
}

} // namespace

BootloaderUserSignature BootloaderUserSignature::fromRawData(const CT<unsigned char>::Vector& rawData)
{
    BootloaderUserSignature signature;
    if (rawData.size() < s_minimumPageSize)
        return signature;
    if (rawData.at(0) != s_magic[0] || rawData.at(1) != s_magic[1] || rawData.at(2) != s_magic[2])
        return signature;
    const int format = rawData.at(3);
    if (format != 1 && format != 2)
        return signature;

    signature.valid = true;
    signature.headerFound = 1;
    signature.label = readText(rawData, s_labelOffset, s_labelSize);
    signature.serialNumber = readText(rawData, s_serialOffset, s_serialSize);

    int offset = s_wordsOffset;
    signature.word0 = readWord(rawData, offset);
    signature.word1 = readWord(rawData, offset + 2);
    signature.firmwareMajor = readWord(rawData, offset + 4);
    signature.firmwareMinor = readWord(rawData, offset + 6);
    signature.word4 = readWord(rawData, offset + 8);
    signature.word5 = readWord(rawData, offset + 10);
    signature.word6 = readWord(rawData, offset + 12);

    if (format == 2) {
        signature.word7 = static_cast<unsigned short>(readWord(rawData, offset + 14));
        // The list normally ends at the 0xFF padding, but a page filled with
        // markers up to its end must not lead the reader past the data. A
        // block cut short by the end of the page is dropped.
        for (int position = s_blocksOffset;
             position + s_blockSize <= rawData.size() && rawData.at(position) == s_blockMarker;
             position += s_blockSize) {
            SecondaryFirmwareBlock block;
            block.description = readText(rawData, position + 1, s_descriptionSize);
            const int words = position + 1 + s_descriptionSize;
            block.id = readWord(rawData, words);
            block.pageSize = readWord(rawData, words + 2);
            block.sectorSize = readWord(rawData, words + 4);
            block.pageOffset = readWord(rawData, words + 6);
            signature.secondaryFirmwareBlocks.append(block);
        }
    }

    signature.valid = serialNumberAccepted(signature.serialNumber, format);
    return signature;
}

CT<unsigned char>::Vector BootloaderUserSignature::toRawData(int pageSize) const
{
    CT<unsigned char>::Vector data;
    data.reserve(qMax(pageSize, s_blocksOffset + s_blockSize * secondaryFirmwareBlocks.size()));
    data << s_magic[0] << s_magic[1] << s_magic[2] << 0x02;
    appendText(data, label, s_labelSize);
    appendText(data, serialNumber, s_serialSize);
    for (int word : {word0, word1, firmwareMajor, firmwareMinor, word4, word5, word6, int(word7)})
        appendWord(data, word);
    for (const SecondaryFirmwareBlock& block : secondaryFirmwareBlocks) {
        data.append(s_blockMarker);
        appendText(data, block.description, s_descriptionSize);
        for (int word : {block.id, block.pageSize, block.sectorSize, block.pageOffset})
            appendWord(data, word);
    }
    while (data.size() < pageSize)
        data.append(0xFF);
    return data;
}

USBFirmwareVersion BootloaderUserSignature::getFirmwareVersion() const
{
    return USBFirmwareVersion(firmwareMajor, firmwareMinor);
}
