#pragma once

#include "SimBootloaderResponder.h"
#include "SimBridge.h"
#include "SimFirmware.h"
#include "SimUserSignature.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

// A device that answers nothing but its bootloader: the firmware behind a
// bridge whose command channel (B of an FT2232H, the only channel otherwise)
// runs a BootloaderResponder. Bytes on an FT2232H's FIFO channel are ignored.
// An accepted Reset makes the bridge re-enumerate; every (re-)enumeration
// restarts the responder.
//
// Typical use in a test:
//     sim::Bus::instance().reset();
//     auto device = sim::BootloaderDevice::plug(FT_DEVICE_2232H, "KVBP01801", 5, 2);
//     device->bootloader().setInfoForm(sim::BootloaderResponder::InfoForm::TwoBytes);
//     ... open "KVBP01801B" through the D2XX calls and talk to it ...
//     device->bridge()->vanish();
class BootloaderDevice : public Firmware
{
public:
    // Plugs a bridge of the given chip whose EEPROM (and so the device list)
    // carries the serial number, with a bootloader whose user signature holds
    // the same serial number and the firmware version. The bootloader reads
    // its keys from the environment now.
    static std::shared_ptr<BootloaderDevice> plug(FT_DEVICE chip, const std::string& serialNumber,
                                                  std::uint16_t firmwareMajor, std::uint16_t firmwareMinor);
    // The same with a bridge and a signature of the caller's making.
    static std::shared_ptr<BootloaderDevice> plug(const BridgeConfig& bridge, const UserSignature& signature);

    BootloaderDevice();

    BootloaderResponder& bootloader() { return m_bootloader; }
    // The bridge this device was plugged with (empty once the bus dropped it).
    std::shared_ptr<Bridge> bridge() const { return m_bridge.lock(); }
    // The channel the bootloader listens on.
    static int commandChannel(const Bridge& bridge);

    void connected(Bridge& bridge) override;
    void received(Bridge& bridge, int channel, const std::uint8_t* data, std::size_t size) override;

private:
    BootloaderResponder m_bootloader;
    std::weak_ptr<Bridge> m_bridge; // the bridge owns its firmware, not the other way round
};

} // namespace sim
