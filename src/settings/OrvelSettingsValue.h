#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

// Reads one value of a record's settings group. Text-based settings formats
// hand every value back as text written in the C locale; it is converted to
// the type of the default here, rather than later through the user's locale,
// where "2.45" may not be a number. Text that does not convert is kept as it
// is and read by the record's usual conversions.
class OrvelSettingsValue
{
public:
    OrvelSettingsValue() = delete;

    static QVariant read(QSettings& settings, const QString& key, const QVariant& defaultValue)
    {
        QVariant value = settings.value(key, defaultValue);
        if (value.userType() == QMetaType::QString && defaultValue.userType() != QMetaType::QString) {
            QVariant converted = value;
            if (converted.convert(defaultValue.userType()))
                value = converted;
        }
        return value;
    }
};
