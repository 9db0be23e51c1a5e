#pragma once

#include <atomic>
#include <memory>

// Process-wide latency and transfer size with which FIFO channels open. A
// change takes effect at the next open.
//
// Thread rule: the values are atomic, since a host may change them on one
// thread while a device opens on another; each is read once per open. The
// instance is created before any device opens (the library interface
// creates it under its own lock).
//
// Only values the chip takes are ever held: a latency outside 2..255 ms would
// go out cut to its low 8 bits, and a transfer size the chip refuses would
// fail every later open, so the setters refuse both and keep the old value.
class USBGlobalSettings
{
public:
    static constexpr int DefaultLatency = 2;
    static constexpr int MinLatency = 2;
    static constexpr int MaxLatency = 255;
    static constexpr int DefaultTransferSize = 65536;
    static constexpr int MinTransferSize = 64;
    static constexpr int MaxTransferSize = 65536;
    static constexpr int TransferSizeStep = 64;

    static USBGlobalSettings* getInstance();

    // The ranges the chips accept: latency 2..255 ms, transfer size
    // 64..65536 bytes in steps of 64.
    static bool isValidLatency(int milliseconds);
    static bool isValidTransferSize(int bytes);

    // Both setters refuse a value outside its range and keep the old one.
    bool setLatency(int milliseconds);
    int getLatency() const;
    bool setTransferSize(int bytes);
    int getTransferSize() const;

private:
    USBGlobalSettings() = default;

    std::atomic<int> m_latency{DefaultLatency};
    std::atomic<int> m_transferSize{DefaultTransferSize};

    static std::unique_ptr<USBGlobalSettings> s_pInstance;
};
