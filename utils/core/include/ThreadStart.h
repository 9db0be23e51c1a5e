#pragma once

#include <QThread>

// Starts the thread and tells whether it runs. When the system cannot create
// it (its resources ran out) Qt only prints a warning, and the thread is left
// neither running nor finished, which no thread that started can be once
// start() has returned: a caller that relies on the thread (to end a run, to
// give back a claim) learns of the failure here instead of waiting for ever.
inline bool startQThread(QThread& thread, QThread::Priority priority = QThread::InheritPriority)
{
    thread.start(priority);
    return thread.isRunning() || thread.isFinished();
}
