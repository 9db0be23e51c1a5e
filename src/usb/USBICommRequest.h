#pragma once

#include "CT.h"
#include "USBResult.h"

class USBISocket;

// One instruction for a device together with everything a packet protocol
// needs to send it and judge the reply. Issuers keep their shared pointer and
// read the outcome once wasHandled() is true; the protocol's worker thread
// stores the reply data before it marks the request handled.
class USBICommRequest
{
public:
    virtual ~USBICommRequest() {}

    // An immediate instruction goes out unframed (code byte, then payload)
    // and no reply is awaited.
    virtual bool isIMInstruction() const = 0;
    virtual unsigned char getInstructionCode() const = 0;
    virtual CT<unsigned char>::Vector getSendData() const = 0;
    virtual bool matchesAction(int action) const = 0;

    virtual void setReceivedData(const CT<unsigned char>::Vector& data) = 0;
    virtual CT<unsigned char>::Vector getReceivedData() const = 0;

    // A result that is not valid fails the request with that result.
    virtual USBResult validateAcknowledge(unsigned char status) const = 0;
    virtual int getExpectedReturnDataCount() const = 0;

    // True when the request judges and consumes the reply data itself
    // instead of the protocol's exact-length check.
    virtual bool isCustomDataReceive() const = 0;
    virtual USBResult preformCustomDataReceive(CT<USBISocket>::Ptr socket) = 0;
    virtual USBResult preformCustomDataReceive(const CT<unsigned char>::Vector& data) = 0;

    // The packet ID on the wire; never 0, which marks unsolicited packets.
    virtual quint32 getID() const = 0;

    virtual void setHandled(const USBResult& result) = 0;
    virtual bool wasHandled() const = 0;
    virtual USBResult getHandledResult() const = 0;

    virtual CT<USBICommRequest>::Ptr clone() const { return CT<USBICommRequest>::Ptr(); }
};
