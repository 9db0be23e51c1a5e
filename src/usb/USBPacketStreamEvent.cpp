/*
 * Carries a packet ID, the packet's data and a result given at construction, typed as EventType,
 * and returns each of them unchanged through its getters.
 */
#include "USBPacketStreamEvent.h"

USBPacketStreamEvent::USBPacketStreamEvent(int packetID, const CT<unsigned char>::Vector& data,
                                           const USBResult& result)
    : QEvent(EventType), m_packetID(packetID), m_data(data), m_result(result)
{
}

int USBPacketStreamEvent::getPacketID() const { return m_packetID; }

CT<unsigned char>::Vector USBPacketStreamEvent::getData() const { return m_data; }

USBResult USBPacketStreamEvent::getResult() const { return m_result; }
