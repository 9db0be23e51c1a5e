#pragma once

#include "Variant.h"

#include <QMetaType>
#include <QtGlobal>

#include <cmath>

// Conversions from property values to the unsigned integers of raw device
// records. A number that the field cannot carry (negative, NaN, too large)
// saturates at the field's bounds (SaturatingConversion.h) instead of wrapping
// into a different, plausible-looking setting on the device.
class OrvelRawValue
{
public:
    OrvelRawValue() = delete;

    // A property's integer, truncated toward zero, for fields that carry its
    // low bits. Values without an integer (NaN, infinities, unreadable text)
    // give 0; unlike toInt() this keeps the unsigned 32-bit values that a
    // decoded record stores.
    static qint64 integer(const Variant& value)
    {
        if (value.userType() == QMetaType::QString)
            return value.toInt();
        bool ok = false;
        const double number = value.QVariant::toDouble(&ok);
        if (!ok || !(number > -9.0e18 && number < 9.0e18))
            return 0;
        return static_cast<qint64>(number);
    }

    // The integer of a property read with toInt() (NaN, infinities and values
    // beyond int read as 0), clamped into [minimum, maximum].
    static int clampedInt(const Variant& value, int minimum, int maximum)
    {
        return qBound(minimum, value.toInt(), maximum);
    }

    // A flag property. Flags are stored as bool or int; a settings file hands
    // them back as the text "true" or "false", which toInt() cannot read.
    static bool flag(const Variant& value)
    {
        if (value.userType() == QMetaType::QString)
            return value.QVariant::toBool();
        return value.toInt() != 0;
    }
};
