#pragma once

#include <chrono>
#include <cstdint>

namespace sim {

// Settings shared by every emulated camera and PD module of the process: the
// device clock and how devices pace themselves.
//
// Device time is emulated time in nanoseconds since the process first asked
// for it; it runs at real time divided by the time scale. Tick counters in
// streams, integration times, trigger periods and the trigger delay are all
// measured in device time, so a test can run a 100 ms integration in 1 ms of
// real time with setTimeScale(0.01).
//
// With pacing off, a device that paces itself (internal trigger or free
// running) produces its scans as fast as the host takes them; its device
// time still advances by one trigger period per scan, so tick counters stay
// what a paced device would send. Followers of the sync bus and external
// triggers are unaffected: they go at the pace of their triggers.
//
// Tests that change these call reset() in their set-up and tear-down (next to
// Bus::reset()). Thread-safe; devices read the values when they need them, a
// change mid-run applies from the next scan on.
class Emulation
{
public:
    // Real time per device time: 1 (default) real time, 0.01 a hundred times
    // faster, 10 ten times slower. Values of 0 or below are ignored.
    static void setTimeScale(double realPerDevice);
    static double timeScale();

    // True by default.
    static void setPacing(bool paced);
    static bool pacing();

    // Time scale 1, pacing on.
    static void reset();

    // Device time now.
    static std::uint64_t nowNs();
    // The real moment at which device time reaches `deviceNs`.
    static std::chrono::steady_clock::time_point realTimeOf(std::uint64_t deviceNs);
};

} // namespace sim
