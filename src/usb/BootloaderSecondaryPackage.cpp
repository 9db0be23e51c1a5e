/*
 * Holds a secondary image's geometry and bytes and cuts them into addressed flash pages;
 * createSignatureBlock copies the geometry back into a user-signature block. getPageData records
 * each sector it returns in a mutable set, so the erase flag is true only the first time that
 * sector comes up. Call clearPageGenerationState before generating the pages again from the start;
 * setNewData leaves the set as it was.
 */
#include "BootloaderSecondaryPackage.h"

BootloaderSecondaryPackage::BootloaderSecondaryPackage(const BootloaderSecondaryPackageInfo& info,
                                                       const QByteArray& data)
    : m_info(info)
    , m_data(data)
{
}

void BootloaderSecondaryPackage::setNewData(const BootloaderSecondaryPackageInfo& info, const QByteArray& data)
{
    m_info = info;
    m_data = data;
}

void BootloaderSecondaryPackage::clearPageGenerationState()
{
    m_sectorsAnnounced.clear();
}

BootloaderUserSignature::SecondaryFirmwareBlock BootloaderSecondaryPackage::createSignatureBlock() const
{
    BootloaderUserSignature::SecondaryFirmwareBlock block;
    block.description = m_info.getDescription();
    block.id = m_info.getID();
    block.pageSize = m_info.getPageSize();
    block.sectorSize = m_info.getSectorSize();
    block.pageOffset = m_info.getPageOffset();
    return block;
}

bool BootloaderSecondaryPackage::hasValidGeometry() const
{
    return m_info.getPageSize() > 0 && m_info.getSectorSize() > 0;
}

int BootloaderSecondaryPackage::getNumPages() const
{
    if (!hasValidGeometry())
        return 0;
    const int pageSize = m_info.getPageSize();
    // Rounds up, so a partial last page still counts: 1000 bytes at page size 256 give 4 pages.
    return static_cast<int>((qint64(m_data.size()) + pageSize - 1) / pageSize);
}

CT<unsigned char>::Vector BootloaderSecondaryPackage::getPageData(int page, bool& eraseSector,
                                                                  unsigned short& sector) const
{
    eraseSector = false;
    sector = 0;
    CT<unsigned char>::Vector result;
    if (!hasValidGeometry())
        return result;

    const int pageSize = m_info.getPageSize();
    // The address is cut to 16 bits: page 3 with offset 0x100 gives 0x0103, sent as 0x03 then
    // 0x01.
    const auto address = static_cast<unsigned short>(page + m_info.getPageOffset());
    result.reserve(2 + pageSize);
    result.append(static_cast<unsigned char>(address & 0xFF));
    result.append(static_cast<unsigned char>(address >> 8));

    const qint64 start = qint64(page) * pageSize;
    for (int k = 0; k < pageSize; ++k) {
        const qint64 index = start + k;
        result.append(index >= 0 && index < m_data.size() ? static_cast<unsigned char>(m_data.at(int(index))) : 0xFF);
    }

    // The sector comes from the offset address, not the page index: address 259 with sector size
    // 16 is sector 16.
    sector = static_cast<unsigned short>(address / m_info.getSectorSize());
    if (!m_sectorsAnnounced.contains(sector)) {
        m_sectorsAnnounced.insert(sector);
        eraseSector = true;
    }
    return result;
}
