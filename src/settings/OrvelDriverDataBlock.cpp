/*
 * Builds and parses the data blocks kept in flash. A block made from data yields its page images
 * through getUploadFlashPages. A block read back is filled in two steps: processStartFlashPage
 * parses the header page and names the further pages, then processFlashPages takes them. Both
 * steps share the header's page count, length and checksum, and the block becomes valid only when
 * the data reaches that length and its CRC matches.
 */
#include "OrvelDriverDataBlock.h"

#include "USBUtils.h"

#include <QtGlobal>

#include <algorithm>

namespace {
// Three bytes beyond the 22-byte header count toward the page count.
constexpr int ReservedHeaderBytes = 25;
constexpr int FirstPageDataBytes = OrvelDriverFlashPage::PageSize - OrvelDriverDataBlock::HeaderSize;
} // namespace

OrvelDriverDataBlock::OrvelDriverDataBlock() : OrvelDriverDataBlock(0) {}

OrvelDriverDataBlock::OrvelDriverDataBlock(int startPage)
    : m_valid(false), m_startPage(startPage), m_pageCount(0), m_checksum(0), m_dataLength(0)
{
}

OrvelDriverDataBlock::OrvelDriverDataBlock(int startPage, const QByteArray& data)
    : m_valid(false),
      m_startPage(startPage),
      m_pageCount(0),
      m_data(data),
      m_timestamp(QDateTime::currentDateTimeUtc()),
      m_checksum(checksum(data)),
      m_dataLength(data.size())
{
    // The page count is computed in 64 bits so that a huge length cannot overflow before the
    // 0xFFFF and page-limit checks. On failure m_pageCount stays 0 and the block stays invalid,
    // while its data, length and checksum are kept.
    const qint64 pageCount = pageCountForDataLength(data.size());
    if (startPage < 0 || pageCount > 0xFFFF || startPage + pageCount > PageNumberLimit)
        return;
    m_pageCount = static_cast<int>(pageCount);
    m_valid = true;
}

bool OrvelDriverDataBlock::isValid() const
{
    return m_valid;
}

int OrvelDriverDataBlock::getStartFlashPageNumber() const
{
    return m_startPage;
}

int OrvelDriverDataBlock::getPageCount() const
{
    return m_pageCount;
}

QByteArray OrvelDriverDataBlock::getData() const
{
    return m_data;
}

QDateTime OrvelDriverDataBlock::getTimestamp() const
{
    return m_timestamp;
}

OrvelDriverFlashPage OrvelDriverDataBlock::getDownloadStartFlashPage() const
{
    return OrvelDriverFlashPage(m_startPage);
}

qint64 OrvelDriverDataBlock::pageCountForDataLength(qint64 dataLength)
{
    const qint64 bytes = dataLength + ReservedHeaderBytes;
    // This is a ceiling division. 231 data bytes give (231 + 25 + 255) / 256 = 1 page, but 232
    // give 2 pages although header and data fill only 254 bytes. The result is never below 1, even
    // for empty data.
    return (bytes + OrvelDriverFlashPage::PageSize - 1) / OrvelDriverFlashPage::PageSize;
}

quint16 OrvelDriverDataBlock::checksum(const QByteArray& data)
{
    return qChecksum(data.constData(), static_cast<uint>(data.size()), Qt::ChecksumIso3309);
}

void OrvelDriverDataBlock::invalidate()
{
    m_valid = false;
}

void OrvelDriverDataBlock::appendUpToLength(const CT<unsigned char>::Vector& bytes, int from)
{
    // wanted is zero or less once the length is reached, and available is zero when from lies past
    // the end, so a full block or a short page appends nothing.
    const int wanted = m_dataLength - m_data.size();
    const int available = std::max(0, bytes.size() - from);
    const int count = std::min(wanted, available);
    if (count > 0)
        m_data.append(reinterpret_cast<const char*>(bytes.constData() + from), count);
}

QVector<OrvelDriverFlashPage> OrvelDriverDataBlock::processStartFlashPage(const OrvelDriverFlashPage& page)
{
    // Everything from an earlier read is cleared first, so a rejected page leaves an empty,
    // invalid block. Only the time stamp keeps its old value.
    invalidate();
    m_data.clear();
    m_pageCount = 0;
    m_dataLength = 0;
    m_checksum = 0;

    if (page.getPageNumber() != m_startPage)
        return {};

    const CT<unsigned char>::Vector bytes = page.getPageData();
    if (bytes.size() < HeaderSize)
        return {};
    if (USBUtils::toUINT16(bytes, 0) != MagicWord0 || USBUtils::toUINT16(bytes, 2) != MagicWord1
        || USBUtils::toUINT16(bytes, 4) != MagicWord2)
        return {};

    // The header is checked in full before any further page is asked for: a
    // page count that does not match the length, or a block that would run
    // past the last page number, is not a block.
    const qint64 pageCount = USBUtils::toUINT16(bytes, 6);
    // The page count is at most 0xFFFF, so a length that matches it always fits the int fields.
    const qint64 dataLength = USBUtils::toUINT32(bytes, 8);
    if (pageCount != pageCountForDataLength(dataLength) || m_startPage + pageCount > PageNumberLimit)
        return {};

    m_pageCount = static_cast<int>(pageCount);
    m_dataLength = static_cast<int>(dataLength);
    m_timestamp = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(USBUtils::toUINT64(bytes, 12)), Qt::UTC);
    m_checksum = USBUtils::toUINT16(bytes, 20);

    m_data.reserve(m_dataLength);
    appendUpToLength(bytes, HeaderSize);

    // A block whose data ends on the start page, such as one of 100 bytes, is finished here, and
    // its padding pages are never read.
    if (m_data.size() == m_dataLength) {
        // Every page after this one holds only padding.
        m_valid = checksum(m_data) == m_checksum;
        return {};
    }

    QVector<OrvelDriverFlashPage> further;
    // The further pages are start + 1 to start + pageCount - 1, and processFlashPages wants them
    // back in this order.
    further.reserve(m_pageCount - 1);
    for (int k = 1; k < m_pageCount; ++k)
        further.append(OrvelDriverFlashPage(m_startPage + k));
    return further;
}

void OrvelDriverDataBlock::processFlashPages(const QVector<OrvelDriverFlashPage>& pages)
{
    invalidate();
    // A rejected start page leaves m_pageCount at 0, so every set of further pages is refused as
    // well.
    if (pages.isEmpty() || pages.size() != m_pageCount - 1)
        return;

    for (int k = 0; k < pages.size(); ++k) {
        if (pages[k].getPageNumber() != m_startPage + 1 + k)
            return;
    }
    // Only now is the data extended, so that a rejected set of pages leaves
    // the start page's part as it was.
    const int startPart = std::min(m_data.size(), FirstPageDataBytes);
    // Cutting back to the start page's data lets a new set of pages be taken without appending
    // twice.
    m_data.truncate(startPart);
    for (const OrvelDriverFlashPage& page : pages)
        appendUpToLength(page.getPageData(), 0);

    if (m_data.size() != m_dataLength)
        return;
    m_valid = checksum(m_data) == m_checksum;
}

QVector<OrvelDriverFlashPage> OrvelDriverDataBlock::getUploadFlashPages() const
{
    if (!m_valid)
        return {};

    CT<unsigned char>::Vector image;
    image.reserve(m_pageCount * OrvelDriverFlashPage::PageSize);
    USBUtils::appendUINT16(image, MagicWord0);
    USBUtils::appendUINT16(image, MagicWord1);
    USBUtils::appendUINT16(image, MagicWord2);
    USBUtils::appendUINT16(image, static_cast<unsigned short>(m_pageCount));
    USBUtils::appendUINT32(image, static_cast<unsigned int>(m_dataLength));
    USBUtils::appendUINT64(image, static_cast<unsigned long long>(m_timestamp.toMSecsSinceEpoch()));
    USBUtils::appendUINT16(image, m_checksum);
    for (const char byte : m_data)
        image.append(static_cast<unsigned char>(byte));
    const int imageSize = m_pageCount * OrvelDriverFlashPage::PageSize;
    // For example, 300 data bytes give 2 pages: a 512-byte image of 22 header bytes, 300 data
    // bytes and 190 zeros.
    image += CT<unsigned char>::Vector(imageSize - image.size(), 0);

    QVector<OrvelDriverFlashPage> pages;
    pages.reserve(m_pageCount);
    // A valid block passed the page-limit check, so every page number here stays below 0x10000.
    for (int k = 0; k < m_pageCount; ++k)
        pages.append(OrvelDriverFlashPage(m_startPage + k, image.mid(k * OrvelDriverFlashPage::PageSize, OrvelDriverFlashPage::PageSize)));
    return pages;
}
