#pragma once

#include "USBResult.h"

#include <QMutex>
#include <QSet>
#include <QVector>

// Where the caller's thread, the protocol workers and the camera consumer
// threads meet: the set of devices busy with asynchronous work and the errors
// of the current download, capture or run. Its mutex is always the innermost
// lock; nothing here calls out while holding it.
class OrvelDriverThreadContext
{
public:
    OrvelDriverThreadContext();

    OrvelDriverThreadContext(const OrvelDriverThreadContext&) = delete;
    OrvelDriverThreadContext& operator=(const OrvelDriverThreadContext&) = delete;

    // Busy marks are not counted: one release frees however many acquires.
    void acquire(int id);
    void release(int id);
    bool isBusy() const;
    // The ids still marked busy, so that a waiter that gives up can name them.
    // A copy of its own: a release while the caller holds it allocates
    // nothing, so a worker whose allocation failed can still free its mark.
    QSet<int> getBusyIds() const;

    // Every added result counts as an error, whatever its validity. An
    // out-of-memory result (USBResult::outOfMemory) is only marked: adding
    // it allocates nothing, so a thread whose allocation failed can report
    // it.
    void addError(const USBResult& result);
    // Adds the exception being handled (only inside a catch block) as an
    // error: a failed allocation as the out-of-memory result, anything else
    // as an internal error naming it, or as the out-of-memory result when
    // even that text cannot be made. Throws nothing, so the end of a run or
    // a thread that caught it can always report it.
    void addCaughtException() noexcept;
    bool hasErrors() const;
    // The errors in the order added; the out-of-memory error last, once.
    QVector<USBResult> getErrors() const;

    void clear();

    // Valid without errors. When memory ran out, the out-of-memory error
    // alone: what failed after it follows from it, and the advice about
    // devices does not apply. Otherwise one error naming each distinct
    // description once, followed by two lines of advice.
    USBResult getNettResult() const;

private:
    QSet<int> m_busyIds;
    QVector<USBResult> m_errors;
    bool m_outOfMemory = false;
    mutable QMutex m_mutex;
};
