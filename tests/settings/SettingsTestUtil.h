#pragma once

#include "CT.h"

#include <QString>
#include <QStringList>

#include <string>

// Byte vectors written and shown as "0A 00 FF" so table rows read like the
// device records they stand for.
inline CT<unsigned char>::Vector hexBytes(const char* text)
{
    CT<unsigned char>::Vector bytes;
    const QStringList parts = QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& part : parts)
        bytes.append(static_cast<unsigned char>(part.toUInt(nullptr, 16)));
    return bytes;
}

inline std::string toHex(const CT<unsigned char>::Vector& bytes)
{
    QStringList parts;
    for (unsigned char byte : bytes)
        parts.append(QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper());
    return parts.join(QLatin1Char(' ')).toStdString();
}
