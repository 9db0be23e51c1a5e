#include "USBDefaultCommRequest.h"

#include "Counter.h"

#include <QMutexLocker>

USBDefaultCommRequest::USBDefaultCommRequest() : USBDefaultCommRequest(quint32(Counter::getNextId())) {}

USBDefaultCommRequest::USBDefaultCommRequest(unsigned int id) : m_id(id), m_handled(false) {}

USBDefaultCommRequest::USBDefaultCommRequest(const USBDefaultCommRequest&)
    : USBICommRequest(), m_id(quint32(Counter::getNextId())), m_handled(false)
{
}

USBDefaultCommRequest::~USBDefaultCommRequest() = default;

bool USBDefaultCommRequest::matchesAction(int) const
{
    return false;
}

// The reply data is guarded too, although the protocol writes it before
// setHandled and issuers read it after wasHandled: a caller that peeks early
// then sees old or new data, never a torn vector.
void USBDefaultCommRequest::setReceivedData(const CT<unsigned char>::Vector& data)
{
    QMutexLocker locker(&m_lock);
    m_receivedData = data;
}

CT<unsigned char>::Vector USBDefaultCommRequest::getReceivedData() const
{
    QMutexLocker locker(&m_lock);
    return m_receivedData;
}

bool USBDefaultCommRequest::isCustomDataReceive() const
{
    return false;
}

USBResult USBDefaultCommRequest::preformCustomDataReceive(CT<USBISocket>::Ptr)
{
    return USBResult();
}

USBResult USBDefaultCommRequest::preformCustomDataReceive(const CT<unsigned char>::Vector&)
{
    return USBResult();
}

quint32 USBDefaultCommRequest::getID() const
{
    return m_id;
}

void USBDefaultCommRequest::setHandled(const USBResult& result)
{
    QMutexLocker locker(&m_lock);
    m_handledResult = result;
    m_handled = true;
}

bool USBDefaultCommRequest::wasHandled() const
{
    QMutexLocker locker(&m_lock);
    return m_handled;
}

USBResult USBDefaultCommRequest::getHandledResult() const
{
    QMutexLocker locker(&m_lock);
    return m_handledResult;
}
