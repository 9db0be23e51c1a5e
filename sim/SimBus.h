#pragma once

// The simulated USB bus: the process-wide stand-in for the D2XX library.
// Tests plug emulated bridges into Bus::instance(), give each a Firmware
// (the device behind the chip), and the D2XX calls declared in d2xx.h act
// on them. Every call is recorded; faults can be injected per call.

#include "SimBridge.h"
#include "SimCall.h"
#include "SimChannel.h"
#include "SimFirmware.h"
#include "d2xx.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// A D2XX call that fails on purpose: the `nth` matching use from now on (1 =
// the next one) and the `times - 1` uses after it (times < 0: every use from
// then on) return `status` without doing anything.
struct Fault
{
    std::string call; // "FT_Read", ...
    FT_STATUS status = FT_IO_ERROR;
    int nth = 1;
    int times = 1;
    int bridge = -1;  // restrict to one bridge (Bridge::id()), -1 any
    int channel = -1; // restrict to one channel index, -1 any
};

class Bus
{
public:
    static Bus& instance();

    // Unplugs every bridge, forgets every handle, call record and fault, and
    // restores the default options. Tests call it in their set-up.
    void reset();

    std::shared_ptr<Bridge> plug(const BridgeConfig& config, std::shared_ptr<Firmware> firmware = nullptr);
    std::vector<std::shared_ptr<Bridge>> bridges() const;

    // ---- Call records -------------------------------------------------------
    std::vector<Call> calls() const;
    std::vector<Call> callsOn(FT_HANDLE handle) const; // FT_Open that gave it out included
    std::vector<Call> callsTo(int bridgeId, int channel) const;
    void clearCalls();
    void setRecording(bool on); // on by default
    // At most this many calls are kept (default 250000); later ones are
    // counted but not kept, so a long polling run cannot eat the memory.
    void setRecordLimit(std::size_t calls);
    std::size_t unrecordedCalls() const;

    // ---- Faults -------------------------------------------------------------
    void injectFault(const Fault& fault);
    void clearFaults();

    // ---- Options ------------------------------------------------------------
    // Entries of channels that are open show ID 0, the opened flag and empty
    // texts (true by default); false lists them like closed ones.
    void setOpenedEntriesHidden(bool hidden);
    // How long a re-enumerating bridge stays off the list (default 0).
    void setReenumerationDelay(std::chrono::milliseconds delay);
    // How long a reset bridge (a port cycle, a device reset) takes to leave
    // the bus (default 0: at once). Until then it stays listed and answers;
    // it leaves at the latest just before the bus serves the next FT_Open,
    // the moment a list read while it was still there has gone stale. Once
    // gone it comes back after the re-enumeration delay.
    void setDepartureDelay(std::chrono::milliseconds delay);

    // ---- The D2XX calls (the exported C functions forward here) ------------
    FT_STATUS createDeviceInfoList(DWORD* count);
    FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count);
    FT_STATUS rescan();
    FT_STATUS open(int index, FT_HANDLE* handle);
    FT_STATUS close(FT_HANDLE handle);
    FT_STATUS getDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial, char* description);
    FT_STATUS eeRead(FT_HANDLE handle, FT_PROGRAM_DATA* data);
    FT_STATUS eeProgram(FT_HANDLE handle, FT_PROGRAM_DATA* data);
    FT_STATUS eepromRead(FT_HANDLE handle, void* data, DWORD size, char* manufacturer, char* manufacturerId,
                         char* description, char* serial);
    FT_STATUS eepromProgram(FT_HANDLE handle, void* data, DWORD size, char* manufacturer,
                            char* manufacturerId, char* description, char* serial);
    FT_STATUS setBitMode(FT_HANDLE handle, UCHAR mask, UCHAR mode);
    FT_STATUS setBaudRate(FT_HANDLE handle, ULONG baud);
    FT_STATUS setDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop, UCHAR parity);
    FT_STATUS setFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff);
    FT_STATUS setLatencyTimer(FT_HANDLE handle, UCHAR latency);
    FT_STATUS setUSBParameters(FT_HANDLE handle, ULONG in, ULONG out);
    FT_STATUS setTimeouts(FT_HANDLE handle, ULONG readTimeout, ULONG writeTimeout);
    FT_STATUS purge(FT_HANDLE handle, ULONG mask);
    FT_STATUS getQueueStatus(FT_HANDLE handle, DWORD* rx);
    FT_STATUS getStatus(FT_HANDLE handle, DWORD* rx, DWORD* tx, DWORD* events);
    FT_STATUS read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* returned);
    FT_STATUS write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written);
    FT_STATUS cyclePort(FT_HANDLE handle);

private:
    friend class Bridge;

    Bus() = default;

    struct OpenHandle
    {
        std::shared_ptr<Bridge> bridge;
        int channel = 0;
        int generation = 0;
    };
    struct ListEntry
    {
        std::shared_ptr<Bridge> bridge;
        int channel;
    };
    struct ActiveFault
    {
        Fault fault;
        int skip;
        int remaining;
    };

    // A reset bridge that leaves late; false when it leaves at once.
    bool scheduleDepartureLocked(Bridge& bridge);
    // Lets the bridges whose time has come (every one, with `all`) leave and
    // re-enumerate. Called without the bus lock, at the calls that look at
    // the list or open it.
    void settleDepartures(bool all);
    std::vector<ListEntry> listLocked(std::chrono::steady_clock::time_point now) const;
    void fillNodeLocked(const ListEntry& entry, FT_DEVICE_LIST_INFO_NODE& node) const;
    bool injectedLocked(const char* name, int bridge, int channel, FT_STATUS* status);
    void recordLocked(Call call);
    // Looks up a handle for a call: FT_INVALID_HANDLE for an unknown one,
    // FT_IO_ERROR when its bridge left the bus since it was opened, an
    // injected fault, or FT_OK with the handle's record.
    FT_STATUS handleLocked(FT_HANDLE handle, const char* name, OpenHandle** out);
    // Starts the record of a call on a handle: looks the handle up as
    // handleLocked does and names the bridge and channel it reached.
    Call beginCallLocked(const char* name, FT_HANDLE handle, CallArgs args, OpenHandle** open);
    static Channel& channelOf(const OpenHandle& open);
    // The course of a call that only acts on an open handle: under the bus
    // lock, look the handle up, let `body` act when that succeeded (its
    // status becomes the call's), record the call.
    template <typename Body>
    FT_STATUS onHandle(const char* name, FT_HANDLE handle, CallArgs args, Body body);
    // A configuration call: `apply(config, args)` judges the arguments and
    // changes the channel's host configuration.
    template <typename Args, typename Apply>
    FT_STATUS configure(const char* name, FT_HANDLE handle, const Args& args, Apply apply);

    // Guards the bus and the bridges' state (see Bridge); taken after a
    // bridge's callback lock and before any channel's lock.
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Bridge>> m_bridges; // plug order
    std::map<uintptr_t, OpenHandle> m_handles;
    uintptr_t m_nextHandle = 0x1000;
    int m_nextBridgeId = 1;
    DWORD m_nextLocation = 0x10;
    DWORD m_listed = 0; // size of the list at the last FT_CreateDeviceInfoList

    // A deque: a record that grows never moves what it holds, which under
    // m_mutex would hold up every device and host call on the bus.
    std::deque<Call> m_calls;
    bool m_recording = true;
    std::size_t m_recordLimit = 250000;
    std::size_t m_unrecorded = 0;
    std::vector<ActiveFault> m_faults;

    bool m_openedHidden = true;
    std::chrono::milliseconds m_reenumerationDelay{0};
    struct Departure
    {
        std::shared_ptr<Bridge> bridge;
        std::chrono::steady_clock::time_point at;
    };
    std::chrono::milliseconds m_departureDelay{0};
    std::vector<Departure> m_departures;
};

} // namespace sim
