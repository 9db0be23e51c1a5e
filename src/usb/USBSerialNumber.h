#pragma once

#include "USBDeviceDescriptor.h"

#include <QString>

// A device serial number: "KV", flow-control letter (A/B), communication-mode
// letter (H/P), three-digit device ID, two-digit device version and, in the
// thirteen-character form, a four-digit instance or "XXXX" for any instance.
// Parsing ignores case; formatting writes upper case.
class USBSerialNumber
{
public:
    enum CommunicationMehtod {
        ModeH = 0,
        ModeP = 1
    };

    enum FlowControl {
        NoFlowControl = 0,
        RtsCtsFlowControl = 1
    };

    USBSerialNumber();
    // A text outside the grammar gives an invalid serial number.
    USBSerialNumber(const QString& text);
    USBSerialNumber(CommunicationMehtod mode, FlowControl flow, int deviceID, int deviceVersion, int instanceID);

    // With a wildcard on either side the instances are not compared, so
    // "...XXXX" matches every instance while the nine-character form, whose
    // instance is 0, matches only instance 0.
    bool operator==(const USBSerialNumber& other) const;
    bool operator!=(const USBSerialNumber& other) const;

    bool isValid() const;
    bool isInstanceWildcard() const;

    // Both give an empty text for an invalid serial number.
    QString asDeviceSerialNumber() const;
    QString asInstanceSerialNumber() const;

    CommunicationMehtod getCommunicationMode() const;
    FlowControl getFlowControl() const;
    int getDeviceID() const;
    int getDeviceVersion() const;
    int getInstanceID() const;
    USBDeviceDescriptor getDeviceDescriptor() const;

private:
    void parse(const QString& text);

    bool m_valid;
    bool m_instanceWildcard;
    CommunicationMehtod m_communicationMode;
    FlowControl m_flowControl;
    int m_deviceID;
    int m_deviceVersion;
    int m_instanceID;
};
