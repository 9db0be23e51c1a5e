/*
 * Provides test doubles for the usb transport. ScriptedFirmware plays the device on the simulated
 * bus: it decodes what the host writes on each channel and lets a callback answer. TestRequest is
 * a minimal request whose acknowledge accepts only status 0. RecordingHandler keeps every package,
 * error and stream packet a protocol hands it, guarded by its own mutex. Tests read those records
 * through accessors that return copies, so they can inspect them while other threads keep writing.
 */
#pragma once

// The fakes the usb tests drive the transport with: a scripted device behind
// the simulated bus, a plain request, and a recording packet handler. Byte
// vectors and the bounded wait come from TransportTestUtil.h.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SimBus.h"
#include "SimHostFrameDecoder.h"
#include "SimPacketEncoder.h"
#include "USBDefaultCommRequest.h"
#include "USBIProtocol.h"
#include "TransportTestUtil.h"

namespace usbtest {

// The device side of a command channel: decodes what the host writes and
// hands every complete frame to `onFrame`, which answers through the
// channel. Immediate instructions are declared by code and payload length.
class ScriptedFirmware : public sim::Firmware
{
public:
    using Item = sim::HostFrameDecoder::Item;
    using FrameFn = std::function<void(sim::Channel& channel, const Item& item)>;

    // An empty onFrame leaves frames recorded but unanswered.
    explicit ScriptedFirmware(FrameFn onFrame = FrameFn(), sim::HostFrameDecoder::ImmediateLengths immediates = {})
        : m_onFrame(std::move(onFrame)), m_immediates(std::move(immediates))
    {
    }

    // Answers each frame with status 0 and `replySize` bytes 0..n-1.
    static FrameFn echoReply(std::size_t replySize)
    {
        // Byte i is i cut to eight bits, so a 300-byte reply runs 0..255 and then starts again at
        // 0.
        return [replySize](sim::Channel& channel, const Item& item) {
            Bytes data(replySize);
            for (std::size_t i = 0; i < replySize; ++i)
                data[i] = static_cast<uint8_t>(i);
            channel.send(sim::PacketEncoder::reply(item.id, 0, data));
        };
    }

    void setOnFrame(FrameFn onFrame)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onFrame = std::move(onFrame);
    }

    // Each channel gets its own decoder, created on its first data, so bytes split across writes
    // are joined per channel. Frames are collected and the callback is copied under the lock, but
    // the callback runs after the lock is released, so it may call setOnFrame or items without
    // blocking on m_mutex.
    void received(sim::Bridge& bridge, int channel, const uint8_t* data, std::size_t size) override
    {
        std::vector<Item> complete;
        FrameFn onFrame;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_decoders.find(channel);
            if (it == m_decoders.end())
                it = m_decoders.emplace(channel, sim::HostFrameDecoder(m_immediates)).first;
            it->second.feed(data, size);
            Item item;
            // Drains every frame next() yields from what has been fed to this channel so far.
            while (it->second.next(item)) {
                m_items.push_back(item);
                complete.push_back(item);
            }
            onFrame = m_onFrame;
        }
        if (onFrame) {
            for (const Item& item : complete)
                onFrame(bridge.channel(channel), item);
        }
    }

    // Returns a copy of all frames from every channel, in the order received() decoded them.
    std::vector<Item> items() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

private:
    mutable std::mutex m_mutex;
    FrameFn m_onFrame;
    sim::HostFrameDecoder::ImmediateLengths m_immediates;
    std::map<int, sim::HostFrameDecoder> m_decoders;
    std::vector<Item> m_items;
};

// A plain request: status 0 is accepted, anything else rejected.
class TestRequest : public USBDefaultCommRequest
{
public:
    // The ID comes from the base's default constructor. expectedReply is the reply data count the
    // request reports, and immediate marks it as an immediate instruction.
    explicit TestRequest(unsigned char code, const Bytes& payload = {}, int expectedReply = 0, bool immediate = false)
        : m_code(code), m_payload(toVector(payload)), m_expected(expectedReply), m_immediate(immediate)
    {
    }
    // With a fixed ID, for exact frames.
    TestRequest(unsigned int id, unsigned char code, const Bytes& payload, int expectedReply)
        : USBDefaultCommRequest(id), m_code(code), m_payload(toVector(payload)), m_expected(expectedReply),
          m_immediate(false)
    {
    }

    bool isIMInstruction() const override { return m_immediate; }
    unsigned char getInstructionCode() const override { return m_code; }
    CT<unsigned char>::Vector getSendData() const override { return m_payload; }
    // Any nonzero status becomes an error result with a fixed description.
    USBResult validateAcknowledge(unsigned char status) const override
    {
        if (status == 0)
            return USBResult();
        return USBResult(QStringLiteral("Request rejected by device"), USBResult::Error);
    }
    int getExpectedReturnDataCount() const override { return m_expected; }

private:
    unsigned char m_code;
    CT<unsigned char>::Vector m_payload;
    int m_expected;
    bool m_immediate;
};

// Records what a protocol hands to its direct packet handler.
class RecordingHandler : public USBIProtocol::IDirectPacketHandler
{
public:
    struct Handled
    {
        CT<USBICommRequest>::Ptr request;
        USBResult result;
    };

    // The package callback runs while m_mutex is held, so it must not call this handler's own
    // setters or accessors.
    void handlePackage(const USBIProtocol::RequestPackage& package, USBResult result) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handled.push_back({package.pRequest, result});
        if (m_onPackage)
            m_onPackage(package);
    }
    // Only the error's description is kept; the object argument is ignored.
    void handleError(USBResult error, const QPointer<QObject>&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(error.getDescription());
    }
    // streamBytes adds every packet's size even when setKeepStream(false) drops the bytes
    // themselves, so only the count grows.
    void handleDataStream(int packetID, const CT<unsigned char>::Vector& data) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_streamIds.push_back(packetID);
        m_streamBytes += static_cast<std::size_t>(data.size());
        if (m_keepStream)
            m_stream.push_back(toBytes(data));
    }
    // Packet ID 0 is the only one treated as stream data.
    bool isDataStream(int packetID) const override { return packetID == 0; }

    void setOnPackage(std::function<void(const USBIProtocol::RequestPackage&)> fn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onPackage = std::move(fn);
    }
    void setKeepStream(bool keep) { m_keepStream = keep; }

    std::vector<Handled> handled() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handled;
    }
    std::vector<QString> errors() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    std::vector<Bytes> stream() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stream;
    }
    std::vector<int> streamIds() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_streamIds;
    }
    std::size_t streamBytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_streamBytes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Handled> m_handled;
    std::vector<QString> m_errors;
    std::vector<Bytes> m_stream;
    std::vector<int> m_streamIds;
    std::size_t m_streamBytes = 0;
    bool m_keepStream = true;
    std::function<void(const USBIProtocol::RequestPackage&)> m_onPackage;
};

// Names of the calls in a record, with their arguments.
inline std::vector<std::string> callTexts(const std::vector<sim::Call>& calls)
{
    return sim::texts(calls);
}

} // namespace usbtest
