#pragma once

#include <memory>

// Process-wide latency and transfer size with which FIFO channels open. A
// change takes effect at the next open. Created and changed without a lock:
// the host sets it before it opens devices.
//
// The values are stored as given: the chip judges them when a channel opens
// (the latency goes out as its low 8 bits, and a transfer size the chip
// refuses fails the open with the chip's status).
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
    // 64..65536 bytes in steps of 64. The setters do not apply them.
    static bool isValidLatency(int milliseconds);
    static bool isValidTransferSize(int bytes);

    void setLatency(int milliseconds);
    int getLatency() const;
    void setTransferSize(int bytes);
    int getTransferSize() const;

private:
    USBGlobalSettings() = default;

    int m_latency = DefaultLatency;
    int m_transferSize = DefaultTransferSize;

    static std::unique_ptr<USBGlobalSettings> s_pInstance;
};
