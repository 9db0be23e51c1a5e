/*
 * CallbackFirmware forwards each callback to an optional std::function and does nothing when it is
 * empty; EchoFirmware sends every received byte straight back on its channel.
 */
#include "SimFirmware.h"

#include "SimBridge.h"

namespace sim {

void CallbackFirmware::connected(Bridge& bridge)
{
    if (onConnected)
        onConnected(bridge);
}

void CallbackFirmware::disconnected(Bridge& bridge)
{
    if (onDisconnected)
        onDisconnected(bridge);
}

void CallbackFirmware::opened(Bridge& bridge, int channel)
{
    if (onOpened)
        onOpened(bridge, channel);
}

void CallbackFirmware::closed(Bridge& bridge, int channel)
{
    if (onClosed)
        onClosed(bridge, channel);
}

void CallbackFirmware::received(Bridge& bridge, int channel, const uint8_t* data, std::size_t size)
{
    // The bytes are copied into a vector, so the callback may keep them after received() returns.
    if (onReceived)
        onReceived(bridge, channel, std::vector<uint8_t>(data, data + size));
}

void EchoFirmware::received(Bridge& bridge, int channel, const uint8_t* data, std::size_t size)
{
    bridge.channel(channel).send(data, size);
}

} // namespace sim
