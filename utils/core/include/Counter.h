#pragma once

#include <atomic>

// Process-wide source of request ids. Requests are built on several threads
// and replies are matched by id, so drawing an id is a single atomic step.
// Ids start above 100; 0 stays free for unsolicited packets.
class Counter
{
public:
    static int getNextId() { return s_current.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    static inline std::atomic<int> s_current{100};
};
