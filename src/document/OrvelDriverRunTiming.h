#pragma once

#include "OrvelDriverDelaySettings.h"
#include "OrvelDriverProcessSettings.h"
#include "USBPacketProtocol.h"

// How long the document's waits may legitimately take, derived from the work
// waited for. Each bound is generous enough that a slow but healthy set-up
// never meets it and that a device's own reply time-out reports first, and
// tight enough that a device that never answers cannot keep the caller.
class OrvelDriverRunTiming
{
public:
    // What a handful of requests may take when each waits out the
    // protocol's reply time-out before it fails.
    static constexpr int RequestAllowanceMs = 3 * USBPacketProtocol::DefaultReplyTimeoutMs;
    // A device's request queue holds at most a few requests when the
    // document waits for it (a run queues four per camera, three per PD
    // module); a worker that lets each of them time out drains it in time.
    static constexpr int QueueTimeoutMs = 5 * USBPacketProtocol::DefaultReplyTimeoutMs;
    // One flash page is two requests (select, read) on the command channel.
    static constexpr int FlashPageRoundTripMs = 100;
    // What the host's own threads may add to the time at which a device's
    // data or answer is seen: the protocol worker's and the consumer's turns
    // on a loaded machine.
    static constexpr int HostSlackMs = 250;
    // The commands that start a camera, each answered: process settings,
    // delay settings, Start.
    static constexpr int StartCommandCount = 3;

    // Device time of one output scan in microseconds: 2^Averaging raw scans,
    // each at least the integration time apart and, when the camera's
    // internal trigger may pace it, at least one trigger period; plus the
    // trigger delay.
    static double outputScanMicroseconds(const OrvelDriverProcessSettings& process,
                                         const OrvelDriverDelaySettings& delay, bool internalTrigger);
    // How late data the device sent may be seen: one USB latency period of
    // the bridge (which holds back a partly filled transfer that long) and
    // the host's slack.
    static int deliveryAllowanceMs();
    // The floor of the scan time-out: twice one output scan (rounded up to
    // whole milliseconds) and the delivery allowance.
    static int minimumScanTimeoutMs(const OrvelDriverProcessSettings& process,
                                    const OrvelDriverDelaySettings& delay, bool internalTrigger);
    // What a device may take beyond the time-out before its first item: its
    // start commands answered (each one round through the bridge and the
    // host) and one USB latency for the first data.
    static int runStartAllowanceMs();
    // A background capture: its one output scan twice over, and the
    // requests that set up and start the camera.
    static int captureTimeoutMs(const OrvelDriverProcessSettings& process,
                                const OrvelDriverDelaySettings& delay, bool internalTrigger);
    // A calibration download of a sensor with this many pixels: twice the
    // pages its calibration block occupies, and the first requests.
    static int calibrationTimeoutMs(int sensorPixelCount);
};
