#pragma once

#include "USBICommRequest.h"

#include <QMutex>

// Base of the camera and PD requests: an id, the reply data and the handled
// state. The handled flag and result are read by the issuer's thread while
// the protocol's worker sets them, so they live under the lock.
class USBDefaultCommRequest : public USBICommRequest
{
public:
    USBDefaultCommRequest();
    explicit USBDefaultCommRequest(unsigned int id);
    // A copy is a new request: it draws a new id and starts unhandled with no
    // reply data. Derived classes copy their own fields.
    USBDefaultCommRequest(const USBDefaultCommRequest& other);
    USBDefaultCommRequest& operator=(const USBDefaultCommRequest&) = delete;
    ~USBDefaultCommRequest() override;

    bool matchesAction(int action) const override;

    void setReceivedData(const CT<unsigned char>::Vector& data) override;
    CT<unsigned char>::Vector getReceivedData() const override;

    bool isCustomDataReceive() const override;
    USBResult preformCustomDataReceive(CT<USBISocket>::Ptr socket) override;
    USBResult preformCustomDataReceive(const CT<unsigned char>::Vector& data) override;

    quint32 getID() const override;

    void setHandled(const USBResult& result) override;
    bool wasHandled() const override;
    USBResult getHandledResult() const override;

private:
    mutable QMutex m_lock;
    const quint32 m_id;
    CT<unsigned char>::Vector m_receivedData;
    USBResult m_handledResult;
    bool m_handled;
};
