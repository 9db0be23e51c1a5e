/*
 * Turns a UserSignature into the byte page laid out in the header and back again. encode writes
 * the magic, the format byte, the fixed-width texts and the seven big-endian words. Any format
 * other than 1 adds word7 and the secondary blocks, and the page is padded with 0xFF. decode
 * checks the magic, the format and the length before reading the same offsets. The helper pairs
 * keep both directions in step, and forDevice keeps the member default format of 2.
 */
#include "SimUserSignature.h"

namespace sim {

namespace {
constexpr std::uint8_t Magic[3] = {0x35, 0x72, 0xD1};
constexpr std::uint8_t BlockMarker = 0x01;

void appendText(std::vector<std::uint8_t>& out, const std::string& text, std::size_t field)
{
    // Texts are cut or zero-padded to the field, so "AB" in a 4-byte field becomes 'A' 'B' 00 00.
    for (std::size_t i = 0; i < field; ++i)
        out.push_back(i < text.size() ? std::uint8_t(text[i]) : 0x00);
}

void appendWord(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    // High byte first, so 0x1234 is written as 0x12 0x34, which readWord reverses.
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

std::string readText(const std::vector<std::uint8_t>& page, std::size_t offset, std::size_t field)
{
    std::string text;
    // Reading stops at the first 0x00 or at the field's end, so a text that fills its field comes
    // back whole. The caller must have checked that offset + field lies inside the page.
    for (std::size_t i = 0; i < field && page[offset + i] != 0x00; ++i)
        text.push_back(char(page[offset + i]));
    return text;
}

std::uint16_t readWord(const std::vector<std::uint8_t>& page, std::size_t offset)
{
    return std::uint16_t((page[offset] << 8) | page[offset + 1]);
}
} // namespace

bool UserSignature::SecondaryBlock::operator==(const SecondaryBlock& other) const
{
    return description == other.description && id == other.id && pageSize == other.pageSize
           && sectorSize == other.sectorSize && pageOffset == other.pageOffset;
}

UserSignature UserSignature::forDevice(const std::string& serialNumber, std::uint16_t firmwareMajor,
                                       std::uint16_t firmwareMinor, const std::string& label)
{
    UserSignature signature;
    signature.serialNumber = serialNumber;
    signature.firmwareMajor = firmwareMajor;
    signature.firmwareMinor = firmwareMinor;
    signature.label = label;
    return signature;
}

std::vector<std::uint8_t> UserSignature::encode(std::size_t pageSize) const
{
    std::vector<std::uint8_t> page(Magic, Magic + 3);
    page.push_back(format);
    appendText(page, label, LabelSize);
    appendText(page, serialNumber, SerialSize);
    // The order must match decode's words array starting at 60: seven words of 2 bytes end at 74,
    // which is Format1ContentSize.
    for (std::uint16_t word : {word0, word1, firmwareMajor, firmwareMinor, word4, word5, word6})
        appendWord(page, word);
    if (format != 1) {
        appendWord(page, word7);
        for (const SecondaryBlock& block : secondaryBlocks) {
            page.push_back(BlockMarker);
            appendText(page, block.description, DescriptionSize);
            // One block is the marker, 16 bytes of description and four words, 1 + 16 + 8 = 25 =
            // BlockSize. The words sit at 17, 19, 21 and 23, where decode reads them.
            for (std::uint16_t word : {block.id, block.pageSize, block.sectorSize, block.pageOffset})
                appendWord(page, word);
        }
    }
    // A record longer than pageSize is not cut.
    if (page.size() < pageSize)
        page.resize(pageSize, 0xFF);
    return page;
}

std::optional<UserSignature> UserSignature::decode(const std::vector<std::uint8_t>& page)
{
    // The length is checked before any byte is read; 74 bytes covers every format-1 read, the last
    // at offset 73.
    if (page.size() < Format1ContentSize || page[0] != Magic[0] || page[1] != Magic[1] || page[2] != Magic[2])
        return std::nullopt;
    UserSignature signature;
    signature.format = page[3];
    if (signature.format != 1 && signature.format != 2)
        return std::nullopt;
    // Format 2 also needs word7 at 74–75.
    if (signature.format == 2 && page.size() < Format2HeaderSize)
        return std::nullopt;

    signature.label = readText(page, 4, LabelSize);
    signature.serialNumber = readText(page, 44, SerialSize);
    std::uint16_t* words[] = {&signature.word0,         &signature.word1, &signature.firmwareMajor,
                              &signature.firmwareMinor, &signature.word4, &signature.word5,
                              &signature.word6};
    // 60 is 4 + LabelSize + SerialSize.
    std::size_t offset = 60;
    for (std::uint16_t* word : words) {
        *word = readWord(page, offset);
        offset += 2;
    }
    if (signature.format == 1)
        return signature;

    signature.word7 = readWord(page, 74);
    // Stops at a non-marker byte, such as 0xFF padding, or when less than a whole block remains.
    // On a 128-byte page blocks start at 76 and 101; one at 126 would end past 128.
    for (offset = Format2HeaderSize; offset + BlockSize <= page.size() && page[offset] == BlockMarker;
         offset += BlockSize) {
        SecondaryBlock block;
        block.description = readText(page, offset + 1, DescriptionSize);
        block.id = readWord(page, offset + 17);
        block.pageSize = readWord(page, offset + 19);
        block.sectorSize = readWord(page, offset + 21);
        block.pageOffset = readWord(page, offset + 23);
        signature.secondaryBlocks.push_back(block);
    }
    return signature;
}

bool UserSignature::operator==(const UserSignature& other) const
{
    return format == other.format && label == other.label && serialNumber == other.serialNumber
           && word0 == other.word0 && word1 == other.word1 && firmwareMajor == other.firmwareMajor
           && firmwareMinor == other.firmwareMinor && word4 == other.word4 && word5 == other.word5
           && word6 == other.word6 && word7 == other.word7 && secondaryBlocks == other.secondaryBlocks;
}

} // namespace sim
