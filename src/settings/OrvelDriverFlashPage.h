#pragma once

#include "CT.h"

// One 256-byte page of a camera's flash memory, as the camera exchanges it:
// the raw form is the page number (low 16 bits, little-endian) followed by the
// page data. A page to request carries its number only.
class OrvelDriverFlashPage
{
public:
    static constexpr int PageSize = 256;
    static constexpr int RawPageSize = 2 + PageSize;

    // A placeholder for containers; always assigned before use.
    OrvelDriverFlashPage();
    explicit OrvelDriverFlashPage(int pageNumber);
    // The data holds at most PageSize bytes.
    OrvelDriverFlashPage(int pageNumber, const CT<unsigned char>::Vector& data);
    // Decodes a raw page of exactly RawPageSize bytes; callers check the
    // length of a device reply before they build a page from it.
    explicit OrvelDriverFlashPage(const CT<unsigned char>::Vector& rawData);

    int getPageNumber() const;
    CT<unsigned char>::Vector getPageData() const;
    CT<unsigned char>::Vector toRawData() const;

private:
    int m_pageNumber;
    CT<unsigned char>::Vector m_pageData;
};
