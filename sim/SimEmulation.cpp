#include "SimEmulation.h"

#include <atomic>
#include <mutex>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Device time is kept continuous across changes of the scale: each change
// starts a new segment at the device time reached so far.
struct Timeline
{
    std::mutex mutex;
    Clock::time_point segmentStart = Clock::now();
    double segmentDeviceNs = 0.0;
    double scale = 1.0;
};

Timeline& timeline()
{
    // Never destroyed, for device threads that outlive the other statics.
    static Timeline* s_timeline = new Timeline;
    return *s_timeline;
}

std::atomic<bool> s_paced{true};

double deviceNsLocked(const Timeline& t, Clock::time_point now)
{
    const double realNs = std::chrono::duration<double, std::nano>(now - t.segmentStart).count();
    return t.segmentDeviceNs + realNs / t.scale;
}

} // namespace

void Emulation::setTimeScale(double realPerDevice)
{
    if (!(realPerDevice > 0.0))
        return;
    Timeline& t = timeline();
    std::lock_guard<std::mutex> lock(t.mutex);
    const Clock::time_point now = Clock::now();
    t.segmentDeviceNs = deviceNsLocked(t, now);
    t.segmentStart = now;
    t.scale = realPerDevice;
}

double Emulation::timeScale()
{
    Timeline& t = timeline();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.scale;
}

void Emulation::setPacing(bool paced)
{
    s_paced = paced;
}

bool Emulation::pacing()
{
    return s_paced;
}

void Emulation::reset()
{
    setTimeScale(1.0);
    setPacing(true);
}

std::uint64_t Emulation::nowNs()
{
    Timeline& t = timeline();
    std::lock_guard<std::mutex> lock(t.mutex);
    return static_cast<std::uint64_t>(deviceNsLocked(t, Clock::now()));
}

Clock::time_point Emulation::realTimeOf(std::uint64_t deviceNs)
{
    Timeline& t = timeline();
    std::lock_guard<std::mutex> lock(t.mutex);
    const double realNs = (static_cast<double>(deviceNs) - t.segmentDeviceNs) * t.scale;
    // Far past and far future both clamp to something a timed wait can take.
    const double clamped = realNs < -1e15 ? -1e15 : (realNs > 1e15 ? 1e15 : realNs);
    return t.segmentStart
           + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(clamped));
}

} // namespace sim
