/*
 * A plain value holding the description, id and page geometry that BootloaderSecondaryPackage uses
 * to cut pages, convertible from a user-signature block.
 */
#pragma once

#include "BootloaderUserSignature.h"

#include <QString>

// Description and flash geometry of a secondary firmware image.
class BootloaderSecondaryPackageInfo
{
public:
    BootloaderSecondaryPackageInfo() = default;
    BootloaderSecondaryPackageInfo(const QString& description, int id, int pageSize, int sectorSize, int pageOffset);
    // Explicit, so a signature block never converts silently where an info is expected.
    explicit BootloaderSecondaryPackageInfo(const BootloaderUserSignature::SecondaryFirmwareBlock& block);
    BootloaderSecondaryPackageInfo(const BootloaderSecondaryPackageInfo& other) = default;
    BootloaderSecondaryPackageInfo& operator=(const BootloaderSecondaryPackageInfo& other) = default;

    const QString& getDescription() const { return m_description; }
    int getID() const { return m_id; }
    int getPageSize() const { return m_pageSize; }
    int getSectorSize() const { return m_sectorSize; }
    int getPageOffset() const { return m_pageOffset; }

private:
    QString m_description;
    int m_id = 0;
    // Zero by default, so a default-constructed info fails
    // BootloaderSecondaryPackage::hasValidGeometry.
    int m_pageSize = 0;
    int m_sectorSize = 0;
    int m_pageOffset = 0;
};
