#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace sim {

// The trigger input of one emulated device: the device times (ns) of the
// triggers that reached it and that it has not acted on yet. The sync bus and
// the external-trigger hooks push; the device's own thread pops.
//
// A device that falls far behind loses triggers, as a real one would: beyond
// `capacity` waiting triggers, new ones are counted as lost and dropped.
//
// Thread-safe; its lock is a leaf (nothing else is taken under it), so it may
// be pushed while the pusher holds any other lock.
class TriggerQueue
{
public:
    static constexpr std::size_t DefaultCapacity = 1u << 20;

    explicit TriggerQueue(std::size_t capacity = DefaultCapacity);

    void push(std::uint64_t deviceNs);
    // Waits up to `timeout` for a trigger; false when none came.
    bool pop(std::uint64_t& deviceNs, std::chrono::milliseconds timeout);
    void clear();
    std::size_t size() const;
    std::uint64_t lost() const;
    // Wakes a thread waiting in pop() (it returns false).
    void interrupt();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::uint64_t> m_times;
    std::size_t m_capacity;
    std::uint64_t m_lost = 0;
    std::uint64_t m_interrupts = 0;
};

} // namespace sim
