#ifndef ORVEL_D2XX_H
#define ORVEL_D2XX_H

/*
 * Our declarations of the FTDI D2XX calls the library makes.
 *
 * Only the calls, records and constants the transport uses are declared. The
 * calling convention, the argument types and the record prefixes follow the
 * vendor's documented C interface, so the vendor's shared library links in
 * place of the simulated bus. Integer types are fixed at 32 bits where the
 * vendor's interface uses DWORD/ULONG, which keeps values ABI-safe on 64-bit
 * Linux.
 */

#include <stdint.h>

#if defined(_WIN32)
#define D2XX_API __stdcall
#else
#define D2XX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types ------------------------------------------------------- */

#if defined(_WIN32)
typedef unsigned long DWORD;
typedef unsigned long ULONG;
#else
typedef uint32_t DWORD;
typedef uint32_t ULONG;
#endif
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef unsigned char UCHAR;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef void* PVOID;
typedef char* PCHAR;

typedef PVOID FT_HANDLE;
typedef ULONG FT_STATUS;
typedef ULONG FT_DEVICE;

/* ---- Status values ----------------------------------------------------- */

enum {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18
};

/* ---- Chip types (FT_DEVICE) ------------------------------------------- */

enum {
    FT_DEVICE_232R = 5,
    FT_DEVICE_2232H = 6,
    FT_DEVICE_232H = 8,
    FT_DEVICE_X_SERIES = 9
};

/* Device IDs: vendor ID in the upper 16 bits, product ID in the lower. */
#define FT_ID_232R 0x04036001u
#define FT_ID_2232H 0x04036010u
#define FT_ID_232H 0x04036014u
#define FT_ID_X_SERIES 0x04036015u

/* ---- Open flags and device-list flags --------------------------------- */

#define FT_OPEN_BY_SERIAL_NUMBER 1u
#define FT_OPEN_BY_DESCRIPTION 2u
#define FT_OPEN_BY_LOCATION 4u

#define FT_FLAGS_OPENED 1u
#define FT_FLAGS_HISPEED 2u

/* ---- Purge, flow control, bit modes, data characteristics ------------- */

#define FT_PURGE_RX 1u
#define FT_PURGE_TX 2u

#define FT_FLOW_NONE 0x0000u
#define FT_FLOW_RTS_CTS 0x0100u
#define FT_FLOW_DTR_DSR 0x0200u
#define FT_FLOW_XON_XOFF 0x0400u

#define FT_BITMODE_RESET 0x00u
#define FT_BITMODE_ASYNC_BITBANG 0x01u
#define FT_BITMODE_MPSSE 0x02u
#define FT_BITMODE_SYNC_BITBANG 0x04u
#define FT_BITMODE_MCU_HOST 0x08u
#define FT_BITMODE_FAST_SERIAL 0x10u
#define FT_BITMODE_CBUS_BITBANG 0x20u
#define FT_BITMODE_SYNC_FIFO 0x40u

#define FT_BITS_8 8u
#define FT_BITS_7 7u
#define FT_STOP_BITS_1 0u
#define FT_STOP_BITS_2 2u
#define FT_PARITY_NONE 0u
#define FT_PARITY_ODD 1u
#define FT_PARITY_EVEN 2u
#define FT_PARITY_MARK 3u
#define FT_PARITY_SPACE 4u

/* ---- Device-list node (FT_GetDeviceInfoList) -------------------------- */

typedef struct _ft_device_list_info_node {
    ULONG Flags;
    ULONG Type;
    ULONG ID;
    DWORD LocId;
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;
} FT_DEVICE_LIST_INFO_NODE;

/* ---- EEPROM records ----------------------------------------------------- */

/* Sizes of the caller's string buffers that the EEPROM calls fill. */
#define FT_EE_MANUFACTURER_SIZE 32
#define FT_EE_MANUFACTURER_ID_SIZE 16
#define FT_EE_DESCRIPTION_SIZE 64
#define FT_EE_SERIAL_NUMBER_SIZE 16

/* Header signatures of a program-data record. */
#define FT_EE_SIGNATURE1 0x00000000u
#define FT_EE_SIGNATURE2 0xFFFFFFFFu

/* Program-data record versions by chip. */
#define FT_EE_VERSION_232R 2u
#define FT_EE_VERSION_2232H 3u
#define FT_EE_VERSION_232H 5u

/*
 * Program-data record of FT_EE_Read / FT_EE_Program. The common prefix is
 * named; the chip-specific fields that follow it are not used by the library
 * and are kept as one reserved area, large enough for every record version a
 * chip may fill.
 */
typedef struct ft_program_data {
    DWORD Signature1;
    DWORD Signature2;
    DWORD Version;
    WORD VendorId;
    WORD ProductId;
    char* Manufacturer;
    char* ManufacturerId;
    char* Description;
    char* SerialNumber;
    WORD MaxPower;
    WORD PnP;
    WORD SelfPowered;
    WORD RemoteWakeup;
    UCHAR ChipSpecific[256];
} FT_PROGRAM_DATA, *PFT_PROGRAM_DATA;

/* Common header of the FT_EEPROM_Read / FT_EEPROM_Program records. */
typedef struct ft_eeprom_header {
    FT_DEVICE deviceType;
    WORD VendorId;
    WORD ProductId;
    UCHAR SerNumEnable;
    WORD MaxPower;
    UCHAR SelfPowered;
    UCHAR RemoteWakeup;
    UCHAR PullDownEnable;
} FT_EEPROM_HEADER, *PFT_EEPROM_HEADER;

/* X-series record: the common header and the chip's own 40 bytes. */
typedef struct ft_eeprom_x_series {
    FT_EEPROM_HEADER common;
    UCHAR ChipSpecific[40];
} FT_EEPROM_X_SERIES, *PFT_EEPROM_X_SERIES;

/* ---- Calls ------------------------------------------------------------- */

FT_STATUS D2XX_API FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs);
FT_STATUS D2XX_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* pDest, LPDWORD lpdwNumDevs);
FT_STATUS D2XX_API FT_Rescan(void);

FT_STATUS D2XX_API FT_Open(int deviceNumber, FT_HANDLE* pHandle);
FT_STATUS D2XX_API FT_Close(FT_HANDLE ftHandle);
FT_STATUS D2XX_API FT_GetDeviceInfo(FT_HANDLE ftHandle, FT_DEVICE* lpftDevice, LPDWORD lpdwID,
                                    PCHAR SerialNumber, PCHAR Description, LPVOID Dummy);

FT_STATUS D2XX_API FT_EE_Read(FT_HANDLE ftHandle, PFT_PROGRAM_DATA pData);
FT_STATUS D2XX_API FT_EE_Program(FT_HANDLE ftHandle, PFT_PROGRAM_DATA pData);
FT_STATUS D2XX_API FT_EEPROM_Read(FT_HANDLE ftHandle, void* eepromData, DWORD eepromDataSize,
                                  char* Manufacturer, char* ManufacturerId, char* Description,
                                  char* SerialNumber);
FT_STATUS D2XX_API FT_EEPROM_Program(FT_HANDLE ftHandle, void* eepromData, DWORD eepromDataSize,
                                     char* Manufacturer, char* ManufacturerId, char* Description,
                                     char* SerialNumber);

FT_STATUS D2XX_API FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucEnable);
FT_STATUS D2XX_API FT_SetBaudRate(FT_HANDLE ftHandle, ULONG BaudRate);
FT_STATUS D2XX_API FT_SetDataCharacteristics(FT_HANDLE ftHandle, UCHAR WordLength, UCHAR StopBits,
                                             UCHAR Parity);
FT_STATUS D2XX_API FT_SetFlowControl(FT_HANDLE ftHandle, USHORT FlowControl, UCHAR XonChar,
                                     UCHAR XoffChar);
FT_STATUS D2XX_API FT_SetLatencyTimer(FT_HANDLE ftHandle, UCHAR ucLatency);
FT_STATUS D2XX_API FT_SetUSBParameters(FT_HANDLE ftHandle, ULONG ulInTransferSize,
                                       ULONG ulOutTransferSize);
FT_STATUS D2XX_API FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ReadTimeout, ULONG WriteTimeout);

FT_STATUS D2XX_API FT_Purge(FT_HANDLE ftHandle, ULONG Mask);
FT_STATUS D2XX_API FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD* dwRxBytes);
FT_STATUS D2XX_API FT_GetStatus(FT_HANDLE ftHandle, DWORD* dwRxBytes, DWORD* dwTxBytes,
                                DWORD* dwEventDWord);
FT_STATUS D2XX_API FT_Read(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead,
                           LPDWORD lpBytesReturned);
FT_STATUS D2XX_API FT_Write(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                            LPDWORD lpBytesWritten);
FT_STATUS D2XX_API FT_CyclePort(FT_HANDLE ftHandle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORVEL_D2XX_H */
