// Preloaded into the tests of the ThreadSanitizer configuration: stands in
// for the QMutex and QWaitCondition calls that our code reaches, forwards each
// to Qt and tells ThreadSanitizer what the call did.
//
// Qt 5 locks a QMutex with atomics and futexes inside the uninstrumented Qt
// library, so without this ThreadSanitizer sees no ordering between a thread
// that unlocks a QMutex and the next one that locks it. The locks Qt takes
// inside its own library are not seen here (Qt binds those calls to itself),
// which is why QWaitCondition::wait, which unlocks and relocks the caller's
// mutex inside Qt, is annotated as well.
//
// Each stand-in is a plain function under the C++ name of the Qt member it
// replaces, so that no compiler-generated code (base destructors, noexcept
// wrappers) comes between the caller and Qt. The real functions are
// found behind this library by name and Qt's symbol version.

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Function>
Function realFunction(const char* name)
{
    void* address = dlvsym(RTLD_NEXT, name, "Qt_5");
    if (!address) {
        std::fprintf(stderr, "orvel_tsan_qt: Qt has no %s: %s\n", name, dlerror());
        std::abort();
    }
    return reinterpret_cast<Function>(address);
}

#define ORVEL_REAL(type, name) static const auto real = realFunction<type>(name)

using MutexCall = void (*)(QMutex*);
using TryLockCall = bool (*)(QMutex*, int);
using DestroyCall = void (*)(void*);
using WaitCall = bool (*)(QWaitCondition*, QMutex*, unsigned long);
using WaitDeadlineCall = bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer);

void destroyMutex(void* mutex, DestroyCall real)
{
    __tsan_mutex_destroy(mutex, 0);
    real(mutex);
}

// QWaitCondition::wait unlocks the caller's mutex and locks it again before
// it returns, both inside Qt.
template <typename Wait>
bool waitUnlocked(QMutex* mutex, Wait wait)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    const bool woken = wait();
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
    return woken;
}

} // namespace

extern "C" {

void orvelMutexLock(QMutex* self) __asm__("_ZN6QMutex4lockEv");
void orvelMutexLock(QMutex* self)
{
    ORVEL_REAL(MutexCall, "_ZN6QMutex4lockEv");
    __tsan_mutex_pre_lock(self, 0);
    real(self);
    __tsan_mutex_post_lock(self, 0, 0);
}

void orvelMutexUnlock(QMutex* self) __asm__("_ZN6QMutex6unlockEv");
void orvelMutexUnlock(QMutex* self)
{
    ORVEL_REAL(MutexCall, "_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(self, 0);
    real(self);
    __tsan_mutex_post_unlock(self, 0);
}

bool orvelMutexTryLock(QMutex* self, int timeout) __asm__("_ZN6QMutex7tryLockEi");
bool orvelMutexTryLock(QMutex* self, int timeout)
{
    ORVEL_REAL(TryLockCall, "_ZN6QMutex7tryLockEi");
    __tsan_mutex_pre_lock(self, __tsan_mutex_try_lock);
    const bool locked = real(self, timeout);
    __tsan_mutex_post_lock(self, locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
    return locked;
}

// The complete-object and base-object destructors are separate symbols.
void orvelMutexDestroyComplete(void* self) __asm__("_ZN6QMutexD1Ev");
void orvelMutexDestroyComplete(void* self)
{
    ORVEL_REAL(DestroyCall, "_ZN6QMutexD1Ev");
    destroyMutex(self, real);
}

void orvelMutexDestroyBase(void* self) __asm__("_ZN6QMutexD2Ev");
void orvelMutexDestroyBase(void* self)
{
    ORVEL_REAL(DestroyCall, "_ZN6QMutexD2Ev");
    destroyMutex(self, real);
}

void orvelRecursiveMutexDestroyComplete(void* self) __asm__("_ZN15QRecursiveMutexD1Ev");
void orvelRecursiveMutexDestroyComplete(void* self)
{
    ORVEL_REAL(DestroyCall, "_ZN15QRecursiveMutexD1Ev");
    destroyMutex(self, real);
}

void orvelRecursiveMutexDestroyBase(void* self) __asm__("_ZN15QRecursiveMutexD2Ev");
void orvelRecursiveMutexDestroyBase(void* self)
{
    ORVEL_REAL(DestroyCall, "_ZN15QRecursiveMutexD2Ev");
    destroyMutex(self, real);
}

bool orvelConditionWait(QWaitCondition* self, QMutex* mutex,
                        unsigned long time) __asm__("_ZN14QWaitCondition4waitEP6QMutexm");
bool orvelConditionWait(QWaitCondition* self, QMutex* mutex, unsigned long time)
{
    ORVEL_REAL(WaitCall, "_ZN14QWaitCondition4waitEP6QMutexm");
    return waitUnlocked(mutex, [&] { return real(self, mutex, time); });
}

bool orvelConditionWaitDeadline(QWaitCondition* self, QMutex* mutex, QDeadlineTimer deadline) __asm__(
    "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
bool orvelConditionWaitDeadline(QWaitCondition* self, QMutex* mutex, QDeadlineTimer deadline)
{
    ORVEL_REAL(WaitDeadlineCall, "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    return waitUnlocked(mutex, [&] { return real(self, mutex, deadline); });
}

} // extern "C"
