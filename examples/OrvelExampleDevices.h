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
// script, the camera the built-in single-device set-up looks for.
class OrvelExampleDevices
{
public:
    // False with `message` when the script cannot be read or names a device
    // that cannot be emulated.
    bool plugForScript(const QString& path, QString& message);
    void plugSingleCamera(int deviceId, int deviceVersion);

    // A few lines that say what was plugged.
    QString describe() const;

private:
    bool plugCamera(const QString& serial, bool master, QString& message);
    bool plugPd(const QString& serial, QString& message);

    std::vector<std::shared_ptr<sim::CameraDevice>> m_cameras;
    std::vector<std::shared_ptr<sim::PdDevice>> m_pds;
};
