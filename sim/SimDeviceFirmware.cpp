/*
 * Runs the command side shared by the emulated devices: each write on the command channel is fed
 * to one decoder under m_mutex, and every decoded item goes to the bootloader or to the subclass's
 * performLocked and is logged with its reply's status and length, and all replies of one write are
 * sent together. A bootloader restart or a vanish ends decoding of that write. connected() resets
 * state and powers on before starting threads outside the lock; disconnected() joins threads
 * before clearing m_live.
 */
#include "SimDeviceFirmware.h"

#include "SimBridge.h"
#include "SimLifeWorker.h"
#include "SimPacketEncoder.h"

#include <utility>

namespace sim {

DeviceFirmware::DeviceFirmware()
    : m_decoder(BootloaderResponder::immediateLengths())
{}

DeviceFirmware::~DeviceFirmware() = default;

std::shared_ptr<Bridge> DeviceFirmware::bridge() const
{
    return m_bridge.lock();
}

bool DeviceFirmware::waitForCommands(std::uint8_t code, std::size_t count,
                                     std::chrono::milliseconds timeout) const
{
    return m_log.waitFor(code, count, timeout);
}

void DeviceFirmware::setReplyFault(std::uint8_t code, const ReplyFault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replyFaults.set(code, fault);
}

void DeviceFirmware::clearReplyFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replyFaults.clear();
}

void DeviceFirmware::vanishOnCommand(std::uint8_t code, int nth)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An nth of 1 vanishes on the next such request; zero or a negative value cancels the
    // countdown for this code.
    if (nth > 0)
        m_vanishCountdown[code] = nth;
    else
        m_vanishCountdown.erase(code);
}

void DeviceFirmware::clearVanishOnCommand()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vanishCountdown.clear();
}

// The command channel is the bridge's last one: channel 1 of a two-channel bridge, channel 0 of a
// single-channel one.
int DeviceFirmware::commandChannel(const Bridge& bridge)
{
    return bridge.channelCount() - 1;
}

// Goes through LifeWorker with the weak pointer because device threads must not change the
// bridge's life themselves.
void DeviceFirmware::requestVanish()
{
    LifeWorker::instance().vanish(m_bridge);
}

void DeviceFirmware::connected(Bridge& bridge)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live = &bridge;
        m_decoder.reset();
        m_bootloader.restart();
        powerOnLocked(bridge);
    }
    startThreads(bridge);
}

void DeviceFirmware::disconnected(Bridge&)
{
    // Joined before taking m_mutex, since the device's threads hold it to send and joining under
    // it could deadlock.
    stopThreads();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_live = nullptr;
}

void DeviceFirmware::received(Bridge& bridge, int channel, const std::uint8_t* data, std::size_t size)
{
    if (channel != commandChannel(bridge))
        return; // the FIFO channel carries only the host's block credits
    bool restart = false;
    bool vanish = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_decoder.feed(data, size);
        std::vector<std::uint8_t> out;
        HostFrameDecoder::Item item;
        // Stops at the first restart or vanish; frames after an accepted Reset in the same write
        // are neither answered nor logged, because the reset below drops them.
        while (!restart && !vanish && m_decoder.next(item)) {
            const std::size_t replyStart = out.size();
            const bool framed = item.kind == HostFrameDecoder::Item::Frame;
            const bool toBootloader = item.kind == HostFrameDecoder::Item::Immediate
                                      || (framed && BootloaderResponder::isFramedCode(item.code));
            if (framed) {
                const auto countdown = m_vanishCountdown.find(item.code);
                // Pre-decrement: with nth 2, the first matching frame leaves 1 and is answered,
                // and the second reaches 0, is logged without a reply and triggers the vanish.
                if (countdown != m_vanishCountdown.end() && --countdown->second == 0) {
                    m_vanishCountdown.erase(countdown);
                    vanish = true;
                    logLocked(item, toBootloader, out, replyStart);
                    break;
                }
            }
            if (toBootloader)
                restart = m_bootloader.handle(item, out);
            else if (framed)
                answerLocked(bridge, item, out);
            logLocked(item, toBootloader, out, replyStart);
        }
        if (restart || vanish)
            m_decoder.reset();
        // One send per write, still under m_mutex, so stream packets from device threads cannot
        // slip between replies.
        if (!out.empty())
            bridge.channel(channel).send(out);
    }
    // Life changes after the lock: they join the device's threads.
    if (vanish)
        bridge.vanish();
    else if (restart)
        bridge.reenumerate();
}

void DeviceFirmware::answerLocked(Bridge& bridge, const HostFrameDecoder::Item& item,
                                  std::vector<std::uint8_t>& out)
{
    const std::optional<ReplyFault> fault = m_replyFaults.take(item.code);
    if (fault && fault->kind == ReplyFault::NoReply)
        return;
    if (fault && fault->kind == ReplyFault::Status) {
        PacketEncoder::appendReply(out, item.id, fault->status, nullptr, 0);
        return;
    }
    std::optional<Answer> answer = performLocked(bridge, item.code, item.payload);
    // An unknown code is answered with NotRecognised and no data; a WrongLength fault has no
    // effect then.
    if (!answer) {
        PacketEncoder::appendReply(out, item.id, BootloaderResponder::NotRecognised, nullptr, 0);
        return;
    }
    if (fault && fault->kind == ReplyFault::WrongLength) {
        // Resizes the real data, zero-padding and clamping at empty: 4 bytes with delta -6 send 0
        // bytes, and with +2 send 6.
        const long long length = static_cast<long long>(answer->data.size()) + fault->lengthDelta;
        answer->data.resize(static_cast<std::size_t>(length < 0 ? 0 : length), 0);
    }
    PacketEncoder::appendReply(out, item.id, answer->status, answer->data);
}

void DeviceFirmware::logLocked(const HostFrameDecoder::Item& item, bool bootloader,
                               const std::vector<std::uint8_t>& out, std::size_t replyStart)
{
    CommandRecord record;
    switch (item.kind) {
    case HostFrameDecoder::Item::Frame:
        record.kind = CommandRecord::Frame;
        break;
    case HostFrameDecoder::Item::Immediate:
        record.kind = CommandRecord::Immediate;
        break;
    default:
        record.kind = CommandRecord::Stray;
        break;
    }
    record.id = item.id;
    record.code = item.code;
    record.payload = item.payload;
    record.bootloader = bootloader;
    // Only if this item appended at least a reply header is byte 5 read as the status; otherwise
    // status stays NoReply.
    if (out.size() >= replyStart + PacketEncoder::ReplyHeaderSize) {
        record.status = out[replyStart + 5];
        record.replyLength = out.size() - replyStart - PacketEncoder::ReplyHeaderSize;
    }
    record.time = std::chrono::steady_clock::now();
    m_log.add(std::move(record));
}

} // namespace sim
