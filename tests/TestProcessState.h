#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

// What a test can see of its own process on Linux: its threads, open
// descriptors and memory. A thread that a library has joined or waited for may still be
// listed for a moment while the system finishes it (a QThread counts as
// finished before its system thread has exited), so counts are compared
// after waitUntil, not at once.

// The entries of a folder such as /proc/self/task or /proc/self/fd.
inline int processEntries(const char* folder)
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

// The address space this process has mapped (what RLIMIT_AS bounds) and the
// part of it resident in memory, in bytes.
struct ProcessMemory
{
    std::uint64_t mapped = 0;
    std::uint64_t resident = 0;
};

inline ProcessMemory processMemory()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t mappedPages = 0;
    std::uint64_t residentPages = 0;
    statm >> mappedPages >> residentPages;
    const std::uint64_t page = std::uint64_t(sysconf(_SC_PAGESIZE));
    return {mappedPages * page, residentPages * page};
}

inline int threadCount()
{
    return processEntries("/proc/self/task");
}

// The names of this process's threads, for a failure message.
inline std::string threadNames()
{
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(entry.path() / "comm"), name);
        names += " " + name;
    }
    return names;
}

// Polls the condition every 10 ms until it holds or the limit has passed;
// its last answer.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
