#pragma once

#include "SimBootloaderResponder.h"
#include "SimCommandLog.h"
#include "SimFirmware.h"
#include "SimHostFrameDecoder.h"
#include "SimReplyFault.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

class Bridge;
class Channel;

// What every emulated camera and PD module has in common: a command channel
// (B of an FT2232H, the only channel otherwise) on which the device's own
// command set and its bootloader share one decoder, a log of what it
// received, reply faults, and a power-on state it returns to at every
// (re-)enumeration.
//
// On the command channel a framed request (0x05, id, code, length, payload)
// with a bootloader code (16 to 28) goes to the bootloader, any other framed
// request to the device's command set; the bootloader's immediates (reset,
// access key, ...) go to the bootloader. Every framed request is answered
// once, with its request id, unless a fault says otherwise; a code the device
// does not know gets status 1 and no data. An accepted bootloader Reset (after
// the access key) drops what followed it, and the bridge re-enumerates: the
// device loses its settings and stops acquiring.
//
// Faults shared by all devices:
//   setReplyFault(code, fault)   a wrong reply for a command code of the
//                                device's own set (see ReplyFault); bootloader
//                                codes have theirs in bootloader().
//   vanishOnCommand(code, nth)   the nth framed request with this code (of
//                                either set, counted from now) is not
//                                answered: the bridge vanishes instead, as a
//                                device unplugged mid-download.
//
// Thread contract: the host's writing thread calls received(); the device's
// own threads (streaming) start in connected() and are joined in
// disconnected(); tests call the public members from any thread. One lock,
// m_mutex, guards the device state and is held while the device sends on a
// channel, so a reply and the stream packets that follow it keep their order.
class DeviceFirmware : public Firmware
{
public:
    ~DeviceFirmware() override;

    BootloaderResponder& bootloader() { return m_bootloader; }
    // The bridge the device was plugged with (empty once the bus dropped it).
    std::shared_ptr<Bridge> bridge() const;

    // ---- Command log ------------------------------------------------------
    std::vector<CommandRecord> commands() const { return m_log.records(); }
    std::vector<CommandRecord> commands(std::uint8_t code) const { return m_log.withCode(code); }
    void clearCommands() { m_log.clear(); }
    // Waits until `count` framed requests with this code have arrived.
    bool waitForCommands(std::uint8_t code, std::size_t count, std::chrono::milliseconds timeout) const;

    // ---- Faults -----------------------------------------------------------
    void setReplyFault(std::uint8_t code, const ReplyFault& fault);
    void clearReplyFaults();
    void vanishOnCommand(std::uint8_t code, int nth = 1);
    void clearVanishOnCommand();

    // ---- Firmware ---------------------------------------------------------
    void connected(Bridge& bridge) final;
    void disconnected(Bridge& bridge) final;
    void received(Bridge& bridge, int channel, const std::uint8_t* data, std::size_t size) final;

protected:
    DeviceFirmware();

    // Remembers the bridge once Bus::plug() has returned it.
    void attach(const std::shared_ptr<Bridge>& bridge) { m_bridge = bridge; }

    struct Answer
    {
        std::uint8_t status = 0;
        std::vector<std::uint8_t> data;
    };
    // A framed request of the device's own command set, under m_mutex on the
    // host's writing thread; none for a code the device does not know.
    virtual std::optional<Answer> performLocked(Bridge& bridge, std::uint8_t code,
                                                const std::vector<std::uint8_t>& payload) = 0;
    // Back to the power-on state, under m_mutex, at every (re-)enumeration.
    virtual void powerOnLocked(Bridge& bridge) = 0;
    // Called without m_mutex: start the device's threads after powerOnLocked,
    // and stop and join them before the device leaves the bus.
    virtual void startThreads(Bridge& bridge) = 0;
    virtual void stopThreads() = 0;

    static int commandChannel(const Bridge& bridge);
    // The bridge while it is on the bus, else null; under m_mutex.
    Bridge* liveBridgeLocked() const { return m_live; }
    // From the device's own threads: the bridge vanishes soon after.
    void requestVanish();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv; // the device's threads and tests wait on it, under m_mutex

private:
    void logLocked(const HostFrameDecoder::Item& item, bool bootloader, const std::vector<std::uint8_t>& out,
                   std::size_t replyStart);
    void answerLocked(Bridge& bridge, const HostFrameDecoder::Item& item, std::vector<std::uint8_t>& out);

    BootloaderResponder m_bootloader;
    HostFrameDecoder m_decoder;
    CommandLog m_log;
    ReplyFaults m_replyFaults;
    std::map<std::uint8_t, int> m_vanishCountdown; // code -> requests still to come before vanishing
    std::weak_ptr<Bridge> m_bridge;
    Bridge* m_live = nullptr;
};

} // namespace sim
