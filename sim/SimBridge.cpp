/*
 * Emulates a USB bridge chip on the bus: its channels, EEPROM and the identity the device list
 * shows. Per-chip traits supply the default device ID and the description listed for a blank
 * EEPROM. Lifecycle changes (vanish, reappear, reenumerate, unplug) all go through changeLife. It
 * mutates state under the firmware callback mutex and the bus mutex, then notifies the firmware
 * with only the callback mutex held. The listed serial and description are snapshots of the
 * EEPROM, taken only at construction and on re-enumeration.
 */
#include "SimBridge.h"

#include "SimBus.h"

#include <stdexcept>

namespace sim {

namespace {

struct ChipTraits
{
    FT_DEVICE chip;
    DWORD deviceId;
    const char* blankDescription; // what a blank EEPROM lists
};

// Chips without an entry get ID 0x04030000 and the generic description.
const ChipTraits s_chips[] = {
    {FT_DEVICE_232R, FT_ID_232R, "USB Serial Bridge"},
    {FT_DEVICE_2232H, FT_ID_2232H, "Dual USB Bridge"},
    {FT_DEVICE_232H, FT_ID_232H, "USB FIFO Bridge"},
    {FT_DEVICE_X_SERIES, FT_ID_X_SERIES, "USB Serial Bridge"},
};

// A linear search that returns null for chips absent from the table, so callers supply their own
// fallbacks.
const ChipTraits* traitsOf(FT_DEVICE chip)
{
    for (const ChipTraits& traits : s_chips)
        if (traits.chip == chip)
            return &traits;
    return nullptr;
}

// Every other field keeps its BridgeConfig default: programmed, location ID 0, device ID 0.
BridgeConfig makeConfig(FT_DEVICE chip, std::string serial, std::string description)
{
    BridgeConfig config;
    config.chip = chip;
    config.serialNumber = std::move(serial);
    config.description = std::move(description);
    return config;
}

} // namespace

BridgeConfig BridgeConfig::ft232r(std::string serial, std::string description)
{
    return makeConfig(FT_DEVICE_232R, std::move(serial), std::move(description));
}

BridgeConfig BridgeConfig::ft2232h(std::string serial, std::string description)
{
    return makeConfig(FT_DEVICE_2232H, std::move(serial), std::move(description));
}

BridgeConfig BridgeConfig::ft232h(std::string serial, std::string description)
{
    return makeConfig(FT_DEVICE_232H, std::move(serial), std::move(description));
}

BridgeConfig BridgeConfig::ftX(std::string serial, std::string description)
{
    return makeConfig(FT_DEVICE_X_SERIES, std::move(serial), std::move(description));
}

// The device ID comes from the config when nonzero, else from the chip table, else 0x04030000. The
// EEPROM then takes vendor 0x0403 and product 0x6010 from an ID of 0x04036010.
Bridge::Bridge(Bus& bus, int id, const BridgeConfig& config, std::shared_ptr<Firmware> firmware)
    : m_bus(bus)
    , m_id(id)
    , m_chip(config.chip)
    , m_deviceId(config.deviceId != 0
                     ? config.deviceId
                     : (traitsOf(config.chip) ? traitsOf(config.chip)->deviceId : 0x04030000u))
    , m_firmware(std::move(firmware))
{
    // Only the FT2232H gets two channels; every other chip value gets one.
    const int channels = config.chip == FT_DEVICE_2232H ? 2 : 1;
    for (int i = 0; i < channels; ++i)
        m_channels.emplace_back(new Channel(Channel::Key(), *this, i));
    m_eeprom.programmed = config.programmed;
    m_eeprom.serialNumber = config.serialNumber;
    m_eeprom.description = config.description;
    m_eeprom.productId = static_cast<WORD>(m_deviceId & 0xFFFF);
    m_eeprom.vendorId = static_cast<WORD>(m_deviceId >> 16);
    // A blank EEPROM still stores the serial and description, but takeIdentityLocked lists
    // neither.
    if (!config.programmed) {
        m_eeprom.manufacturer.clear();
        m_eeprom.manufacturerId.clear();
    }
    takeIdentityLocked();
}

void Bridge::takeIdentityLocked()
{
    const ChipTraits* traits = traitsOf(m_chip);
    // An unprogrammed bridge lists an empty serial and the chip's blank description, and an
    // unknown chip lists the generic one.
    m_listSerial = m_eeprom.programmed ? m_eeprom.serialNumber : std::string();
    m_listDescription = m_eeprom.programmed ? m_eeprom.description
                                            : (traits ? traits->blankDescription : "USB Serial Bridge");
}

Bridge::~Bridge() = default;

DWORD Bridge::locationId(int channel) const
{
    // Channels take consecutive location IDs from the base, so a base of 0x10 gives A 0x10 and B
    // 0x11.
    return m_locationBase + static_cast<DWORD>(channel);
}

Channel& Bridge::channel(int index)
{
    if (index < 0 || index >= channelCount())
        throw std::out_of_range("sim::Bridge::channel: no such channel");
    return *m_channels[static_cast<std::size_t>(index)];
}

Eeprom Bridge::eeprom() const
{
    std::lock_guard<std::mutex> lock(m_bus.m_mutex);
    return m_eeprom;
}

void Bridge::setEeprom(const Eeprom& eeprom)
{
    std::lock_guard<std::mutex> lock(m_bus.m_mutex);
    // The list identity is not re-read here, so the device list keeps the old serial until
    // reenumerateNow runs takeIdentityLocked.
    m_eeprom = eeprom;
}

void Bridge::setFirmware(std::shared_ptr<Firmware> firmware)
{
    // The callback mutex is taken before the bus mutex, and the firmware is notified outside the
    // bus lock. The old firmware hears disconnected before the new one hears connected, and only
    // while present.
    std::lock_guard<std::recursive_mutex> callbacks(m_firmwareMutex);
    std::shared_ptr<Firmware> previous;
    bool present;
    {
        std::lock_guard<std::mutex> lock(m_bus.m_mutex);
        previous = m_firmware;
        m_firmware = firmware;
        present = m_present;
    }
    if (present && previous)
        previous->disconnected(*this);
    if (present && firmware)
        firmware->connected(*this);
}

std::shared_ptr<Firmware> Bridge::firmware() const
{
    std::lock_guard<std::mutex> lock(m_bus.m_mutex);
    return m_firmware;
}

void Bridge::leaveLocked()
{
    m_present = false;
    // The generation is bumped on every departure, including a leave while already absent.
    ++m_generation;
    for (auto& channel : m_channels)
        channel->leaveBus(Channel::Key());
}

void Bridge::enterLocked()
{
    m_present = true;
    for (auto& channel : m_channels)
        channel->enterBus(Channel::Key());
}

template <typename Change>
void Bridge::changeLife(Change changeLocked, void (Firmware::*tell)(Bridge&))
{
    std::lock_guard<std::recursive_mutex> callbacks(m_firmwareMutex);
    std::shared_ptr<Firmware> firmware;
    {
        std::lock_guard<std::mutex> lock(m_bus.m_mutex);
        // A false result means nothing changed, and the firmware is not told.
        if (!changeLocked())
            return;
        firmware = m_firmware;
    }
    // The copied pointer is called without the bus mutex held, so firmware callbacks may use
    // accessors that lock it.
    if (firmware)
        (firmware.get()->*tell)(*this);
}

void Bridge::vanish()
{
    changeLife(
        [this] {
            if (!m_present)
                return false;
            leaveLocked();
            return true;
        },
        &Firmware::disconnected);
}

void Bridge::reappear()
{
    changeLife(
        [this] {
            // A bridge that is present or unplugged cannot reappear. The list identity is not
            // refreshed, and the bridge is listed immediately with no delay.
            if (m_present || m_unplugged)
                return false;
            enterLocked();
            m_listedFrom = std::chrono::steady_clock::now();
            ++m_enumerations;
            return true;
        },
        &Firmware::connected);
}

void Bridge::reenumerate()
{
    {
        std::lock_guard<std::mutex> lock(m_bus.m_mutex);
        // A true result means the bus will perform the departure later, so nothing happens now.
        if (m_bus.scheduleDepartureLocked(*this))
            return;
    }
    reenumerateNow();
}

void Bridge::reenumerateNow()
{
    // Both halves under one callback lock: nothing else changes the bridge's
    // life between the device leaving and coming back.
    std::lock_guard<std::recursive_mutex> callbacks(m_firmwareMutex);
    bool unplugged = false;
    changeLife(
        [this, &unplugged] {
            // The unplugged flag is captured so the return half is skipped for a bridge already
            // removed.
            unplugged = m_unplugged;
            if (unplugged)
                return false;
            // leaveLocked runs even when the bridge is absent, but disconnected is sent only if it
            // was present.
            const bool wasPresent = m_present;
            leaveLocked();
            return wasPresent;
        },
        &Firmware::disconnected);
    if (unplugged)
        return;
    // The return half always sends connected and refreshes the list identity. Listing starts only
    // after the bus's re-enumeration delay.
    changeLife(
        [this] {
            takeIdentityLocked();
            enterLocked();
            m_listedFrom = std::chrono::steady_clock::now() + m_bus.m_reenumerationDelay;
            ++m_enumerations;
            return true;
        },
        &Firmware::connected);
}

void Bridge::unplug()
{
    // The bus may hold the last owner: keep this bridge alive until the
    // callback lock has been released.
    std::shared_ptr<Bridge> self;
    // self holds the bridge until unplug returns, which is after changeLife has released the
    // callback mutex.
    changeLife(
        [this, &self] {
            if (m_unplugged)
                return false;
            const bool wasPresent = m_present;
            leaveLocked();
            m_unplugged = true;
            auto& bridges = m_bus.m_bridges;
            for (auto it = bridges.begin(); it != bridges.end(); ++it) {
                if (it->get() == this) {
                    self = *it;
                    bridges.erase(it);
                    break;
                }
            }
            // A bridge that had already vanished receives no second disconnected.
            return wasPresent;
        },
        &Firmware::disconnected);
}

bool Bridge::isPresent() const
{
    std::lock_guard<std::mutex> lock(m_bus.m_mutex);
    return m_present;
}

int Bridge::enumerations() const
{
    std::lock_guard<std::mutex> lock(m_bus.m_mutex);
    return m_enumerations;
}

std::string Bridge::listSerialNumber(int channel) const
{
    std::lock_guard<std::mutex> lock(m_bus.m_mutex);
    return channelSerialLocked(channel);
}

std::string Bridge::listDescription(int channel) const
{
    std::lock_guard<std::mutex> lock(m_bus.m_mutex);
    return channelDescriptionLocked(channel);
}

std::string Bridge::channelSerialLocked(int channel) const
{
    // Single-channel chips list the bare serial. On an FT2232H a serial X shows as XA on channel 0
    // and XB on any other index.
    if (m_chip != FT_DEVICE_2232H)
        return m_listSerial;
    return m_listSerial + (channel == ChannelA ? "A" : "B");
}

std::string Bridge::channelDescriptionLocked(int channel) const
{
    if (m_chip != FT_DEVICE_2232H)
        return m_listDescription;
    return m_listDescription + (channel == ChannelA ? " A" : " B");
}

} // namespace sim
