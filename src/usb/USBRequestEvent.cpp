/*
 * Holds the request pointer and the result given at construction, typed as EventType, and returns
 * both unchanged.
 */
#include "USBRequestEvent.h"

USBRequestEvent::USBRequestEvent(const CT<USBICommRequest>::Ptr& request, const USBResult& result)
    : QEvent(EventType), m_pRequest(request), m_result(result)
{
}

CT<USBICommRequest>::Ptr USBRequestEvent::getRequest() const { return m_pRequest; }

USBResult USBRequestEvent::getResult() const { return m_result; }
