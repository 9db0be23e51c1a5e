#pragma once

#include "SimChannel.h"
#include "SimFirmware.h"
#include "d2xx.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class Bus;

// The EEPROM of a bridge: what FT_EE_Read / FT_EEPROM_Read answer and
// FT_EE_Program / FT_EEPROM_Program write. The serial number is stored
// without a channel letter; the device list shows it from the EEPROM as it
// was at the bridge's last enumeration.
struct Eeprom
{
    bool programmed = true;
    std::string manufacturer = "FTDI";
    std::string manufacturerId = "FT";
    std::string description;
    std::string serialNumber;
    WORD vendorId = 0x0403;
    WORD productId = 0; // 0: the chip's usual product ID
    WORD maxPower = 90; // mA
    bool selfPowered = false;
    bool remoteWakeup = false;
};

struct BridgeConfig
{
    FT_DEVICE chip = FT_DEVICE_232R; // any value; only 6 (FT2232H) has two channels
    std::string serialNumber;        // without the channel letter
    std::string description;         // without the channel suffix
    bool programmed = true;          // false: a blank EEPROM, listed without serial number
    DWORD locationId = 0;            // 0: the bus picks one (a fresh 0xN0 base per bridge)
    DWORD deviceId = 0;              // 0: the chip's usual ID (0x04036010 for an FT2232H)

    static BridgeConfig ft232r(std::string serial, std::string description = "USB Camera");
    static BridgeConfig ft2232h(std::string serial, std::string description = "USB Camera");
    static BridgeConfig ft232h(std::string serial, std::string description = "USB Camera");
    static BridgeConfig ftX(std::string serial, std::string description = "USB Camera");
};

// One emulated bridge chip on the bus, created by Bus::plug(). Channel 0 is
// the only channel of a single-channel chip; an FT2232H has channel 0 = A
// (the FIFO stream channel, listed as "<serial>A", "<description> A") and
// channel 1 = B (the serial command channel, "<serial>B", "<description> B").
// Thread-safe.
class Bridge
{
public:
    static constexpr int ChannelA = 0;
    static constexpr int ChannelB = 1;

    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge();

    int id() const { return m_id; } // unique per plug, never reused
    FT_DEVICE chip() const { return m_chip; }
    DWORD deviceId() const { return m_deviceId; }
    DWORD locationId(int channel) const;
    int channelCount() const { return static_cast<int>(m_channels.size()); }
    Channel& channel(int index);
    Channel& fifo() { return channel(ChannelA); }             // FT2232H stream channel
    Channel& serial() { return channel(channelCount() - 1); } // command channel (B, or the only one)

    Bus& bus() const { return m_bus; }
    // The serial number and description a channel shows in the device list:
    // the EEPROM's identity as of the last enumeration, with the channel's
    // letter on an FT2232H.
    std::string listSerialNumber(int channel) const;
    std::string listDescription(int channel) const;

    Eeprom eeprom() const;
    // Rewrites the EEPROM without re-enumerating: the device list keeps the
    // old identity until the port is cycled.
    void setEeprom(const Eeprom& eeprom);

    void setFirmware(std::shared_ptr<Firmware> firmware);
    std::shared_ptr<Firmware> firmware() const;

    // Off the bus: no longer listed, handles open on it fail every call with
    // FT_IO_ERROR (a blocked FT_Read wakes), queued bytes are lost.
    void vanish();
    // Back on the bus as a new instance: listed again, channels closed (old
    // handles stay dead; FT_Close on them still succeeds).
    void reappear();
    bool isPresent() const;
    // The device drops off and re-enumerates (what FT_CyclePort does, or a
    // device reset): vanish, re-read the list identity from the EEPROM, and
    // come back after the bus's re-enumeration delay. With a departure delay
    // on the bus it drops off that much later (see Bus::setDepartureDelay).
    void reenumerate();
    // Removes the bridge from the bus for good.
    void unplug();
    // How many times the bridge has (re-)entered the bus.
    int enumerations() const;

private:
    friend class Bus;

    Bridge(Bus& bus, int id, const BridgeConfig& config, std::shared_ptr<Firmware> firmware);

    // Makes a change of the bridge's life under the callback lock and the
    // bus lock, then, when the change says so, tells the firmware with only
    // the callback lock held.
    template <typename Change>
    void changeLife(Change changeLocked, void (Firmware::*tell)(Bridge&));
    // Off the bus / on it again, together with every channel.
    void leaveLocked();
    void enterLocked();
    void takeIdentityLocked();
    // The drop-off and return of reenumerate, now.
    void reenumerateNow();
    std::string channelSerialLocked(int channel) const;
    std::string channelDescriptionLocked(int channel) const;

    Bus& m_bus;
    const int m_id;
    const FT_DEVICE m_chip;
    const DWORD m_deviceId;
    DWORD m_locationBase = 0;
    std::vector<std::unique_ptr<Channel>> m_channels;

    // Guarded by the bus mutex.
    Eeprom m_eeprom;
    std::string m_listSerial; // identity as enumerated
    std::string m_listDescription;
    bool m_present = true;
    bool m_unplugged = false;
    std::chrono::steady_clock::time_point m_listedFrom;
    int m_generation = 0;
    int m_enumerations = 1;
    std::shared_ptr<Firmware> m_firmware;

    // Serialises firmware callbacks and lifecycle changes; taken before the
    // bus mutex (and so before any channel's lock), never while holding it.
    mutable std::recursive_mutex m_firmwareMutex;
};

} // namespace sim
