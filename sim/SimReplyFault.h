#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace sim {

// A reply an emulated device gets wrong on purpose, for one command code.
//   Status:      answers this status byte and no data; the command is not
//                performed (1 not recognised, 2 busy, 32 device busy, or any
//                other byte).
//   NoReply:     the command is swallowed: not performed, not answered.
//   WrongLength: performed and answered with status 0, but with lengthDelta
//                data bytes more (zeros appended) or fewer (cut from the end)
//                than the command's reply has.
// `times` is how many commands of that code it hits, from the next one on;
// -1 hits every one until cleared.
struct ReplyFault
{
    enum Kind
    {
        Status,
        NoReply,
        WrongLength
    };

    Kind kind = Status;
    std::uint8_t status = 1;
    int lengthDelta = 0;
    int times = -1;

    static ReplyFault withStatus(std::uint8_t status, int times = -1);
    static ReplyFault noReply(int times = -1);
    static ReplyFault wrongLength(int lengthDelta, int times = -1);
};

// The reply faults of one device, by command code. Not thread-safe: the
// device keeps it under its own lock.
class ReplyFaults
{
public:
    void set(std::uint8_t code, const ReplyFault& fault);
    void clear();
    // The fault that hits the command now received, counting it down.
    std::optional<ReplyFault> take(std::uint8_t code);

private:
    std::map<std::uint8_t, ReplyFault> m_faults;
};

} // namespace sim
