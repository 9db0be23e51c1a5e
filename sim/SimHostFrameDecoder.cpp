/*
 * Buffers the bytes a host writes on a command channel and cuts complete items from the front of
 * that buffer into a first-in, first-out queue. feed appends bytes and extracts at once, next
 * hands items out in arrival order, and reset discards the buffered bytes and the queue together.
 * A leading FrameType byte starts a length-prefixed frame; any other byte is looked up in the
 * immediate-length map, which fixes how many payload bytes follow it.
 */
#include "SimHostFrameDecoder.h"

#include <utility>

namespace sim {

HostFrameDecoder::HostFrameDecoder(ImmediateLengths immediates)
    : m_immediates(std::move(immediates))
{}

void HostFrameDecoder::setImmediateLengths(ImmediateLengths immediates)
{
    m_immediates = std::move(immediates);
}

void HostFrameDecoder::feed(const std::uint8_t* data, std::size_t size)
{
    // An empty chunk cannot complete an item, so extraction is skipped.
    if (size == 0)
        return;
    m_pending.insert(m_pending.end(), data, data + size);
    // Extraction runs on every feed, so an item can be taken by next as soon as its last byte
    // arrives.
    extract();
}

bool HostFrameDecoder::next(Item& item)
{
    if (m_items.empty())
        return false;
    item = std::move(m_items.front());
    m_items.pop_front();
    return true;
}

void HostFrameDecoder::reset()
{
    m_pending.clear();
    m_items.clear();
}

void HostFrameDecoder::extract()
{
    // pos is the start of the next unconsumed item; bytes points into m_pending, which is not
    // resized until the loop ends.
    std::size_t pos = 0;
    const std::size_t size = m_pending.size();
    const std::uint8_t* bytes = m_pending.data();

    while (pos < size) {
        const std::uint8_t first = bytes[pos];
        Item item;
        if (first == FrameType) {
            // The header is incomplete, so parsing stops; the partial frame stays in m_pending at
            // pos and the next feed retries it.
            if (size - pos < FrameHeaderSize)
                break;
            // The payload length is little-endian in header bytes 6 and 7; for example 0x10 then
            // 0x01 gives 0x0110 = 272 payload bytes.
            const std::size_t length = std::size_t(bytes[pos + 6]) | (std::size_t(bytes[pos + 7]) << 8);
            if (size - pos < FrameHeaderSize + length)
                break;
            item.kind = Item::Frame;
            item.id = std::uint32_t(bytes[pos + 1]) | (std::uint32_t(bytes[pos + 2]) << 8)
                      | (std::uint32_t(bytes[pos + 3]) << 16) | (std::uint32_t(bytes[pos + 4]) << 24);
            item.code = bytes[pos + 5];
            const std::uint8_t* payload = bytes + pos + FrameHeaderSize;
            item.payload.assign(payload, payload + length);
            pos += FrameHeaderSize + length;
        } else {
            // FrameType is tested first, so an entry for that code in the immediate map is never
            // used.
            const auto it = m_immediates.find(first);
            if (it == m_immediates.end()) {
                // Not ours: report the byte alone so that a device can count
                // stream corruption, and resynchronise on the next byte.
                item.kind = Item::Unknown;
                item.code = first;
                pos += 1;
            } else {
                const std::size_t length = it->second;
                // A code with length 0 is complete in one byte; a longer one waits until code and
                // payload have all arrived.
                if (size - pos < 1 + length)
                    break;
                item.kind = Item::Immediate;
                item.code = first;
                item.payload.assign(bytes + pos + 1, bytes + pos + 1 + length);
                pos += 1 + length;
            }
        }
        m_items.push_back(std::move(item));
    }
    // Consumed bytes are erased once, after the loop, leaving only an incomplete item, which
    // hasPartialItem then reports.
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(pos));
}

} // namespace sim
