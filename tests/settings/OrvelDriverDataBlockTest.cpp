/*
 * Checks how a data block is split into 256-byte flash pages and read back. The writer constructor
 * builds the header, data and zero padding and hands out numbered upload pages. The reader is fed
 * a start page first and returns the further pages it wants, then takes those pages through
 * processFlashPages. After that, isValid, getData and getTimestamp report the result. The helpers
 * here play the camera's side of that exchange and corrupt pages on purpose, so each failure mode
 * can be checked to leave the block invalid. OrvelDriverFlashPage's raw form is checked too: the
 * low 16 bits of the page number, low byte first, then the data.
 */
#include "OrvelDriverDataBlock.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Bytes = CT<unsigned char>::Vector;
using Pages = QVector<OrvelDriverFlashPage>;

// Builds a deterministic, non-constant payload so that shifted, swapped or lost bytes change the
// comparison result; a length of 0 gives an empty array.
QByteArray patternData(int length)
{
    QByteArray data(length, '\0');
    for (int i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return data;
}

// Pages as a camera hands them back: every page travels in its raw form.
Pages throughRawForm(const Pages& pages)
{
    // Rebuilding each page from toRawData keeps only the low 16 bits of its number, so a round
    // trip through here also checks that the block's page numbers survive that form.
    Pages read;
    for (const OrvelDriverFlashPage& page : pages)
        read.append(OrvelDriverFlashPage(page.toRawData()));
    return read;
}

// What one read produced, collected so that a test can check validity, requests, data and
// timestamp separately.
struct Download
{
    bool valid = false;
    // Page numbers the block asked for after the start page, in the order it asked for them.
    QVector<int> requested;
    QByteArray data;
    qint64 timestampMs = 0;
};

// Reads a block the way a camera does: the first page of the flash content as
// the start page, then as many of the following pages as the block asks for,
// in the order the content lists them.
Download download(int startPage, const Pages& flash)
{
    OrvelDriverDataBlock block(startPage);
    Download result;
    // QVector::value gives a default-constructed page when flash is empty, so an empty flash
    // content still reaches the reader.
    const Pages further = block.processStartFlashPage(flash.value(0));
    if (!further.isEmpty()) {
        for (const OrvelDriverFlashPage& request : further) {
            result.requested.append(request.getPageNumber());
            // A request carries only a page number; the data comes back later in
            // processFlashPages.
            EXPECT_TRUE(request.getPageData().isEmpty());
        }
        // The block gets as many following pages as it asked for, or fewer when the flash content
        // is shorter, as in the MissingPage case.
        block.processFlashPages(flash.mid(1, further.size()));
    }
    result.valid = block.isValid();
    result.data = block.getData();
    result.timestampMs = block.getTimestamp().toMSecsSinceEpoch();
    return result;
}

// pageCount is what the writer reports, and pagesReadAfterStart is how many further pages the
// reader requests. These differ when the data ends before the last reserved page.
struct RoundTripCase
{
    int length;
    int pageCount;
    int pagesReadAfterStart;
};

// Labels each parameter in gtest output by its data length only.
void PrintTo(const RoundTripCase& c, std::ostream* out)
{
    *out << c.length << " bytes";
}

class DataBlockRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
};

TEST_P(DataBlockRoundTrip, WrittenPagesReadBackToTheSameBlock)
{
    const RoundTripCase c = GetParam();
    const int startPage = 5;
    const QByteArray data = patternData(c.length);
    const OrvelDriverDataBlock written(startPage, data);
    ASSERT_TRUE(written.isValid());
    // The rows follow floor((length + 24) / 256) + 1. For example, 1000 + 24 = 1024 gives 4 + 1 =
    // 5 pages, and 231 + 24 = 255 gives 1.
    EXPECT_EQ(written.getPageCount(), c.pageCount);

    const Pages pages = written.getUploadFlashPages();
    ASSERT_EQ(pages.size(), c.pageCount);
    for (int k = 0; k < pages.size(); ++k) {
        EXPECT_EQ(pages[k].getPageNumber(), startPage + k);
        EXPECT_EQ(pages[k].getPageData().size(), OrvelDriverFlashPage::PageSize);
    }
    // Padding after the data is zero.
    const Bytes last = pages.last().getPageData();
    // With data starting at offset 22, as the layout test shows, 0 bytes gives 22, so bytes 22 to
    // 255 are checked. For 488 bytes, 510 - 512 = -2, and qMax turns that into 0, so the whole
    // last page must be zero.
    const int usedInLast = (OrvelDriverDataBlock::HeaderSize + c.length) - (c.pageCount - 1) * 256;
    for (int i = qMax(0, usedInLast); i < last.size(); ++i)
        ASSERT_EQ(last[i], 0) << "byte " << i;

    const Download read = download(startPage, throughRawForm(pages));
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(read.data, data);
    // The timestamp read back must match the written one to the millisecond.
    EXPECT_EQ(read.timestampMs, written.getTimestamp().toMSecsSinceEpoch());
    QVector<int> expectedRequests;
    // Requests are the consecutive pages right after the start page, none for 0 to 234 bytes.
    for (int k = 1; k <= c.pagesReadAfterStart; ++k)
        expectedRequests.append(startPage + k);
    EXPECT_EQ(read.requested, expectedRequests);
}

// 232 to 234 bytes fit the start page although the page count reserves a
// second one; 488 and 1000 end one page before their last (zero) page.
INSTANTIATE_TEST_SUITE_P(Lengths, DataBlockRoundTrip,
                         ::testing::Values(RoundTripCase{0, 1, 0}, RoundTripCase{1, 1, 0},
                                           RoundTripCase{231, 1, 0}, RoundTripCase{232, 2, 0},
                                           RoundTripCase{233, 2, 0}, RoundTripCase{234, 2, 0},
                                           RoundTripCase{235, 2, 1}, RoundTripCase{488, 3, 2},
                                           RoundTripCase{1000, 5, 4}, RoundTripCase{65556, 257, 256}));

// The header is three fixed 16-bit words at 0 to 5, the page count at 6 and 7, the 32-bit length
// at 8 to 11, the millisecond timestamp at 12 to 19, the checksum at 20 and 21, and the data from
// 22. All of these are low byte first.
TEST(DataBlockLayout, HeaderFieldsAreLittleEndianAtTheirOffsets)
{
    const QByteArray data = QByteArrayLiteral("123456789");
    const OrvelDriverDataBlock block(0, data);
    const Bytes page = block.getUploadFlashPages().value(0).getPageData();
    const Bytes expectedStart{0x23, 0x45, 0xE2, 0x1E, 0x3F, 0xC0, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00};
    EXPECT_EQ(page.mid(0, 12), expectedStart);
    const qint64 ms = block.getTimestamp().toMSecsSinceEpoch();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(page[12 + i], static_cast<unsigned char>((ms >> (8 * i)) & 0xFF));
    // 0x906E stored low byte first equals checksum of "123456789" alone, so the checksum covers
    // the data bytes and not the header.
    EXPECT_EQ(page[20], 0x6E);
    EXPECT_EQ(page[21], 0x90);
    EXPECT_EQ(page.mid(22, 9), Bytes({'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
}

TEST(DataBlockChecksum, Iso3309Vectors)
{
    EXPECT_EQ(OrvelDriverDataBlock::checksum(QByteArrayLiteral("123456789")), 0x906E);
    // An empty input gives 0x0000, and a single zero byte gives 0xF078, so the checksum depends on
    // length as well as on the byte values.
    EXPECT_EQ(OrvelDriverDataBlock::checksum(QByteArray()), 0x0000);
    EXPECT_EQ(OrvelDriverDataBlock::checksum(QByteArray(1, '\0')), 0xF078);
}

TEST(DataBlockWriter, BlocksThatTheHeaderOrThePageNumbersCannotHoldAreInvalid)
{
    // Largest length whose page count still fits 16 bits.
    const int largest = 0xFFFF * 256 - 25;
    // 0xFFFF * 256 - 25 plus 24 is one below 0xFFFF * 256, which gives 0xFFFF pages. One more byte
    // would need 0x10000 pages, which 16 bits cannot hold.
    EXPECT_TRUE(OrvelDriverDataBlock(0, QByteArray(largest, 'x')).isValid());
    const OrvelDriverDataBlock tooLong(0, QByteArray(largest + 1, 'x'));
    EXPECT_FALSE(tooLong.isValid());
    // An invalid writer hands out no pages at all, rather than a truncated set.
    EXPECT_TRUE(tooLong.getUploadFlashPages().isEmpty());

    // A one-page block may start on page 0xFFFF, but 300 bytes need a second page, 0x10000. A
    // negative start page is refused as well.
    EXPECT_TRUE(OrvelDriverDataBlock(0xFFFF, QByteArray(10, 'x')).isValid());
    EXPECT_FALSE(OrvelDriverDataBlock(0xFFFF, QByteArray(300, 'x')).isValid());
    EXPECT_FALSE(OrvelDriverDataBlock(-1, QByteArray(10, 'x')).isValid());
}

TEST(DataBlockDefaults, NewBlocksAreInvalidAndEmpty)
{
    // A block built from a start page alone holds nothing until a start page has been processed.
    const OrvelDriverDataBlock block(7);
    EXPECT_FALSE(block.isValid());
    EXPECT_EQ(block.getStartFlashPageNumber(), 7);
    EXPECT_EQ(block.getPageCount(), 0);
    EXPECT_TRUE(block.getData().isEmpty());
    EXPECT_TRUE(block.getTimestamp().isNull());
    // Before reading, the download start page is just the configured page number.
    EXPECT_EQ(block.getDownloadStartFlashPage().getPageNumber(), 7);
    EXPECT_TRUE(block.getUploadFlashPages().isEmpty());
}

// --- corruption ---------------------------------------------------------------

Bytes withByte(Bytes bytes, int index, unsigned char value)
{
    // Takes the vector by value, so the caller's bytes stay untouched.
    bytes[index] = value;
    return bytes;
}

// Keeps the page number and replaces only the data.
OrvelDriverFlashPage withData(const OrvelDriverFlashPage& page, const Bytes& data)
{
    return OrvelDriverFlashPage(page.getPageNumber(), data);
}

// XOR with 0x01 changes one bit, which the checksum must still notice.
void flipByte(Pages& pages, int page, int index)
{
    Bytes data = pages[page].getPageData();
    data[index] = static_cast<unsigned char>(data[index] ^ 0x01);
    pages[page] = withData(pages[page], data);
}

// Writes the value low byte first into page 0, matching the header's byte order.
void setHeaderU16(Pages& pages, int offset, unsigned short value)
{
    Bytes data = pages[0].getPageData();
    data = withByte(data, offset, value & 0xFF);
    data = withByte(data, offset + 1, value >> 8);
    pages[0] = withData(pages[0], data);
}

// name labels the test case, and corrupt damages a valid five-page block in place.
struct CorruptionCase
{
    const char* name;
    std::function<void(Pages&)> corrupt;
    // Whether the start page is refused before any further page is asked for.
    bool refusedAtStartPage;
};

void PrintTo(const CorruptionCase& c, std::ostream* out)
{
    *out << c.name;
}

class DataBlockCorruption : public ::testing::TestWithParam<CorruptionCase>
{
};

// A 1000-byte block at page 3 is read without the raw form, so wrong numbers such as 40 or
// out-of-order pages reach the reader unchanged.
TEST_P(DataBlockCorruption, LeavesTheBlockInvalid)
{
    const int startPage = 3;
    Pages pages = OrvelDriverDataBlock(startPage, patternData(1000)).getUploadFlashPages();
    ASSERT_EQ(pages.size(), 5);
    GetParam().corrupt(pages);

    const Download read = download(startPage, pages);
    EXPECT_FALSE(read.valid);
    // Only cases marked refusedAtStartPage must fail without asking for further pages. The others
    // may fail at either step.
    if (GetParam().refusedAtStartPage) {
        EXPECT_TRUE(read.requested.isEmpty());
    }
}

// The header cases break one field of page 0: a fixed word, a page count of 6, 4 or 0xFFFF instead
// of 5, a length of 0xFFFFFFFF, or 100 bytes that one page would hold. ShortStartPage cuts page 0
// to 21 bytes, inside the checksum. The later cases damage the further pages, or data that only
// the checksum covers. Byte 21 is the checksum's high byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataBlockCorruption,
    ::testing::Values(
        CorruptionCase{"MagicWord0", [](Pages& p) { setHeaderU16(p, 0, 0x4524); }, true},
        CorruptionCase{"MagicWord1", [](Pages& p) { setHeaderU16(p, 2, 0x1EE3); }, true},
        CorruptionCase{"MagicWord2", [](Pages& p) { setHeaderU16(p, 4, 0xC13F); }, true},
        CorruptionCase{"ErasedStartPage", [](Pages& p) { p[0] = OrvelDriverFlashPage(3, Bytes(256, 0xFF)); }, true},
        CorruptionCase{"StartPageNumber", [](Pages& p) { p[0] = OrvelDriverFlashPage(9, p[0].getPageData()); }, true},
        CorruptionCase{"ShortStartPage", [](Pages& p) { p[0] = OrvelDriverFlashPage(3, p[0].getPageData().mid(0, 21)); }, true},
        CorruptionCase{"PageCountOneHigh", [](Pages& p) { setHeaderU16(p, 6, 6); }, true},
        CorruptionCase{"PageCountOneLow", [](Pages& p) { setHeaderU16(p, 6, 4); }, true},
        CorruptionCase{"PageCountMaximal", [](Pages& p) { setHeaderU16(p, 6, 0xFFFF); }, true},
        CorruptionCase{"LengthNoPageSetHolds",
                       [](Pages& p) { setHeaderU16(p, 8, 0xFFFF); setHeaderU16(p, 10, 0xFFFF); }, true},
        CorruptionCase{"LengthShortOfTheFirstPage", [](Pages& p) { setHeaderU16(p, 8, 100); }, true},
        CorruptionCase{"PagesOutOfOrder", [](Pages& p) { std::swap(p[1], p[2]); }, false},
        CorruptionCase{"PageNumberWrong", [](Pages& p) { p[2] = OrvelDriverFlashPage(40, p[2].getPageData()); }, false},
        CorruptionCase{"MissingPage", [](Pages& p) { p.removeLast(); }, false},
        CorruptionCase{"ShortPage", [](Pages& p) { p[3] = withData(p[3], p[3].getPageData().mid(0, 10)); }, false},
        CorruptionCase{"FlippedDataByteInStartPage", [](Pages& p) { flipByte(p, 0, 100); }, false},
        CorruptionCase{"FlippedDataByteInLaterPage", [](Pages& p) { flipByte(p, 2, 17); }, false},
        CorruptionCase{"FlippedCrcByte", [](Pages& p) { flipByte(p, 0, 21); }, false}),
    [](const ::testing::TestParamInfo<CorruptionCase>& info) { return std::string(info.param.name); });

TEST(DataBlockReader, FurtherPagesMustBeExactlyThoseAskedFor)
{
    const Pages pages = OrvelDriverDataBlock(0, patternData(1000)).getUploadFlashPages();
    const auto readWith = [&](const Pages& further) {
        OrvelDriverDataBlock block(0);
        // 1000 bytes at page 0 make the reader ask for pages 1 to 4.
        EXPECT_EQ(block.processStartFlashPage(pages[0]).size(), 4);
        block.processFlashPages(further);
        return block.isValid();
    };
    EXPECT_TRUE(readWith(pages.mid(1)));
    // An extra page beyond those requested, one page too few, or none at all must each leave the
    // block invalid.
    EXPECT_FALSE(readWith(pages.mid(1) + Pages{OrvelDriverFlashPage(5, Bytes(256, 0))}));
    EXPECT_FALSE(readWith(pages.mid(1, 3)));
    EXPECT_FALSE(readWith(Pages()));
}

// Page numbers are 16 bits: a block may start on the last page, but not reach past it.
TEST(DataBlockReader, BlocksEndAtTheLastSixteenBitPage)
{
    // A single-page block on the last 16-bit page survives the raw form, because its number 0xFFFF
    // fits.
    const OrvelDriverDataBlock last(0xFFFF, patternData(10));
    ASSERT_TRUE(last.isValid());
    const Download read = download(0xFFFF, throughRawForm(last.getUploadFlashPages()));
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(read.data, patternData(10));

    // A two-page block moved to start on the last page would need page 0x10000.
    const Pages twoPages = OrvelDriverDataBlock(0xFFFE, patternData(300)).getUploadFlashPages();
    ASSERT_EQ(twoPages.size(), 2);
    // These pages bypass the raw form, so 0x10000 is not cut to 0. The reader must still refuse
    // the start page, because a two-page count from 0xFFFF runs past 16 bits.
    const Pages moved{OrvelDriverFlashPage(0xFFFF, twoPages[0].getPageData()),
                      OrvelDriverFlashPage(0x10000, twoPages[1].getPageData())};
    const Download beyond = download(0xFFFF, moved);
    EXPECT_FALSE(beyond.valid);
    EXPECT_TRUE(beyond.requested.isEmpty());
}

TEST(DataBlockReader, EveryStartPageBeginsAfresh)
{
    const Pages good = OrvelDriverDataBlock(0, patternData(1000)).getUploadFlashPages();
    OrvelDriverDataBlock block(0);
    block.processStartFlashPage(good[0]);
    block.processFlashPages(good.mid(1));
    ASSERT_TRUE(block.isValid());

    // A failed reread leaves nothing of the earlier block usable.
    EXPECT_TRUE(block.processStartFlashPage(OrvelDriverFlashPage(0, Bytes(256, 0xFF))).isEmpty());
    EXPECT_FALSE(block.isValid());
    EXPECT_TRUE(block.getData().isEmpty());
    // Further pages arriving after a failed start page do not bring the earlier block back.
    block.processFlashPages(good.mid(1));
    EXPECT_FALSE(block.isValid());

    // Handing the same pages twice does not duplicate data.
    block.processStartFlashPage(good[0]);
    block.processFlashPages(good.mid(1));
    // A second batch of the same pages must neither invalidate the block nor append its data
    // again.
    block.processFlashPages(good.mid(1));
    EXPECT_TRUE(block.isValid());
    EXPECT_EQ(block.getData(), patternData(1000));
}

TEST(FlashPageRawForm, CarriesTheLow16BitsOfTheNumberThenTheData)
{
    // 70000 is 0x11170, so only 0x1170 travels, as 70 11.
    EXPECT_EQ(OrvelDriverFlashPage(0x1234).toRawData(), Bytes({0x34, 0x12}));
    EXPECT_EQ(OrvelDriverFlashPage(70000).toRawData(), Bytes({0x70, 0x11}));

    // A raw page is 258 bytes: the number 0x0102 low byte first, then 256 data bytes counting down
    // from 255.
    Bytes raw{0x02, 0x01};
    for (int i = 0; i < 256; ++i)
        raw.append(static_cast<unsigned char>(255 - i));
    const OrvelDriverFlashPage page(raw);
    EXPECT_EQ(page.getPageNumber(), 0x0102);
    EXPECT_EQ(page.getPageData(), raw.mid(2));
    EXPECT_EQ(page.toRawData(), raw);
}

TEST(FlashPageDeathTest, RawPagesOfAnotherLengthAreRefused)
{
    // The raw constructor needs exactly 258 bytes. The constructor taking a number and data
    // accepts at most 256 data bytes, which lets ShortStartPage build a 21-byte page.
    EXPECT_DEATH(OrvelDriverFlashPage(Bytes(257, 0)), "data.size\\(\\) == 258");
    EXPECT_DEATH(OrvelDriverFlashPage(1, Bytes(257, 0)), "data.size\\(\\) <= 256");
}

} // namespace
