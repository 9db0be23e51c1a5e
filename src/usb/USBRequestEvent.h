#pragma once

#include <QEvent>

#include "CT.h"
#include "USBICommRequest.h"
#include "USBResult.h"

// Posted to a queued request's receiver once the request was performed, when
// no direct packet handler is set.
class USBRequestEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = static_cast<QEvent::Type>(QEvent::User + 2);

    USBRequestEvent(const CT<USBICommRequest>::Ptr& request, const USBResult& result);

    CT<USBICommRequest>::Ptr getRequest() const;
    USBResult getResult() const;

private:
    CT<USBICommRequest>::Ptr m_pRequest;
    USBResult m_result;
};
