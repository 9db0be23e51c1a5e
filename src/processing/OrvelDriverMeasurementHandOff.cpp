#include "OrvelDriverMeasurementHandOff.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define ORVEL_CPU_RELAX() _mm_pause()
#else
#define ORVEL_CPU_RELAX() static_cast<void>(0)
#endif

namespace {
// How long a side keeps looking at the slot before it goes to sleep. A
// wake-up costs several microseconds, on a virtual machine tens of them:
// far more than the whole hand-off of an item, so a short spin saves the
// wake-ups of a loop that keeps pace. It is kept well below the time one
// scan takes to decode and preprocess, though: both sides of the slot wait
// on each other once per item, and a longer spin only burns processor time
// that the consumer and stream threads need when the cores are shared.
const std::chrono::microseconds s_spinTime(5);
// A sleeping producer looks at the slot again this often on its own;
// closing, opening and every taken item wake it at once.
const std::chrono::milliseconds s_producerRecheck(100);

// True as soon as `done` holds, false when `limit` has passed first.
template <typename Condition>
bool spinUntil(Condition done, std::chrono::microseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done())
                return true;
            ORVEL_CPU_RELAX();
        }
        if (std::chrono::steady_clock::now() >= end)
            return done();
    }
}
} // namespace

OrvelDriverMeasurementHandOff::OrvelDriverMeasurementHandOff()
    : m_state(state(0, Closed))
    , m_sleepingProducers(0)
    , m_sleepingConsumers(0)
    , m_pdProducersInside(0)
{}

void OrvelDriverMeasurementHandOff::putCameraScan(int cameraNumber,
                                                  const OrvelDriverMeasurementPacket& packet)
{
    Item item;
    item.kind = Item::CameraScan;
    item.cameraNumber = cameraNumber;
    // Implicitly shared: no pixel data is copied on the way to the loop.
    item.packet = packet;
    put(item);
}

void OrvelDriverMeasurementHandOff::putPDValue(int pdEntryKey, double value, bool flag)
{
    Item item;
    item.kind = Item::PDValue;
    item.pdKey = pdEntryKey;
    item.value = value;
    item.flag = flag;
    // Counted before the state is read, so that a consumer that finds the
    // slot free and no PD producer inside knows no value was on its way.
    ++m_pdProducersInside;
    put(item);
    --m_pdProducersInside;
}

void OrvelDriverMeasurementHandOff::put(Item& item)
{
    quint32 current = m_state.load();
    if (phaseOf(current) == Closed)
        return;
    const quint32 generation = generationOf(current);
    // The slot is free for this producer, or its generation has ended.
    const auto mayGoOn = [this, generation] {
        const quint32 now = m_state.load();
        return generationOf(now) != generation || phaseOf(now) == Free || phaseOf(now) == Closed;
    };

    for (;;) {
        current = m_state.load();
        if (generationOf(current) != generation || phaseOf(current) == Closed)
            return;
        if (phaseOf(current) == Free) {
            // Claiming, filling and announcing: closing waits while the slot
            // is being filled, and a claim fails once the generation ended.
            if (m_state.compare_exchange_weak(current, state(generation, Filling))) {
                m_slot = std::move(item);
                m_state.store(state(generation, Full));
                wake(m_slotFilled, m_sleepingConsumers, false);
                return;
            }
            continue;
        }
        if (spinUntil(mayGoOn, s_spinTime))
            continue;
        std::unique_lock<std::mutex> lock(m_sleepMutex);
        ++m_sleepingProducers;
        m_slotFreed.wait_for(lock, s_producerRecheck, mayGoOn);
        --m_sleepingProducers;
    }
}

void OrvelDriverMeasurementHandOff::open()
{
    close();
    m_state.store(state(generationOf(m_state.load()) + 1, Free));
    // A producer still asleep from an earlier generation leaves now.
    wake(m_slotFreed, m_sleepingProducers, true);
}

bool OrvelDriverMeasurementHandOff::take(Item& item, int waitMilliseconds)
{
    const auto ready = [this] {
        const Phase phase = phaseOf(m_state.load());
        return phase == Full || phase == Closed;
    };
    if (waitMilliseconds > 0 && !ready()) {
        const std::chrono::milliseconds wait(waitMilliseconds);
        if (!spinUntil(ready, std::min<std::chrono::microseconds>(s_spinTime, wait))) {
            std::unique_lock<std::mutex> lock(m_sleepMutex);
            ++m_sleepingConsumers;
            m_slotFilled.wait_for(lock, wait, ready);
            --m_sleepingConsumers;
        }
    }

    const quint32 current = m_state.load();
    if (phaseOf(current) != Full)
        return false;
    // Only the consumer leaves Full, so nobody changes the state meanwhile.
    item = std::move(m_slot);
    m_slot = Item();
    m_state.store(state(generationOf(current), Free));
    wake(m_slotFreed, m_sleepingProducers, false);
    return true;
}

void OrvelDriverMeasurementHandOff::close()
{
    quint32 current = m_state.load();
    for (;;) {
        if (phaseOf(current) == Closed)
            break;
        if (phaseOf(current) == Filling) {
            // A producer is copying its item in; it never waits while doing so.
            std::this_thread::yield();
            current = m_state.load();
            continue;
        }
        if (m_state.compare_exchange_weak(current, state(generationOf(current), Closed)))
            break;
    }
    m_slot = Item();
    wake(m_slotFreed, m_sleepingProducers, true);
    wake(m_slotFilled, m_sleepingConsumers, true);
}

bool OrvelDriverMeasurementHandOff::isOpen() const
{
    return phaseOf(m_state.load()) != Closed;
}

int OrvelDriverMeasurementHandOff::waitingProducers() const
{
    return m_sleepingProducers.load();
}

bool OrvelDriverMeasurementHandOff::holdsItemOf(int kind, int device) const
{
    // A full slot changes only when the consumer takes its item, so the
    // item is read here as take reads it.
    if (phaseOf(m_state.load()) != Full || m_slot.kind != kind)
        return false;
    return device == (kind == Item::CameraScan ? m_slot.cameraNumber : m_slot.pdKey);
}

bool OrvelDriverMeasurementHandOff::hasPDProducers() const
{
    return m_pdProducersInside.load() > 0;
}

void OrvelDriverMeasurementHandOff::wake(std::condition_variable& condition, const std::atomic<int>& sleepers,
                                         bool all)
{
    if (sleepers.load() == 0)
        return;
    // Under the mutex, so a sleeper between its last look and its wait
    // cannot miss it.
    std::lock_guard<std::mutex> lock(m_sleepMutex);
    if (all)
        condition.notify_all();
    else
        condition.notify_one();
}
