#pragma once

#include "USBDeviceDescriptor.h"
#include "USBFirmwareVersion.h"

#include <QProcessEnvironment>
#include <QString>

#include <atomic>
#include <memory>

// The process-wide USB tuning parameters a user can set from the environment:
// the latency timer and transfer size, handed once to USBGlobalSettings, and
// the block size of the camera stream, kept here with the rules for which
// models and firmware take it.
//
// The environment is read once, when the singleton is created. Creation
// happens before any device opens (the library interface creates it under
// its own lock); the block size is atomic, since a host may change it on one
// thread while a camera opens on another.
class OrvelDriverUSBSettings
{
public:
    // Block size used when the environment gives none or an invalid one.
    static constexpr int DefaultUSBBlockSize = 0xF800;
    // Block size of the firmware that cannot be told another one.
    static constexpr int FixedUSBBlockSize = 0xFF00;
    // A block is at least one USB packet: a smaller credit would stall the
    // stream after every partial packet.
    static constexpr int MinUSBBlockSize = 64;
    // The device may send a whole block before the host acknowledges it; a
    // bound far above the defaults keeps that credit a sane int.
    static constexpr int MaxUSBBlockSize = 0x100000;

    static const char* const LatencyVariable;
    static const char* const TransferSizeVariable;
    static const char* const BlockSizeVariable;

    struct EnvironmentValues
    {
        int latency;
        int transferSize;
        int usbBlockSize;
    };

    // The three values an environment asks for; unset, unreadable, zero or
    // out-of-range values give the defaults.
    static EnvironmentValues readEnvironment(const QProcessEnvironment& environment);

    // A number in C notation (0x hexadecimal, leading 0 octal, a sign
    // allowed); fallback when it does not parse, is 0, or isValid refuses it.
    static int parseValue(const QString& text, int fallback, bool (*isValid)(int));

    static bool isValidUSBBlockSize(int bytes);

    // The singleton, created on first use: reads the environment and pushes
    // latency and transfer size to USBGlobalSettings.
    static OrvelDriverUSBSettings* getInstance();
    static void forceInstantiation();

    // A holder of its own, for code that must not touch the process-wide one;
    // an invalid block size gives the default.
    explicit OrvelDriverUSBSettings(int usbBlockSize = DefaultUSBBlockSize);

    bool supportsUSBBlockSize(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion) const;
    bool supportsVariableUSBBlockSize(const USBDeviceDescriptor& descriptor,
                                      const USBFirmwareVersion& firmwareVersion) const;

    int getUSBBlockSize() const;
    // Refuses a block size outside [MinUSBBlockSize, MaxUSBBlockSize] and
    // keeps the old one.
    bool setUSBBlockSize(int bytes);

    // The block size a model and firmware use; only for models for which
    // supportsUSBBlockSize holds (a broken invariant otherwise).
    int getUSBBlockSize(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion) const;

private:
    static void createInstance();

    std::atomic<int> m_usbBlockSize;

    static std::unique_ptr<OrvelDriverUSBSettings> s_pInstance;
};
