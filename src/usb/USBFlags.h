#pragma once

#include <atomic>

// Process-wide switches of the transport.
class USBFlags
{
public:
    USBFlags() = delete;

    // Switches the raw read log of the stream channels. Off by default; a host
    // sets it before it opens devices, but sockets read it on their own
    // threads, hence atomic.
    static void setSocketLogEnabled(bool enabled);
    static bool isSocketLogEnabled();

private:
    static std::atomic<bool> s_socketLogEnabled;
};
