/*
 * Represents one flash page as a number plus data. It decodes a raw 258-byte reply and encodes the
 * number-then-data form that is sent to the camera.
 */
#include "OrvelDriverFlashPage.h"

#include "OrvelAssert.h"
#include "USBUtils.h"

// -1 is a number that no decoded raw page can carry.
OrvelDriverFlashPage::OrvelDriverFlashPage() : m_pageNumber(-1) {}

OrvelDriverFlashPage::OrvelDriverFlashPage(int pageNumber) : m_pageNumber(pageNumber) {}

OrvelDriverFlashPage::OrvelDriverFlashPage(int pageNumber, const CT<unsigned char>::Vector& data)
    : m_pageNumber(pageNumber), m_pageData(data)
{
    ORVEL_ASSERT_X(data.size() <= PageSize, "data.size() <= 256");
}

OrvelDriverFlashPage::OrvelDriverFlashPage(const CT<unsigned char>::Vector& rawData)
{
    ORVEL_ASSERT_X(rawData.size() == RawPageSize, "data.size() == 258");
    m_pageNumber = USBUtils::toUINT16(rawData, 0);
    m_pageData = rawData.mid(2);
}

int OrvelDriverFlashPage::getPageNumber() const
{
    return m_pageNumber;
}

CT<unsigned char>::Vector OrvelDriverFlashPage::getPageData() const
{
    return m_pageData;
}

CT<unsigned char>::Vector OrvelDriverFlashPage::toRawData() const
{
    CT<unsigned char>::Vector raw;
    raw.reserve(2 + m_pageData.size());
    // Only the low 16 bits are sent, so page 300 goes out as 0x2C 0x01. A request page without
    // data is just these two bytes.
    USBUtils::appendUINT16(raw, static_cast<unsigned short>(m_pageNumber & 0xFFFF));
    raw += m_pageData;
    return raw;
}
