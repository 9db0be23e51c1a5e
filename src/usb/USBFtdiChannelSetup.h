#pragma once

#include <QString>

#include "USBSerialNumber.h"
#include "d2xx.h"

// How a channel is brought up once FT_Open has handed out its handle: the
// chip's EEPROM serial number and the configuration sequence per chip role.
// Both socket classes use it, so the sequences live in one table.
class USBFtdiChannelSetup
{
public:
    enum Profile {
        SyncFifo232H,     // FT232H in synchronous FIFO mode
        SerialLine2232H,  // the serial-line channel of an FT2232H
        Fifo2232H,        // the FIFO channel of an FT2232H
        SerialLine,       // FT232R and FT-X
        NoProfile
    };

    // The profile a command channel of this chip type opens with.
    static Profile commandProfile(FT_DEVICE chipType, bool serialLineAttribute);

    // The FT_EE_Read/FT_EE_Program record version of a chip type; false for
    // chips read otherwise (the FT-X series) or not at all.
    static bool programDataVersion(FT_DEVICE chipType, DWORD& version);

    // Reads the serial-number text from the EEPROM by chip type. False when
    // the chip type has no serial number here or the read fails.
    static bool readSerialNumber(FT_HANDLE handle, FT_DEVICE chipType, QString& serialNumber);

    // Runs the profile's calls in order; returns the first non-zero status,
    // or FT_OK.
    static FT_STATUS configure(FT_HANDLE handle, Profile profile, int baudRate, const USBSerialNumber& serialNumber);
};
