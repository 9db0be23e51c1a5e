#pragma once

#include "SimBootloaderKeys.h"
#include "SimHostFrameDecoder.h"
#include "SimUserSignature.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace sim {

// The bootloader every emulated camera and PD module carries on its command
// channel: a pure responder that takes the bytes the host writes and produces
// the bytes the device answers, over a small flash model (the user-signature
// page, main firmware pages, secondary firmware pages).
//
// Framed requests get one type-0x05 reply carrying the request id and a status
// byte (0 accepted, 1 not recognised, 2 busy, 3 writes locked); immediate
// instructions get no reply. Write operations answer 3 while the device asks
// for a write unlock (four-byte info form with the flag set; a device with the
// two-byte form has no write lock) and has not received the unlock key.
//
// Behaviour a host may rely on:
//  - ReadUserSignature answers the page followed by the trailer 0xFF 0xFF; it
//    needs a PrepareUserSignatureRead since the last (soft) reset, else status 1.
//  - SendAccessKey / UnlockWrite compare their 36 payload bytes with the keys;
//    a wrong key withdraws the access / the unlock.
//  - Reset and EnterBootloader act only after a correct access key (unless
//    setResetRequiresAccessKey(false)); Reset clears every transient state,
//    drops whatever the host sent after it, and asks for a re-enumeration.
//  - SoftReset clears the transient state without re-enumerating.
//  - A malformed payload (page address not 1 or 2 bytes, page data longer
//    than a page, sector number not 2 bytes, secondary page without address)
//    answers status 1 and changes nothing.
//
// Thread-safe: the host side feeds bytes while a test reconfigures or inspects.
class BootloaderResponder
{
public:
    enum Code : std::uint8_t
    {
        Reset = 2,
        ExitBootloader = 3,
        EnterBootloader = 4,
        SendAccessKey = 6,
        ExitBootloaderWithoutInit = 7,
        ToggleDeveloperMode = 8,
        SoftReset = 9,
        UnlockWrite = 10,
        EraseFirmware = 16,
        UploadPageData = 17,
        ReadUserSignature = 18,
        SetPageAddress = 19,
        GetBootloaderInfo = 20,
        PrepareUserSignatureRead = 21,
        ReservedAction = 22,
        ProgramFirmwarePage = 23,
        FinishUserSignatureWrite = 24,
        GetSecondaryPageSize = 25,
        WriteSecondaryPage = 26,
        EraseSecondarySector = 27,
        ProgramSecondaryFirmware = 28,
    };

    enum Status : std::uint8_t
    {
        Accepted = 0,
        NotRecognised = 1,
        Busy = 2,
        WriteLocked = 3,
    };

    enum class InfoForm
    {
        TwoBytes, // page size, high byte first
        FourBytes // 0xFF, page size high byte first, write-unlock flag in bit 0
    };

    // One item the bootloader received, with the status it answered
    // (NoReply for immediates, unknown bytes and suppressed replies).
    struct Event
    {
        static constexpr int NoReply = -1;
        HostFrameDecoder::Item::Kind kind = HostFrameDecoder::Item::Unknown;
        std::uint32_t id = 0;
        std::uint8_t code = 0;
        std::vector<std::uint8_t> payload;
        int status = NoReply;
    };

    struct State
    {
        bool accessGranted = false;
        bool writeUnlocked = false;
        bool signatureReadPrepared = false;
        bool inBootloader = false;
        bool developerMode = false;
        int resetCount = 0; // accepted Reset instructions (re-enumerations)
        int softResetCount = 0;
        int firmwareEraseCount = 0;
        int secondaryProgramCount = 0;
    };

    static constexpr std::size_t DefaultPageSize = 256;

    // Keys from the environment (read now), page size 256, the four-byte info
    // reply asking for a write unlock, a blank (all 0xFF) signature page.
    BootloaderResponder();

    // The immediates this bootloader understands, with their payload lengths;
    // a device that shares its channel merges them into its own decoder table.
    static const HostFrameDecoder::ImmediateLengths& immediateLengths();
    // Whether a framed request with this code is a bootloader request.
    static bool isFramedCode(std::uint8_t code);

    // Host bytes in (any chunking), device bytes appended to out. Returns
    // true when an accepted Reset restarts the device: the caller makes the
    // bridge re-enumerate. Bytes after the Reset are dropped.
    bool receive(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);
    // One decoded item, for devices that decode their channel themselves;
    // returns true as receive() does.
    bool handle(const HostFrameDecoder::Item& item, std::vector<std::uint8_t>& out);
    // The device lost power or re-enumerated: transient state and any
    // half-received request are gone, flash contents stay.
    void restart();

    // Identity and flash geometry.
    void setUserSignature(const UserSignature& signature);     // encoded at the current page size
    void setUserSignaturePage(std::vector<std::uint8_t> page); // raw, cut or 0xFF-padded to the page size
    std::vector<std::uint8_t> userSignaturePage() const;
    void setPageSize(std::size_t pageSize); // re-encodes a signature given as a record
    std::size_t pageSize() const;
    void setSecondaryPageSize(std::uint16_t pageSize);

    // Shape of the info reply.
    void setInfoForm(InfoForm form);
    void setWriteUnlockRequired(bool required);
    // Replaces the info reply data by arbitrary bytes (malformed replies); nullopt restores it.
    void setInfoReplyOverride(std::optional<std::vector<std::uint8_t>> data);
    // Bytes after the signature page; empty omits the trailer.
    void setSignatureTrailer(std::vector<std::uint8_t> trailer);

    // Error injection. A forced status 0, 91 or 92 still performs the request
    // and sends its data, and replaces the status only when the request was
    // accepted; any other forced status performs nothing and sends no data.
    void forceStatus(std::uint8_t code, std::uint8_t status);
    void clearForcedStatuses();
    // The request is swallowed: nothing performed, nothing answered.
    void setReplySuppressed(std::uint8_t code, bool suppressed);

    void setKeys(const BootloaderKeys& keys);
    BootloaderKeys keys() const;
    void setResetRequiresAccessKey(bool required);

    // Observation.
    State state() const;
    std::vector<Event> events() const;
    void clearEvents();
    std::map<std::uint16_t, std::vector<std::uint8_t>> firmwarePages() const;
    // Keyed by the page address the host sent; data without the address.
    std::map<std::uint16_t, std::vector<std::uint8_t>> secondaryPages() const;
    std::vector<std::uint16_t> erasedSecondarySectors() const;

private:
    struct Reply
    {
        int status = Event::NoReply;
        std::vector<std::uint8_t> data;
    };

    // All under m_mutex. handleLocked returns true when the device restarts.
    bool handleLocked(const HostFrameDecoder::Item& item, std::vector<std::uint8_t>& out);
    void handleImmediate(const HostFrameDecoder::Item& item, bool& restart);
    Reply perform(std::uint8_t code, const std::vector<std::uint8_t>& payload);
    bool writesLocked() const;
    std::vector<std::uint8_t> infoReply() const;
    void clearTransientState();
    void fitSignaturePage();

    mutable std::mutex m_mutex;
    HostFrameDecoder m_decoder;

    BootloaderKeys m_keys;
    bool m_resetRequiresAccessKey = true;
    std::size_t m_pageSize = DefaultPageSize;
    std::uint16_t m_secondaryPageSize = DefaultPageSize;
    InfoForm m_infoForm = InfoForm::FourBytes;
    bool m_writeUnlockRequired = true;
    std::optional<std::vector<std::uint8_t>> m_infoReplyOverride;
    std::vector<std::uint8_t> m_signatureTrailer = {0xFF, 0xFF};
    std::map<std::uint8_t, std::uint8_t> m_forcedStatuses;
    std::set<std::uint8_t> m_suppressed;

    std::optional<UserSignature> m_signatureRecord;
    std::vector<std::uint8_t> m_signaturePage;
    std::vector<std::uint8_t> m_pageBuffer; // empty until UploadPageData
    std::uint16_t m_pageAddress = 0;
    std::map<std::uint16_t, std::vector<std::uint8_t>> m_firmwarePages;
    std::map<std::uint16_t, std::vector<std::uint8_t>> m_secondaryPages;
    std::vector<std::uint16_t> m_erasedSecondarySectors;

    State m_state;
    std::vector<Event> m_events;
};

} // namespace sim
