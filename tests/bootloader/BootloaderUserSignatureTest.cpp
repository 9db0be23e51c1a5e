/*
 * Checks decoding and encoding of a bootloader user signature page against pages that PageBuilder
 * and block assemble byte by byte. fromRawData takes a byte vector and fills a record. That
 * record's valid and headerFound fields report whether the page was accepted. toRawData(pageSize)
 * writes a record back and pads it with 0xFF. The layout these tests fix is a 4-byte header, a
 * 40-byte label at offset 4, a 16-byte serial at 44, eight big-endian words at 60 to 75 and, for
 * format 2, 25-byte blocks from offset 76. The round trips pair both directions, so a change on
 * either side shows up here.
 */
#include "BootloaderUserSignature.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <initializer_list>

namespace {

using Bytes = CT<unsigned char>::Vector;

// A signature page laid out byte by byte, independent of the encoder under
// test: magic, format, 40-byte label, 16-byte serial, words, blocks, 0xFF.
struct PageBuilder
{
    // Written to byte 3; the decoder accepts only 1 and 2, as the rejection and block tests show.
    int format = 2;
    QByteArray label = "line camera";
    // With the default label, this serial makes a page that decodes as valid under format 2.
    QByteArray serial = "KVBH01801";
    // Written big-endian at offsets 60 to 75; the third and fourth words, 5 and 2, come back as
    // firmwareMajor and firmwareMinor.
    QVector<int> words = {0x0102, 0x0304, 5, 2, 0x0A0B, 0x0C0D, 0x0E0F, 0x1011};
    QVector<QByteArray> blocks; // raw 25-byte blocks
    // Final page length; when it is smaller than header plus blocks, the page is cut, which is how
    // the truncated-block cases are made.
    int size = 256;

    Bytes build() const
    {
        // Three magic bytes and the format byte, so every field below starts at offset 4.
        Bytes page{0x35, 0x72, 0xD1, static_cast<unsigned char>(format)};
        appendField(page, label, 40);
        appendField(page, serial, 16);
        for (int word : words) {
            page.append(static_cast<unsigned char>(word >> 8));
            page.append(static_cast<unsigned char>(word & 0xFF));
        }
        for (const QByteArray& block : blocks)
            for (char c : block)
                page.append(static_cast<unsigned char>(c));
        // Padding fills up to size; the resize then trims when content already exceeds it, e.g. 76
        // + 50 bytes of two blocks cut to 112.
        while (page.size() < size)
            page.append(0xFF);
        page.resize(size);
        return page;
    }

    // Writes exactly size bytes: shorter text is NUL-padded, longer text is cut, and text of
    // exactly size bytes gets no terminator, which the no-terminator test depends on.
    static void appendField(Bytes& page, const QByteArray& text, int size)
    {
        for (int i = 0; i < size; ++i)
            page.append(i < text.size() ? static_cast<unsigned char>(text.at(i)) : 0x00);
    }
};

// Raw 25-byte block: a 0x01 marker, a 16-byte description NUL-padded or cut by leftJustified with
// truncation, then id, pageSize, sectorSize and pageOffset as big-endian 16-bit words.
QByteArray block(const QByteArray& description, int id, int pageSize, int sectorSize, int pageOffset)
{
    QByteArray raw(1, '\x01');
    raw += description.leftJustified(16, '\0', true);
    for (int word : {id, pageSize, sectorSize, pageOffset}) {
        raw.append(static_cast<char>(word >> 8));
        raw.append(static_cast<char>(word & 0xFF));
    }
    return raw;
}

} // namespace

// Each page fails for one reason, and decoding must then leave every field at its default, so a
// refused header leaves nothing half-read.
TEST(BootloaderUserSignatureDecode, RejectsPagesWithoutAUsableHeader)
{
    struct Case
    {
        const char* name;
        Bytes page;
    };
    PageBuilder shortPage;
    // One byte short of the 100 that HundredBytesAreEnough accepts.
    shortPage.size = 99;
    PageBuilder badMagic;
    Bytes badMagicPage = badMagic.build();
    // Alters only the third magic byte, so format and every field stay well-formed.
    badMagicPage[2] = 0xD2;
    PageBuilder format3;
    format3.format = 3;
    PageBuilder format0;
    format0.format = 0;

    const Case cases[] = {
        {"99 bytes", shortPage.build()},
        {"bad magic", badMagicPage},
        {"format 3", format3.build()},
        {"format 0", format0.build()},
        {"empty", Bytes()},
    };
    for (const Case& c : cases) {
        // All cases share one loop, so the trace names the case that failed.
        SCOPED_TRACE(c.name);
        const BootloaderUserSignature signature = BootloaderUserSignature::fromRawData(c.page);
        EXPECT_FALSE(signature.valid);
        EXPECT_EQ(signature.headerFound, 0);
        EXPECT_TRUE(signature.label.isEmpty());
        EXPECT_TRUE(signature.serialNumber.isEmpty());
        EXPECT_EQ(signature.firmwareMajor, 0);
        EXPECT_TRUE(signature.secondaryFirmwareBlocks.isEmpty());
    }
}

TEST(BootloaderUserSignatureDecode, HundredBytesAreEnough)
{
    PageBuilder builder;
    // 100 bytes are the 76-byte header plus 24 bytes of 0xFF, too few for a block, and the
    // smallest page the decoder accepts.
    builder.size = 100;
    const BootloaderUserSignature signature = BootloaderUserSignature::fromRawData(builder.build());
    EXPECT_TRUE(signature.valid);
    EXPECT_EQ(signature.headerFound, 1);
    EXPECT_EQ(signature.serialNumber, QStringLiteral("KVBH01801"));
}

TEST(BootloaderUserSignatureDecode, SerialNumberRulesPerFormat)
{
    struct Case
    {
        int format;
        const char* serial;
        bool valid;
    };
    // Format 2 takes B as third character and format 1 only A; the fourth character may be h or p
    // in either case, and the failing XX case shows the first two characters are checked too.
    const Case cases[] = {
        {2, "KVBH01801", true},  {1, "KVBH01801", false}, // format 1 needs flow-control letter A
        {1, "KVAH01801", true},  {1, "kvap01801", true},  {2, "kvbp01801", true},
        {2, "KVAX01801", false}, {1, "KVAX01801", false}, // mode letter neither h nor p
        {2, "KVBH", false},      {1, "KVAH", false},      // fewer than 5 characters
        {2, "XXBH01801", false},
    };
    for (const Case& c : cases) {
        // QString has no std::ostream output, so the trace text is converted to std::string first.
        SCOPED_TRACE(QStringLiteral("format %1 serial %2").arg(c.format).arg(QLatin1String(c.serial)).toStdString());
        PageBuilder builder;
        builder.format = c.format;
        builder.serial = c.serial;
        const BootloaderUserSignature signature = BootloaderUserSignature::fromRawData(builder.build());
        EXPECT_EQ(signature.valid, c.valid);
        // The record keeps what it read even when the serial number is refused.
        EXPECT_EQ(signature.headerFound, 1);
        EXPECT_EQ(signature.serialNumber, QLatin1String(c.serial));
        EXPECT_EQ(signature.label, QStringLiteral("line camera"));
        EXPECT_EQ(signature.firmwareMajor, 5);
        EXPECT_EQ(signature.firmwareMinor, 2);
    }
}

TEST(BootloaderUserSignatureDecode, WordsAreBigEndianAndUnsigned)
{
    PageBuilder builder;
    // High and low bytes differ in every word, so a swapped byte order fails each comparison, and
    // 0xFFFE, 0x8001 and 0xF011 have the top bit set.
    builder.words = {0x0102, 0xFFFE, 0x8001, 0x00FF, 0x0A0B, 0x0C0D, 0x0E0F, 0xF011};
    const BootloaderUserSignature signature = BootloaderUserSignature::fromRawData(builder.build());
    EXPECT_EQ(signature.word0, 0x0102);
    EXPECT_EQ(signature.word1, 0xFFFE);
    // 0x8001 must read as 32769, not a negative number, so the two bytes are combined without sign
    // extension.
    EXPECT_EQ(signature.firmwareMajor, 0x8001);
    EXPECT_EQ(signature.firmwareMinor, 0x00FF);
    EXPECT_EQ(signature.word4, 0x0A0B);
    EXPECT_EQ(signature.word5, 0x0C0D);
    EXPECT_EQ(signature.word6, 0x0E0F);
    EXPECT_EQ(signature.word7, 0xF011);
}

TEST(BootloaderUserSignatureDecode, FirmwareVersionFromOffsets64And66)
{
    PageBuilder builder;
    builder.words = {0, 0, 0x0005, 0x0002, 0, 0, 0, 0};
    const Bytes page = builder.build();
    // These asserts check the builder, so a failure here points at the page rather than the
    // decoder.
    ASSERT_EQ(page.at(64), 0x00);
    ASSERT_EQ(page.at(65), 0x05);
    ASSERT_EQ(page.at(67), 0x02);
    // Read through getFirmwareVersion rather than the fields, pinning major to bytes 64 and 65 and
    // minor to 66 and 67.
    const USBFirmwareVersion version = BootloaderUserSignature::fromRawData(page).getFirmwareVersion();
    EXPECT_EQ(version.majorVersion, 5);
    EXPECT_EQ(version.minorVersion, 2);
}

TEST(BootloaderUserSignatureDecode, LabelWithoutTerminatorReadsWhole)
{
    PageBuilder builder;
    // Forty bytes with no NUL: decoding must stop at the field width rather than run into the
    // serial at offset 44.
    builder.label = QByteArray(40, 'L');
    builder.serial = "KVBP0180100421XY"; // 16 characters, no terminator either
    const BootloaderUserSignature signature = BootloaderUserSignature::fromRawData(builder.build());
    EXPECT_EQ(signature.label, QString(40, QLatin1Char('L')));
    EXPECT_EQ(signature.serialNumber, QStringLiteral("KVBP0180100421XY"));

    // Written back, each field keeps one byte for its terminator.
    const BootloaderUserSignature reread = BootloaderUserSignature::fromRawData(signature.toRawData(256));
    // A 40-byte field holds at most 39 characters plus NUL on write, so one L is dropped, as is
    // the serial's final Y from its 16-byte field.
    EXPECT_EQ(reread.label, QString(39, QLatin1Char('L')));
    EXPECT_EQ(reread.serialNumber, QStringLiteral("KVBP0180100421X"));
}

TEST(BootloaderUserSignatureDecode, LabelIsLatin1)
{
    PageBuilder builder;
    // 0xFC and 0xDF are single bytes that Latin-1 maps to one character each, giving five
    // characters; as UTF-8 they would be invalid sequences.
    builder.label = "Gr\xFC\xDF" "e";
    const BootloaderUserSignature signature = BootloaderUserSignature::fromRawData(builder.build());
    EXPECT_EQ(signature.label, QString::fromUtf8("Grüße"));
}

TEST(BootloaderUserSignatureDecode, BlocksInPageOrderUpToThePadding)
{
    PageBuilder builder;
    // The second description is exactly 16 characters, so it has no terminator, and its id 0x8001
    // has the top bit set.
    builder.blocks = {block("fpga", 7, 256, 4096, 16), block("sixteen-chars-xx", 0x8001, 128, 8, 0)};
    const BootloaderUserSignature signature = BootloaderUserSignature::fromRawData(builder.build());
    // ASSERT stops the test before at() could index past a shorter list.
    ASSERT_EQ(signature.secondaryFirmwareBlocks.size(), 2);
    const auto& first = signature.secondaryFirmwareBlocks.at(0);
    EXPECT_EQ(first.description, QStringLiteral("fpga"));
    EXPECT_EQ(first.id, 7);
    EXPECT_EQ(first.pageSize, 256);
    EXPECT_EQ(first.sectorSize, 4096);
    EXPECT_EQ(first.pageOffset, 16);
    const auto& second = signature.secondaryFirmwareBlocks.at(1);
    EXPECT_EQ(second.description, QStringLiteral("sixteen-chars-xx"));
    EXPECT_EQ(second.id, 0x8001);
    EXPECT_EQ(second.sectorSize, 8);

    // A format 1 page ends at offset 74, whatever follows.
    builder.format = 1;
    // A format 1 page needs A as third serial character, or valid below would be false for a
    // reason unrelated to blocks.
    builder.serial = "KVAH01801";
    const BootloaderUserSignature format1 = BootloaderUserSignature::fromRawData(builder.build());
    EXPECT_TRUE(format1.valid);
    EXPECT_TRUE(format1.secondaryFirmwareBlocks.isEmpty());
    // word7 sits at 74 and 75, past where a format 1 page ends, so it stays 0 although the page
    // holds 0x1011 there.
    EXPECT_EQ(format1.word7, 0);
}

TEST(BootloaderUserSignatureDecode, BlockListStopsAtTheEndOfTheData)
{
    // One whole block, then a marker with only 10 bytes after it: the reader
    // must stop at the end of the data and drop the partial block.
    PageBuilder cutOff;
    // The second block is built whole and then cut by size.
    cutOff.blocks = {block("whole", 1, 256, 8, 0), block("cut", 2, 256, 8, 0)};
    // 112 bytes: header to 76, first block from 76 to 100, and a second marker at 101 with only 10
    // of its 24 following bytes.
    cutOff.size = 76 + 25 + 11;
    const BootloaderUserSignature signature = BootloaderUserSignature::fromRawData(cutOff.build());
    EXPECT_TRUE(signature.valid);
    ASSERT_EQ(signature.secondaryFirmwareBlocks.size(), 1);
    EXPECT_EQ(signature.secondaryFirmwareBlocks.at(0).description, QStringLiteral("whole"));

    // Markers up to the last byte of the page.
    PageBuilder markers;
    markers.size = 100;
    Bytes page = markers.build();
    // Bytes 76 to 99 all look like markers, but 24 bytes cannot hold a 25-byte block, so none is
    // returned.
    for (int i = 76; i < page.size(); ++i)
        page[i] = 0x01;
    const BootloaderUserSignature filled = BootloaderUserSignature::fromRawData(page);
    EXPECT_EQ(filled.secondaryFirmwareBlocks.size(), 0);

    // Exactly one block filling the page to its last byte is kept.
    PageBuilder exact;
    exact.blocks = {block("exact", 3, 64, 8, 2)};
    // 101 bytes end on the block's last byte, showing the end check accepts a block that ends
    // exactly at the end of the data.
    exact.size = 76 + 25;
    EXPECT_EQ(BootloaderUserSignature::fromRawData(exact.build()).secondaryFirmwareBlocks.size(), 1);
}

TEST(BootloaderUserSignatureEncode, PageWithoutBlocksIsPaddedToThePageSize)
{
    BootloaderUserSignature signature;
    signature.label = QStringLiteral("label");
    signature.serialNumber = QStringLiteral("KVBH01801");
    // 76 bytes of header and words, then 180 bytes of 0xFF.
    const Bytes page = signature.toRawData(256);
    ASSERT_EQ(page.size(), 256);
    // A default-built record writes format 2.
    EXPECT_EQ(page.mid(0, 4), (Bytes{0x35, 0x72, 0xD1, 0x02}));
    EXPECT_EQ(page.at(75 - 0), 0x00); // low byte of word7
    for (int i = 76; i < 256; ++i)
        ASSERT_EQ(page.at(i), 0xFF) << i;

    // No padding for a page size of 0 or less; a longer record is not cut.
    EXPECT_EQ(signature.toRawData(0).size(), 76);
    EXPECT_EQ(signature.toRawData(-5).size(), 76);
    signature.secondaryFirmwareBlocks.resize(3);
    // Three default blocks need 76 + 75 = 151 bytes, more than 128, and all are written.
    EXPECT_EQ(signature.toRawData(128).size(), 76 + 3 * 25);
}

TEST(BootloaderUserSignatureEncode, RoundTripKeepsEveryField)
{
    BootloaderUserSignature signature;
    // reread.valid below is true, so validity comes from the bytes, not from the written record.
    signature.valid = false; // the writer does not look at it
    signature.label = QStringLiteral("PD module, channel pair");
    // Thirteen characters fit the 15 a serial field keeps on write; with A in third place it is
    // still accepted under format 2.
    signature.serialNumber = QStringLiteral("KVAP024010007");
    signature.word0 = 1;
    signature.word1 = 0xFFFF;
    signature.firmwareMajor = 6;
    signature.firmwareMinor = 14;
    signature.word4 = 0x8000;
    signature.word5 = 5;
    signature.word6 = 6;
    signature.word7 = 0xBEEF;
    // Brace order is description, id, pageSize, sectorSize and pageOffset, matching the fields the
    // loop compares.
    signature.secondaryFirmwareBlocks = {{QStringLiteral("fpga"), 1, 256, 4096, 16},
                                         {QStringLiteral("coprocessor"), 2, 128, 8, 0}};

    const Bytes page = signature.toRawData(256);
    ASSERT_EQ(page.size(), 256);
    EXPECT_EQ(page.at(64), 0x00);
    // firmwareMajor 6 is written high byte first, at offsets 64 and 65.
    EXPECT_EQ(page.at(65), 0x06);

    const BootloaderUserSignature reread = BootloaderUserSignature::fromRawData(page);
    EXPECT_TRUE(reread.valid);
    EXPECT_EQ(reread.headerFound, 1);
    EXPECT_EQ(reread.label, signature.label);
    EXPECT_EQ(reread.serialNumber, signature.serialNumber);
    EXPECT_EQ(reread.word0, 1);
    EXPECT_EQ(reread.word1, 0xFFFF);
    EXPECT_EQ(reread.firmwareMajor, 6);
    EXPECT_EQ(reread.firmwareMinor, 14);
    EXPECT_EQ(reread.word4, 0x8000);
    EXPECT_EQ(reread.word5, 5);
    EXPECT_EQ(reread.word6, 6);
    EXPECT_EQ(reread.word7, 0xBEEF);
    ASSERT_EQ(reread.secondaryFirmwareBlocks.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const auto& expected = signature.secondaryFirmwareBlocks.at(i);
        const auto& actual = reread.secondaryFirmwareBlocks.at(i);
        EXPECT_EQ(actual.description, expected.description);
        EXPECT_EQ(actual.id, expected.id);
        EXPECT_EQ(actual.pageSize, expected.pageSize);
        EXPECT_EQ(actual.sectorSize, expected.sectorSize);
        EXPECT_EQ(actual.pageOffset, expected.pageOffset);
    }
}
