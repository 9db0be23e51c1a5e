#pragma once

#include "CT.h"
#include "USBResult.h"

#include <QByteArray>

// The two keys the bootloader expects: the access key that precedes a reset or
// entering the bootloader, and the key that unlocks writes. Each is a setting
// read from the environment when it is used, so a deployment can change it
// without a rebuild; an unset or empty variable selects the built-in value.
class BootloaderKeys
{
public:
    static constexpr const char* s_accessKeyVariable = "ORVEL_BOOTLOADER_ACCESS_KEY";
    static constexpr const char* s_unlockKeyVariable = "ORVEL_BOOTLOADER_UNLOCK_KEY";
    static constexpr const char* s_defaultAccessKey = "6F1C2A4E-93B7-4D58-A0E2-7C35B19D8F46";
    static constexpr const char* s_defaultUnlockKey = "B3D9E817-25AC-4F60-9E1B-48C7D2A5F03E";

    // The key as it travels: its 36 ASCII bytes, no terminator. A setting that
    // is not in GUID form gives an error result and no key, so a mistyped value
    // never reaches the device.
    static USBResult accessKey(CT<unsigned char>::Vector& key);
    static USBResult unlockKey(CT<unsigned char>::Vector& key);

    // 8-4-4-4-12 hexadecimal digits joined by hyphens.
    static bool isKeyForm(const QByteArray& text);

private:
    static USBResult readKey(const char* variable, const char* defaultValue, CT<unsigned char>::Vector& key);
};
