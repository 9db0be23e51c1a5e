#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

// Runs work on a thread of its own so that the test thread only ever waits
// with a bound. A thread still stuck when the object goes ends the program
// with a message rather than hang the suite.
class TestThread
{
public:
    explicit TestThread(std::function<void()> work)
    {
        std::packaged_task<void()> task(std::move(work));
        m_done = task.get_future();
        m_thread = std::thread(std::move(task));
    }

    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    ~TestThread()
    {
        if (!finishedWithin(std::chrono::seconds(20))) {
            std::fprintf(stderr, "TestThread: work still blocked after 20 s\n");
            std::abort();
        }
        m_thread.join();
    }

    bool finishedWithin(std::chrono::milliseconds limit)
    {
        return m_done.wait_for(limit) == std::future_status::ready;
    }

private:
    std::future<void> m_done;
    std::thread m_thread;
};

using namespace std::chrono_literals;

// A generous bound for what must happen soon; a fault shows as a failed wait,
// while a slow machine merely uses more of it.
constexpr std::chrono::milliseconds s_soon = 10s;
// How long a test looks for something that must not happen; a slow machine
// can only make such a check miss a fault, never fail a sound build.
constexpr std::chrono::milliseconds s_while = 100ms;

// Polls `condition` until it holds or `limit` has passed.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = s_soon)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}
