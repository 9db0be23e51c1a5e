#pragma once

#include "USBDefaultCommRequest.h"

#include <QVector>

// One command to a PD module. The action is the command byte itself, and every
// command has a fixed reply size. A byte that is no PD command gives a request
// that never reaches the wire: getBuildResult() says so, and a packet protocol
// that performs it fails it with that result before it writes a byte.
//
// Threads: built and given its upload data on the issuer's thread before it is
// queued; afterwards only read, by the protocol's worker. The received data
// and handled state are the base's, under its lock.
class OrvelPDDriverCommRequest : public USBDefaultCommRequest
{
public:
    // The commands the library sends or reads; 0x21, 0x23, 0x26, 0x41 and
    // 0x43 are commands too, which the library does not use.
    enum Action : int
    {
        WritePDSettings = 0x20,
        WriteTriggerLevelSettings = 0x22,
        StartPDAcquisition = 0x24,
        StopPDAcquisition = 0x25,
        ReadPDSettings = 0x40,
        ReadTriggerLevelSettings = 0x42,
        ReadAutoLevelData = 0x44
    };

    explicit OrvelPDDriverCommRequest(Action action);
    // The same command as a new request: a new id, unhandled, no reply data.
    OrvelPDDriverCommRequest(const OrvelPDDriverCommRequest& other);
    ~OrvelPDDriverCommRequest() override;

    // Valid for a PD command; an error result for any other byte.
    USBResult getBuildResult() const;

    // Replaces the payload; only before the request is queued.
    void setDataToUpload(QVector<unsigned char> data);

    // PD commands are always framed and always answered.
    bool isIMInstruction() const override;
    // The command byte. A request for a byte that is no PD command throws its
    // build result (a USBResult by value, the transport's failure form), which
    // the packet protocol takes as the request's failure before anything is
    // sent.
    unsigned char getInstructionCode() const override;
    CT<unsigned char>::Vector getSendData() const override;
    USBResult validateAcknowledge(unsigned char status) const override;
    // Reply bytes of the command; 0 for a byte that is no PD command.
    int getExpectedReturnDataCount() const override;

private:
    int m_action;
    QVector<unsigned char> m_uploadData;
    int m_expectedReturnDataCount;
    USBResult m_buildResult;
};
