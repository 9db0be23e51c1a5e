// A host built against the installed package: plugs an emulated (18,1)
// camera into the simulated bus, initialises the built-in single-camera
// set-up, runs ten scans and checks the averaged result against the
// camera's pixel function. Exit status 0 when everything matched.

#include <OrvelLibDocument.h>

#include "SimBus.h"
#include "SimCameraDevice.h"
#include "SimEmulation.h"

#include <cmath>
#include <cstdio>

int main()
{
    sim::Bus::instance().reset();
    sim::Emulation::setTimeScale(0.01);
    sim::CameraDevice::Config config;
    config.deviceId = 18;
    config.deviceVersion = 1;
    config.firmwareMajor = 6;
    config.sensorType = 3; // 1024 pixels
    config.syncMaster = true;
    auto camera = sim::CameraDevice::plug(config);
    camera->setPixelFunction(
        [](std::uint64_t scan, int pixel) { return std::uint16_t(100 + pixel % 200 + scan); });

    int failures = 0;
    try {
        OrvelLibDocument document;
        document.initialiseSingleDevice(OrvelLibDocument::SingleDevice_18_1, false);
        document.setScanCount(10);
        document.runMeasurement();
        const std::vector<double> result = document.getResult(0);
        if (result.size() != 1024) {
            std::printf("expected 1024 values, got %zu\n", result.size());
            return 1;
        }
        // Scans 0 to 9 averaged: the pixel's base value plus 4.5.
        for (int p = 0; p < 1024; ++p) {
            const double expected = 100 + p % 200 + 4.5;
            if (std::fabs(result[std::size_t(p)] - expected) > 1e-9 && failures++ < 5)
                std::printf("pixel %d: %g, expected %g\n", p, result[std::size_t(p)], expected);
        }
        int major = 0;
        int minor = 0;
        OrvelLibDocument::getVersion(&major, &minor);
        std::printf("version %d.%d, %zu pixels, pixel 10 = %g\n", major, minor, result.size(), result[10]);
    } catch (const OrvelLibException& e) {
        std::printf("OrvelLibException %d: %s\n", int(e.getErrorCode()), e.getDescription().c_str());
        return 1;
    }
    camera.reset();
    sim::Bus::instance().reset();
    return failures == 0 ? 0 : 1;
}
