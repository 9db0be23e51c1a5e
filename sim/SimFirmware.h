#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class Bridge;

// The device side of one emulated bridge: what sits behind the chip's
// channels. The bus calls these without holding any of its own locks, and
// serialises them per bridge, so a firmware may call anything on its bridge
// (send bytes, re-enumerate, ...) from inside a callback. A firmware that runs
// threads of its own (streaming) must start them in connected() or later and
// stop and join them in disconnected(); those threads push bytes through
// Channel::send() and may pace themselves with Channel::waitForRoom(). Those
// threads must not change the bridge's life (vanish, reappear, reenumerate,
// unplug, setFirmware): those wait for the callbacks to finish, and
// disconnected() waits for the threads.
class Firmware
{
public:
    virtual ~Firmware() = default;

    // The bridge is on the bus: plugged in, back after vanishing, or
    // re-enumerated after a port cycle (the device has rebooted).
    virtual void connected(Bridge& bridge) { (void)bridge; }
    // The bridge left the bus: unplugged, vanished, or cycling its port.
    virtual void disconnected(Bridge& bridge) { (void)bridge; }
    // The host opened / closed a channel (index as in Bridge::channel()).
    virtual void opened(Bridge& bridge, int channel) { (void)bridge, (void)channel; }
    virtual void closed(Bridge& bridge, int channel) { (void)bridge, (void)channel; }
    // Bytes the host wrote on a channel, in order. Called on the host's
    // writing thread before FT_Write returns, so a reply sent from here is
    // readable as soon as the write has returned. On a channel with block
    // credits switched on, the credit bytes (0x00) are consumed by the
    // channel and not passed here.
    virtual void received(Bridge& bridge, int channel, const uint8_t* data, std::size_t size) = 0;
};

// A firmware made of callbacks, for tests that script a device inline.
// Unset callbacks do nothing.
class CallbackFirmware : public Firmware
{
public:
    using ReceiveFn = std::function<void(Bridge&, int channel, const std::vector<uint8_t>& data)>;
    using ChannelFn = std::function<void(Bridge&, int channel)>;
    using BridgeFn = std::function<void(Bridge&)>;

    ReceiveFn onReceived;
    ChannelFn onOpened;
    ChannelFn onClosed;
    BridgeFn onConnected;
    BridgeFn onDisconnected;

    void connected(Bridge& bridge) override;
    void disconnected(Bridge& bridge) override;
    void opened(Bridge& bridge, int channel) override;
    void closed(Bridge& bridge, int channel) override;
    void received(Bridge& bridge, int channel, const uint8_t* data, std::size_t size) override;
};

// Sends every byte the host writes straight back on the same channel.
class EchoFirmware : public Firmware
{
public:
    void received(Bridge& bridge, int channel, const uint8_t* data, std::size_t size) override;
};

} // namespace sim
