#pragma once

#include "BootloaderCommRequest.h"
#include "CT.h"
#include "USBResult.h"

class BootloaderIData;
class BootloaderIProgress;
class BootloaderSecondaryPackage;
class BootloaderUserSignature;
class USBDriver;

// Client of the bootloader that every device answers on its first socket:
// reading the user signature, resets, and the maintenance uploads. Each
// operation returns the first failing result unchanged.
class Bootloader
{
public:
    // twoBytePageAddress only changes how firmware page numbers are sent.
    explicit Bootloader(bool twoBytePageAddress = false);

    USBResult setVersion(int version);
    int getVersion() const { return m_version; }

    // The caller's signature is replaced only once a whole page arrived; the
    // connected device takes the page's firmware version.
    USBResult downloadUserSignature(USBDriver& driver, BootloaderUserSignature& signature,
                                    bool* requiresWriteUnlock = nullptr);
    USBResult softReset(USBDriver& driver);
    // Waits until a reset handed to a running worker has gone out, so that a
    // close right after it cannot drop it from the queue.
    USBResult reset(USBDriver& driver, bool sendAccessKey);
    USBResult enterBootloader(USBDriver& driver, bool sendAccessKey);
    USBResult exitBootloader(USBDriver& driver);
    USBResult exitBootloaderWithoutInit(USBDriver& driver);

    USBResult unlockWrite(USBDriver& driver);
    USBResult toggelDeveloperMode(USBDriver& driver);
    USBResult uploadUserSignature(USBDriver& driver, const BootloaderUserSignature& signature);
    USBResult uploadFirmware(USBDriver& driver, BootloaderIData& data, bool programFirstPageFirst, int settleTime);
    USBResult uploadSecondaryFirmware(USBDriver& driver, const BootloaderSecondaryPackage& package,
                                      BootloaderIProgress* progress);
    USBResult programSecondaryFirmware(USBDriver& driver);

    // How long reset() waits for each queued request to be sent.
    static constexpr int s_queuedRequestTimeoutMs = 5000;

private:
    using RequestPtr = CT<BootloaderCommRequest>::Ptr;

    RequestPtr makeRequest(BootloaderCommRequest::Action action, int pageSize = 0) const;
    USBResult perform(USBDriver& driver, BootloaderCommRequest::Action action,
                      const CT<unsigned char>::Vector& payload = {});
    USBResult readInfo(USBDriver& driver, BootloaderCommRequest::Action action, int& pageSize,
                       bool& writeUnlockRequired);
    USBResult unlockIfRequired(USBDriver& driver, bool writeUnlockRequired);
    USBResult sendAccessKey(USBDriver& driver);
    USBResult queueOrPerform(USBDriver& driver, const RequestPtr& request);
    USBResult writeFirmwarePage(USBDriver& driver, BootloaderIData& data, int pageSize, int page);
    CT<unsigned char>::Vector pageAddress(int page) const;

    int m_version = BootloaderCommRequest::Version_1;
    bool m_twoBytePageAddress;
};
