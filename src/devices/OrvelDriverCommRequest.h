#pragma once

#include "CT.h"
#include "OrvelDriverCommRequestTraits.h"
#include "USBDefaultCommRequest.h"
#include "USBDeviceDescriptor.h"
#include "USBFirmwareVersion.h"

// One command of the camera command set, for the model and firmware of the
// camera that sends it. The caller names an action; the request looks up the
// command byte in the model's command table (OrvelDriverCameraModel), knows
// how many reply bytes the action brings and judges the reply's status byte.
//
// A model whose table lacks the action (the calibration download of (20,1),
// whose table has no flash-page commands, or a firmware without any table)
// gets a request that can never reach the wire: getBuildResult() says why,
// and a packet protocol that performs it fails it with that result before it
// writes a byte, so the issuer's handler still receives an outcome.
//
// Threads: built and given its upload data on the issuer's thread before it is
// queued; afterwards only read, by the protocol's worker. The received data
// and handled state are the base's, under its lock.
class OrvelDriverCommRequest : public OrvelDriverCommRequestTraits, public USBDefaultCommRequest
{
public:
    using Action = OrvelDriverCommRequestTraits::Action;

    OrvelDriverCommRequest(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion,
                           Action action);
    // The same command as a new request: a new id, unhandled, no reply data.
    OrvelDriverCommRequest(const OrvelDriverCommRequest& other);
    ~OrvelDriverCommRequest() override;

    // Valid when the model and firmware have a command byte for the action
    // (and, for a record read back, a known record length); otherwise the
    // reason, and the request must not be expected to do anything but fail.
    USBResult getBuildResult() const;

    // Replaces the payload; only before the request is queued.
    void setDataToUpload(const CT<unsigned char>::Vector& data);

    Action getAction() const;
    USBDeviceDescriptor getDescriptor() const;
    USBFirmwareVersion getFirmwareVersion() const;

    // Camera commands are always framed and always answered.
    bool isIMInstruction() const override;
    // The command byte. A request without one throws its build result (a
    // USBResult by value, the transport's failure form), which the packet
    // protocol takes as the request's failure before anything is sent.
    unsigned char getInstructionCode() const override;
    CT<unsigned char>::Vector getSendData() const override;
    bool matchesAction(int action) const override;
    USBResult validateAcknowledge(unsigned char status) const override;
    // Reply bytes the action brings; 0 for a request without a command byte.
    int getExpectedReturnDataCount() const override;

    // Reset every attached camera that no driver of this process holds open
    // (of the models that take a bulk reset; PD modules never): through the
    // camera's bootloader, or by cycling its bridge's USB port. Errors are
    // passed over. On the caller's thread; no protocol worker is started.
    // One camera at a time is claimed, from its open until it is back on the
    // bus, so device searches on other threads go on meanwhile and wait only
    // for a camera that is being reset.
    static void resetAllDevices();
    static void resetAllPorts();

private:
    CT<unsigned char>::Vector m_uploadData;
    USBDeviceDescriptor m_descriptor;
    USBFirmwareVersion m_firmwareVersion;
    unsigned char m_instructionCode;
    Action m_action;
    int m_expectedReturnDataCount;
    USBResult m_buildResult;
};
