#pragma once

#include "CT.h"
#include "USBICommRequest.h"
#include "USBResult.h"

#include <atomic>

// One bootloader instruction. Version 1 sends the reset, enter/exit, key and
// developer-mode instructions as immediates (code byte and payload, no reply);
// everything else, and every instruction under version 0, is framed and
// awaits a status byte.
class BootloaderCommRequest : public USBICommRequest
{
public:
    enum Version
    {
        Version_0 = 0,
        Version_1 = 1
    };

    enum Action
    {
        Reset = 0,
        SoftReset = 1,
        ExitBootloader = 2,
        ExitBootloaderWithoutInit = 3,
        EnterBootloader = 4,
        ToggleDeveloperMode = 5,
        EraseFirmware = 6,
        UploadPageData = 7,
        ReadUserSignature = 8,
        SetPageAddress = 9,
        GetBootloaderInfo = 10,
        PrepareUserSignatureRead = 11,
        ReservedAction = 12,
        ProgramFirmwarePage = 13,
        FinishUserSignatureWrite = 14,
        SendAccessKey = 15,
        UnlockWrite = 16,
        GetSecondaryPageSize = 17,
        WriteSecondaryPage = 18,
        EraseSecondarySector = 19,
        ProgramSecondaryFirmware = 20
    };

    // pageSize is the signature page a ReadUserSignature reply is measured
    // against; 0 for every other action.
    BootloaderCommRequest(Version version, Action action, int pageSize = 0);

    // The code of an action under a protocol version; 0x00 where the version
    // has no such instruction.
    static unsigned char lookupInstructionCode(Version version, Action action);

    bool isIMInstruction() const override;
    unsigned char getInstructionCode() const override;
    CT<unsigned char>::Vector getSendData() const override;
    bool matchesAction(int action) const override;
    void setReceivedData(const CT<unsigned char>::Vector& data) override;
    CT<unsigned char>::Vector getReceivedData() const override;
    USBResult validateAcknowledge(unsigned char status) const override;
    int getExpectedReturnDataCount() const override;
    bool isCustomDataReceive() const override;
    USBResult preformCustomDataReceive(CT<USBISocket>::Ptr socket) override;
    USBResult preformCustomDataReceive(const CT<unsigned char>::Vector& data) override;
    unsigned int getID() const override;
    void setHandled(const USBResult& result) override;
    bool wasHandled() const override;
    USBResult getHandledResult() const override;

    void setDataToUpload(const CT<unsigned char>::Vector& data);
    // The signature page arrived whole: page size + 2 bytes ending in 0xFF 0xFF.
    bool isReceivedDataValid() const;
    // The page size announced by an info or secondary-page-size reply of two
    // bytes; 0 for any other request or reply.
    int getQueriedPageSize() const;

    Action getAction() const { return m_action; }
    Version getVersion() const { return m_version; }

private:
    CT<unsigned char>::Vector m_sendData;
    CT<unsigned char>::Vector m_receivedData;
    unsigned char m_instructionCode;
    Action m_action;
    Version m_version;
    int m_pageSize;
    unsigned int m_id;
    // Performed requests are written and read on the caller's thread; a reset
    // that went through the worker is read by its issuer, so the flag
    // publishes the result written before it.
    std::atomic<bool> m_handled{false};
    USBResult m_handledResult;
};
