#pragma once

#include <QString>

#include <memory>

#include "USBFtdiHandle.h"
#include "USBResult.h"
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

    // The string buffers of an EEPROM record, in the sizes the D2XX library
    // documents.
    struct EepromStrings
    {
        char manufacturer[FT_EE_MANUFACTURER_SIZE] = {};
        char manufacturerId[FT_EE_MANUFACTURER_ID_SIZE] = {};
        char description[FT_EE_DESCRIPTION_SIZE] = {};
        char serialNumber[FT_EE_SERIAL_NUMBER_SIZE] = {};
    };

    // FT_Open of the list entry, then FT_GetDeviceInfo for the chip type. On
    // success `handle` owns the opened handle, which is closed when the last
    // owner lets go of it; otherwise the failing status's result, with the
    // handle already closed.
    //
    // Entries are opened by list position, and a device that leaves or joins
    // the bus between a list and an open moves the positions after it. With
    // `listedSerial` given (the entry's serial-number text as listed), a
    // chip that answers with another one is not the device meant: it is
    // closed again and the result is that of FT_DEVICE_NOT_FOUND.
    static USBResult openChannel(int socketNumber, const QString& listedSerial,
                                 std::shared_ptr<USBFtdiHandle>& handle, FT_DEVICE& chipType);

    // The rest of an open: the EEPROM serial number must parse, then the
    // profile's calls and a purge of both directions. The first failure's
    // result, or the valid result of status 0. `latencyMs` receives the
    // latency timer the chip was given (left alone when it was given none).
    static USBResult bringUp(FT_HANDLE handle, FT_DEVICE chipType, Profile profile, int baudRate, int& latencyMs);

    // The profile a command channel of this chip type opens with.
    static Profile commandProfile(FT_DEVICE chipType, bool serialLineAttribute);

    // The FT_EE_Read/FT_EE_Program record version of a chip type; false for
    // chips read otherwise (the FT-X series) or not at all.
    static bool programDataVersion(FT_DEVICE chipType, DWORD& version);

    // Sets the header of an FT_EE_Read/FT_EE_Program record and points it at
    // the string buffers; the other fields are left as they are.
    static void prepareProgramData(FT_PROGRAM_DATA& record, DWORD version, EepromStrings& strings);
    // The text of a fixed-size field, up to its terminating zero or the end
    // of the field, whichever comes first.
    static QString fieldText(const char* field, int size);

    // A zeroed FT_EEPROM_Read/FT_EEPROM_Program record of the FT-X series.
    static void prepareXSeries(FT_EEPROM_X_SERIES& record);

    // Reads the serial-number text from the EEPROM by chip type. False when
    // the chip type has no serial number here or the read fails.
    static bool readSerialNumber(FT_HANDLE handle, FT_DEVICE chipType, QString& serialNumber);

    // Runs the profile's calls in order; returns the first non-zero status,
    // or FT_OK. `latencyMs` as for bringUp.
    static FT_STATUS configure(FT_HANDLE handle, Profile profile, int baudRate, const USBSerialNumber& serialNumber,
                               int& latencyMs);
};
