/*
 * Holds the state and result that a protocol's worker reports to its error handler after a read
 * failure.
 */
#include "USBPacketErrorEvent.h"

// Passes EventType to QEvent, so a handler can tell this event from other events by its type.
USBPacketErrorEvent::USBPacketErrorEvent(State state, const USBResult& result)
    : QEvent(EventType), m_state(state), m_result(result)
{
}

USBPacketErrorEvent::State USBPacketErrorEvent::getState() const { return m_state; }

USBResult USBPacketErrorEvent::getResult() const { return m_result; }
