/*
 * Stores a validity with a description, plus an out-of-memory flag that only outOfMemory sets.
 */
#include "USBResult.h"

USBResult::USBResult() : m_validity(Valid) {}

USBResult::USBResult(const QString& description, Validity validity)
    : m_validity(validity), m_description(description)
{
}

USBResult USBResult::outOfMemory()
{
    USBResult result(QStringLiteral("Out of memory."), Error);
    // The flag, not the text, marks this result: an Error built by hand with the same description
    // still reports false from isOutOfMemory.
    result.m_outOfMemory = true;
    return result;
}

bool USBResult::isOutOfMemory() const
{
    return m_outOfMemory;
}

bool USBResult::isValid() const
{
    return m_validity == Valid;
}

bool USBResult::isWarning() const
{
    return m_validity == Warning;
}

USBResult::Validity USBResult::getValidity() const
{
    return m_validity;
}

QString USBResult::getDescription() const
{
    return isValid() ? QStringLiteral("Success") : m_description;
}
