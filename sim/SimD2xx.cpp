// The exported D2XX entry points of the simulated bus.

#include "SimBus.h"
#include "d2xx.h"

using sim::Bus;

extern "C" {

// Every export below only forwards its arguments to the process-wide Bus instance and returns
// Bus's FT_STATUS unchanged, so no pointer or handle is checked at this layer.
FT_STATUS D2XX_API FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs)
{
    return Bus::instance().createDeviceInfoList(lpdwNumDevs);
}

// Both out-pointers are forwarded untouched; no size for pDest accompanies them here.
FT_STATUS D2XX_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* pDest, LPDWORD lpdwNumDevs)
{
    return Bus::instance().getDeviceInfoList(pDest, lpdwNumDevs);
}

// Takes no handle: it acts on the bus as a whole.
FT_STATUS D2XX_API FT_Rescan(void)
{
    return Bus::instance().rescan();
}

// Selects the device by index rather than by serial or description; the new handle comes back
// through pHandle.
FT_STATUS D2XX_API FT_Open(int deviceNumber, FT_HANDLE* pHandle)
{
    return Bus::instance().open(deviceNumber, pHandle);
}

FT_STATUS D2XX_API FT_Close(FT_HANDLE ftHandle)
{
    return Bus::instance().close(ftHandle);
}

// The unnamed last parameter is dropped: Bus receives only the type, id, serial and description
// pointers.
FT_STATUS D2XX_API FT_GetDeviceInfo(FT_HANDLE ftHandle, FT_DEVICE* lpftDevice, LPDWORD lpdwID,
                                    PCHAR SerialNumber, PCHAR Description, LPVOID)
{
    return Bus::instance().getDeviceInfo(ftHandle, lpftDevice, lpdwID, SerialNumber, Description);
}

// Takes an FT_PROGRAM_DATA structure, whereas FT_EEPROM_Read and FT_EEPROM_Program below pass a
// raw buffer with its byte size plus four separate string buffers.
FT_STATUS D2XX_API FT_EE_Read(FT_HANDLE ftHandle, PFT_PROGRAM_DATA pData)
{
    return Bus::instance().eeRead(ftHandle, pData);
}

FT_STATUS D2XX_API FT_EE_Program(FT_HANDLE ftHandle, PFT_PROGRAM_DATA pData)
{
    return Bus::instance().eeProgram(ftHandle, pData);
}

FT_STATUS D2XX_API FT_EEPROM_Read(FT_HANDLE ftHandle, void* eepromData, DWORD eepromDataSize,
                                  char* Manufacturer, char* ManufacturerId, char* Description,
                                  char* SerialNumber)
{
    return Bus::instance().eepromRead(ftHandle, eepromData, eepromDataSize, Manufacturer, ManufacturerId,
                                      Description, SerialNumber);
}

FT_STATUS D2XX_API FT_EEPROM_Program(FT_HANDLE ftHandle, void* eepromData, DWORD eepromDataSize,
                                     char* Manufacturer, char* ManufacturerId, char* Description,
                                     char* SerialNumber)
{
    return Bus::instance().eepromProgram(ftHandle, eepromData, eepromDataSize, Manufacturer, ManufacturerId,
                                         Description, SerialNumber);
}

// Mask and mode are passed through as raw bytes; their meaning is left to Bus.
FT_STATUS D2XX_API FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucEnable)
{
    return Bus::instance().setBitMode(ftHandle, ucMask, ucEnable);
}

FT_STATUS D2XX_API FT_SetBaudRate(FT_HANDLE ftHandle, ULONG BaudRate)
{
    return Bus::instance().setBaudRate(ftHandle, BaudRate);
}

FT_STATUS D2XX_API FT_SetDataCharacteristics(FT_HANDLE ftHandle, UCHAR WordLength, UCHAR StopBits,
                                             UCHAR Parity)
{
    return Bus::instance().setDataCharacteristics(ftHandle, WordLength, StopBits, Parity);
}

FT_STATUS D2XX_API FT_SetFlowControl(FT_HANDLE ftHandle, USHORT FlowControl, UCHAR XonChar, UCHAR XoffChar)
{
    return Bus::instance().setFlowControl(ftHandle, FlowControl, XonChar, XoffChar);
}

FT_STATUS D2XX_API FT_SetLatencyTimer(FT_HANDLE ftHandle, UCHAR ucLatency)
{
    return Bus::instance().setLatencyTimer(ftHandle, ucLatency);
}

FT_STATUS D2XX_API FT_SetUSBParameters(FT_HANDLE ftHandle, ULONG ulInTransferSize, ULONG ulOutTransferSize)
{
    return Bus::instance().setUSBParameters(ftHandle, ulInTransferSize, ulOutTransferSize);
}

FT_STATUS D2XX_API FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ReadTimeout, ULONG WriteTimeout)
{
    return Bus::instance().setTimeouts(ftHandle, ReadTimeout, WriteTimeout);
}

FT_STATUS D2XX_API FT_Purge(FT_HANDLE ftHandle, ULONG Mask)
{
    return Bus::instance().purge(ftHandle, Mask);
}

// Reports only the receive count; FT_GetStatus below adds the transmit count and the event word.
FT_STATUS D2XX_API FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD* dwRxBytes)
{
    return Bus::instance().getQueueStatus(ftHandle, dwRxBytes);
}

FT_STATUS D2XX_API FT_GetStatus(FT_HANDLE ftHandle, DWORD* dwRxBytes, DWORD* dwTxBytes, DWORD* dwEventDWord)
{
    return Bus::instance().getStatus(ftHandle, dwRxBytes, dwTxBytes, dwEventDWord);
}

// Reads and writes forward alike, with the byte count coming back through the last pointer.
FT_STATUS D2XX_API FT_Read(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead, LPDWORD lpBytesReturned)
{
    return Bus::instance().read(ftHandle, lpBuffer, dwBytesToRead, lpBytesReturned);
}

FT_STATUS D2XX_API FT_Write(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite, LPDWORD lpBytesWritten)
{
    return Bus::instance().write(ftHandle, lpBuffer, dwBytesToWrite, lpBytesWritten);
}

// The Firmware callbacks describe a port cycle as leaving the bus and re-enumerating with the
// device rebooted.
FT_STATUS D2XX_API FT_CyclePort(FT_HANDLE ftHandle)
{
    return Bus::instance().cyclePort(ftHandle);
}

} // extern "C"
