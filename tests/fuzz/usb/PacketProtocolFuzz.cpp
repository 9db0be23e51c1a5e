// The packet protocol reading what a device sends: an emulated device on the
// simulated bus whose every byte comes from the input. Requests are performed
// synchronously and then by the worker, with a short reply time-out.
//
// Input: a header byte per request (its expected reply length), then chunks,
// each a 16-bit little-endian length and that many bytes. The first chunk is
// on the wire before the first request; chunk k answers the k-th request the
// device receives. Requests carry the fixed IDs 1 to 4, so an input can
// answer them.

#include "FuzzInput.h"
#include "USBFtdiSocket.h"
#include "USBPacketProtocol.h"
#include "usb/TransportFakes.h"

#include <deque>
#include <mutex>

using namespace usbtest;

namespace {

constexpr int s_requestCount = 4;
constexpr int s_replyTimeoutMs = 5;

class ChunkSource
{
public:
    explicit ChunkSource(FuzzInput& input)
    {
        while (!input.atEnd()) {
            const CT<unsigned char>::Vector chunk = input.bytes(static_cast<std::size_t>(input.word()));
            m_chunks.emplace_back(chunk.begin(), chunk.end());
        }
    }

    Bytes next()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_chunks.empty())
            return {};
        Bytes chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        return chunk;
    }

private:
    std::mutex m_mutex;
    std::deque<Bytes> m_chunks;
};

void checkHandled(const std::shared_ptr<TestRequest>& request, int expected)
{
    FUZZ_CHECK(request->wasHandled());
    if (request->getHandledResult().isValid())
        FUZZ_CHECK(request->getReceivedData().size() == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    int expected[s_requestCount];
    for (int& length : expected)
        length = input.byte();
    ChunkSource chunks(input);

    sim::Bus::instance().reset();
    auto firmware = std::make_shared<ScriptedFirmware>(
        [&chunks](sim::Channel& channel, const ScriptedFirmware::Item&) { channel.send(chunks.next()); });
    auto bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft232r("KVBP01801"), firmware);
    auto socket = std::make_shared<USBFtdiSocket>(0);
    FUZZ_CHECK(socket->open(500000).isValid());
    bridge->serial().send(chunks.next());

    RecordingHandler handler;
    handler.setKeepStream(false);
    {
        USBPacketProtocol protocol;
        protocol.setSleepPeriod(200);
        protocol.setReplyTimeout(s_replyTimeoutMs);
        protocol.setDirectPacketHandlerMode(&handler);
        protocol.setTargetSocket(socket);

        std::vector<std::shared_ptr<TestRequest>> requests;
        for (unsigned int id = 1; id <= s_requestCount; ++id)
            requests.push_back(std::make_shared<TestRequest>(id, 0x20, Bytes{0x01}, expected[id - 1]));

        // Half synchronously, half through the worker.
        for (int k = 0; k < s_requestCount / 2; ++k) {
            protocol.performRequest(requests[k]);
            checkHandled(requests[k], expected[k]);
        }
        for (int k = s_requestCount / 2; k < s_requestCount; ++k)
            protocol.queueRequest(requests[k], nullptr);
        protocol.startThread();
        protocol.waitForRequestQueue();
        protocol.setTargetSocket(CT<USBISocket>::Ptr());
        // A worker that ended on a read error leaves the rest unhandled; one
        // that ran performed every request.
        if (handler.errors().empty()) {
            for (int k = s_requestCount / 2; k < s_requestCount; ++k)
                checkHandled(requests[k], expected[k]);
        }
    }
    socket->close();
    socket.reset();
    bridge.reset();
    sim::Bus::instance().reset();
    return 0;
}
