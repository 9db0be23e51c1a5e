#pragma once

#include <QString>

// Snapshot of a socket's queues as the sockets report it.
class USBDriverStatus
{
public:
    enum State {
        Open = 0,        // the socket is open and its queue counts were read
        NotOpen = 1,     // the socket is not open
        QueryFailed = 2  // the status query failed; see the error description
    };

    USBDriverStatus();
    USBDriverStatus(int state, int rxBufferCount, int txBufferCount, const QString& errorDescription);

    static USBDriverStatus open(int rxBufferCount, int txBufferCount);
    static USBDriverStatus queryFailed(const QString& errorDescription);

    int getState() const;
    int getRXBufferCount() const;
    int getTXBufferCount() const;
    QString getErrorDescription() const;

private:
    int m_state;
    int m_rxBufferCount;
    int m_txBufferCount;
    QString m_errorDescription;
};
