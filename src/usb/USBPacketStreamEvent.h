#pragma once

#include <QEvent>

#include "CT.h"
#include "USBResult.h"

// Posted to the receiver registered for a packet ID when such a packet
// arrives and no direct packet handler is set.
class USBPacketStreamEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = static_cast<QEvent::Type>(QEvent::User + 1);

    USBPacketStreamEvent(int packetID, const CT<unsigned char>::Vector& data, const USBResult& result);

    int getPacketID() const;
    CT<unsigned char>::Vector getData() const;
    USBResult getResult() const;

private:
    int m_packetID;
    CT<unsigned char>::Vector m_data;
    USBResult m_result;
};
