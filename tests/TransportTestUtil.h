#pragma once

// Plain helpers for every test that drives the library's transport over the
// simulated bus (usb and bootloader): byte vectors on both sides and a
// bounded wait. The usb tests' fakes live in usb/TransportFakes.h.

#include <QThread>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "CT.h"

namespace usbtest {

using Bytes = std::vector<std::uint8_t>;

inline CT<unsigned char>::Vector toVector(const Bytes& bytes)
{
    CT<unsigned char>::Vector out;
    out.reserve(static_cast<int>(bytes.size()));
    for (std::uint8_t b : bytes)
        out.append(b);
    return out;
}

inline Bytes toBytes(const CT<unsigned char>::Vector& data)
{
    return Bytes(data.begin(), data.end());
}

// Polls until the condition holds or the time is up; tests never wait
// without limit.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QThread::usleep(200);
    }
    return true;
}

} // namespace usbtest
