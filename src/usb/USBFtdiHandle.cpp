/*
 * Keeps one D2XX handle in an atomic so that closing, cycling and purging can race with queries
 * from another thread. exchange(nullptr) lets exactly one caller win the handle and close it. The
 * I/O helpers fetch the handle through require, which throws a "Device not open" result, and check
 * throws any non-OK status as a USBFtdiResult.
 */
#include "USBFtdiHandle.h"

#include "USBFtdiResult.h"

namespace {
USBResult notOpen()
{
    return USBResult(QStringLiteral("Device not open"), USBResult::Error);
}

void check(FT_STATUS status)
{
    if (status != FT_OK)
        throw USBFtdiResult(status);
}
} // namespace

USBFtdiHandle::USBFtdiHandle(FT_HANDLE handle) : m_handle(handle) {}

USBFtdiHandle::~USBFtdiHandle()
{
    close();
}

bool USBFtdiHandle::isOpen() const
{
    return m_handle.load() != nullptr;
}

FT_HANDLE USBFtdiHandle::get() const
{
    return m_handle.load();
}

FT_HANDLE USBFtdiHandle::require() const
{
    FT_HANDLE handle = m_handle.load();
    if (!handle)
        throw notOpen();
    return handle;
}

void USBFtdiHandle::close()
{
    // If two threads close at once, only the one that gets the non-null value calls FT_Close.
    if (FT_HANDLE handle = m_handle.exchange(nullptr))
        FT_Close(handle);
}

void USBFtdiHandle::cycleAndClose()
{
    if (FT_HANDLE handle = m_handle.exchange(nullptr)) {
        // The cycle is issued while the handle is still open; both statuses are ignored.
        FT_CyclePort(handle);
        FT_Close(handle);
    }
}

void USBFtdiHandle::purge()
{
    if (FT_HANDLE handle = m_handle.load()) {
        FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX);
        // Counted after the purge: a reader that starts over on seeing the
        // new count grants its next block after the purge, never before it
        // (which would let the purge drop the bytes of that block).
        ++m_purges;
    }
}

quint64 USBFtdiHandle::purgeCount() const
{
    return m_purges.load();
}

void USBFtdiHandle::setTimeouts(unsigned int readMs, unsigned int writeMs)
{
    if (FT_HANDLE handle = m_handle.load())
        FT_SetTimeouts(handle, readMs, writeMs);
}

USBDriverStatus USBFtdiHandle::status() const
{
    FT_HANDLE handle = m_handle.load();
    if (!handle)
        return USBDriverStatus();
    DWORD rx = 0;
    DWORD tx = 0;
    DWORD events = 0;
    const FT_STATUS status = FT_GetStatus(handle, &rx, &tx, &events);
    // A failed query is reported in the returned status rather than thrown.
    if (status != FT_OK)
        return USBDriverStatus::queryFailed(USBFtdiResult(status).getDescription());
    return USBDriverStatus::open(static_cast<int>(rx), static_cast<int>(tx));
}

void USBFtdiHandle::write(const unsigned char* data, int count)
{
    FT_HANDLE handle = require();
    // require runs first, so even a zero count on a closed handle throws.
    if (count <= 0)
        return;
    DWORD written = 0;
    check(FT_Write(handle, const_cast<unsigned char*>(data), static_cast<DWORD>(count), &written));
    // A write that stops short, for example 3 of 8 bytes before the timeout, is thrown as a
    // time-out.
    if (written < static_cast<DWORD>(count))
        throw USBResult(QStringLiteral("Communication timed out"), USBResult::Error);
}

void USBFtdiHandle::read(unsigned char* buffer, int count, const char* shortReadText)
{
    FT_HANDLE handle = require();
    if (count <= 0)
        return;
    DWORD received = 0;
    check(FT_Read(handle, buffer, static_cast<DWORD>(count), &received));
    if (received < static_cast<DWORD>(count))
        throw USBResult(QString::fromLatin1(shortReadText), USBResult::Error);
}

int USBFtdiHandle::queueCount() const
{
    DWORD waiting = 0;
    check(FT_GetQueueStatus(require(), &waiting));
    return static_cast<int>(waiting);
}
