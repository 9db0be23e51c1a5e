#pragma once

#include <QLocale>
#include <QString>
#include <QVariant>

#include <cmath>

// A QVariant whose text and number conversions follow the user's locale and
// ignore blanks, so that a value typed into a script ("1 250", "2,5" in a
// German locale) reads as the number the user meant.
class Variant : public QVariant
{
public:
    using QVariant::QVariant;

    Variant() = default;
    Variant(const QVariant& other) : QVariant(other) {}
    Variant(QVariant&& other) noexcept : QVariant(std::move(other)) {}

    QString toString() const
    {
        if (isFloatingPoint())
            return QLocale().toString(QVariant::toDouble(), 'g', 6).remove(QLatin1Char(' '));
        return QVariant::toString();
    }

    double toDouble(bool* ok = nullptr) const
    {
        if (userType() == QMetaType::QString)
            return QLocale().toDouble(withoutBlanks(), ok);
        return QVariant::toDouble(ok);
    }

    // A number that has no int value (NaN, infinite, beyond the int range)
    // reads as 0 and reports failure rather than producing an arbitrary int.
    int toInt(bool* ok = nullptr) const
    {
        if (userType() == QMetaType::QString)
            return QLocale().toInt(withoutBlanks(), ok);

        bool converted = false;
        const double value = QVariant::toDouble(&converted);
        const bool representable = converted && std::isfinite(value)
            && value > -2147483649.0 && value < 2147483648.0;
        if (ok)
            *ok = representable;
        return representable ? static_cast<int>(value) : 0;
    }

private:
    bool isFloatingPoint() const
    {
        const int type = userType();
        return type == QMetaType::Double || type == QMetaType::Float;
    }

    QString withoutBlanks() const
    {
        return QVariant::toString().remove(QLatin1Char(' '));
    }
};
