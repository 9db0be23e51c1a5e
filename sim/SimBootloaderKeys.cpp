/*
 * Reads each bootloader key from its environment variable at call time, so a later setenv affects
 * only key sets built afterwards.
 */
#include "SimBootloaderKeys.h"

#include <cstdlib>

namespace sim {

namespace {
std::string fromVariable(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}
} // namespace

BootloaderKeys BootloaderKeys::fromEnvironment()
{
    BootloaderKeys keys;
    keys.accessKey = fromVariable(AccessKeyVariable, DefaultAccessKey);
    keys.unlockKey = fromVariable(UnlockKeyVariable, DefaultUnlockKey);
    return keys;
}

} // namespace sim
