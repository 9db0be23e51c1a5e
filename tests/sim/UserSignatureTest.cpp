/*
 * Checks how sim::UserSignature lays its record out in a page and reads it back. The record holds
 * a magic and format byte, zero-padded text fields and big-endian words, and in format 2 it adds
 * 25-byte secondary blocks, with the rest of the page set to 0xFF. Each test builds a signature
 * with forDevice, encodes it and compares byte ranges, then decodes to check the round trip or the
 * rejection.
 */
#include "SimUserSignature.h"

#include <gtest/gtest.h>

using sim::UserSignature;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Copies bytes [offset, offset + size) with no bounds check, so every call here keeps the range
// inside the page.
Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t size)
{
    return Bytes(bytes.begin() + std::ptrdiff_t(offset), bytes.begin() + std::ptrdiff_t(offset + size));
}

// The expected form of a text field is the string's bytes zero-padded to the field width; a string
// of exactly that width, as in the format 1 test, gets no terminator.
Bytes text(const std::string& s, std::size_t field)
{
    Bytes out(s.begin(), s.end());
    out.resize(field, 0x00);
    return out;
}

} // namespace

TEST(UserSignature, EncodesTheFormat2PageAtItsOffsets)
{
    UserSignature signature = UserSignature::forDevice("KVBP01801", 5, 2, "Line camera");
    signature.word0 = 0x0102;
    signature.word7 = 0xA1B2;
    signature.secondaryBlocks = {{"FPGA", 0x0011, 256, 8, 16}, {"DSP", 2, 128, 4, 0x0300}};

    const Bytes page = signature.encode(256);
    ASSERT_EQ(page.size(), 256u);
    EXPECT_EQ(slice(page, 0, 4), (Bytes{0x35, 0x72, 0xD1, 0x02}));
    EXPECT_EQ(slice(page, 4, 40), text("Line camera", 40));
    EXPECT_EQ(slice(page, 44, 16), text("KVBP01801", 16));
    EXPECT_EQ(slice(page, 60, 2), (Bytes{0x01, 0x02}));
    EXPECT_EQ(slice(page, 64, 4), (Bytes{0x00, 0x05, 0x00, 0x02})); // firmware 5.2, high byte first
    EXPECT_EQ(slice(page, 74, 2), (Bytes{0xA1, 0xB2}));

    // A secondary block is 25 bytes: marker 0x01, a 16-byte description, then four big-endian
    // 16-bit values, here 0x0011, 256 as 01 00, then 8 and 16.
    Bytes firstBlock = {0x01};
    const Bytes description = text("FPGA", 16);
    firstBlock.insert(firstBlock.end(), description.begin(), description.end());
    for (std::uint8_t b : {0x00, 0x11, 0x01, 0x00, 0x00, 0x08, 0x00, 0x10})
        firstBlock.push_back(b);
    EXPECT_EQ(slice(page, 76, 25), firstBlock);
    // The second block starts at 76 + 25 = 101, its last value 0x0300 sits at 101 + 23, and the
    // filler begins at 126.
    EXPECT_EQ(page[101], 0x01);
    EXPECT_EQ(slice(page, 101 + 23, 2), (Bytes{0x03, 0x00}));
    EXPECT_EQ(page[126], 0xFF);
    EXPECT_EQ(page.back(), 0xFF);

    const auto decoded = UserSignature::decode(page);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, signature);
}

TEST(UserSignature, Format1StopsAfterWord6AndFullTextFieldsGetNoTerminator)
{
    UserSignature signature = UserSignature::forDevice("KVAP01801ABCDEFG", 1, 0, std::string(40, 'L'));
    signature.format = 1;
    signature.word7 = 0x1234;                              // not part of format 1
    signature.secondaryBlocks = {{"FPGA", 1, 256, 8, 0}};  // neither

    const Bytes page = signature.encode(128);
    ASSERT_EQ(page.size(), 128u);
    EXPECT_EQ(page[3], 0x01);
    EXPECT_EQ(slice(page, 4, 40), Bytes(40, 'L'));
    EXPECT_EQ(slice(page, 44, 16), text("KVAP01801ABCDEFG", 16));
    // Format 1 ends after word 6 at byte 74, so word7 and the block are not written and bytes 74
    // to 127 stay 0xFF.
    EXPECT_EQ(slice(page, 74, 54), Bytes(54, 0xFF));

    // A record longer than the page is not cut by the encoder.
    EXPECT_EQ(UserSignature::forDevice("KVBP01801", 1, 0).encode(0).size(), 76u);
    EXPECT_EQ(UserSignature::forDevice("KVBP01801", 1, 0).encode(256).size(), 256u);
}

TEST(UserSignature, DecodeRejectsPagesWithoutMagicOrKnownFormat)
{
    Bytes page = UserSignature::forDevice("KVBP01801", 5, 2).encode(128);
    EXPECT_TRUE(UserSignature::decode(page));

    Bytes badMagic = page;
    badMagic[2] = 0xD2;
    Bytes badFormat = page;
    badFormat[3] = 3;
    const Bytes blank(128, 0xFF);
    // This is 75 bytes, one short of the 76-byte record without blocks.
    const Bytes tooShort(page.begin(), page.begin() + 75);
    for (const Bytes& bad : {badMagic, badFormat, blank, tooShort})
        EXPECT_FALSE(UserSignature::decode(bad));

    // A block marker in the last bytes of the page: decoding stops at the end.
    page.resize(76);
    // The marker sits at 76, but only 24 bytes follow it before the end at 100, one short of a
    // block, so decode succeeds with no blocks.
    page.push_back(0x01);
    page.resize(100, 0x00);
    const auto cut = UserSignature::decode(page);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->secondaryBlocks.empty());
}
