#pragma once

#include "SimCalibrationImage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// The data flash of an emulated camera: pages of 256 bytes, erased to 0xFF.
// Programming works like NOR flash: bits only go from 1 to 0, so a page must
// be erased before new content lands intact.
//
// A data block occupies consecutive pages from a start page: a 22-byte header
// (little-endian: magic words 0x4523, 0x1EE2, 0xC03F; page count, u16; data
// length, u32; time stamp in ms since the epoch, u64; CRC-16/X.25 of the data,
// u16), the data, and zeros to the end of the last page. The page count keeps
// three bytes spare beyond the header: ceil((length + 25) / 256).
//
// Not thread-safe: the camera's firmware uses it from its command handling only.
class CameraFlash
{
public:
    static constexpr std::size_t PageSize = 256;
    static constexpr std::size_t DefaultPageCount = 2048;
    static constexpr std::size_t BlockHeaderSize = 22;
    static constexpr std::size_t CalibrationStartPage = 0;

    explicit CameraFlash(std::size_t pageCount = DefaultPageCount);

    // A flash whose page 0 holds the factory calibration block.
    static CameraFlash withFactoryCalibration(const CalibrationImage& calibration, std::uint64_t timestampMs,
                                              std::size_t pageCount = DefaultPageCount);

    std::size_t pageCount() const;

    // The page's 256 bytes; a page beyond the flash reads as erased.
    std::vector<std::uint8_t> readPage(std::size_t page) const;
    // ANDs the bytes into the page from its start (at most a page; the rest
    // is cut). False for a page beyond the flash.
    bool programPage(std::size_t page, const std::vector<std::uint8_t>& data);
    bool erasePage(std::size_t page);
    void eraseAll();

    // Erases the block's pages and writes header, data and padding. Returns
    // the number of pages used, or 0 when the block does not fit the flash
    // or its header.
    std::size_t writeBlock(std::size_t startPage, const std::vector<std::uint8_t>& data,
                           std::uint64_t timestampMs);

    static std::size_t blockPageCount(std::size_t dataLength);
    static std::uint16_t crc16(const std::vector<std::uint8_t>& data);

private:
    std::vector<std::uint8_t> m_bytes;
};

} // namespace sim
