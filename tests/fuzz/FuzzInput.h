#pragma once

// What every fuzz program shares: the input read from the front as the
// choices and records a device or file would supply, and the check that
// turns a broken promise of the library into a crash libFuzzer keeps.

#include "CT.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

class FuzzInput
{
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {}

    bool atEnd() const { return m_position >= m_size; }
    std::size_t remaining() const { return m_size - m_position; }

    // 0 once the input is used up.
    std::uint8_t byte() { return atEnd() ? 0 : m_data[m_position++]; }
    int word() // little-endian
    {
        const int low = byte();
        return low | (byte() << 8);
    }
    bool flag() { return (byte() & 1) != 0; }
    // One of count choices.
    int choice(int count) { return byte() % count; }

    // Up to count bytes, fewer at the end of the input, in a vector of
    // exactly their length so that a read past them is seen.
    CT<unsigned char>::Vector bytes(std::size_t count)
    {
        const std::size_t taken = count < remaining() ? count : remaining();
        CT<unsigned char>::Vector out(static_cast<int>(taken));
        for (std::size_t i = 0; i < taken; ++i)
            out[static_cast<int>(i)] = m_data[m_position + i];
        m_position += taken;
        return out;
    }
    CT<unsigned char>::Vector rest() { return bytes(remaining()); }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// A promise of the library that the input broke.
#define FUZZ_CHECK(condition)                                                                                \
    ((condition) ? static_cast<void>(0)                                                                      \
                 : (std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition),       \
                    std::abort()))
