#pragma once

#include <QEvent>

#include "USBResult.h"

// Posted to a protocol's error handler when its worker stops on a read
// failure and no direct packet handler is set.
class USBPacketErrorEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = static_cast<QEvent::Type>(QEvent::User + 3);

    enum State {
        ReadFailed = 0
    };

    USBPacketErrorEvent(State state, const USBResult& result);

    State getState() const;
    USBResult getResult() const;

private:
    State m_state;
    USBResult m_result;
};
