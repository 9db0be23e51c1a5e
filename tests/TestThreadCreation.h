#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

// While it lives, the process cannot create a thread: every new thread asks
// for a stack of nearly the whole address space, which no process can map,
// as when memory has run out, and pthread_create fails. Threads already
// running go on. Create the threads the test itself needs before.
class ThreadCreationFails
{
public:
    ThreadCreationFails()
    {
        pthread_attr_t unmappable;
        if (pthread_getattr_default_np(&m_kept) != 0 || pthread_attr_init(&unmappable) != 0
            || pthread_attr_setstacksize(&unmappable, SIZE_MAX & ~std::size_t(0xFFFFF)) != 0
            || pthread_setattr_default_np(&unmappable) != 0) {
            std::fprintf(stderr, "ThreadCreationFails: the default thread attributes cannot be set\n");
            std::abort();
        }
        pthread_attr_destroy(&unmappable);
    }
    ~ThreadCreationFails()
    {
        pthread_setattr_default_np(&m_kept);
        pthread_attr_destroy(&m_kept);
    }
    ThreadCreationFails(const ThreadCreationFails&) = delete;
    ThreadCreationFails& operator=(const ThreadCreationFails&) = delete;

private:
    pthread_attr_t m_kept;
};
