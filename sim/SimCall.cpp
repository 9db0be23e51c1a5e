/*
 * Turns a recorded D2XX call into readable text such as "FT_SetBitMode(255, 64)". One values()
 * overload exists for each kind of argument record in CallArgs, and std::visit picks the matching
 * one at compile time. A new alternative added to the variant therefore fails to build until it
 * gets an overload of its own.
 */
#include "SimCall.h"

namespace sim {

namespace {

// The arguments of each kind of call in declaration order, as the text shows them.
using Values = std::vector<long long>;

Values values(std::monostate)
{
    return {};
}
Values values(const OpenArgs& a)
{
    return {a.index};
}
Values values(const ProgramDataArgs& a)
{
    return {a.signature1, a.signature2, a.version};
}
Values values(const XSeriesRecordArgs& a)
{
    // The device type comes after the record size only when the header held one, so the text shows
    // one number or two.
    Values out{a.recordSize};
    if (a.deviceType)
        out.push_back(*a.deviceType);
    return out;
}
Values values(const BitModeArgs& a)
{
    return {a.mask, a.mode};
}
Values values(const BaudRateArgs& a)
{
    return {a.baudRate};
}
Values values(const DataCharacteristicsArgs& a)
{
    return {a.wordLength, a.stopBits, a.parity};
}
Values values(const FlowControlArgs& a)
{
    return {a.flowControl, a.xon, a.xoff};
}
Values values(const LatencyTimerArgs& a)
{
    return {a.latency};
}
Values values(const USBParametersArgs& a)
{
    return {a.inTransferSize, a.outTransferSize};
}
Values values(const TimeoutsArgs& a)
{
    return {a.readTimeout, a.writeTimeout};
}
Values values(const PurgeArgs& a)
{
    return {a.mask};
}
Values values(const ReadArgs& a)
{
    return {a.count};
}
Values values(const WriteArgs& a)
{
    return {a.count};
}

} // namespace

std::string Call::text() const
{
    // All values are widened to long long, so unsigned DWORD and ULONG arguments print as positive
    // decimals. A call without arguments prints as its name followed by "()".
    const Values shown = std::visit([](const auto& a) { return values(a); }, args);
    std::string out = name + "(";
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += std::to_string(shown[i]);
    }
    return out + ")";
}

// The texts keep the order of the calls, so whole sequences can be compared at once.
std::vector<std::string> texts(const std::vector<Call>& calls)
{
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const Call& call : calls)
        out.push_back(call.text());
    return out;
}

} // namespace sim
