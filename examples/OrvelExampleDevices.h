#pragma once

#include "SimCameraDevice.h"
#include "SimPdDevice.h"

#include <QString>

#include <memory>
#include <vector>

// Emulated stand-ins for the devices a measurement script names: for each
// "camera" and "pd" element a camera or PD module with a matching serial
// number on the simulated bus (an instance wildcard XXXX becomes instance
// 0001), the script's master camera driving the sync cable. Without a
// script, the camera the built-in single-device set-up looks for. The gate
// inputs change from scan to scan, so a script gated on either state shows
// data for both: a camera's aux input is set on every other scan, and a PD
// channel that a calculation is gated on misses every other trigger (its
// synchronisation flag alternates while the cameras average no scans).
class OrvelExampleDevices
{
public:
    // False with `message` when the script cannot be read or names a device
    // that cannot be emulated.
    bool plugForScript(const QString& path, QString& message);
    void plugSingleCamera(int deviceId, int deviceVersion);

    // A few lines that say what was plugged.
    QString describe() const;
    // Whether each calculation of the script, in script order, is gated (on
    // a PD channel or a camera's aux input); filled by plugForScript.
    const std::vector<bool>& gatedCalculations() const { return m_gated; }

private:
    bool plugCamera(const QString& serial, bool master, QString& message);
    bool plugPd(const QString& serial, QString& message);

    std::vector<std::shared_ptr<sim::CameraDevice>> m_cameras;
    std::vector<std::shared_ptr<sim::PdDevice>> m_pds;
    std::vector<bool> m_gated;
};
