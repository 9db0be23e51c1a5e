/*
 * Turns the process and delay records into time bounds for the document's waits.
 * outputScanMicroseconds gives the device time of one scan. minimumScanTimeoutMs doubles that scan
 * and adds the delivery allowance taken from the USB latency, and captureTimeoutMs builds on that
 * floor. Calibration bounds grow with the flash pages of a sensor's calibration block, and
 * clampedMs keeps every result a non-negative int.
 */
#include "OrvelDriverRunTiming.h"

#include "OrvelDriverDataBlock.h"
#include "USBGlobalSettings.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

int clampedMs(double milliseconds)
{
    // NaN and non-positive values fail this comparison and give 0.
    if (!(milliseconds > 0.0))
        return 0;
    // Rounded up so a bound is never shorter than the work; anything at or above INT_MAX
    // saturates.
    return milliseconds >= double(INT_MAX) ? INT_MAX : int(std::ceil(milliseconds));
}

} // namespace

double OrvelDriverRunTiming::outputScanMicroseconds(const OrvelDriverProcessSettings& process,
                                                    const OrvelDriverDelaySettings& delay,
                                                    bool internalTrigger)
{
    using P = OrvelDriverProcessSettings;
    // A record out of range still gives a bound: the exponent is what the
    // record's byte can carry to the camera at most.
    const int exponent = std::clamp(process.getProperty(P::Averaging).toInt(), 0, 15);
    // The 1 µs floor keeps the period positive for a zero or negative integration time.
    double period = std::max(process.getProperty(P::IntegrationTime).toDouble(), 1.0);
    if (internalTrigger) {
        const double frequency = process.getProperty(P::TriggerFrequency).toDouble();
        // A non-positive frequency leaves the integration time as the period.
        if (frequency > 0.0)
            period = std::max(period, 1.0e6 / frequency);
    }
    const double delayUs =
        std::max(delay.getProperty(OrvelDriverDelaySettings::TriggerDelay).toDouble(), 0.0);
    // For example, a 100 µs period, averaging 3 and a 50 µs delay give 50 + 800 = 850 µs.
    return delayUs + std::ldexp(period, exponent);
}

int OrvelDriverRunTiming::deliveryAllowanceMs()
{
    return USBGlobalSettings::getInstance()->getLatency() + HostSlackMs;
}

int OrvelDriverRunTiming::minimumScanTimeoutMs(const OrvelDriverProcessSettings& process,
                                               const OrvelDriverDelaySettings& delay, bool internalTrigger)
{
    // The doubled scan is rounded to whole milliseconds before the allowance is added: 850 µs
    // doubled is 1.7 ms, which becomes 2.
    return clampedMs(double(clampedMs(2.0 * outputScanMicroseconds(process, delay, internalTrigger) / 1000.0))
                     + deliveryAllowanceMs());
}

int OrvelDriverRunTiming::runStartAllowanceMs()
{
    // With a latency of 16 ms this is 3 × (16 + 250) + 16 = 814 ms.
    return StartCommandCount * deliveryAllowanceMs() + USBGlobalSettings::getInstance()->getLatency();
}

int OrvelDriverRunTiming::captureTimeoutMs(const OrvelDriverProcessSettings& process,
                                           const OrvelDriverDelaySettings& delay, bool internalTrigger)
{
    return clampedMs(double(minimumScanTimeoutMs(process, delay, internalTrigger)) + RequestAllowanceMs);
}

int OrvelDriverRunTiming::calibrationTimeoutMs(int sensorPixelCount)
{
    // The payload: a format version, then four vectors (gradients and
    // offsets of both speeds), each a count and one double per pixel.
    const qint64 payload = 4 + 4 * (4 + 8 * qint64(std::max(sensorPixelCount, 0)));
    const qint64 pages = OrvelDriverDataBlock::pageCountForDataLength(payload);
    // Each page is counted twice over.
    return clampedMs(double(RequestAllowanceMs) + 2.0 * double(pages) * FlashPageRoundTripMs);
}
