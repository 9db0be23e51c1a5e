/*
 * A process-wide singleton that calls Bridge::vanish on one background thread for bridges queued
 * by weak reference, in request order. The thread starts with the first request, and a request
 * whose bridge no longer exists is skipped.
 */
#include "SimLifeWorker.h"

#include "SimBridge.h"

namespace sim {

LifeWorker& LifeWorker::instance()
{
    static LifeWorker s_worker;
    return s_worker;
}

LifeWorker::~LifeWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once m_stop is set, run returns without carrying out requests still in the queue.
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void LifeWorker::vanish(std::weak_ptr<Bridge> bridge)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vanishing.push_back(std::move(bridge));
        // The thread is created only for the first request; later requests reuse it.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    m_cv.notify_all();
}

void LifeWorker::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_stop || !m_vanishing.empty(); });
        if (m_stop)
            return;
        std::weak_ptr<Bridge> next = std::move(m_vanishing.front());
        m_vanishing.pop_front();
        // The lock is released around vanish so that new requests can be queued while a bridge
        // vanishes.
        lock.unlock();
        if (std::shared_ptr<Bridge> bridge = next.lock())
            bridge->vanish();
        lock.lock();
    }
}

} // namespace sim
