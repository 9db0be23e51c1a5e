/*
 * Keeps the socket-log switch in one static atomic; relaxed access orders no other memory.
 */
#include "USBFlags.h"

std::atomic<bool> USBFlags::s_socketLogEnabled{false};

void USBFlags::setSocketLogEnabled(bool enabled)
{
    s_socketLogEnabled.store(enabled, std::memory_order_relaxed);
}

bool USBFlags::isSocketLogEnabled()
{
    return s_socketLogEnabled.load(std::memory_order_relaxed);
}
