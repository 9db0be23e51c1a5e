/*
 * Simulates the FT_ device library on a process-wide Bus that owns plugged bridges, open handles
 * keyed by handle value, a record of calls, injected faults and queued departures, all guarded by
 * m_mutex. Most handle-based calls take that lock and resolve the handle through beginCallLocked
 * and handleLocked, which apply injected faults and reject handles of a departed or reenumerated
 * bridge. They then run their body and pass a Call to recordLocked. Firmware hooks for connect,
 * open, close and received bytes run after m_mutex is released, under the bridge's recursive
 * firmware mutex. Reads wait without the bus lock, and the device-list calls and open first settle
 * queued departures.
 */
#include "SimBus.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// checkXSeriesRecord demands size == sizeof(FT_EEPROM_X_SERIES), so a build against headers with
// another layout stops here instead of rejecting every host record at run time.
static_assert(sizeof(FT_EEPROM_X_SERIES) == 56, "the X-series EEPROM record is 56 bytes");

// m_handles is keyed by the handle's pointer value; handles are never dereferenced, since open
// makes them from the m_nextHandle counter.
uintptr_t keyOf(FT_HANDLE handle)
{
    return reinterpret_cast<uintptr_t>(handle);
}

// Copies a text into a caller's buffer of `size` bytes, always terminated.
void putText(char* buffer, std::size_t size, const std::string& text)
{
    if (!buffer || size == 0)
        return;
    // Example: "ABCDEF" into a buffer of size 4 copies "ABC" and puts the terminator at index 3; a
    // size of 1 yields an empty string.
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Reads a caller's text of at most `size - 1` characters (null: empty).
std::string takeText(const char* text, std::size_t size)
{
    if (!text)
        return std::string();
    std::size_t n = 0;
    // Stops at the terminator or after size - 1 characters, so an unterminated buffer of size 16
    // gives at most 15 characters and is read no further than index 14; size 0 gives an empty
    // string.
    while (n + 1 < size && text[n] != '\0')
        ++n;
    return std::string(text, n);
}

// The program-data record version each chip answers to.
struct EeVersion
{
    FT_DEVICE chip;
    DWORD version;
};
// Only these three chips have a program-data version; for any other chip, the X series included,
// eeVersionOf fails and checkProgramData answers FT_NOT_SUPPORTED.
const EeVersion s_eeVersions[] = {
    {FT_DEVICE_232R, FT_EE_VERSION_232R},
    {FT_DEVICE_2232H, FT_EE_VERSION_2232H},
    {FT_DEVICE_232H, FT_EE_VERSION_232H},
};

// Writes *version only on a match and leaves it untouched otherwise.
bool eeVersionOf(FT_DEVICE chip, DWORD* version)
{
    for (const EeVersion& entry : s_eeVersions) {
        if (entry.chip == chip) {
            *version = entry.version;
            return true;
        }
    }
    return false;
}

// The call record's arguments of a program-data record: its header.
CallArgs programDataArgs(const FT_PROGRAM_DATA* data)
{
    // A null record is logged with empty arguments; when the handle is valid, the body then
    // rejects it with FT_INVALID_PARAMETER.
    if (!data)
        return {};
    return ProgramDataArgs{data->Signature1, data->Signature2, data->Version};
}

// The call record's arguments of an X-series record: its size and, when it
// holds one, the device type of its header.
CallArgs xSeriesArgs(const FT_EEPROM_HEADER* header, DWORD size)
{
    XSeriesRecordArgs args;
    args.recordSize = size;
    // The device type is read only when the buffer is at least a header long, so a short record is
    // logged by its size alone.
    if (header && size >= sizeof(FT_EEPROM_HEADER))
        args.deviceType = header->deviceType;
    return args;
}

// The order of checks sets the status: a null record gives FT_INVALID_PARAMETER even on an
// unsupported chip, and an unsupported chip gives FT_NOT_SUPPORTED before the signatures are
// looked at.
FT_STATUS checkProgramData(FT_DEVICE chip, const FT_PROGRAM_DATA* data)
{
    DWORD version = 0;
    if (!data)
        return FT_INVALID_PARAMETER;
    if (!eeVersionOf(chip, &version))
        return FT_NOT_SUPPORTED;
    // Strict on purpose: a record of the wrong version for the chip is
    // answered with an error, so the host's choice of version is tested.
    if (data->Signature1 != FT_EE_SIGNATURE1 || data->Signature2 != FT_EE_SIGNATURE2
        || data->Version != version)
        return FT_INVALID_PARAMETER;
    return FT_OK;
}

// The chip comes first: any non-X-series device answers FT_NOT_SUPPORTED, even for a null record.
// On an X-series chip the record must be non-null, exactly sizeof(FT_EEPROM_X_SERIES) bytes and
// tagged with the X-series type; deviceType is read only once the size matched.
FT_STATUS checkXSeriesRecord(FT_DEVICE chip, const FT_EEPROM_HEADER* header, DWORD size)
{
    if (chip != FT_DEVICE_X_SERIES)
        return FT_NOT_SUPPORTED;
    if (!header || size != sizeof(FT_EEPROM_X_SERIES) || header->deviceType != FT_DEVICE_X_SERIES)
        return FT_INVALID_PARAMETER;
    return FT_OK;
}

// Both record kinds name their identity and power fields alike.
template <typename Record>
void putPower(Record& record, const Eeprom& eeprom)
{
    record.VendorId = eeprom.vendorId;
    record.ProductId = eeprom.productId;
    record.MaxPower = eeprom.maxPower;
    record.SelfPowered = eeprom.selfPowered ? 1 : 0;
    record.RemoteWakeup = eeprom.remoteWakeup ? 1 : 0;
}

// Inverse of putPower; any non-zero flag byte reads as true, so a record with SelfPowered = 2
// reads back later as 1.
template <typename Record>
void takePower(Eeprom& eeprom, const Record& record)
{
    eeprom.vendorId = record.VendorId;
    eeprom.productId = record.ProductId;
    eeprom.maxPower = record.MaxPower;
    eeprom.selfPowered = record.SelfPowered != 0;
    eeprom.remoteWakeup = record.RemoteWakeup != 0;
}

// The caller's four string buffers of an EEPROM call.
struct EepromTexts
{
    // Any of the four may be null: putText skips a null buffer and takeText reads it as empty.
    char* manufacturer;
    char* manufacturerId;
    char* description;
    char* serial;
};

// A blank EEPROM answers empty texts and says it is not programmed.
FT_STATUS putTexts(const Eeprom& eeprom, const EepromTexts& texts)
{
    const bool programmed = eeprom.programmed;
    // The texts are written even on a blank EEPROM, as empty strings, and each is cut to its
    // FT_EE_*_SIZE buffer including the terminator.
    putText(texts.manufacturer, FT_EE_MANUFACTURER_SIZE, programmed ? eeprom.manufacturer : "");
    putText(texts.manufacturerId, FT_EE_MANUFACTURER_ID_SIZE, programmed ? eeprom.manufacturerId : "");
    putText(texts.description, FT_EE_DESCRIPTION_SIZE, programmed ? eeprom.description : "");
    putText(texts.serial, FT_EE_SERIAL_NUMBER_SIZE, programmed ? eeprom.serialNumber : "");
    return programmed ? FT_STATUS(FT_OK) : FT_STATUS(FT_EEPROM_NOT_PROGRAMMED);
}

void takeTexts(Eeprom& eeprom, const EepromTexts& texts)
{
    // Programming always marks the EEPROM programmed, even when every text is null or empty, so a
    // later read answers FT_OK with empty texts.
    eeprom.programmed = true;
    eeprom.manufacturer = takeText(texts.manufacturer, FT_EE_MANUFACTURER_SIZE);
    eeprom.manufacturerId = takeText(texts.manufacturerId, FT_EE_MANUFACTURER_ID_SIZE);
    eeprom.description = takeText(texts.description, FT_EE_DESCRIPTION_SIZE);
    eeprom.serialNumber = takeText(texts.serial, FT_EE_SERIAL_NUMBER_SIZE);
}

} // namespace

Bus& Bus::instance()
{
    // Never destroyed: device threads and library workers may still call in
    // while the process exits.
    static Bus* s_bus = new Bus;
    return *s_bus;
}

// The bridges are unplugged from the copy that bridges() returns, before m_mutex is taken here.
// m_nextBridgeId and m_nextHandle are left untouched, so bridge ids and handle values keep
// increasing across resets.
void Bus::reset()
{
    for (const auto& bridge : bridges())
        bridge->unplug();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handles.clear();
    m_calls.clear();
    m_recording = true;
    // Once m_calls holds this many records, further recorded calls are only counted in
    // m_unrecorded.
    m_recordLimit = 250000;
    m_unrecorded = 0;
    m_faults.clear();
    m_openedHidden = true;
    m_reenumerationDelay = std::chrono::milliseconds(0);
    m_departureDelay = std::chrono::milliseconds(0);
    m_departures.clear();
    // Base for auto-placed bridges: plug adds 0x10 before each use, so the first such bridge gets
    // base 0x21 and the next 0x31.
    m_nextLocation = 0x10;
    // Count from the last FT_CreateDeviceInfoList; at zero, FT_GetDeviceInfoList fills no entries
    // until the list is created again.
    m_listed = 0;
}

// The bridge is created and registered under the bus lock. Its connected hook runs after that lock
// is released, while the bridge's firmware mutex is held, so a hook that calls back into the bus
// does not block on m_mutex.
std::shared_ptr<Bridge> Bus::plug(const BridgeConfig& config, std::shared_ptr<Firmware> firmware)
{
    std::shared_ptr<Bridge> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bridge.reset(new Bridge(*this, m_nextBridgeId++, config, firmware));
        // A non-zero config.locationId is used as given and leaves m_nextLocation unchanged; zero
        // takes the next auto base.
        if (config.locationId != 0) {
            bridge->m_locationBase = config.locationId;
        } else {
            m_nextLocation += 0x10;
            bridge->m_locationBase = m_nextLocation + 1;
        }
        m_bridges.push_back(bridge);
    }
    if (firmware) {
        std::lock_guard<std::recursive_mutex> callbacks(bridge->m_firmwareMutex);
        firmware->connected(*bridge);
    }
    return bridge;
}

// Returns a copy, so callers can iterate and call into bridges without holding m_mutex.
std::vector<std::shared_ptr<Bridge>> Bus::bridges() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bridges;
}

// ---- Records and faults -----------------------------------------------------

std::vector<Call> Bus::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<Call>(m_calls.cbegin(), m_calls.cend());
}

// A null handle matches nothing, so calls logged without a handle, such as the list calls, rescans
// and failed opens, are never returned here.
std::vector<Call> Bus::callsOn(FT_HANDLE handle) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Call> out;
    for (const Call& call : m_calls)
        if (call.handle == handle && handle != nullptr)
            out.push_back(call);
    return out;
}

// Calls that never resolved to a channel carry -1 for both, so callsTo(-1, -1) returns exactly
// those.
std::vector<Call> Bus::callsTo(int bridgeId, int channel) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Call> out;
    for (const Call& call : m_calls)
        if (call.bridge == bridgeId && call.channel == channel)
            out.push_back(call);
    return out;
}

// Also zeroes the overflow count, so the record limit applies afresh.
void Bus::clearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_unrecorded = 0;
}

void Bus::setRecording(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recording = on;
}

// Lowering the limit below the current count drops no records; every following recorded call is
// then only counted until clearCalls.
void Bus::setRecordLimit(std::size_t calls)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recordLimit = calls;
}

std::size_t Bus::unrecordedCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unrecorded;
}

void Bus::injectFault(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // skip is the number of matching calls to let pass first, nth - 1 with nth below 1 treated as
    // 1, so nth = 3 fires on the third match. remaining counts the firings left: zero never fires
    // and a negative value fires without end.
    m_faults.push_back({fault, std::max(fault.nth, 1) - 1, fault.times});
}

void Bus::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

void Bus::setOpenedEntriesHidden(bool hidden)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openedHidden = hidden;
}

void Bus::setReenumerationDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reenumerationDelay = delay;
}

void Bus::setDepartureDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_departureDelay = delay;
}

// Caller holds m_mutex. Returns true when the bridge will leave later, whether newly queued or
// already queued. Returns false when the caller must handle it at once: no delay is set, the
// bridge is unplugged or absent, or it is not on the bus.
bool Bus::scheduleDepartureLocked(Bridge& bridge)
{
    if (m_departureDelay.count() <= 0 || bridge.m_unplugged || !bridge.m_present)
        return false;
    for (const Departure& departure : m_departures) {
        if (departure.bridge.get() == &bridge)
            return true; // already on its way out
    }
    for (const auto& plugged : m_bridges) {
        if (plugged.get() == &bridge) {
            // Stores the bus's own shared_ptr, which keeps the bridge alive until settleDepartures
            // reenumerates it.
            m_departures.push_back({plugged, Clock::now() + m_departureDelay});
            return true;
        }
    }
    return false;
}

// Due departures are collected under the lock and reenumerated after it is released; all = true
// takes every queued one regardless of its time. Example: with a 50 ms delay, a list call 20 ms
// after scheduling leaves the bridge queued, and one at 60 ms reenumerates it.
void Bus::settleDepartures(bool all)
{
    std::vector<std::shared_ptr<Bridge>> leaving;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Clock::now();
        for (auto it = m_departures.begin(); it != m_departures.end();) {
            if (all || now >= it->at) {
                leaving.push_back(it->bridge);
                it = m_departures.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs with m_mutex released, so reenumeration never runs while this thread holds the bus
    // lock.
    for (const auto& bridge : leaving)
        bridge->reenumerateNow();
}

// Caller holds m_mutex. Every matching fault that still has skips or firings left is advanced,
// even after one has fired, so overlapping faults count down together; only the first that fires
// sets *status. A fault whose bridge or channel is below 0 matches any, and list calls pass -1, so
// a fault bound to a bridge or channel never fires on them.
bool Bus::injectedLocked(const char* name, int bridge, int channel, FT_STATUS* status)
{
    bool fired = false;
    for (ActiveFault& active : m_faults) {
        const Fault& fault = active.fault;
        if (active.remaining == 0 || fault.call != name)
            continue;
        if ((fault.bridge >= 0 && fault.bridge != bridge) || (fault.channel >= 0 && fault.channel != channel))
            continue;
        if (active.skip > 0) {
            --active.skip;
            continue;
        }
        if (active.remaining > 0)
            --active.remaining;
        if (!fired)
            *status = fault.status;
        fired = true;
    }
    return fired;
}

// Caller holds m_mutex. The time is stamped when the call is recorded, which for read and write is
// after the device work, not when the call began.
void Bus::recordLocked(Call call)
{
    if (!m_recording)
        return;
    if (m_calls.size() >= m_recordLimit) {
        ++m_unrecorded;
        return;
    }
    call.time = Clock::now();
    m_calls.push_back(std::move(call));
}

// Caller holds m_mutex. *out is set whenever the handle is known, even when an error follows, so
// failed calls still log their bridge and channel. Injected faults are checked before presence, so
// a fault replaces the FT_IO_ERROR of a departed bridge. A generation mismatch means the bridge
// was reenumerated since the open.
FT_STATUS Bus::handleLocked(FT_HANDLE handle, const char* name, OpenHandle** out)
{
    auto it = m_handles.find(keyOf(handle));
    if (it == m_handles.end())
        return FT_INVALID_HANDLE;
    OpenHandle& open = it->second;
    *out = &open;
    FT_STATUS status = FT_OK;
    if (injectedLocked(name, open.bridge->id(), open.channel, &status))
        return status;
    if (!open.bridge->m_present || open.bridge->m_generation != open.generation)
        return FT_IO_ERROR;
    return FT_OK;
}

// Callers pass *open as nullptr. It stays null for an unknown handle, which leaves the call's
// bridge and channel at -1.
Call Bus::beginCallLocked(const char* name, FT_HANDLE handle, CallArgs args, OpenHandle** open)
{
    Call call{name, std::move(args), FT_OK, 0, handle, -1, -1, {}};
    call.status = handleLocked(handle, name, open);
    if (*open) {
        call.bridge = (*open)->bridge->id();
        call.channel = (*open)->channel;
    }
    return call;
}

// No range check: open.channel must index the bridge's channels. Handles are only created from
// list entries, which do.
Channel& Bus::channelOf(const OpenHandle& open)
{
    return *open.bridge->m_channels[static_cast<std::size_t>(open.channel)];
}

// The whole call, body included, runs under m_mutex, so the body must neither wait nor re-enter
// the bus. The body runs only when the handle check passed and may set call.result; the status it
// returns is both logged and returned.
template <typename Body>
FT_STATUS Bus::onHandle(const char* name, FT_HANDLE handle, CallArgs args, Body body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    OpenHandle* open = nullptr;
    Call call = beginCallLocked(name, handle, std::move(args), &open);
    if (call.status == FT_OK)
        call.status = body(*open, call);
    recordLocked(call);
    return call.status;
}

// ---- Device list ------------------------------------------------------------

std::vector<Bus::ListEntry> Bus::listLocked(Clock::time_point now) const
{
    // Caller holds m_mutex. Gives one entry per channel of each present bridge whose m_listedFrom
    // time has come, in plug order, and these indexes are what FT_Open takes. Example: bridges
    // with 2 and 1 channels give indexes 0 and 1 for the first and 2 for the second.
    std::vector<ListEntry> list;
    for (const auto& bridge : m_bridges) {
        if (!bridge->m_present || now < bridge->m_listedFrom)
            continue;
        for (int channel = 0; channel < bridge->channelCount(); ++channel)
            list.push_back({bridge, channel});
    }
    return list;
}

void Bus::fillNodeLocked(const ListEntry& entry, FT_DEVICE_LIST_INFO_NODE& node) const
{
    const Bridge& bridge = *entry.bridge;
    const Channel& channel = *bridge.m_channels[static_cast<std::size_t>(entry.channel)];
    std::memset(&node, 0, sizeof node);
    const FT_HANDLE handle = channel.handle();
    // A channel counts as opened when this host holds a handle to it or it is busy elsewhere.
    const bool opened = handle != nullptr || channel.isBusyElsewhere();
    node.Flags =
        (opened ? FT_FLAGS_OPENED : 0u)
        | (bridge.m_chip == FT_DEVICE_2232H || bridge.m_chip == FT_DEVICE_232H ? FT_FLAGS_HISPEED : 0u);
    node.Type = bridge.m_chip;
    node.LocId = bridge.locationId(entry.channel);
    node.ftHandle = handle;
    // Hidden opened entries keep only flags, type, location and handle; the memset leaves ID,
    // serial and description zeroed.
    if (opened && m_openedHidden)
        return;
    node.ID = bridge.m_deviceId;
    putText(node.SerialNumber, sizeof node.SerialNumber, bridge.channelSerialLocked(entry.channel));
    putText(node.Description, sizeof node.Description, bridge.channelDescriptionLocked(entry.channel));
}

FT_STATUS Bus::createDeviceInfoList(DWORD* count)
{
    // Bridges whose departure is due are reenumerated before counting.
    settleDepartures(false);
    std::lock_guard<std::mutex> lock(m_mutex);
    Call call{"FT_CreateDeviceInfoList", {}, FT_OK, 0, nullptr, -1, -1, {}};
    if (!count)
        call.status = FT_INVALID_PARAMETER;
    else if (!injectedLocked(call.name.c_str(), -1, -1, &call.status)) {
        // m_listed bounds the next FT_GetDeviceInfoList; an injected fault leaves both it and
        // *count untouched.
        m_listed = static_cast<DWORD>(listLocked(Clock::now()).size());
        *count = m_listed;
        call.result = m_listed;
    }
    recordLocked(call);
    return call.status;
}

FT_STATUS Bus::getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count)
{
    settleDepartures(false);
    std::lock_guard<std::mutex> lock(m_mutex);
    Call call{"FT_GetDeviceInfoList", {}, FT_OK, 0, nullptr, -1, -1, {}};
    if (!nodes || !count)
        call.status = FT_INVALID_PARAMETER;
    else if (!injectedLocked(call.name.c_str(), -1, -1, &call.status)) {
        // Never more entries than the caller sized its array for at the last
        // FT_CreateDeviceInfoList; fewer when devices left since.
        const auto list = listLocked(Clock::now());
        // Example: after a count of 3, if a one-channel bridge leaves, 2 entries are filled; if
        // instead a new channel arrives and makes 4, only 3 are filled.
        const std::size_t n = std::min<std::size_t>(list.size(), m_listed);
        for (std::size_t i = 0; i < n; ++i)
            fillNodeLocked(list[i], nodes[i]);
        *count = static_cast<DWORD>(n);
        call.result = static_cast<long long>(n);
    }
    recordLocked(call);
    return call.status;
}

// Only settles due departures, checks for an injected fault and logs the call; it changes no other
// bus state here.
FT_STATUS Bus::rescan()
{
    settleDepartures(false);
    std::lock_guard<std::mutex> lock(m_mutex);
    Call call{"FT_Rescan", {}, FT_OK, 0, nullptr, -1, -1, {}};
    injectedLocked(call.name.c_str(), -1, -1, &call.status);
    recordLocked(call);
    return call.status;
}

// ---- Open and close ---------------------------------------------------------

FT_STATUS Bus::open(int index, FT_HANDLE* handle)
{
    // Settles every queued departure, due or not, before the index is resolved.
    settleDepartures(true);
    std::shared_ptr<Bridge> bridge;
    int channelIndex = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Call call{"FT_Open", OpenArgs{index}, FT_OK, 0, nullptr, -1, -1, {}};
        const auto list = listLocked(Clock::now());
        // The index is resolved against a fresh list, not the one counted by the last
        // FT_CreateDeviceInfoList, so it can name a different channel if devices changed since.
        const bool known = index >= 0 && static_cast<std::size_t>(index) < list.size();
        if (known) {
            call.bridge = list[static_cast<std::size_t>(index)].bridge->id();
            call.channel = list[static_cast<std::size_t>(index)].channel;
        }
        if (!handle) {
            call.status = FT_INVALID_PARAMETER;
        } else if (injectedLocked(call.name.c_str(), call.bridge, call.channel, &call.status)) {
            *handle = nullptr;
        } else if (!known) {
            *handle = nullptr;
            call.status = FT_DEVICE_NOT_FOUND;
        } else {
            const ListEntry& entry = list[static_cast<std::size_t>(index)];
            Channel& channel = *entry.bridge->m_channels[static_cast<std::size_t>(entry.channel)];
            // The handle is the counter's value, which advances by 0x10 only when the channel
            // accepts the open, so a refused open leaves the same value for the next try.
            const FT_HANDLE opened = reinterpret_cast<FT_HANDLE>(m_nextHandle);
            if (!channel.hostOpen(Channel::Key(), opened)) {
                *handle = nullptr;
                call.status = FT_DEVICE_NOT_OPENED;
            } else {
                m_nextHandle += 0x10;
                // Records the bridge's generation at open; after a reenumeration it no longer
                // matches, and handleLocked answers FT_IO_ERROR for this handle.
                m_handles[keyOf(opened)] = {entry.bridge, entry.channel, entry.bridge->m_generation};
                *handle = opened;
                call.handle = opened;
                bridge = entry.bridge;
                channelIndex = entry.channel;
            }
        }
        recordLocked(call);
        if (call.status != FT_OK)
            return call.status;
    }
    // The opened hook runs only for a successful open, with m_mutex released and the bridge's
    // firmware mutex held.
    std::lock_guard<std::recursive_mutex> callbacks(bridge->m_firmwareMutex);
    std::shared_ptr<Firmware> firmware = bridge->firmware();
    if (firmware)
        firmware->opened(*bridge, channelIndex);
    return FT_OK;
}

FT_STATUS Bus::close(FT_HANDLE handle)
{
    std::shared_ptr<Bridge> bridge;
    int channelIndex = -1;
    // Set from hostClose; the closed hook fires only when it is true.
    bool wasLive = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Call call{"FT_Close", {}, FT_OK, 0, handle, -1, -1, {}};
        auto it = m_handles.find(keyOf(handle));
        if (it == m_handles.end()) {
            call.status = FT_INVALID_HANDLE;
        } else {
            bridge = it->second.bridge;
            channelIndex = it->second.channel;
            call.bridge = bridge->id();
            call.channel = channelIndex;
            if (!injectedLocked(call.name.c_str(), call.bridge, call.channel, &call.status)) {
                // A handle whose bridge left the bus still closes cleanly.
                Channel& channel = *bridge->m_channels[static_cast<std::size_t>(channelIndex)];
                wasLive = channel.hostClose(Channel::Key(), handle);
                // On an injected fault the handle stays in m_handles, so the host can close it
                // again.
                m_handles.erase(it);
            }
        }
        recordLocked(call);
        if (call.status != FT_OK || !wasLive)
            return call.status;
    }
    std::lock_guard<std::recursive_mutex> callbacks(bridge->m_firmwareMutex);
    std::shared_ptr<Firmware> firmware = bridge->firmware();
    if (firmware)
        firmware->closed(*bridge, channelIndex);
    return FT_OK;
}

// Null type or id pointers are skipped; serial and description go through putText, which skips
// null and cuts them to 16 and 64 bytes including the terminator.
FT_STATUS Bus::getDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial, char* description)
{
    return onHandle("FT_GetDeviceInfo", handle, {}, [&](OpenHandle& open, Call&) {
        const Bridge& bridge = *open.bridge;
        if (type)
            *type = bridge.m_chip;
        if (id)
            *id = bridge.m_deviceId;
        putText(serial, 16, bridge.channelSerialLocked(open.channel));
        putText(description, 64, bridge.channelDescriptionLocked(open.channel));
        return FT_STATUS(FT_OK);
    });
}

// ---- EEPROM -------------------------------------------------------------------

FT_STATUS Bus::eeRead(FT_HANDLE handle, FT_PROGRAM_DATA* data)
{
    return onHandle("FT_EE_Read", handle, programDataArgs(data), [&](OpenHandle& open, Call&) {
        const FT_STATUS status = checkProgramData(open.bridge->m_chip, data);
        if (status != FT_OK)
            return status;
        const Eeprom& eeprom = open.bridge->m_eeprom;
        // The power fields are written before putTexts, so a blank EEPROM still returns them along
        // with FT_EEPROM_NOT_PROGRAMMED.
        putPower(*data, eeprom);
        // eeProgram does not keep PnP, so it reads back as 1 whatever was programmed.
        data->PnP = 1;
        return putTexts(eeprom,
                        {data->Manufacturer, data->ManufacturerId, data->Description, data->SerialNumber});
    });
}

FT_STATUS Bus::eeProgram(FT_HANDLE handle, FT_PROGRAM_DATA* data)
{
    // The version check matches eeRead's; the stored power fields and texts are replaced, and the
    // EEPROM is marked programmed.
    return onHandle("FT_EE_Program", handle, programDataArgs(data), [&](OpenHandle& open, Call&) {
        const FT_STATUS status = checkProgramData(open.bridge->m_chip, data);
        if (status != FT_OK)
            return status;
        Eeprom& eeprom = open.bridge->m_eeprom;
        takePower(eeprom, *data);
        takeTexts(eeprom, {data->Manufacturer, data->ManufacturerId, data->Description, data->SerialNumber});
        return FT_STATUS(FT_OK);
    });
}

FT_STATUS Bus::eepromRead(FT_HANDLE handle, void* data, DWORD size, char* manufacturer, char* manufacturerId,
                          char* description, char* serial)
{
    // Only the header at the start of the record is read or written; the rest of the 56-byte
    // record is left as the caller filled it.
    auto* header = static_cast<FT_EEPROM_HEADER*>(data);
    return onHandle("FT_EEPROM_Read", handle, xSeriesArgs(header, size), [&](OpenHandle& open, Call&) {
        const FT_STATUS status = checkXSeriesRecord(open.bridge->m_chip, header, size);
        if (status != FT_OK)
            return status;
        const Eeprom& eeprom = open.bridge->m_eeprom;
        putPower(*header, eeprom);
        // eepromProgram does not keep SerNumEnable, so it reads back as 1 whatever was programmed.
        header->SerNumEnable = 1;
        return putTexts(eeprom, {manufacturer, manufacturerId, description, serial});
    });
}

FT_STATUS Bus::eepromProgram(FT_HANDLE handle, void* data, DWORD size, char* manufacturer,
                             char* manufacturerId, char* description, char* serial)
{
    auto* header = static_cast<FT_EEPROM_HEADER*>(data);
    return onHandle("FT_EEPROM_Program", handle, xSeriesArgs(header, size), [&](OpenHandle& open, Call&) {
        const FT_STATUS status = checkXSeriesRecord(open.bridge->m_chip, header, size);
        if (status != FT_OK)
            return status;
        Eeprom& eeprom = open.bridge->m_eeprom;
        takePower(eeprom, *header);
        takeTexts(eeprom, {manufacturer, manufacturerId, description, serial});
        return FT_STATUS(FT_OK);
    });
}

// ---- Configuration ------------------------------------------------------------

template <typename Args, typename Apply>
FT_STATUS Bus::configure(const char* name, FT_HANDLE handle, const Args& args, Apply apply)
{
    // apply runs on the channel's host configuration through hostConfigure, still under m_mutex,
    // and its status becomes the call's. Each apply below returns before assigning when a value is
    // rejected, so earlier settings stay.
    return onHandle(name, handle, args, [&](OpenHandle& open, Call&) {
        return channelOf(open).hostConfigure(Channel::Key(),
                                             [&](HostConfig& config) { return apply(config, args); });
    });
}

FT_STATUS Bus::setBitMode(FT_HANDLE handle, UCHAR mask, UCHAR mode)
{
    // Mask and mode are stored as given; the mode is not checked.
    return configure("FT_SetBitMode", handle, BitModeArgs{mask, mode},
                     [](HostConfig& c, const BitModeArgs& a) {
                         c.bitMask = a.mask;
                         c.bitMode = a.mode;
                         return FT_STATUS(FT_OK);
                     });
}

FT_STATUS Bus::setBaudRate(FT_HANDLE handle, ULONG baud)
{
    return configure("FT_SetBaudRate", handle, BaudRateArgs{baud}, [](HostConfig& c, const BaudRateArgs& a) {
        // Zero is the only rejected rate; any other value is stored.
        if (a.baudRate == 0)
            return FT_STATUS(FT_INVALID_BAUD_RATE);
        c.baudRate = a.baudRate;
        return FT_STATUS(FT_OK);
    });
}

FT_STATUS Bus::setDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop, UCHAR parity)
{
    return configure("FT_SetDataCharacteristics", handle, DataCharacteristicsArgs{bits, stop, parity},
                     [](HostConfig& c, const DataCharacteristicsArgs& a) {
                         // Accepts 7 or 8 data bits, 1 or 2 stop bits and any parity up to
                         // FT_PARITY_SPACE; one bad field rejects all three.
                         if ((a.wordLength != FT_BITS_7 && a.wordLength != FT_BITS_8)
                             || (a.stopBits != FT_STOP_BITS_1 && a.stopBits != FT_STOP_BITS_2)
                             || a.parity > FT_PARITY_SPACE)
                             return FT_STATUS(FT_INVALID_PARAMETER);
                         c.wordLength = a.wordLength;
                         c.stopBits = a.stopBits;
                         c.parity = a.parity;
                         return FT_STATUS(FT_OK);
                     });
}

FT_STATUS Bus::setFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff)
{
    return configure("FT_SetFlowControl", handle, FlowControlArgs{flow, xon, xoff},
                     [](HostConfig& c, const FlowControlArgs& a) {
                         if (a.flowControl != FT_FLOW_NONE && a.flowControl != FT_FLOW_RTS_CTS
                             && a.flowControl != FT_FLOW_DTR_DSR && a.flowControl != FT_FLOW_XON_XOFF)
                             return FT_STATUS(FT_INVALID_PARAMETER);
                         // xon and xoff are stored even when the flow control is not XON/XOFF.
                         c.flowControl = a.flowControl;
                         c.xon = a.xon;
                         c.xoff = a.xoff;
                         return FT_STATUS(FT_OK);
                     });
}

FT_STATUS Bus::setLatencyTimer(FT_HANDLE handle, UCHAR latency)
{
    return configure("FT_SetLatencyTimer", handle, LatencyTimerArgs{latency},
                     [](HostConfig& c, const LatencyTimerArgs& a) {
                         // Stored without a range check, 0 included.
                         c.latency = a.latency;
                         return FT_STATUS(FT_OK);
                     });
}

FT_STATUS Bus::setUSBParameters(FT_HANDLE handle, ULONG in, ULONG out)
{
    return configure("FT_SetUSBParameters", handle, USBParametersArgs{in, out},
                     [](HostConfig& c, const USBParametersArgs& a) {
                         // The IN size is a multiple of 64 up to 64 KiB; the OUT size is
                         // ignored by the chips (0 is common).
                         if (a.inTransferSize < 64 || a.inTransferSize > 65536 || a.inTransferSize % 64 != 0)
                             return FT_STATUS(FT_INVALID_PARAMETER);
                         c.inTransferSize = a.inTransferSize;
                         c.outTransferSize = a.outTransferSize;
                         return FT_STATUS(FT_OK);
                     });
}

FT_STATUS Bus::setTimeouts(FT_HANDLE handle, ULONG readTimeout, ULONG writeTimeout)
{
    return configure("FT_SetTimeouts", handle, TimeoutsArgs{readTimeout, writeTimeout},
                     [](HostConfig& c, const TimeoutsArgs& a) {
                         // Both are stored without a range check, 0 included.
                         c.readTimeout = a.readTimeout;
                         c.writeTimeout = a.writeTimeout;
                         return FT_STATUS(FT_OK);
                     });
}

// ---- Data -------------------------------------------------------------------------

FT_STATUS Bus::purge(FT_HANDLE handle, ULONG mask)
{
    return onHandle("FT_Purge", handle, PurgeArgs{mask}, [&](OpenHandle& open, Call&) {
        // Host writes reach the device at once, so only the receive side
        // holds bytes to drop.
        if (mask & FT_PURGE_RX)
            channelOf(open).hostPurge(Channel::Key());
        // A mask with only FT_PURGE_TX succeeds without any effect.
        return FT_STATUS(FT_OK);
    });
}

FT_STATUS Bus::getQueueStatus(FT_HANDLE handle, DWORD* rx)
{
    return onHandle("FT_GetQueueStatus", handle, {}, [&](OpenHandle& open, Call& call) {
        if (!rx)
            return FT_STATUS(FT_INVALID_PARAMETER);
        *rx = static_cast<DWORD>(channelOf(open).hostReadable(Channel::Key()));
        // The readable byte count is also logged as the call's result.
        call.result = *rx;
        return FT_STATUS(FT_OK);
    });
}

FT_STATUS Bus::getStatus(FT_HANDLE handle, DWORD* rx, DWORD* tx, DWORD* events)
{
    return onHandle("FT_GetStatus", handle, {}, [&](OpenHandle& open, Call& call) {
        if (!rx || !tx || !events)
            return FT_STATUS(FT_INVALID_PARAMETER);
        *rx = static_cast<DWORD>(channelOf(open).hostReadable(Channel::Key()));
        *tx = 0;
        *events = 0;
        call.result = *rx;
        return FT_STATUS(FT_OK);
    });
}

// Runs in two locked phases around the wait. The first checks the handle and arguments and logs
// any failure; the second sets the status from handleGone and logs the call with its byte count.
// *returned is zeroed first when given, so a failed call reports 0 bytes.
FT_STATUS Bus::read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* returned)
{
    std::shared_ptr<Bridge> bridge;
    int channelIndex = -1;
    Call call;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (returned)
            *returned = 0;
        OpenHandle* open = nullptr;
        call = beginCallLocked("FT_Read", handle, ReadArgs{count}, &open);
        // A null buffer is allowed only with count 0; returned is required.
        if (call.status == FT_OK && ((!buffer && count > 0) || !returned))
            call.status = FT_INVALID_PARAMETER;
        if (call.status != FT_OK) {
            recordLocked(call);
            return call.status;
        }
        // Keeps the bridge, and so the channel, alive while the read waits.
        bridge = open->bridge;
        channelIndex = open->channel;
    }

    // The read waits without the bus lock; the channel ends it when the
    // handle is closed or the bridge leaves the bus.
    bool handleGone = false;
    const std::size_t got =
        bridge->channel(channelIndex)
            .hostRead(Channel::Key(), handle, static_cast<uint8_t*>(buffer), count, handleGone);

    std::lock_guard<std::mutex> lock(m_mutex);
    if (handleGone) {
        // Still known to the bus: the bridge left under it; else it was closed.
        call.status = m_handles.count(keyOf(handle)) ? FT_STATUS(FT_IO_ERROR) : FT_STATUS(FT_INVALID_HANDLE);
    }
    *returned = static_cast<DWORD>(got);
    call.result = static_cast<long long>(got);
    recordLocked(call);
    return call.status;
}

// Bytes go to the channel under the bus lock; the payload that hostWrite fills is passed to
// firmware afterwards, outside m_mutex. The generation captured at the call lets the second phase
// tell whether the bridge was reenumerated in between.
FT_STATUS Bus::write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written)
{
    std::shared_ptr<Bridge> bridge;
    int channelIndex = -1;
    int generation = 0;
    std::vector<uint8_t> payload;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (written)
            *written = 0;
        OpenHandle* open = nullptr;
        Call call = beginCallLocked("FT_Write", handle, WriteArgs{count}, &open);
        if (call.status == FT_OK && ((!buffer && count > 0) || !written))
            call.status = FT_INVALID_PARAMETER;
        if (call.status != FT_OK) {
            recordLocked(call);
            return call.status;
        }
        bridge = open->bridge;
        channelIndex = open->channel;
        generation = open->generation;
        const std::size_t accepted =
            channelOf(*open).hostWrite(Channel::Key(), static_cast<const uint8_t*>(buffer), count, payload);
        *written = static_cast<DWORD>(accepted);
        call.result = static_cast<long long>(accepted);
        recordLocked(call);
    }
    // With nothing for the firmware, the call returns without taking the firmware mutex.
    if (payload.empty())
        return FT_OK;

    // The firmware mutex is taken first and m_mutex only briefly inside it; nowhere in this file
    // is the firmware mutex taken while m_mutex is held.
    std::lock_guard<std::recursive_mutex> callbacks(bridge->m_firmwareMutex);
    std::shared_ptr<Firmware> firmware;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!bridge->m_present || bridge->m_generation != generation)
            return FT_OK; // the device left while the bytes were on their way
        firmware = bridge->m_firmware;
    }
    if (firmware)
        firmware->received(*bridge, channelIndex, payload.data(), payload.size());
    return FT_OK;
}

FT_STATUS Bus::cyclePort(FT_HANDLE handle)
{
    std::shared_ptr<Bridge> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        OpenHandle* open = nullptr;
        // The call is logged before reenumeration; any handle-check error, a departed bridge
        // included, returns before the bridge is touched.
        Call call = beginCallLocked("FT_CyclePort", handle, {}, &open);
        recordLocked(call);
        if (call.status != FT_OK)
            return call.status;
        // The shared_ptr keeps the bridge alive once the lock is released, for the reenumeration
        // that follows.
        bridge = open->bridge;
    }
    bridge->reenumerate();
    return FT_OK;
}

} // namespace sim
