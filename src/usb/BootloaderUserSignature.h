#pragma once

#include "CT.h"
#include "USBFirmwareVersion.h"

#include <QString>
#include <QVector>

// The user-signature page that every device's bootloader hands out: the
// device's serial number and firmware version, plus the descriptions of any
// secondary firmware images. All multi-byte numbers on the page are
// big-endian.
class BootloaderUserSignature
{
public:
    struct SecondaryFirmwareBlock
    {
        QString description;
        int id = 0;
        int pageSize = 0;
        int sectorSize = 0;
        int pageOffset = 0;
    };

    // Never fails: a page that cannot be used gives an invalid record.
    static BootloaderUserSignature fromRawData(const CT<unsigned char>::Vector& rawData);

    // A format-2 page padded with 0xFF to at least pageSize bytes. A record
    // longer than the page is returned whole; the caller decides whether it
    // fits.
    CT<unsigned char>::Vector toRawData(int pageSize) const;

    USBFirmwareVersion getFirmwareVersion() const;

    bool valid = false;
    int headerFound = 0;
    QString label;
    QString serialNumber;
    int word0 = 0;
    int word1 = 0;
    int firmwareMajor = 0;
    int firmwareMinor = 0;
    int word4 = 0;
    int word5 = 0;
    int word6 = 0;
    unsigned short word7 = 0;
    QVector<SecondaryFirmwareBlock> secondaryFirmwareBlocks;

    static constexpr int s_minimumPageSize = 100;
    static constexpr int s_labelOffset = 4;
    static constexpr int s_labelSize = 40;
    static constexpr int s_serialOffset = 44;
    static constexpr int s_serialSize = 16;
    static constexpr int s_wordsOffset = 60;
    static constexpr int s_blocksOffset = 76;
    static constexpr int s_blockSize = 25;
    static constexpr int s_descriptionSize = 16;
    static constexpr unsigned char s_blockMarker = 0x01;
};
