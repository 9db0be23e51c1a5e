#pragma once

#include <QtGlobal>

#include <atomic>

#include "CT.h"
#include "USBDriverStatus.h"
#include "d2xx.h"

// The one owner of an opened D2XX handle. A socket and its clones share one
// object, so whichever of them closes the channel closes it for all, exactly
// once, and none is left holding a stale handle. The I/O helpers throw a
// USBResult on failure, the way the sockets report I/O errors.
//
// Thread rule: close, purge and the queries may come from any thread (the
// owner closes or purges while a protocol's worker reads through a clone);
// reads and writes come from the one thread that uses the channel.
class USBFtdiHandle
{
public:
    USBFtdiHandle() = default;
    explicit USBFtdiHandle(FT_HANDLE handle);
    ~USBFtdiHandle();

    USBFtdiHandle(const USBFtdiHandle&) = delete;
    USBFtdiHandle& operator=(const USBFtdiHandle&) = delete;

    bool isOpen() const;
    // The handle, or null once closed.
    FT_HANDLE get() const;
    // The handle; throws "Device not open" when closed.
    FT_HANDLE require() const;

    void close();
    // Makes the device re-enumerate, then closes; statuses are ignored.
    void cycleAndClose();

    // Purges both directions. A clone whose read state depends on the bytes
    // in the chip sees the purge through purgeCount().
    void purge();
    // The number of purges so far; it changes only after the chip's buffers
    // are empty.
    quint64 purgeCount() const;
    void setTimeouts(unsigned int readMs, unsigned int writeMs);
    USBDriverStatus status() const;

    void write(const unsigned char* data, int count);
    // Reads exactly `count` bytes; a short read throws `shortReadText`.
    void read(unsigned char* buffer, int count, const char* shortReadText);
    int queueCount() const;

private:
    std::atomic<FT_HANDLE> m_handle{nullptr};
    std::atomic<quint64> m_purges{0};
};
