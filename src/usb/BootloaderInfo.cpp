/*
 * Decodes the bootloader info reply. Two bytes give the big-endian page size alone. Four bytes
 * starting with 0xFF give the page size from bytes 1 and 2 and the write-unlock flag from bit 0 of
 * byte 3.
 */
#include "BootloaderInfo.h"

namespace {
constexpr unsigned char s_extendedReplyMarker = 0xFF;
}

BootloaderInfo::BootloaderInfo(const CT<unsigned char>::Vector& rawData)
{
    if (rawData.size() == 2) {
        m_pageSize = rawData.at(0) * 256 + rawData.at(1);
    } else if (isWellFormed(rawData)) {
        m_pageSize = rawData.at(1) * 256 + rawData.at(2);
        m_writeUnlockRequired = (rawData.at(3) & 0x01) != 0;
    }
}

bool BootloaderInfo::isWellFormed(const CT<unsigned char>::Vector& rawData)
{
    return rawData.size() == 2 || (rawData.size() == 4 && rawData.at(0) == s_extendedReplyMarker);
}
