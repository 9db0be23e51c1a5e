/*
 * Emulates NOR-style data flash as one byte vector of pageCount × 256 bytes. Pages past the end
 * read as erased and are refused by program and erase. writeBlock builds the whole image (header,
 * data and zero padding) first, then erases and programs each page in turn; blockPageCount and
 * crc16 supply its page count and checksum. withFactoryCalibration builds a fresh flash and writes
 * the encoded calibration as one such block.
 */
#include "SimCameraFlash.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t Erased = 0xFF;

// Appends the lowest `bytes` bytes of value, least significant first: putLE(out, 0x4523, 2)
// appends 0x23 then 0x45.
void putLE(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

CameraFlash::CameraFlash(std::size_t pageCount)
    : m_bytes(pageCount * PageSize, Erased)
{}

CameraFlash CameraFlash::withFactoryCalibration(const CalibrationImage& calibration,
                                                std::uint64_t timestampMs, std::size_t pageCount)
{
    CameraFlash flash(pageCount);
    flash.writeBlock(CalibrationStartPage, calibration.encode(), timestampMs);
    return flash;
}

std::size_t CameraFlash::pageCount() const
{
    return m_bytes.size() / PageSize;
}

std::vector<std::uint8_t> CameraFlash::readPage(std::size_t page) const
{
    if (page >= pageCount())
        return std::vector<std::uint8_t>(PageSize, Erased);
    const auto first = m_bytes.begin() + static_cast<std::ptrdiff_t>(page * PageSize);
    return std::vector<std::uint8_t>(first, first + PageSize);
}

bool CameraFlash::programPage(std::size_t page, const std::vector<std::uint8_t>& data)
{
    if (page >= pageCount())
        return false;
    const std::size_t count = std::min(data.size(), PageSize);
    for (std::size_t i = 0; i < count; ++i)
        m_bytes[page * PageSize + i] &= data[i];
    return true;
}

bool CameraFlash::erasePage(std::size_t page)
{
    if (page >= pageCount())
        return false;
    std::fill_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(page * PageSize), PageSize, Erased);
    return true;
}

void CameraFlash::eraseAll()
{
    std::fill(m_bytes.begin(), m_bytes.end(), Erased);
}

std::size_t CameraFlash::blockPageCount(std::size_t dataLength)
{
    // Adds the 22 header bytes and three spare, then rounds up to whole pages. 231 data bytes give
    // (231 + 25 + 255) / 256 = 1 page, 232 give 2, and empty data still takes 1.
    return (dataLength + 25 + PageSize - 1) / PageSize;
}

std::uint16_t CameraFlash::crc16(const std::vector<std::uint8_t>& data)
{
    // CRC-16/X.25 (ISO 3309): reflected polynomial 0x1021, all ones in and out.
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return static_cast<std::uint16_t>(~crc);
}

std::size_t CameraFlash::writeBlock(std::size_t startPage, const std::vector<std::uint8_t>& data,
                                    std::uint64_t timestampMs)
{
    const std::size_t pages = blockPageCount(data.size());
    // The page count and data length go into u16 and u32 header fields, so larger values are
    // refused before anything is erased.
    if (pages > 0xFFFF || data.size() > 0xFFFFFFFFu || startPage + pages > pageCount())
        return 0;

    std::vector<std::uint8_t> image;
    image.reserve(pages * PageSize);
    putLE(image, 0x4523, 2);
    putLE(image, 0x1EE2, 2);
    putLE(image, 0xC03F, 2);
    putLE(image, pages, 2);
    putLE(image, data.size(), 4);
    putLE(image, timestampMs, 8);
    putLE(image, crc16(data), 2);
    image.insert(image.end(), data.begin(), data.end());
    // The header fields above total 22 bytes; zeros then fill the image to a whole number of
    // pages.
    image.resize(pages * PageSize, 0x00);

    for (std::size_t k = 0; k < pages; ++k) {
        const auto first = image.begin() + static_cast<std::ptrdiff_t>(k * PageSize);
        erasePage(startPage + k);
        programPage(startPage + k, std::vector<std::uint8_t>(first, first + PageSize));
    }
    return pages;
}

} // namespace sim
