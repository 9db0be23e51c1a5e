#pragma once

#include "d2xx.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sim {

// The value inputs of the D2XX calls that take some (pointers left out), one
// record per kind of call, fields in declaration order.
struct OpenArgs // FT_Open
{
    int index = 0;
};
struct ProgramDataArgs // FT_EE_Read, FT_EE_Program: the record's header
{
    DWORD signature1 = 0;
    DWORD signature2 = 0;
    DWORD version = 0;
};
struct XSeriesRecordArgs // FT_EEPROM_Read, FT_EEPROM_Program
{
    DWORD recordSize = 0;
    std::optional<FT_DEVICE> deviceType; // from the record's header, when it holds one
};
struct BitModeArgs // FT_SetBitMode
{
    UCHAR mask = 0;
    UCHAR mode = 0;
};
struct BaudRateArgs // FT_SetBaudRate
{
    ULONG baudRate = 0;
};
struct DataCharacteristicsArgs // FT_SetDataCharacteristics
{
    UCHAR wordLength = 0;
    UCHAR stopBits = 0;
    UCHAR parity = 0;
};
struct FlowControlArgs // FT_SetFlowControl
{
    USHORT flowControl = 0;
    UCHAR xon = 0;
    UCHAR xoff = 0;
};
struct LatencyTimerArgs // FT_SetLatencyTimer
{
    UCHAR latency = 0; // ms
};
struct USBParametersArgs // FT_SetUSBParameters
{
    ULONG inTransferSize = 0;
    ULONG outTransferSize = 0;
};
struct TimeoutsArgs // FT_SetTimeouts
{
    ULONG readTimeout = 0;
    ULONG writeTimeout = 0;
};
struct PurgeArgs // FT_Purge
{
    ULONG mask = 0;
};
struct ReadArgs // FT_Read
{
    DWORD count = 0;
};
struct WriteArgs // FT_Write
{
    DWORD count = 0;
};

// Every other call, and an EEPROM call without a record, has no arguments
// (std::monostate).
using CallArgs = std::variant<std::monostate, OpenArgs, ProgramDataArgs, XSeriesRecordArgs, BitModeArgs,
                              BaudRateArgs, DataCharacteristicsArgs, FlowControlArgs, LatencyTimerArgs,
                              USBParametersArgs, TimeoutsArgs, PurgeArgs, ReadArgs, WriteArgs>;

// One D2XX call as the bus saw it. `result` is the count the call handed back
// (bytes read or written, list size, queue count), 0 otherwise.
struct Call
{
    std::string name;
    CallArgs args;
    FT_STATUS status = FT_OK;
    long long result = 0;
    FT_HANDLE handle = nullptr; // for FT_Open: the handle it gave out
    int bridge = -1;            // Bridge::id() of the bridge reached, -1 for none
    int channel = -1;           // channel index on that bridge, -1 for none
    std::chrono::steady_clock::time_point time;

    // The arguments when the call took this kind, else null:
    //     if (const auto* read = call.argsAs<sim::ReadArgs>()) ... read->count ...
    template <typename Args>
    const Args* argsAs() const
    {
        return std::get_if<Args>(&args);
    }

    // "FT_SetBitMode(255, 64)": the name and the arguments in decimal, for
    // readable expectations on call sequences.
    std::string text() const;
};

// The texts of a list of calls, for comparing whole sequences.
std::vector<std::string> texts(const std::vector<Call>& calls);

} // namespace sim
