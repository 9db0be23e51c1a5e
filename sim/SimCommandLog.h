#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

// One item an emulated device received on its command channel, with what it
// answered.
struct CommandRecord
{
    static constexpr int NoReply = -1;

    enum Kind
    {
        Frame,     // framed request: id, code, payload
        Immediate, // bootloader immediate instruction: code, payload, never answered
        Stray      // a byte that starts neither (code holds it)
    };

    Kind kind = Frame;
    std::uint32_t id = 0;
    std::uint8_t code = 0;
    std::vector<std::uint8_t> payload;
    bool bootloader = false;     // handled by the bootloader rather than the device's own command set
    int status = NoReply;        // the status byte answered, NoReply when none was sent
    std::size_t replyLength = 0; // data bytes of the reply
    std::chrono::steady_clock::time_point time;
};

// The commands a device received, oldest first. Thread-safe.
class CommandLog
{
public:
    void add(CommandRecord record);
    std::vector<CommandRecord> records() const;
    // Frames with this code only.
    std::vector<CommandRecord> withCode(std::uint8_t code) const;
    void clear();
    // Waits until at least `count` frames with this code were received;
    // false when the time ran out first.
    bool waitFor(std::uint8_t code, std::size_t count, std::chrono::milliseconds timeout) const;

private:
    std::size_t countLocked(std::uint8_t code) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<CommandRecord> m_records;
};

} // namespace sim
