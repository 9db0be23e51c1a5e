#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

class TriggerQueue;

// The sync cable between the emulated devices of the process: the sync-out
// port of one camera, the master, drives the trigger input of every other
// camera and of every PD module.
//
// Which camera is the master is a matter of cabling, not of settings: a
// camera plugged as sync master (CameraDevice::Config::syncMaster, or
// CameraDevice::setSyncMaster) holds the bus while it is on the USB bus. While
// it acquires, each of its raw triggers (one per raw scan, so 2^averaging per
// output scan) reaches every device that follows the bus at that moment.
// Devices follow from their start command to their stop (cameras with
// trigger source 0 that are not the master; PD modules), so a device started
// before the master sees every trigger the master emits, and one started
// later only the later ones.
//
// Thread-safe. Lock order: a device's own lock, then the bus lock, then the
// followers' trigger-queue locks.
class SyncBus
{
public:
    static SyncBus& instance();

    void follow(TriggerQueue* queue);
    void unfollow(TriggerQueue* queue);

    // `device` identifies the master; a second master replaces the first.
    void setMaster(const void* device);
    // Clears the master only when it is `device`.
    void clearMaster(const void* device);
    bool hasMaster() const;
    bool isMaster(const void* device) const;

    // One trigger at this device time to every follower.
    void emit(std::uint64_t deviceNs);
    // Triggers emitted since the process started.
    std::uint64_t emitted() const;

private:
    SyncBus() = default;

    mutable std::mutex m_mutex;
    std::vector<TriggerQueue*> m_followers;
    const void* m_master = nullptr;
    std::uint64_t m_emitted = 0;
};

} // namespace sim
