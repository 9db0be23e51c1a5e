/*
 * Stores the fields exactly as given, with no checks; the block constructor passes on a parsed
 * user-signature block's values, so zero sizes read from a device arrive unchanged and are
 * rejected later by the geometry check.
 */
#include "BootloaderSecondaryPackageInfo.h"

BootloaderSecondaryPackageInfo::BootloaderSecondaryPackageInfo(const QString& description, int id, int pageSize,
                                                               int sectorSize, int pageOffset)
    : m_description(description)
    , m_id(id)
    , m_pageSize(pageSize)
    , m_sectorSize(sectorSize)
    , m_pageOffset(pageOffset)
{
}

BootloaderSecondaryPackageInfo::BootloaderSecondaryPackageInfo(
    const BootloaderUserSignature::SecondaryFirmwareBlock& block)
    : BootloaderSecondaryPackageInfo(block.description, block.id, block.pageSize, block.sectorSize, block.pageOffset)
{
}
