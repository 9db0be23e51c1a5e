/*
 * Appends command records under one mutex and hands out copies, so readers never see the vector
 * mid-change; add() wakes every waiter, and waitFor() re-counts matching frames after each wake
 * until the count is reached or the timeout passes.
 */
#include "SimCommandLog.h"

#include <utility>

namespace sim {

void CommandLog::add(CommandRecord record)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(std::move(record));
    }
    // Notified after unlocking, so woken waiters can take the mutex at once.
    m_cv.notify_all();
}

std::vector<CommandRecord> CommandLog::records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<CommandRecord> CommandLog::withCode(std::uint8_t code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CommandRecord> out;
    for (const CommandRecord& record : m_records)
        if (record.kind == CommandRecord::Frame && record.code == code)
            out.push_back(record);
    return out;
}

void CommandLog::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

// Caller must already hold m_mutex.
std::size_t CommandLog::countLocked(std::uint8_t code) const
{
    std::size_t count = 0;
    for (const CommandRecord& record : m_records)
        if (record.kind == CommandRecord::Frame && record.code == code)
            ++count;
    return count;
}

bool CommandLog::waitFor(std::uint8_t code, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return countLocked(code) >= count; });
}

} // namespace sim
