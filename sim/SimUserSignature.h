#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The identity page an emulated device keeps in flash and hands out through
// its bootloader. Layout (numbers big-endian):
//   0   magic 0x35 0x72 0xD1
//   3   format 1 or 2
//   4   label, 40 bytes Latin-1, 0x00-padded
//   44  serial number, 16 bytes Latin-1, 0x00-padded
//   60  word0, word1, firmware major, firmware minor, word4, word5, word6 (16 bits each)
//   74  word7 (format 2 only)
//   76  secondary firmware blocks (format 2 only), 25 bytes each:
//       0x01, description (16 bytes, 0x00-padded), id, page size, sector size, page offset
//   then 0xFF to the end of the page.
// Texts are taken as raw bytes and cut to their field; a text that fills its
// field gets no terminator, so tests can build pages the host must read whole.
struct UserSignature
{
    struct SecondaryBlock
    {
        std::string description;
        std::uint16_t id = 0;
        std::uint16_t pageSize = 0;
        std::uint16_t sectorSize = 0;
        std::uint16_t pageOffset = 0;

        bool operator==(const SecondaryBlock& other) const;
    };

    static constexpr std::size_t LabelSize = 40;
    static constexpr std::size_t SerialSize = 16;
    static constexpr std::size_t DescriptionSize = 16;
    static constexpr std::size_t BlockSize = 25;
    static constexpr std::size_t Format1ContentSize = 74;
    static constexpr std::size_t Format2HeaderSize = 76;

    std::uint8_t format = 2;
    std::string label;
    std::string serialNumber;
    std::uint16_t word0 = 0;
    std::uint16_t word1 = 0;
    std::uint16_t firmwareMajor = 0;
    std::uint16_t firmwareMinor = 0;
    std::uint16_t word4 = 0;
    std::uint16_t word5 = 0;
    std::uint16_t word6 = 0;
    std::uint16_t word7 = 0;
    std::vector<SecondaryBlock> secondaryBlocks;

    // The usual identity of a test device: a format 2 page with serial number and firmware.
    static UserSignature forDevice(const std::string& serialNumber, std::uint16_t firmwareMajor,
                                   std::uint16_t firmwareMinor, const std::string& label = {});

    // The page, padded with 0xFF to at least pageSize bytes (a record longer
    // than the page is returned whole; the device cuts it to its flash page).
    std::vector<std::uint8_t> encode(std::size_t pageSize) const;

    // Reads a page back (to check what a host wrote into the device); no
    // value for a page without the magic and a known format or shorter than
    // its fixed part. Format 2 blocks are read while the marker byte is 0x01
    // and a whole block remains.
    static std::optional<UserSignature> decode(const std::vector<std::uint8_t>& page);

    bool operator==(const UserSignature& other) const;
};

} // namespace sim
