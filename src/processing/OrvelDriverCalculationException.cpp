/*
 * Stores the message given at construction and returns it unchanged.
 */
#include "OrvelDriverCalculationException.h"

OrvelDriverCalculationException::OrvelDriverCalculationException(const QString& message) : m_message(message) {}

const QString& OrvelDriverCalculationException::getMessage() const
{
    return m_message;
}
