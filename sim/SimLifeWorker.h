#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace sim {

class Bridge;

// Carries out changes of a bridge's life that an emulated device decides on
// its own threads (it vanishes after so many scans). Those threads may not
// change the bridge's life themselves: the bridge's disconnected() callback
// joins them. One process-wide thread does it for them, soon after the
// request, holding only a weak reference until then.
//
// Thread-safe.
class LifeWorker
{
public:
    static LifeWorker& instance();
    ~LifeWorker();

    void vanish(std::weak_ptr<Bridge> bridge);

private:
    LifeWorker() = default;
    void run();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::weak_ptr<Bridge>> m_vanishing;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace sim
