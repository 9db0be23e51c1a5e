/*
 * Keeps, under one mutex, the set of busy device ids and the errors of the current run. An
 * out-of-memory flag stands in for the out-of-memory result so that recording it needs no
 * allocation. acquire and release mark ids, isBusy and getBusyIds read them, addError and
 * addCaughtException record failures, and getErrors or getNettResult read them back. clear resets
 * all three before the next run.
 */
#include "OrvelDriverThreadContext.h"

#include <QMutexLocker>

#include <exception>
#include <new>

OrvelDriverThreadContext::OrvelDriverThreadContext() {}

void OrvelDriverThreadContext::acquire(int id)
{
    QMutexLocker lock(&m_mutex);
    m_busyIds.insert(id);
}

void OrvelDriverThreadContext::release(int id)
{
    QMutexLocker lock(&m_mutex);
    m_busyIds.remove(id);
}

bool OrvelDriverThreadContext::isBusy() const
{
    QMutexLocker lock(&m_mutex);
    return !m_busyIds.isEmpty();
}

QSet<int> OrvelDriverThreadContext::getBusyIds() const
{
    QMutexLocker lock(&m_mutex);
    QSet<int> ids = m_busyIds;
    // Qt containers share data when copied; without detach, the next remove on m_busyIds would
    // first have to copy that shared data.
    ids.detach();
    return ids;
}

void OrvelDriverThreadContext::addError(const USBResult& result)
{
    QMutexLocker lock(&m_mutex);
    if (result.isOutOfMemory()) {
        m_outOfMemory = true;
        return;
    }
    m_errors.append(result);
}

void OrvelDriverThreadContext::addCaughtException() noexcept
{
    try {
        try {
            // Rethrows the exception being handled so that the clauses below sort it by type;
            // outside a catch block this would call std::terminate.
            throw;
        } catch (const std::bad_alloc&) {
            addError(USBResult::outOfMemory());
        } catch (const std::exception& e) {
            addError(USBResult(QStringLiteral("Internal error: %1").arg(QString::fromLocal8Bit(e.what())),
                               USBResult::Error));
        } catch (...) {
            addError(USBResult(QStringLiteral("Internal error."), USBResult::Error));
        }
    } catch (...) {
        // The error's own text found no memory.
        addError(USBResult::outOfMemory());
    }
}

bool OrvelDriverThreadContext::hasErrors() const
{
    QMutexLocker lock(&m_mutex);
    return m_outOfMemory || !m_errors.isEmpty();
}

QVector<USBResult> OrvelDriverThreadContext::getErrors() const
{
    QMutexLocker lock(&m_mutex);
    QVector<USBResult> errors = m_errors;
    // The flag is a bool, so three out-of-memory reports still give one entry at the end.
    if (m_outOfMemory)
        errors.append(USBResult::outOfMemory());
    return errors;
}

void OrvelDriverThreadContext::clear()
{
    QMutexLocker lock(&m_mutex);
    m_errors.clear();
    m_outOfMemory = false;
    m_busyIds.clear();
}

USBResult OrvelDriverThreadContext::getNettResult() const
{
    QMutexLocker lock(&m_mutex);
    if (m_outOfMemory)
        return USBResult::outOfMemory();
    if (m_errors.isEmpty())
        return USBResult();

    // The set drops duplicate descriptions, so errors "A", "B", "A" give two lines; set iteration
    // order is not the order in which they were added.
    QSet<QString> descriptions;
    for (const USBResult& error : m_errors)
        descriptions.insert(error.getDescription());

    QString text;
    for (const QString& description : descriptions) {
        // Empty descriptions add no line; the others are separated by newlines.
        if (description.isEmpty())
            continue;
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += description;
    }
    text += QStringLiteral("\nCheck the camera settings and connections.");
    text += QStringLiteral("\nTry resetting the devices, when the measurement fails repeatedly.");
    return USBResult(text, USBResult::Error);
}
