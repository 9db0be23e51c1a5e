/*
 * Tests how a secondary firmware image is cut into pages for upload. Each page comes back with a
 * two-byte address in front, low byte first, equal to the page offset plus the page index, and the
 * last page is padded with 0xFF. getPageData also reports the page's sector and raises the erase
 * flag the first time a sector appears. The package remembers which sectors it has announced
 * across calls, even on a const object and across setNewData; only clearPageGenerationState
 * forgets them. Geometry that cannot be divided gives no pages at all.
 */
#include "BootloaderSecondaryPackage.h"

#include <gtest/gtest.h>

namespace {

// Byte i holds i % 251, and 251 does not divide 256, so no two 256-byte pages hold the same
// content and a page taken from the wrong offset shows up.
QByteArray counting(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>(i % 251);
    return data;
}

} // namespace

TEST(BootloaderSecondaryPackage, PagesCarryTheirAddressAndArePaddedAtTheEnd)
{
    const QByteArray data = counting(1000);
    const BootloaderSecondaryPackage package(BootloaderSecondaryPackageInfo(QStringLiteral("fpga"), 1, 256, 8, 0),
                                             data);
    // 1000 bytes at 256 per page make 3 full pages and a last page of 232 bytes.
    ASSERT_EQ(package.getNumPages(), 4);

    bool erase = false;
    unsigned short sector = 0;
    const CT<unsigned char>::Vector last = package.getPageData(3, erase, sector);
    // Two address bytes come before the 256 data bytes. Page 3 at offset 0 has address bytes 3 and
    // 0. Its data is image bytes 768 to 999 (232 bytes), followed by 24 bytes of 0xFF.
    ASSERT_EQ(last.size(), 2 + 256);
    EXPECT_EQ(last.at(0), 3);
    EXPECT_EQ(last.at(1), 0);
    for (int k = 0; k < 232; ++k)
        ASSERT_EQ(last.at(2 + k), static_cast<unsigned char>(data.at(768 + k))) << k;
    for (int k = 232; k < 256; ++k)
        ASSERT_EQ(last.at(2 + k), 0xFF) << k;

    const CT<unsigned char>::Vector first = package.getPageData(0, erase, sector);
    for (int k = 0; k < 256; ++k)
        ASSERT_EQ(first.at(2 + k), static_cast<unsigned char>(data.at(k))) << k;
}

TEST(BootloaderSecondaryPackage, PageCountRoundsUp)
{
    struct Case
    {
        int dataSize;
        int pageSize;
        int pages;
    };
    // The page count is the data size divided by the page size, rounded up: 0 bytes give 0 pages,
    // 256 give 1, 257 give 2, 1024 give 4.
    const Case cases[] = {{0, 256, 0}, {1, 256, 1}, {256, 256, 1}, {257, 256, 2}, {1000, 256, 4}, {1024, 256, 4}};
    for (const Case& c : cases) {
        const BootloaderSecondaryPackage package(BootloaderSecondaryPackageInfo(QString(), 1, c.pageSize, 8, 0),
                                                 QByteArray(c.dataSize, 'x'));
        EXPECT_EQ(package.getNumPages(), c.pages) << c.dataSize << " bytes at " << c.pageSize;
    }
}

TEST(BootloaderSecondaryPackage, EachSectorIsAnnouncedOnce)
{
    // Page offset 16 and sector size 8: pages 0-7 are addresses 16-23 (sector
    // 2), page 8 is address 24 (sector 3).
    BootloaderSecondaryPackage package(BootloaderSecondaryPackageInfo(QString(), 1, 256, 8, 16),
                                       QByteArray(9 * 256, 'x'));
    bool erase = false;
    unsigned short sector = 0;
    for (int page = 0; page < 9; ++page) {
        const CT<unsigned char>::Vector data = package.getPageData(page, erase, sector);
        // The address byte is the page offset 16 plus the page index.
        EXPECT_EQ(data.at(0), 16 + page);
        EXPECT_EQ(sector, page < 8 ? 2 : 3) << page;
        EXPECT_EQ(erase, page == 0 || page == 8) << page;
    }

    // The announced sectors survive new data, and only a reset forgets them.
    package.setNewData(package.getInfo(), QByteArray(256, 'y'));
    package.getPageData(0, erase, sector);
    // Page 0 is in sector 2, which was already announced before setNewData, so no erase is asked
    // for.
    EXPECT_FALSE(erase);
    package.clearPageGenerationState();
    package.getPageData(0, erase, sector);
    EXPECT_TRUE(erase);
    EXPECT_EQ(sector, 2);
}

TEST(BootloaderSecondaryPackage, AddressIsLittleEndian)
{
    const BootloaderSecondaryPackage package(BootloaderSecondaryPackageInfo(QString(), 1, 4, 64, 0x1230),
                                             QByteArray(0x50, 'x'));
    bool erase = false;
    unsigned short sector = 0;
    const CT<unsigned char>::Vector page = package.getPageData(0x12, erase, sector);
    // Page 0x12 plus offset 0x1230 is address 0x1242. It goes out as 0x42 then 0x12, and its
    // sector is 0x1242 / 64 = 73.
    EXPECT_EQ(page.at(0), 0x42);
    EXPECT_EQ(page.at(1), 0x12);
    EXPECT_EQ(sector, 0x1242 / 64);
}

TEST(BootloaderSecondaryPackage, GeometryThatCannotBeDividedGivesNoPages)
{
    // Each pair is page size and sector size; zero or negative values in either one make the
    // geometry invalid.
    for (const auto& geometry : {std::pair<int, int>{0, 8}, {256, 0}, {-256, 8}, {256, -1}}) {
        const BootloaderSecondaryPackage package(
            BootloaderSecondaryPackageInfo(QString(), 1, geometry.first, geometry.second, 0), QByteArray(100, 'x'));
        EXPECT_FALSE(package.hasValidGeometry());
        EXPECT_EQ(package.getNumPages(), 0);
        // erase and sector start at other values, so the test shows that getPageData clears erase
        // even when it returns no page.
        bool erase = true;
        unsigned short sector = 9;
        EXPECT_TRUE(package.getPageData(0, erase, sector).isEmpty());
        EXPECT_FALSE(erase);
    }
}

TEST(BootloaderSecondaryPackage, SignatureBlockAndInfoCarryTheSameGeometry)
{
    // A round trip through the signature block must keep the description, ID, page size, sector
    // size and page offset.
    const BootloaderSecondaryPackageInfo info(QStringLiteral("fpga"), 3, 256, 4096, 16);
    const BootloaderSecondaryPackage package(info, QByteArray());
    const BootloaderUserSignature::SecondaryFirmwareBlock block = package.createSignatureBlock();
    const BootloaderSecondaryPackageInfo back(block);
    EXPECT_EQ(back.getDescription(), QStringLiteral("fpga"));
    EXPECT_EQ(back.getID(), 3);
    EXPECT_EQ(back.getPageSize(), 256);
    EXPECT_EQ(back.getSectorSize(), 4096);
    EXPECT_EQ(back.getPageOffset(), 16);
}
