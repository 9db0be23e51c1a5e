// Shows that the ThreadSanitizer configuration sees through Qt's locks both
// ways: accesses ordered by a QMutex (locked, recursive, tried, handed over
// through a QWaitCondition) give no report, while an access made without the
// lock and two mutexes taken in opposite orders are reported.
//
//   tsan_PlantedRaces <locked|recursive|trylock|condition|race|inversion>
//
// Without the preloaded annotations every clean mode is reported as a race.

#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace {

constexpr int s_rounds = 2000;

// Two threads at once; the shared counter is only ever touched by them.
int bothAtOnce(const std::function<void(int& counter, bool first)>& work)
{
    int counter = 0;
    std::thread a([&] { work(counter, true); });
    std::thread b([&] { work(counter, false); });
    a.join();
    b.join();
    return counter;
}

int locked()
{
    QMutex mutex;
    return bothAtOnce([&](int& counter, bool) {
        for (int i = 0; i < s_rounds; ++i) {
            QMutexLocker locker(&mutex);
            ++counter;
        }
    });
}

int recursive()
{
    QMutex mutex(QMutex::Recursive);
    return bothAtOnce([&](int& counter, bool) {
        for (int i = 0; i < s_rounds; ++i) {
            QMutexLocker outer(&mutex);
            QMutexLocker inner(&mutex);
            ++counter;
        }
    });
}

int tryLock()
{
    QMutex mutex;
    return bothAtOnce([&](int& counter, bool) {
        for (int i = 0; i < s_rounds; ++i) {
            while (!mutex.tryLock())
                std::this_thread::yield();
            ++counter;
            mutex.unlock();
        }
    });
}

// The value is written outside the lock and handed over by the condition.
int condition()
{
    QMutex mutex;
    QWaitCondition changed;
    bool ready = false;
    int value = 0;
    std::thread producer([&] {
        value = 42;
        QMutexLocker locker(&mutex);
        ready = true;
        changed.wakeAll();
    });
    int seen = 0;
    {
        QMutexLocker locker(&mutex);
        while (!ready)
            changed.wait(&mutex, 10000);
    }
    seen = value;
    producer.join();
    return seen;
}

// The second thread skips the lock.
int race()
{
    QMutex mutex;
    return bothAtOnce([&](int& counter, bool first) {
        for (int i = 0; i < s_rounds; ++i) {
            if (first) {
                QMutexLocker locker(&mutex);
                ++counter;
            } else {
                ++counter;
            }
        }
    });
}

// One thread takes a then b, a later one b then a: never at the same time,
// so it cannot hang here, but the order is one that can deadlock.
int inversion()
{
    QMutex a;
    QMutex b;
    int counter = 0;
    std::thread first([&] {
        QMutexLocker lockA(&a);
        QMutexLocker lockB(&b);
        ++counter;
    });
    first.join();
    std::thread second([&] {
        QMutexLocker lockB(&b);
        QMutexLocker lockA(&a);
        ++counter;
    });
    second.join();
    return counter;
}

} // namespace

int main(int argc, char** argv)
{
    const struct
    {
        const char* name;
        int (*run)();
    } modes[] = {{"locked", locked},       {"recursive", recursive}, {"trylock", tryLock},
                 {"condition", condition}, {"race", race},           {"inversion", inversion}};
    for (const auto& mode : modes) {
        if (argc == 2 && std::strcmp(argv[1], mode.name) == 0) {
            std::printf("%s: done (%d)\n", mode.name, mode.run());
            return 0;
        }
    }
    std::fprintf(stderr, "usage: %s <locked|recursive|trylock|condition|race|inversion>\n", argv[0]);
    return 2;
}
