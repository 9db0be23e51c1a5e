#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// Ends the program with a message when a test has not finished in time, so
// that a wait that never ends fails the suite rather than hang it. Standard
// library and GoogleTest only, so tests of every layer (and of the exported
// library, which see no Qt header) can use it.
class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
                std::fprintf(stderr, "Watchdog: %s.%s still running after %d s\n",
                             test ? test->test_suite_name() : "?", test ? test->name() : "?",
                             int(limit.count()));
                std::fflush(stderr);
                std::abort();
            }
        })
    {}

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};
