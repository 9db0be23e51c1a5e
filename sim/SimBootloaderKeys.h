#pragma once

#include <string>

namespace sim {

// The two keys an emulated bootloader expects, as 36-character GUID texts
// that travel as their ASCII bytes. Both come from the same environment
// variables the host library reads, with the same built-in defaults, so a
// test can change a key for both sides with one setenv before plugging.
struct BootloaderKeys
{
    static constexpr const char* AccessKeyVariable = "ORVEL_BOOTLOADER_ACCESS_KEY";
    static constexpr const char* UnlockKeyVariable = "ORVEL_BOOTLOADER_UNLOCK_KEY";
    static constexpr const char* DefaultAccessKey = "6F1C2A4E-93B7-4D58-A0E2-7C35B19D8F46";
    static constexpr const char* DefaultUnlockKey = "B3D9E817-25AC-4F60-9E1B-48C7D2A5F03E";
    static constexpr std::size_t KeySize = 36;

    std::string accessKey = DefaultAccessKey;
    std::string unlockKey = DefaultUnlockKey;

    // Unset or empty variables give the defaults; any other value is taken as it is.
    static BootloaderKeys fromEnvironment();
};

} // namespace sim
