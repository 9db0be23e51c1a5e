/*
 * Plugs a firmware that runs nothing but a BootloaderResponder onto the simulated bus and passes
 * bridge events to it. The plug overloads build a bridge config and a user signature, store the
 * signature in the responder, and keep only a weak link to the bridge the bus returns.
 */
#include "SimBootloaderDevice.h"

#include "SimBus.h"

#include <vector>

namespace sim {

std::shared_ptr<BootloaderDevice> BootloaderDevice::plug(FT_DEVICE chip, const std::string& serialNumber,
                                                         std::uint16_t firmwareMajor,
                                                         std::uint16_t firmwareMinor)
{
    BridgeConfig config;
    config.chip = chip;
    config.serialNumber = serialNumber;
    config.description = "USB Camera";
    // The description is fixed, and the same serial number goes to both the bridge and the
    // signature.
    return plug(config, UserSignature::forDevice(serialNumber, firmwareMajor, firmwareMinor));
}

std::shared_ptr<BootloaderDevice> BootloaderDevice::plug(const BridgeConfig& bridge,
                                                         const UserSignature& signature)
{
    auto device = std::make_shared<BootloaderDevice>();
    // The signature is set before the device is handed to the bus.
    device->m_bootloader.setUserSignature(signature);
    device->m_bridge = Bus::instance().plug(bridge, device);
    return device;
}

BootloaderDevice::BootloaderDevice() = default;

int BootloaderDevice::commandChannel(const Bridge& bridge)
{
    // The command channel is the last one: 1 (B) on a two-channel bridge, 0 on a single-channel
    // one.
    return bridge.channelCount() - 1;
}

void BootloaderDevice::connected(Bridge&)
{
    m_bootloader.restart();
}

void BootloaderDevice::received(Bridge& bridge, int channel, const std::uint8_t* data, std::size_t size)
{
    if (channel != commandChannel(bridge))
        return;
    std::vector<std::uint8_t> reply;
    const bool restart = m_bootloader.receive(data, size, reply);
    // Any reply is sent before re-enumeration is triggered, so an accepted Reset still has its
    // answer sent first.
    if (!reply.empty())
        bridge.channel(channel).send(reply);
    if (restart)
        bridge.reenumerate();
}

} // namespace sim
