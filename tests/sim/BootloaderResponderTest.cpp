/*
 * Drives sim::BootloaderResponder directly through receive. receive consumes host bytes, appends
 * any replies to an output buffer and reports whether a restart was triggered. Requests are either
 * framed (type 0x05, a four-byte id, a code and a payload length) or immediate (a code byte
 * followed by raw payload, with no reply). Each test first sets the responder's configuration:
 * info form, page sizes, unlock requirement, trailer, forced statuses and suppressed replies. It
 * then checks the replies, the state() flags and counters, the stored pages, the event log, and
 * the keys read from the environment when a responder is constructed.
 */
#include "SimBootloaderResponder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using sim::BootloaderResponder;
using sim::UserSignature;
using Bytes = std::vector<std::uint8_t>;
using BL = BootloaderResponder;

namespace {

// These must equal the responder's built-in keys; the environment test checks that a responder
// made without the override variables reports these two.
const std::string kAccessKey = "6F1C2A4E-93B7-4D58-A0E2-7C35B19D8F46";
const std::string kUnlockKey = "B3D9E817-25AC-4F60-9E1B-48C7D2A5F03E";

// Host-side bytes, written out by hand so the test does not reuse the sim's own coding.
Bytes frame(std::uint32_t id, std::uint8_t code, const Bytes& payload = {})
{
    // Little-endian throughout: id 0x01020304 goes out as 04 03 02 01, and a 16-byte payload has
    // length bytes 10 00.
    Bytes out = {0x05,
                 std::uint8_t(id),
                 std::uint8_t(id >> 8),
                 std::uint8_t(id >> 16),
                 std::uint8_t(id >> 24),
                 code,
                 std::uint8_t(payload.size()),
                 std::uint8_t(payload.size() >> 8)};
    // Sized first and copied into: an insert here trips a false out-of-bounds
    // warning of GCC 12 in the 32-bit build.
    const std::size_t header = out.size();
    out.resize(header + payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + std::ptrdiff_t(header));
    return out;
}

// An immediate has no header: the code byte, then the payload characters, so a 36-character key
// makes a 37-byte request.
Bytes immediate(std::uint8_t code, const std::string& payload = {})
{
    Bytes out(1 + payload.size(), code);
    std::copy(payload.begin(), payload.end(), out.begin() + 1);
    return out;
}

// Concatenation, so that several requests can be packed into a single receive call.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Reply
{
    std::uint32_t id = 0;
    // -1 marks a reply that was too short to parse.
    int status = -1;
    Bytes data;
};

// Parses exactly one type-0x05 reply; anything else fails the test.
Reply onlyReply(const Bytes& out)
{
    Reply reply;
    EXPECT_GE(out.size(), 8u);
    if (out.size() < 8)
        return reply;
    EXPECT_EQ(out[0], 0x05);
    reply.id = std::uint32_t(out[1]) | std::uint32_t(out[2]) << 8 | std::uint32_t(out[3]) << 16
        | std::uint32_t(out[4]) << 24;
    reply.status = out[5];
    // The payload length is low byte first, and the size check fails if a second reply or stray
    // bytes follow the first.
    const std::size_t length = out[6] | std::size_t(out[7]) << 8;
    EXPECT_EQ(out.size(), 8 + length);
    reply.data.assign(out.begin() + 8, out.end());
    return reply;
}

class BootloaderResponderTest : public ::testing::Test
{
protected:
    // Feeds the bytes one at a time, as a host may split its writes anywhere.
    Bytes sendBytewise(const Bytes& bytes, bool* restart = nullptr)
    {
        // restarted is sticky: once any byte triggers a restart, it stays true for the whole call.
        Bytes out;
        bool restarted = false;
        for (std::uint8_t b : bytes)
            restarted = bootloader.receive(&b, 1, out) || restarted;
        if (restart)
            *restart = restarted;
        return out;
    }
    Bytes send(const Bytes& bytes, bool* restart = nullptr)
    {
        Bytes out;
        const bool restarted = bootloader.receive(bytes.data(), bytes.size(), out);
        if (restart)
            *restart = restarted;
        return out;
    }
    int status(std::uint8_t code, const Bytes& payload = {}) { return onlyReply(send(frame(7, code, payload))).status; }
    void unlock() { EXPECT_TRUE(send(immediate(BL::UnlockWrite, kUnlockKey)).empty()); }

    BootloaderResponder bootloader;
};

} // namespace

TEST_F(BootloaderResponderTest, InfoReplyInBothForms)
{
    struct Case
    {
        BL::InfoForm form;
        std::size_t pageSize;
        bool unlock;
        Bytes expected;
    };
    // In the four-byte form the first byte is FF, the next two are the page size high byte first
    // (128 gives 00 80, 528 gives 02 10), and the last is 01 when a write unlock is required. The
    // two-byte form gives only the size, with 256 as 01 00.
    const Case cases[] = {
        {BL::InfoForm::TwoBytes, 256, true, {0x01, 0x00}},
        {BL::InfoForm::FourBytes, 128, true, {0xFF, 0x00, 0x80, 0x01}},
        {BL::InfoForm::FourBytes, 528, false, {0xFF, 0x02, 0x10, 0x00}},
    };
    for (const Case& c : cases) {
        bootloader.setInfoForm(c.form);
        bootloader.setPageSize(c.pageSize);
        bootloader.setWriteUnlockRequired(c.unlock);
        // The frame is fed one byte at a time, so the responder must assemble it across calls; the
        // reply echoes id 0x01020304 as 04 03 02 01.
        EXPECT_EQ(sendBytewise(frame(0x01020304, BL::GetBootloaderInfo)),
                  (Bytes{0x05, 0x04, 0x03, 0x02, 0x01, 0x00, std::uint8_t(c.expected.size()), 0x00} + c.expected));
    }

    bootloader.setInfoReplyOverride(Bytes{0xFF, 0x01, 0x00});
    EXPECT_EQ(onlyReply(send(frame(1, BL::GetBootloaderInfo))).data, (Bytes{0xFF, 0x01, 0x00}));
    // Clearing the override restores the computed reply, still in the four-byte form set by the
    // last case.
    bootloader.setInfoReplyOverride(std::nullopt);
    EXPECT_EQ(onlyReply(send(frame(1, BL::GetBootloaderInfo))).data.size(), 4u);
}

TEST_F(BootloaderResponderTest, SignatureReadHandsOutPageAndTrailerAfterPrepare)
{
    bootloader.setPageSize(128);
    const UserSignature signature = UserSignature::forDevice("KVBP01801", 5, 2);
    bootloader.setUserSignature(signature);

    // Without a prepare the read is refused.
    Reply refused = onlyReply(send(frame(3, BL::ReadUserSignature)));
    EXPECT_EQ(refused.status, BL::NotRecognised);
    EXPECT_TRUE(refused.data.empty());

    EXPECT_EQ(send(frame(4, BL::PrepareUserSignatureRead)), (Bytes{0x05, 0x04, 0, 0, 0, 0x00, 0x00, 0x00}));
    const Reply read = onlyReply(sendBytewise(frame(5, BL::ReadUserSignature)));
    EXPECT_EQ(read.id, 5u);
    EXPECT_EQ(read.status, 0);
    // The read returns the signature encoded for the configured 128-byte page, followed by a 0xFF
    // 0xFF trailer.
    EXPECT_EQ(read.data, signature.encode(128) + Bytes({0xFF, 0xFF}));

    // Faults a host must survive: no trailer, a damaged trailer.
    bootloader.setSignatureTrailer({});
    EXPECT_EQ(onlyReply(send(frame(6, BL::ReadUserSignature))).data, signature.encode(128));
    bootloader.setSignatureTrailer({0xFF, 0x00});
    // A damaged trailer keeps the length at 128 plus two; only an empty trailer shortens the
    // reply.
    EXPECT_EQ(onlyReply(send(frame(6, BL::ReadUserSignature))).data.size(), 130u);

    // A soft reset withdraws the prepare.
    EXPECT_TRUE(send(immediate(BL::SoftReset)).empty());
    EXPECT_EQ(status(BL::ReadUserSignature), BL::NotRecognised);
    EXPECT_EQ(bootloader.state().softResetCount, 1);
}

TEST_F(BootloaderResponderTest, WritesAnswerStatus3UntilUnlockedWithTheRightKey)
{
    // One request for each write operation, and every one must answer WriteLocked while the
    // responder is locked.
    const Bytes writes[] = {frame(1, BL::EraseFirmware),
                            frame(2, BL::UploadPageData, Bytes(16, 0xAB)),
                            frame(3, BL::ProgramFirmwarePage),
                            frame(4, BL::FinishUserSignatureWrite),
                            frame(5, BL::WriteSecondaryPage, {0x00, 0x00, 0x01}),
                            frame(6, BL::EraseSecondarySector, {0x01, 0x00}),
                            frame(7, BL::ProgramSecondaryFirmware)};
    // Saved so the test can show that refused writes left the signature page untouched.
    const Bytes pageBefore = bootloader.userSignaturePage();

    for (const Bytes& request : writes)
        EXPECT_EQ(onlyReply(send(request)).status, BL::WriteLocked);
    // A key of the right length but the wrong value leaves writes locked.
    send(immediate(BL::UnlockWrite, std::string(36, '0')));
    EXPECT_FALSE(bootloader.state().writeUnlocked);
    EXPECT_EQ(onlyReply(send(writes[0])).status, BL::WriteLocked);
    // Reads and addressing are not writes.
    EXPECT_EQ(status(BL::SetPageAddress, {0x01}), 0);
    EXPECT_EQ(status(BL::GetSecondaryPageSize), 0);
    EXPECT_TRUE(bootloader.firmwarePages().empty());
    EXPECT_EQ(bootloader.userSignaturePage(), pageBefore);

    unlock();
    EXPECT_TRUE(bootloader.state().writeUnlocked);
    for (const Bytes& request : writes)
        EXPECT_EQ(onlyReply(send(request)).status, 0);

    // Devices that ask for no unlock accept writes at once.
    for (const auto& configure : {+[](BootloaderResponder& b) { b.setWriteUnlockRequired(false); },
                                  +[](BootloaderResponder& b) { b.setInfoForm(BL::InfoForm::TwoBytes); }}) {
        // The + turns each lambda into a plain function pointer so the braced list has one element
        // type. Both configurations, no unlock required or the two-byte info form, must accept an
        // erase without unlocking.
        BootloaderResponder open;
        configure(open);
        Bytes out;
        open.receive(writes[0].data(), writes[0].size(), out);
        EXPECT_EQ(onlyReply(out).status, 0);
    }
}

TEST_F(BootloaderResponderTest, UploadOperationsFillThePageStore)
{
    bootloader.setPageSize(128);
    unlock();

    ASSERT_EQ(status(BL::EraseFirmware), 0);
    ASSERT_EQ(status(BL::SetPageAddress, {0x01, 0x2C}), 0); // page 300, high byte first
    ASSERT_EQ(status(BL::UploadPageData, Bytes(60, 0x42)), 0);
    ASSERT_EQ(status(BL::ProgramFirmwarePage), 0);
    // A single byte is also accepted as a page address, here page 7.
    ASSERT_EQ(status(BL::SetPageAddress, {0x07}), 0);
    ASSERT_EQ(status(BL::UploadPageData, Bytes(64, 0x17)), 0);
    ASSERT_EQ(status(BL::ProgramFirmwarePage), 0);
    auto pages = bootloader.firmwarePages();
    ASSERT_EQ(pages.size(), 2u);
    // Programming pads the uploaded bytes to the 128-byte page with 0xFF: 60 bytes plus 68 bytes
    // of padding.
    EXPECT_EQ(pages[300], Bytes(60, 0x42) + Bytes(68, 0xFF));
    EXPECT_EQ(pages[7], Bytes(64, 0x17) + Bytes(64, 0xFF));
    ASSERT_EQ(status(BL::EraseFirmware), 0);
    EXPECT_TRUE(bootloader.firmwarePages().empty());
    EXPECT_EQ(bootloader.state().firmwareEraseCount, 2);

    // A new user signature: upload then finish, and it is what the next read hands out.
    const UserSignature written = UserSignature::forDevice("KVBH02001", 6, 1, "rewritten");
    ASSERT_EQ(status(BL::UploadPageData, written.encode(128)), 0);
    EXPECT_FALSE(UserSignature::decode(bootloader.userSignaturePage())); // still the blank page
    // Only FinishUserSignatureWrite moves the uploaded data into the signature page, which then
    // decodes to the same UserSignature.
    ASSERT_EQ(status(BL::FinishUserSignatureWrite), 0);
    EXPECT_EQ(UserSignature::decode(bootloader.userSignaturePage()), std::optional<UserSignature>(written));

    // Secondary firmware: page size query, sector erase, addressed pages, program.
    bootloader.setSecondaryPageSize(0x0120);
    // The secondary page size comes back high byte first, so 0x0120 arrives as 01 20.
    EXPECT_EQ(onlyReply(send(frame(9, BL::GetSecondaryPageSize))).data, (Bytes{0x01, 0x20}));
    ASSERT_EQ(status(BL::EraseSecondarySector, {0x02, 0x00}), 0);
    // A secondary write starts with a two-byte address, low byte first, so 10 00 is page 0x0010
    // and 11 01 is 0x0111. The sector in EraseSecondarySector is also low byte first, so 02 00 is
    // sector 2.
    ASSERT_EQ(status(BL::WriteSecondaryPage, Bytes{0x10, 0x00} + Bytes(8, 0x33)), 0);
    ASSERT_EQ(status(BL::WriteSecondaryPage, Bytes{0x11, 0x01} + Bytes(8, 0x44)), 0);
    ASSERT_EQ(status(BL::ProgramSecondaryFirmware), 0);
    EXPECT_EQ(bootloader.erasedSecondarySectors(), (std::vector<std::uint16_t>{2}));
    const auto secondary = bootloader.secondaryPages();
    ASSERT_EQ(secondary.size(), 2u);
    EXPECT_EQ(secondary.at(0x0010), Bytes(8, 0x33));
    EXPECT_EQ(secondary.at(0x0111), Bytes(8, 0x44));
    EXPECT_EQ(bootloader.state().secondaryProgramCount, 1);
}

TEST_F(BootloaderResponderTest, MalformedRequestsAreRefusedWithStatus1)
{
    bootloader.setPageSize(64);
    unlock();
    struct Case
    {
        std::uint8_t code;
        Bytes payload;
    };
    // Each payload is the wrong size for its request. SetPageAddress takes one or two bytes, an
    // upload may not exceed the 64-byte page, and one byte is too few for a sector erase or a
    // secondary write.
    const Case cases[] = {
        {BL::SetPageAddress, {}},
        {BL::SetPageAddress, {1, 2, 3}},
        {BL::UploadPageData, Bytes(65, 0x00)},
        {BL::EraseSecondarySector, {0x01}},
        {BL::WriteSecondaryPage, {0x01}},
        {0x20, {}}, // not a bootloader request
        {0x00, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        const Reply reply = onlyReply(send(frame(42, c.code, c.payload)));
        // Each refusal echoes the request id, reports NotRecognised and carries no data, and
        // nothing is stored.
        EXPECT_EQ(reply.id, 42u);
        EXPECT_EQ(reply.status, BL::NotRecognised);
        EXPECT_TRUE(reply.data.empty());
    }
    EXPECT_TRUE(bootloader.erasedSecondarySectors().empty());
    EXPECT_TRUE(bootloader.secondaryPages().empty());
}

TEST_F(BootloaderResponderTest, ResetNeedsTheAccessKeyAndDropsWhatFollows)
{
    bool restart = true;
    // Without the access key, a Reset produces no output, no restart and no count.
    EXPECT_TRUE(send(immediate(BL::Reset), &restart).empty());
    EXPECT_FALSE(restart);
    EXPECT_EQ(bootloader.state().resetCount, 0);

    // The key sent in reverse order does not grant access.
    send(immediate(BL::SendAccessKey, std::string(kAccessKey.rbegin(), kAccessKey.rend())));
    EXPECT_FALSE(bootloader.state().accessGranted);
    // The key and EnterBootloader arrive in one buffer, so the responder must parse several
    // immediates from a single receive.
    send(immediate(BL::SendAccessKey, kAccessKey) + immediate(BL::EnterBootloader));
    EXPECT_TRUE(bootloader.state().accessGranted);
    EXPECT_TRUE(bootloader.state().inBootloader);
    unlock();

    // The key, the reset and a request behind it arrive in one write.
    const Bytes out = send(immediate(BL::SendAccessKey, kAccessKey) + immediate(BL::Reset)
                               + frame(1, BL::GetBootloaderInfo),
                           &restart);
    EXPECT_TRUE(restart);
    EXPECT_TRUE(out.empty());
    // A reset clears access, write unlock and bootloader mode, so the keys must be sent again
    // afterwards.
    const BL::State state = bootloader.state();
    EXPECT_EQ(state.resetCount, 1);
    EXPECT_FALSE(state.accessGranted);
    EXPECT_FALSE(state.writeUnlocked);
    EXPECT_FALSE(state.inBootloader);

    // The log shows what arrived, immediates without a reply.
    const auto events = bootloader.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, BL::Reset);
    EXPECT_EQ(events.back().status, BL::Event::NoReply);
    // The entry before the Reset is the access key, logged with its payload.
    EXPECT_EQ(events[events.size() - 2].payload, Bytes(kAccessKey.begin(), kAccessKey.end()));
}

TEST_F(BootloaderResponderTest, KeysComeFromTheEnvironmentWhenTheResponderIsMade)
{
    const std::string otherAccess = "00000000-1111-2222-3333-444444444444";
    const std::string otherUnlock = "55555555-6666-7777-8888-999999999999";
    ::setenv("ORVEL_BOOTLOADER_ACCESS_KEY", otherAccess.c_str(), 1);
    ::setenv("ORVEL_BOOTLOADER_UNLOCK_KEY", otherUnlock.c_str(), 1);
    // setenv and unsetenv are POSIX calls. The keys are captured when the responder is
    // constructed, so custom keeps them after the variables are removed.
    BootloaderResponder custom;
    ::unsetenv("ORVEL_BOOTLOADER_ACCESS_KEY");
    ::unsetenv("ORVEL_BOOTLOADER_UNLOCK_KEY");

    Bytes out;
    const Bytes defaultUnlock = immediate(BL::UnlockWrite, kUnlockKey);
    // The built-in unlock key no longer unlocks custom.
    custom.receive(defaultUnlock.data(), defaultUnlock.size(), out);
    EXPECT_FALSE(custom.state().writeUnlocked);
    const Bytes keys = immediate(BL::UnlockWrite, otherUnlock) + immediate(BL::SendAccessKey, otherAccess);
    custom.receive(keys.data(), keys.size(), out);
    EXPECT_TRUE(custom.state().writeUnlocked);
    EXPECT_TRUE(custom.state().accessGranted);

    // Made after the variables are gone: the built-in keys again.
    EXPECT_EQ(BootloaderResponder().keys().accessKey, kAccessKey);
    EXPECT_EQ(BootloaderResponder().keys().unlockKey, kUnlockKey);
}

TEST_F(BootloaderResponderTest, ForcedStatusesAndSwallowedRequests)
{
    bootloader.setPageSize(128);
    // The forced status replaces the reply's status, and here the reply carries no data.
    bootloader.forceStatus(BL::GetBootloaderInfo, BL::Busy);
    const Reply busy = onlyReply(send(frame(1, BL::GetBootloaderInfo)));
    EXPECT_EQ(busy.status, BL::Busy);
    EXPECT_TRUE(busy.data.empty());

    // A forced success code still performs the request.
    bootloader.forceStatus(BL::PrepareUserSignatureRead, 92);
    EXPECT_EQ(status(BL::PrepareUserSignatureRead), 92);
    bootloader.forceStatus(BL::ReadUserSignature, 91);
    const Reply read = onlyReply(send(frame(2, BL::ReadUserSignature)));
    EXPECT_EQ(read.status, 91);
    // 130 bytes are 128 page bytes plus the trailer, which shows that the earlier forced prepare
    // still took effect.
    EXPECT_EQ(read.data.size(), 130u);

    // A forced success does not hide a refusal: a locked write stays refused.
    bootloader.forceStatus(BL::EraseFirmware, 92);
    // The lock is checked before the forced status, so the erase answers WriteLocked and does not
    // run.
    EXPECT_EQ(status(BL::EraseFirmware), BL::WriteLocked);
    EXPECT_EQ(bootloader.state().firmwareEraseCount, 0);

    // A forced error on a write performs nothing, even when unlocked.
    unlock();
    // Once unlocked, the forced 92 is reported and the erase runs, as the count of 1 shows. A
    // forced 7 on a sector erase is reported and erases nothing.
    EXPECT_EQ(status(BL::EraseFirmware), 92);
    EXPECT_EQ(bootloader.state().firmwareEraseCount, 1);
    bootloader.forceStatus(BL::EraseSecondarySector, 7);
    EXPECT_EQ(status(BL::EraseSecondarySector, {0x01, 0x00}), 7);
    EXPECT_TRUE(bootloader.erasedSecondarySectors().empty());

    bootloader.clearForcedStatuses();
    EXPECT_EQ(status(BL::GetBootloaderInfo), 0);

    // A suppressed reply produces no bytes at all; re-enabling it restores normal replies carrying
    // the request's id.
    bootloader.setReplySuppressed(BL::GetBootloaderInfo, true);
    EXPECT_TRUE(send(frame(3, BL::GetBootloaderInfo)).empty());
    bootloader.setReplySuppressed(BL::GetBootloaderInfo, false);
    EXPECT_EQ(onlyReply(send(frame(4, BL::GetBootloaderInfo))).id, 4u);
}
