#pragma once

#include "BootloaderSecondaryPackageInfo.h"
#include "BootloaderUserSignature.h"
#include "CT.h"

#include <QByteArray>
#include <QSet>

// A secondary firmware image ready to be cut into flash pages. Each page goes
// out as a 16-bit address (page + page offset, low byte first) followed by one
// page of data padded with 0xFF; the first page of each sector asks for that
// sector's erase, once per package until clearPageGenerationState().
class BootloaderSecondaryPackage
{
public:
    BootloaderSecondaryPackage() = default;
    BootloaderSecondaryPackage(const BootloaderSecondaryPackageInfo& info, const QByteArray& data);

    const BootloaderSecondaryPackageInfo& getInfo() const { return m_info; }
    const QByteArray& getData() const { return m_data; }

    // Keeps the sectors already announced.
    void setNewData(const BootloaderSecondaryPackageInfo& info, const QByteArray& data);
    void clearPageGenerationState();

    BootloaderUserSignature::SecondaryFirmwareBlock createSignatureBlock() const;

    // Page and sector sizes must be positive for the page arithmetic.
    bool hasValidGeometry() const;

    // 0 for empty data or a geometry that is not valid.
    int getNumPages() const;
    // An empty vector, no erase, for a geometry that is not valid.
    CT<unsigned char>::Vector getPageData(int page, bool& eraseSector, unsigned short& sector) const;

private:
    BootloaderSecondaryPackageInfo m_info;
    QByteArray m_data;
    mutable QSet<int> m_sectorsAnnounced;
};
