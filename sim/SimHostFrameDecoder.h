#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace sim {

// Device-side reader of what a host writes on a command channel. The host
// sends either framed requests
//     0x05, id (u32 LE), code (u8), payload length (u16 LE), payload
// or immediate instructions: a bare code byte followed by a payload whose
// length the code alone fixes (the device knows its own immediates).
// Bytes may arrive in any chunking; items come out once complete.
class HostFrameDecoder
{
public:
    static constexpr std::uint8_t FrameType = 0x05;
    static constexpr std::size_t FrameHeaderSize = 8;

    // Immediate code -> payload length in bytes.
    using ImmediateLengths = std::map<std::uint8_t, std::size_t>;

    struct Item
    {
        enum Kind
        {
            Frame,     // framed request: id, code, payload
            Immediate, // immediate instruction: code, payload (id 0)
            Unknown    // a byte that starts neither a frame nor a known immediate (code)
        };
        Kind kind = Unknown;
        std::uint32_t id = 0;
        std::uint8_t code = 0;
        std::vector<std::uint8_t> payload;
    };

    explicit HostFrameDecoder(ImmediateLengths immediates = {});

    void setImmediateLengths(ImmediateLengths immediates);
    const ImmediateLengths& immediateLengths() const { return m_immediates; }

    // Appends bytes; complete items are queued for next().
    void feed(const std::uint8_t* data, std::size_t size);
    void feed(const std::vector<std::uint8_t>& data) { feed(data.data(), data.size()); }

    // Takes the oldest complete item; false when none is complete.
    bool next(Item& item);

    // True while a frame or immediate has started but is not complete.
    bool hasPartialItem() const { return !m_pending.empty(); }

    // Drops queued items and any partial one (the channel was purged).
    void reset();

private:
    // Moves complete items from m_pending into m_items.
    void extract();

    ImmediateLengths m_immediates;
    std::vector<std::uint8_t> m_pending;
    std::deque<Item> m_items;
};

} // namespace sim
