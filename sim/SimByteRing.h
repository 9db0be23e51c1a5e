/*
 * A byte queue that grows on demand and never shrinks. Bytes live in one vector used as a circular
 * buffer: m_head is the index of the oldest byte and m_size the number held, so a byte at logical
 * offset k sits at (m_head + k) % capacity. Push, peek and pop copy in at most two memcpy calls,
 * one up to the end of the vector and one for the part that wraps to its start. Growing copies the
 * held bytes in order into a larger vector and restarts them at index 0.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim {

// A growable FIFO of bytes with bulk copies in and out; it only grows, so a
// steady stream settles at one allocation.
class ByteRing
{
public:
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // Example: capacity 4096, head 4000 and 50 bytes held puts the tail at 4050; pushing 100 bytes
    // copies 46 to the end of the vector and the other 54 to its start.
    void push(const uint8_t* data, std::size_t count)
    {
        if (m_size + count > m_buffer.size())
            grow(m_size + count);
        const std::size_t capacity = m_buffer.size();
        std::size_t tail = (m_head + m_size) % capacity;
        const std::size_t first = count < capacity - tail ? count : capacity - tail;
        std::memcpy(m_buffer.data() + tail, data, first);
        std::memcpy(m_buffer.data(), data + first, count - first);
        m_size += count;
    }

    // Copies `count` bytes from the front (count <= size()) and drops them.
    void pop(uint8_t* out, std::size_t count)
    {
        peek(0, out, count);
        discard(count);
    }

    // The count == 0 return also keeps grow() from taking a modulo of a zero capacity while the
    // vector is still empty.
    void peek(std::size_t offset, uint8_t* out, std::size_t count) const
    {
        if (count == 0)
            return;
        const std::size_t capacity = m_buffer.size();
        const std::size_t start = (m_head + offset) % capacity;
        const std::size_t first = count < capacity - start ? count : capacity - start;
        std::memcpy(out, m_buffer.data() + start, first);
        std::memcpy(out + first, m_buffer.data(), count - first);
    }

    uint8_t& at(std::size_t offset) { return m_buffer[(m_head + offset) % m_buffer.size()]; }

    void discard(std::size_t count)
    {
        m_size -= count;
        // Once the ring is empty the head goes back to 0, so the next push starts at the front of
        // the vector and needs no wrap.
        m_head = m_size == 0 ? 0 : (m_head + count) % m_buffer.size();
    }

    void clear()
    {
        m_size = 0;
        m_head = 0;
    }

private:
    void grow(std::size_t needed)
    {
        // Capacity starts at 4096 and doubles until it fits: needing 10000 bytes gives 8192 and
        // then 16384.
        std::size_t capacity = m_buffer.empty() ? 4096 : m_buffer.size();
        while (capacity < needed)
            capacity *= 2;
        std::vector<uint8_t> next(capacity);
        peek(0, next.data(), m_size);
        m_buffer.swap(next);
        m_head = 0;
    }

    std::vector<uint8_t> m_buffer;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
};

} // namespace sim
