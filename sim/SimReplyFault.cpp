/*
 * The factory functions fill a ReplyFault of one kind and leave the other fields at their
 * defaults. ReplyFaults holds at most one fault per command code and counts it down as take()
 * consumes it.
 */
#include "SimReplyFault.h"

namespace sim {

ReplyFault ReplyFault::withStatus(std::uint8_t status, int times)
{
    ReplyFault fault;
    fault.kind = Status;
    fault.status = status;
    fault.times = times;
    return fault;
}

ReplyFault ReplyFault::noReply(int times)
{
    ReplyFault fault;
    fault.kind = NoReply;
    fault.times = times;
    return fault;
}

ReplyFault ReplyFault::wrongLength(int lengthDelta, int times)
{
    ReplyFault fault;
    fault.kind = WrongLength;
    fault.lengthDelta = lengthDelta;
    fault.times = times;
    return fault;
}

void ReplyFaults::set(std::uint8_t code, const ReplyFault& fault)
{
    // A count of 0 removes any fault for the code instead of storing one that would never hit.
    if (fault.times == 0)
        m_faults.erase(code);
    else
        m_faults[code] = fault;
}

void ReplyFaults::clear()
{
    m_faults.clear();
}

std::optional<ReplyFault> ReplyFaults::take(std::uint8_t code)
{
    const auto it = m_faults.find(code);
    if (it == m_faults.end())
        return std::nullopt;
    // The copy is made before the count drops, so a fault set for 2 hits two commands and is then
    // erased. A negative count never drops, so -1 hits until the code is cleared.
    const ReplyFault fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0)
        m_faults.erase(it);
    return fault;
}

} // namespace sim
