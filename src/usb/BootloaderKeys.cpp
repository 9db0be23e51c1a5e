/*
 * Resolves each bootloader key from its environment variable on every call, falls back to the
 * built-in text when the variable is unset or empty, checks the text's shape, and only then copies
 * it byte for byte into the caller's vector.
 */
#include "BootloaderKeys.h"

#include <QtGlobal>

#include <cctype>

namespace {
constexpr int s_keyLength = 36;
}

USBResult BootloaderKeys::accessKey(CT<unsigned char>::Vector& key)
{
    return readKey(s_accessKeyVariable, s_defaultAccessKey, key);
}

USBResult BootloaderKeys::unlockKey(CT<unsigned char>::Vector& key)
{
    return readKey(s_unlockKeyVariable, s_defaultUnlockKey, key);
}

bool BootloaderKeys::isKeyForm(const QByteArray& text)
{
    if (text.size() != s_keyLength)
        return false;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        // Positions 8, 13, 18 and 23 are where the 8-4-4-4-12 groups meet; every other position
        // must be a hex digit, upper or lower case.
        const bool hyphenPosition = (i == 8 || i == 13 || i == 18 || i == 23);
        if (hyphenPosition ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

USBResult BootloaderKeys::readKey(const char* variable, const char* defaultValue, CT<unsigned char>::Vector& key)
{
    QByteArray text = qgetenv(variable);
    if (text.isEmpty())
        text = defaultValue;
    // On a malformed value the function returns before clearing, so the caller's vector keeps
    // whatever it held.
    if (!isKeyForm(text))
        return USBResult(QStringLiteral("The setting %1 is not a key of the form "
                                        "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX")
                             .arg(QLatin1String(variable)),
                         USBResult::Error);
    key.clear();
    key.reserve(text.size());
    for (char c : text)
        key.append(static_cast<unsigned char>(c));
    return USBResult();
}
