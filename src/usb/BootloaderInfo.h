#pragma once

#include "CT.h"

// The reply of the bootloader's info request: the page size and whether
// writes must be unlocked first. The reply is either two bytes (page size,
// high byte first) or four bytes 0xFF, page size high, page size low, flags.
class BootloaderInfo
{
public:
    // A reply of any other shape decodes to page size 0 and no write unlock;
    // callers check isWellFormed() first and refuse such a reply.
    explicit BootloaderInfo(const CT<unsigned char>::Vector& rawData);

    static bool isWellFormed(const CT<unsigned char>::Vector& rawData);

    int getPageSize() const { return m_pageSize; }
    bool requiresWriteUnlock() const { return m_writeUnlockRequired; }

private:
    int m_pageSize = 0;
    bool m_writeUnlockRequired = false;
};
