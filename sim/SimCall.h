#pragma once

#include "d2xx.h"

#include <chrono>
#include <string>
#include <vector>

namespace sim {

// One D2XX call as the bus saw it. Arguments are the call's value inputs in
// declaration order (pointers left out):
//   FT_Open(index)                      FT_SetBitMode(mask, mode)
//   FT_EE_Read/FT_EE_Program(signature1, signature2, version)
//   FT_EEPROM_Read/FT_EEPROM_Program(recordSize, header deviceType)
//   FT_SetBaudRate(baud)                FT_SetDataCharacteristics(bits, stop, parity)
//   FT_SetFlowControl(flow, xon, xoff)  FT_SetLatencyTimer(ms)
//   FT_SetUSBParameters(in, out)        FT_SetTimeouts(read, write)
//   FT_Purge(mask)                      FT_Read(count)   FT_Write(count)
// Every other call has no arguments. `result` is the count the call handed
// back (bytes read or written, list size, queue count), 0 otherwise.
struct Call
{
    std::string name;
    std::vector<long long> args;
    FT_STATUS status = FT_OK;
    long long result = 0;
    FT_HANDLE handle = nullptr; // for FT_Open: the handle it gave out
    int bridge = -1;            // Bridge::id() of the bridge reached, -1 for none
    int channel = -1;           // channel index on that bridge, -1 for none
    std::chrono::steady_clock::time_point time;

    // "FT_SetBitMode(255, 64)": the name and the arguments, for readable
    // expectations on call sequences.
    std::string text() const;
};

// The texts of a list of calls, for comparing whole sequences.
std::vector<std::string> texts(const std::vector<Call>& calls);

} // namespace sim
