/*
 * Drives the bootloader protocol over socket 0 of a USBDriver. Each public operation builds
 * BootloaderCommRequest objects through makeRequest, which stamps them with the stored protocol
 * version, and sends them with performRequest; reset instead goes through the worker queue when a
 * worker is running on that socket. The upload operations first read the bootloader info to learn
 * the page size and whether a write unlock is needed. They then check that the data fits a page or
 * the address range, unlock if required, and send erase, address, data and program instructions in
 * that order. The first failing result stops the sequence and is returned unchanged.
 */
#include "Bootloader.h"

#include "BootloaderIData.h"
#include "BootloaderIProgress.h"
#include "BootloaderInfo.h"
#include "BootloaderKeys.h"
#include "BootloaderSecondaryPackage.h"
#include "BootloaderUserSignature.h"
#include "USBDevice.h"
#include "USBDriver.h"
#include "USBIProtocol.h"

#include <QElapsedTimer>
#include <QThread>

#include <cmath>

namespace {

// Every instruction goes to this socket, and queueOrPerform checks for a running worker on the
// same socket.
constexpr int s_commandSocket = 0;
// A one-byte page address reaches pages 0 to 255, so at most 256 pages are accepted; 257 pages are
// refused.
constexpr int s_oneBytePageLimit = 256;
// A two-byte page address reaches pages 0 to 65535, so at most 65536 pages are accepted.
constexpr int s_twoBytePageLimit = 65536;
// This is the highest secondary page address. An offset of 0xFFF0 with 16 pages ends exactly here
// and passes, while 17 pages end at 0x10000 and are refused.
constexpr int s_lastSecondaryAddress = 0xFFFF;

USBResult error(const QString& text)
{
    return USBResult(text, USBResult::Error);
}

USBResult corruptData()
{
    return error(QStringLiteral("Data from device is corrupt"));
}

USBResult badPageSize(int pageSize)
{
    return error(QStringLiteral("Page size of %1 bytes reported by device is not usable").arg(pageSize));
}

// Pauses after an erase; a zero or negative time skips the pause.
void settle(int settleTime)
{
    if (settleTime > 0)
        QThread::msleep(static_cast<unsigned long>(settleTime));
}

// A request queued on a running worker is sent by that thread; its issuer waits
// here until it went out, bounded so that a stalled worker cannot hang it.
USBResult waitUntilHandled(const CT<BootloaderCommRequest>::Ptr& request, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // wasHandled reads the flag with acquire order, so once it is true the result stored before it
    // is visible to this thread.
    while (!request->wasHandled()) {
        if (timer.elapsed() > timeoutMs)
            return error(QStringLiteral("Communication timed out"));
        QThread::msleep(1);
    }
    return request->getHandledResult();
}

} // namespace

Bootloader::Bootloader(bool twoBytePageAddress)
    : m_twoBytePageAddress(twoBytePageAddress)
{
}

// Only versions 0 and 1 are accepted. On an error the previous version (1 by default) stays, and
// every request made afterwards carries the stored version.
USBResult Bootloader::setVersion(int version)
{
    if (version != BootloaderCommRequest::Version_0 && version != BootloaderCommRequest::Version_1)
        return error(QStringLiteral("Invalid bootloader version."));
    m_version = version;
    return USBResult();
}

Bootloader::RequestPtr Bootloader::makeRequest(BootloaderCommRequest::Action action, int pageSize) const
{
    // pageSize matters only for ReadUserSignature, where it sets the expected reply length. The
    // default of 0 lets getReceivedData return a reply untrimmed.
    return std::make_shared<BootloaderCommRequest>(static_cast<BootloaderCommRequest::Version>(m_version), action,
                                                   pageSize);
}

// Sends one instruction with an optional payload and returns only after the driver has performed
// it on the caller's thread. No received data is read back from these requests.
USBResult Bootloader::perform(USBDriver& driver, BootloaderCommRequest::Action action,
                              const CT<unsigned char>::Vector& payload)
{
    RequestPtr request = makeRequest(action);
    request->setDataToUpload(payload);
    return driver.performRequest(request, s_commandSocket);
}

// The reply is either 2 bytes holding only the page size, or 4 bytes starting with 0xFF that also
// carry the unlock flag. Both outputs are written only when the reply has one of these shapes.
USBResult Bootloader::readInfo(USBDriver& driver, BootloaderCommRequest::Action action, int& pageSize,
                               bool& writeUnlockRequired)
{
    RequestPtr request = makeRequest(action);
    const USBResult result = driver.performRequest(request, s_commandSocket);
    if (!result.isValid())
        return result;
    const CT<unsigned char>::Vector reply = request->getReceivedData();
    // Decoding any other shape would leave the page size to chance.
    if (!BootloaderInfo::isWellFormed(reply))
        return corruptData();
    const BootloaderInfo info(reply);
    pageSize = info.getPageSize();
    writeUnlockRequired = info.requiresWriteUnlock();
    return USBResult();
}

USBResult Bootloader::unlockIfRequired(USBDriver& driver, bool writeUnlockRequired)
{
    return writeUnlockRequired ? unlockWrite(driver) : USBResult();
}

USBResult Bootloader::downloadUserSignature(USBDriver& driver, BootloaderUserSignature& signature,
                                            bool* requiresWriteUnlock)
{
    // Cleared first so that bytes left over from earlier traffic are not read as the info reply.
    driver.clearBuffers();

    int pageSize = 0;
    bool writeUnlockRequired = false;
    USBResult result = readInfo(driver, BootloaderCommRequest::GetBootloaderInfo, pageSize, writeUnlockRequired);
    if (!result.isValid())
        return result;
    // Set before the page size is checked, so the caller gets the flag even when the page size is
    // then rejected.
    if (requiresWriteUnlock)
        *requiresWriteUnlock = writeUnlockRequired;
    // Here a page size of zero or less counts as corrupt data, whereas the upload operations
    // report it as an unusable page size.
    if (pageSize <= 0)
        return corruptData();

    result = perform(driver, BootloaderCommRequest::PrepareUserSignatureRead);
    if (!result.isValid())
        return result;

    // The request carries the page size, so the driver expects page size + 2 bytes. For 64 that is
    // 66 bytes ending in 0xFF 0xFF, and getReceivedData returns only the first 64.
    RequestPtr read = makeRequest(BootloaderCommRequest::ReadUserSignature, pageSize);
    result = driver.performRequest(read, s_commandSocket);
    if (!result.isValid())
        return result;
    if (!read->isReceivedDataValid())
        return corruptData();

    // The caller's signature is replaced only after the length and trailer check has passed.
    signature = BootloaderUserSignature::fromRawData(read->getReceivedData());
    // Without a connected device the signature is still returned; only the firmware version is not
    // recorded.
    if (CT<USBDevice>::Ptr device = driver.getConnectedDevice())
        device->setFirmwareVersion(signature.getFirmwareVersion());
    return USBResult();
}

USBResult Bootloader::softReset(USBDriver& driver)
{
    return perform(driver, BootloaderCommRequest::SoftReset);
}

USBResult Bootloader::queueOrPerform(USBDriver& driver, const RequestPtr& request)
{
    // A synchronous request must not overlap the worker on the same socket,
    // so a running worker sends it in turn after what is already queued.
    CT<USBIProtocol>::Ptr protocol = driver.getProtocol(s_commandSocket);
    if (protocol && protocol->isRunning()) {
        // No callback is passed; completion is seen only through the request's handled flag, which
        // waitUntilHandled polls.
        const USBResult queued = driver.queueRequest(request, nullptr, s_commandSocket);
        if (!queued.isValid())
            return queued;
        // Whoever closes the device next would drop a request still queued.
        return waitUntilHandled(request, s_queuedRequestTimeoutMs);
    }
    return driver.performRequest(request, s_commandSocket);
}

USBResult Bootloader::reset(USBDriver& driver, bool sendAccessKey)
{
    // The key goes through the same path as the reset, so a running worker sends it first. If the
    // key cannot be built or sent, no reset is issued.
    if (sendAccessKey) {
        CT<unsigned char>::Vector key;
        USBResult result = BootloaderKeys::accessKey(key);
        if (!result.isValid())
            return result;
        RequestPtr keyRequest = makeRequest(BootloaderCommRequest::SendAccessKey);
        keyRequest->setDataToUpload(key);
        result = queueOrPerform(driver, keyRequest);
        if (!result.isValid())
            return result;
    }
    return queueOrPerform(driver, makeRequest(BootloaderCommRequest::Reset));
}

USBResult Bootloader::sendAccessKey(USBDriver& driver)
{
    CT<unsigned char>::Vector key;
    const USBResult result = BootloaderKeys::accessKey(key);
    if (!result.isValid())
        return result;
    return perform(driver, BootloaderCommRequest::SendAccessKey, key);
}

USBResult Bootloader::enterBootloader(USBDriver& driver, bool sendAccessKey)
{
    // Unlike reset, the key and the enter instruction always go straight through performRequest,
    // even when a worker is running.
    if (sendAccessKey) {
        const USBResult result = this->sendAccessKey(driver);
        if (!result.isValid())
            return result;
    }
    return perform(driver, BootloaderCommRequest::EnterBootloader);
}

USBResult Bootloader::exitBootloader(USBDriver& driver)
{
    return perform(driver, BootloaderCommRequest::ExitBootloader);
}

USBResult Bootloader::exitBootloaderWithoutInit(USBDriver& driver)
{
    return perform(driver, BootloaderCommRequest::ExitBootloaderWithoutInit);
}

USBResult Bootloader::unlockWrite(USBDriver& driver)
{
    CT<unsigned char>::Vector key;
    const USBResult result = BootloaderKeys::unlockKey(key);
    if (!result.isValid())
        return result;
    return perform(driver, BootloaderCommRequest::UnlockWrite, key);
}

USBResult Bootloader::toggelDeveloperMode(USBDriver& driver)
{
    // Version 0 has no instruction of its own for this action (its table code is 0x00), so the
    // request is refused before anything is sent.
    if (m_version == BootloaderCommRequest::Version_0)
        return error(QStringLiteral("Not supported."));
    return perform(driver, BootloaderCommRequest::ToggleDeveloperMode);
}

USBResult Bootloader::uploadUserSignature(USBDriver& driver, const BootloaderUserSignature& signature)
{
    int pageSize = 0;
    bool writeUnlockRequired = false;
    USBResult result = readInfo(driver, BootloaderCommRequest::GetBootloaderInfo, pageSize, writeUnlockRequired);
    if (!result.isValid())
        return result;
    if (pageSize <= 0)
        return badPageSize(pageSize);

    // The device takes one page; the rest of a longer record would be lost
    // or spill over whatever follows the page.
    const CT<unsigned char>::Vector page = signature.toRawData(pageSize);
    // toRawData is given the page size; a result longer than it is refused before any unlock or
    // write is sent.
    if (page.size() > pageSize)
        return error(QStringLiteral("User signature of %1 bytes does not fit into a page of %2 bytes")
                         .arg(page.size())
                         .arg(pageSize));

    // The order is unlock (if the info asked for it), then the page data, then the finishing
    // instruction.
    result = unlockIfRequired(driver, writeUnlockRequired);
    if (!result.isValid())
        return result;
    result = perform(driver, BootloaderCommRequest::UploadPageData, page);
    if (!result.isValid())
        return result;
    return perform(driver, BootloaderCommRequest::FinishUserSignatureWrite);
}

// Big-endian. Page 300 (0x12C) gives {0x01, 0x2C} with two bytes but only {0x2C} with one, which
// is why uploadFirmware caps the page count.
CT<unsigned char>::Vector Bootloader::pageAddress(int page) const
{
    CT<unsigned char>::Vector address;
    if (m_twoBytePageAddress)
        address.append(static_cast<unsigned char>((page >> 8) & 0xFF));
    address.append(static_cast<unsigned char>(page & 0xFF));
    return address;
}

// Each page takes three instructions: the address is set before the data it places, and the
// program instruction comes last.
USBResult Bootloader::writeFirmwarePage(USBDriver& driver, BootloaderIData& data, int pageSize, int page)
{
    USBResult result = perform(driver, BootloaderCommRequest::SetPageAddress, pageAddress(page));
    if (!result.isValid())
        return result;
    result = perform(driver, BootloaderCommRequest::UploadPageData, data.getPage(pageSize, page));
    if (!result.isValid())
        return result;
    return perform(driver, BootloaderCommRequest::ProgramFirmwarePage);
}

USBResult Bootloader::uploadFirmware(USBDriver& driver, BootloaderIData& data, bool programFirstPageFirst,
                                     int settleTime)
{
    int pageSize = 0;
    bool writeUnlockRequired = false;
    USBResult result = readInfo(driver, BootloaderCommRequest::GetBootloaderInfo, pageSize, writeUnlockRequired);
    if (!result.isValid())
        return result;
    if (pageSize <= 0)
        return badPageSize(pageSize);

    // Checked before anything is erased: a page number the address cannot
    // hold would wrap and overwrite the start of the firmware.
    const int pageCount = data.getPageCount(pageSize);
    const int pageLimit = m_twoBytePageAddress ? s_twoBytePageLimit : s_oneBytePageLimit;
    // With a one-byte address, 256 pages pass and 257 are refused; nothing has been unlocked or
    // erased at this point.
    if (pageCount > pageLimit)
        return error(QStringLiteral("Firmware of %1 pages exceeds the %2 pages the page address can reach")
                         .arg(pageCount)
                         .arg(pageLimit));

    result = unlockIfRequired(driver, writeUnlockRequired);
    if (!result.isValid())
        return result;

    // The whole firmware is erased before any page is written; settle then gives the device time
    // to finish.
    result = perform(driver, BootloaderCommRequest::EraseFirmware);
    if (!result.isValid())
        return result;
    settle(settleTime);

    // Page 0 is written, the firmware is erased again and given time to settle, and then the loop
    // writes every page, page 0 included.
    if (programFirstPageFirst) {
        result = writeFirmwarePage(driver, data, pageSize, 0);
        if (!result.isValid())
            return result;
        result = perform(driver, BootloaderCommRequest::EraseFirmware);
        if (!result.isValid())
            return result;
        settle(settleTime);
    }

    // Pages go in ascending order; the first failure returns at once and leaves the later pages
    // unwritten.
    for (int page = 0; page < pageCount; ++page) {
        result = writeFirmwarePage(driver, data, pageSize, page);
        if (!result.isValid())
            return result;
    }
    return USBResult();
}

USBResult Bootloader::uploadSecondaryFirmware(USBDriver& driver, const BootloaderSecondaryPackage& package,
                                              BootloaderIProgress* progress)
{
    const BootloaderSecondaryPackageInfo& info = package.getInfo();
    // The package is refused unless both its page size and its sector size are positive, as the
    // message states.
    if (!package.hasValidGeometry())
        return error(QStringLiteral("Secondary firmware page size (%1) and sector size (%2) must be positive")
                         .arg(info.getPageSize())
                         .arg(info.getSectorSize()));

    const int pageCount = package.getNumPages();
    // Page addresses are 16 bits wide; past the last one they would wrap onto
    // the start of the flash.
    const qint64 lastAddress = qint64(info.getPageOffset()) + pageCount - 1;
    // An empty package skips this check and the loop, so only the page-size query is sent and
    // completion is reported.
    if (pageCount > 0 && (info.getPageOffset() < 0 || lastAddress > s_lastSecondaryAddress))
        return error(QStringLiteral("Secondary firmware pages %1 to %2 exceed the 16-bit page address")
                         .arg(info.getPageOffset())
                         .arg(lastAddress));

    RequestPtr query = makeRequest(BootloaderCommRequest::GetSecondaryPageSize);
    USBResult result = driver.performRequest(query, s_commandSocket);
    if (!result.isValid())
        return result;

    for (int page = 0; page < pageCount; ++page) {
        // Rounded to the nearest percent after the page. With 3 pages, page 0 gives floor(33.33 +
        // 0.5) = 33, page 1 gives 67, and page 2 gives 100.
        const int percent = static_cast<int>(std::floor((page + 1) * 100.0 / pageCount + 0.5));
        bool eraseSector = false;
        unsigned short sector = 0;
        // The package tells for each page whether it starts a sector that must be erased first,
        // and which sector that is.
        const CT<unsigned char>::Vector pageData = package.getPageData(page, eraseSector, sector);

        if (eraseSector) {
            if (progress)
                progress->reportProgress(QStringLiteral("Erasing sector %1").arg(sector), percent);
            // Little-endian, unlike the page address: sector 0x0102 is sent as {0x02, 0x01}.
            const CT<unsigned char>::Vector sectorNumber{static_cast<unsigned char>(sector & 0xFF),
                                                         static_cast<unsigned char>(sector >> 8)};
            result = perform(driver, BootloaderCommRequest::EraseSecondarySector, sectorNumber);
            if (!result.isValid())
                return result;
        }

        if (progress)
            progress->reportProgress(QStringLiteral("Writing page %1").arg(page), percent);
        result = perform(driver, BootloaderCommRequest::WriteSecondaryPage, pageData);
        if (!result.isValid())
            return result;
    }

    // Completion is reported only after every page was written; on a failure it is not reported.
    if (progress)
        progress->reportCompleted();
    return USBResult();
}

USBResult Bootloader::programSecondaryFirmware(USBDriver& driver)
{
    return perform(driver, BootloaderCommRequest::ProgramSecondaryFirmware);
}
