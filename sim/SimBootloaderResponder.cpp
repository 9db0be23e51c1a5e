/*
 * Emulates a bootloader by turning host bytes into device bytes over a small flash model.
 * receive() feeds any chunk to the frame decoder and drains every complete item through
 * handleLocked. handleLocked records an Event for each item and then either applies an immediate
 * instruction to the state flags or runs a framed request through perform() and appends the
 * encoded reply. Every entry point takes the one mutex, so tests can reconfigure while the host
 * side feeds bytes. The signature page is kept exactly one page long by fitSignaturePage whenever
 * the page, the record or the page size changes.
 */
#include "SimBootloaderResponder.h"

#include "SimPacketEncoder.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {
// Forced statuses in this set let perform() still run the request and send its data. Any other
// forced value short-circuits it.
bool isSuccessStatus(std::uint8_t status)
{
    return status == 0 || status == 91 || status == 92;
}

// These requests are refused with WriteLocked while writesLocked() holds. Reads, info,
// SetPageAddress and PrepareUserSignatureRead are never gated.
bool isWriteOperation(std::uint8_t code)
{
    switch (code) {
    case BootloaderResponder::EraseFirmware:
    case BootloaderResponder::UploadPageData:
    case BootloaderResponder::ProgramFirmwarePage:
    case BootloaderResponder::FinishUserSignatureWrite:
    case BootloaderResponder::WriteSecondaryPage:
    case BootloaderResponder::EraseSecondarySector:
    case BootloaderResponder::ProgramSecondaryFirmware:
        return true;
    default:
        return false;
    }
}

// The key is matched byte for byte, and the lengths must agree, so a 35- or 37-byte payload never
// matches a 36-character key.
bool keyMatches(const std::vector<std::uint8_t>& payload, const std::string& key)
{
    return payload.size() == key.size()
           && std::equal(payload.begin(), payload.end(), key.begin(),
                         [](std::uint8_t a, char b) { return a == std::uint8_t(b); });
}
} // namespace

// The decoder gets the immediate table so it knows how many payload bytes follow each immediate
// code. The signature page starts as 256 bytes of 0xFF.
BootloaderResponder::BootloaderResponder()
    : m_decoder(immediateLengths())
    , m_keys(BootloaderKeys::fromEnvironment())
    , m_signaturePage(DefaultPageSize, 0xFF)
{}

const HostFrameDecoder::ImmediateLengths& BootloaderResponder::immediateLengths()
{
    // The table is built once on first call and shared by every instance. Only the two
    // key-carrying immediates expect a payload, KeySize bytes each.
    static const HostFrameDecoder::ImmediateLengths lengths = {
        {Reset, 0},
        {ExitBootloader, 0},
        {EnterBootloader, 0},
        {SendAccessKey, BootloaderKeys::KeySize},
        {ExitBootloaderWithoutInit, 0},
        {ToggleDeveloperMode, 0},
        {SoftReset, 0},
        {UnlockWrite, BootloaderKeys::KeySize},
    };
    return lengths;
}

bool BootloaderResponder::isFramedCode(std::uint8_t code)
{
    // Framed bootloader codes form the contiguous range 16..28, ReservedAction included. A frame
    // with any other code is answered NotRecognised by perform().
    return code >= EraseFirmware && code <= ProgramSecondaryFirmware;
}

bool BootloaderResponder::receive(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_decoder.feed(data, size);
    HostFrameDecoder::Item item;
    // The loop stops at the first accepted Reset. Items still queued from the same chunk are
    // discarded together with the decoder's buffered bytes.
    while (m_decoder.next(item)) {
        if (handleLocked(item, out)) {
            m_decoder.reset(); // the restarting device loses what followed the reset
            return true;
        }
    }
    return false;
}

// The decoder is bypassed here, so a restart does not reset it; the caller owns whatever bytes
// follow.
bool BootloaderResponder::handle(const HostFrameDecoder::Item& item, std::vector<std::uint8_t>& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return handleLocked(item, out);
}

// Only volatile state is dropped. Flash pages, the signature, counters and recorded events
// survive.
void BootloaderResponder::restart()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_decoder.reset();
    clearTransientState();
    m_state.inBootloader = false;
    m_state.developerMode = false;
}

bool BootloaderResponder::handleLocked(const HostFrameDecoder::Item& item, std::vector<std::uint8_t>& out)
{
    // status keeps NoReply unless a framed reply is actually sent, which covers immediates,
    // unknown items and suppressed frames alike.
    Event event;
    event.kind = item.kind;
    event.id = item.id;
    event.code = item.code;
    event.payload = item.payload;

    bool restart = false;
    if (item.kind == HostFrameDecoder::Item::Immediate) {
        handleImmediate(item, restart);
    } else if (item.kind == HostFrameDecoder::Item::Frame && !m_suppressed.count(item.code)) {
        const Reply reply = perform(item.code, item.payload);
        event.status = reply.status;
        PacketEncoder::appendReply(out, item.id, std::uint8_t(reply.status), reply.data);
    }
    m_events.push_back(std::move(event));
    return restart;
}

void BootloaderResponder::handleImmediate(const HostFrameDecoder::Item& item, bool& restart)
{
    // The key check is evaluated once, before the switch. With setResetRequiresAccessKey(false),
    // Reset and EnterBootloader always act.
    const bool keyAccepted = m_state.accessGranted || !m_resetRequiresAccessKey;
    switch (item.code) {
    case Reset:
        // A Reset without the access key is ignored silently: no state change, no counter, no
        // restart.
        if (keyAccepted) {
            clearTransientState();
            m_state.inBootloader = false;
            m_state.developerMode = false;
            ++m_state.resetCount;
            restart = true;
        }
        break;
    // SoftReset needs no key and leaves inBootloader and developerMode as they were.
    case SoftReset:
        clearTransientState();
        ++m_state.softResetCount;
        break;
    case EnterBootloader:
        if (keyAccepted)
            m_state.inBootloader = true;
        break;
    // Leaving the bootloader is allowed without any key.
    case ExitBootloader:
    case ExitBootloaderWithoutInit:
        m_state.inBootloader = false;
        break;
    case ToggleDeveloperMode:
        m_state.developerMode = !m_state.developerMode;
        break;
    case SendAccessKey:
        // The result also governs whether later Reset and EnterBootloader instructions act.
        m_state.accessGranted = keyMatches(item.payload, m_keys.accessKey);
        break;
    case UnlockWrite:
        m_state.writeUnlocked = keyMatches(item.payload, m_keys.unlockKey);
        break;
    default:
        break;
    }
}

BootloaderResponder::Reply BootloaderResponder::perform(std::uint8_t code,
                                                        const std::vector<std::uint8_t>& payload)
{
    Reply reply;
    // The forced status is looked up before anything runs, because a non-success value must
    // prevent every side effect.
    const auto forced = m_forcedStatuses.find(code);
    // Example: forceStatus(SetPageAddress, 2) answers status 2 with no data, and the page address
    // stays unchanged.
    if (forced != m_forcedStatuses.end() && !isSuccessStatus(forced->second)) {
        reply.status = forced->second;
        return reply;
    }

    reply.status = Accepted;
    // Order matters here: the lock check comes before payload validation, so a malformed
    // UploadPageData sent while locked answers 3, not 1.
    if (!isFramedCode(code)) {
        reply.status = NotRecognised;
    } else if (isWriteOperation(code) && writesLocked()) {
        reply.status = WriteLocked;
    } else {
        switch (code) {
        case GetBootloaderInfo:
            reply.data = infoReply();
            break;
        case PrepareUserSignatureRead:
            m_state.signatureReadPrepared = true;
            break;
        case ReadUserSignature:
            // The prepared flag is cleared only by clearTransientState (Reset, SoftReset,
            // restart), so one prepare allows any number of reads.
            if (!m_state.signatureReadPrepared) {
                reply.status = NotRecognised;
                break;
            }
            reply.data = m_signaturePage;
            reply.data.insert(reply.data.end(), m_signatureTrailer.begin(), m_signatureTrailer.end());
            break;
        case GetSecondaryPageSize:
            // The secondary page size goes high byte first; 256 gives {0x01, 0x00}.
            reply.data = {std::uint8_t(m_secondaryPageSize >> 8), std::uint8_t(m_secondaryPageSize)};
            break;
        case SetPageAddress:
            // One byte gives addresses 0..255. Two bytes are big-endian, so {0x01, 0x02} gives
            // 258. Any other length leaves the address unchanged.
            if (payload.size() == 1)
                m_pageAddress = payload[0];
            else if (payload.size() == 2)
                m_pageAddress = std::uint16_t((payload[0] << 8) | payload[1]);
            else
                reply.status = NotRecognised;
            break;
        case EraseFirmware:
            // Only the main firmware pages are erased; secondary pages and the signature page
            // stay.
            m_firmwarePages.clear();
            ++m_state.firmwareEraseCount;
            break;
        case UploadPageData:
            // With a 256-byte page, 10 bytes of data become a buffer of those 10 bytes plus 246
            // bytes of 0xFF. An empty payload still yields a full blank buffer.
            if (payload.size() > m_pageSize) {
                reply.status = NotRecognised;
                break;
            }
            m_pageBuffer = payload;
            m_pageBuffer.resize(m_pageSize, 0xFF);
            break;
        case ProgramFirmwarePage:
            // The buffer goes to the current address, replacing any page already stored there. The
            // address does not advance, and the buffer is consumed, so programming again without
            // an upload writes a blank page.
            m_firmwarePages[m_pageAddress] =
                m_pageBuffer.empty() ? std::vector<std::uint8_t>(m_pageSize, 0xFF) : m_pageBuffer;
            m_pageBuffer.clear();
            break;
        case FinishUserSignatureWrite:
            // The record is dropped so that a later setPageSize cuts or pads these raw bytes
            // instead of re-encoding the old record.
            m_signaturePage =
                m_pageBuffer.empty() ? std::vector<std::uint8_t>(m_pageSize, 0xFF) : m_pageBuffer;
            m_signatureRecord.reset();
            m_pageBuffer.clear();
            break;
        case WriteSecondaryPage:
            if (payload.size() < 2) {
                reply.status = NotRecognised;
                break;
            }
            // The address here is little-endian, unlike SetPageAddress: {0x34, 0x12, ...} stores
            // at 0x1234. The data after the address may be empty, and an existing entry is
            // overwritten.
            m_secondaryPages[std::uint16_t(payload[0] | (payload[1] << 8))] =
                std::vector<std::uint8_t>(payload.begin() + 2, payload.end());
            break;
        case EraseSecondarySector:
            if (payload.size() != 2) {
                reply.status = NotRecognised;
                break;
            }
            // Duplicates are kept, in the order received.
            m_erasedSecondarySectors.push_back(std::uint16_t(payload[0] | (payload[1] << 8)));
            break;
        case ProgramSecondaryFirmware:
            ++m_state.secondaryProgramCount;
            break;
        case ReservedAction:
        default:
            break;
        }
    }

    // A forced success stands in for an accepted request only: a request the
    // device refused (locked, malformed) must not look accepted while it did
    // nothing.
    if (forced != m_forcedStatuses.end() && reply.status == Accepted) {
        reply.status = forced->second;
    }
    return reply;
}

bool BootloaderResponder::writesLocked() const
{
    // The two-byte info form belongs to bootloaders without a write lock.
    return m_infoForm == InfoForm::FourBytes && m_writeUnlockRequired && !m_state.writeUnlocked;
}

std::vector<std::uint8_t> BootloaderResponder::infoReply() const
{
    // The override is returned byte for byte, whatever the info form and page size.
    if (m_infoReplyOverride)
        return *m_infoReplyOverride;
    const std::uint8_t high = std::uint8_t(m_pageSize >> 8);
    const std::uint8_t low = std::uint8_t(m_pageSize);
    if (m_infoForm == InfoForm::TwoBytes)
        return {high, low};
    // A 256-byte page with the unlock flag set gives {0xFF, 0x01, 0x00, 0x01}. The two-byte form
    // gives {0x01, 0x00}.
    return {0xFF, high, low, std::uint8_t(m_writeUnlockRequired ? 1 : 0)};
}

// Flash contents, counters, the bootloader flags and the forced or suppressed settings are
// untouched here.
void BootloaderResponder::clearTransientState()
{
    m_state.accessGranted = false;
    m_state.writeUnlocked = false;
    m_state.signatureReadPrepared = false;
    m_pageBuffer.clear();
    m_pageAddress = 0;
}

void BootloaderResponder::fitSignaturePage()
{
    // A record is re-encoded at the current page size. The resize then trims or 0xFF-pads so the
    // page is exactly m_pageSize bytes either way.
    if (m_signatureRecord)
        m_signaturePage = m_signatureRecord->encode(m_pageSize);
    m_signaturePage.resize(m_pageSize, 0xFF);
}

void BootloaderResponder::setUserSignature(const UserSignature& signature)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The record is kept so that setPageSize can later re-encode it at the new size.
    m_signatureRecord = signature;
    fitSignaturePage();
}

void BootloaderResponder::setUserSignaturePage(std::vector<std::uint8_t> page)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signatureRecord.reset();
    m_signaturePage = std::move(page);
    fitSignaturePage();
}

std::vector<std::uint8_t> BootloaderResponder::userSignaturePage() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_signaturePage;
}

void BootloaderResponder::setPageSize(std::size_t pageSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The signature page is reshaped immediately, and the new size applies to the next
    // UploadPageData and blank-page program.
    m_pageSize = pageSize;
    fitSignaturePage();
}

std::size_t BootloaderResponder::pageSize() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pageSize;
}

void BootloaderResponder::setSecondaryPageSize(std::uint16_t pageSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_secondaryPageSize = pageSize;
}

void BootloaderResponder::setInfoForm(InfoForm form)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_infoForm = form;
}

void BootloaderResponder::setWriteUnlockRequired(bool required)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeUnlockRequired = required;
}

void BootloaderResponder::setInfoReplyOverride(std::optional<std::vector<std::uint8_t>> data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_infoReplyOverride = std::move(data);
}

void BootloaderResponder::setSignatureTrailer(std::vector<std::uint8_t> trailer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signatureTrailer = std::move(trailer);
}

// A second call for the same code replaces the earlier status. Only framed requests consult this
// map; immediates ignore it.
void BootloaderResponder::forceStatus(std::uint8_t code, std::uint8_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forcedStatuses[code] = status;
}

void BootloaderResponder::clearForcedStatuses()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forcedStatuses.clear();
}

// Suppression is checked in handleLocked before perform, so it outranks any forced status for that
// code.
void BootloaderResponder::setReplySuppressed(std::uint8_t code, bool suppressed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (suppressed)
        m_suppressed.insert(code);
    else
        m_suppressed.erase(code);
}

void BootloaderResponder::setKeys(const BootloaderKeys& keys)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Grants already obtained with the old keys stay in place until the next key check or reset.
    m_keys = keys;
}

BootloaderKeys BootloaderResponder::keys() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys;
}

void BootloaderResponder::setResetRequiresAccessKey(bool required)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resetRequiresAccessKey = required;
}

BootloaderResponder::State BootloaderResponder::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

std::vector<BootloaderResponder::Event> BootloaderResponder::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy is returned, so the caller can inspect it while the host keeps feeding bytes.
    return m_events;
}

void BootloaderResponder::clearEvents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

std::map<std::uint16_t, std::vector<std::uint8_t>> BootloaderResponder::firmwarePages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firmwarePages;
}

std::map<std::uint16_t, std::vector<std::uint8_t>> BootloaderResponder::secondaryPages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_secondaryPages;
}

std::vector<std::uint16_t> BootloaderResponder::erasedSecondarySectors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_erasedSecondarySectors;
}

} // namespace sim
