/*
 * Holds one socket status as a plain value: a state from the State enum, receive and transmit
 * queue counts, and an error text. The two factories fill in the combinations the Open and
 * QueryFailed states use.
 */
#include "USBDriverStatus.h"

// A default status is NotOpen, with zero counts and an empty error text.
USBDriverStatus::USBDriverStatus() : m_state(NotOpen), m_rxBufferCount(0), m_txBufferCount(0) {}

USBDriverStatus::USBDriverStatus(int state, int rxBufferCount, int txBufferCount, const QString& errorDescription)
    : m_state(state),
      m_rxBufferCount(rxBufferCount),
      m_txBufferCount(txBufferCount),
      m_errorDescription(errorDescription)
{
}

USBDriverStatus USBDriverStatus::open(int rxBufferCount, int txBufferCount)
{
    return USBDriverStatus(Open, rxBufferCount, txBufferCount, QString());
}

USBDriverStatus USBDriverStatus::queryFailed(const QString& errorDescription)
{
    // Both counts are zero because no queue was read when the query failed.
    return USBDriverStatus(QueryFailed, 0, 0, errorDescription);
}

int USBDriverStatus::getState() const
{
    return m_state;
}

int USBDriverStatus::getRXBufferCount() const
{
    return m_rxBufferCount;
}

int USBDriverStatus::getTXBufferCount() const
{
    return m_txBufferCount;
}

QString USBDriverStatus::getErrorDescription() const
{
    return m_errorDescription;
}
