/*
 * Unit tests that build the bootloader's request, info and key types directly, with no device or
 * bus. BootloaderInfo is fed raw info replies. BootloaderCommRequest objects are built for each
 * protocol version and action, and the tests check their instruction codes, how each acknowledge
 * status is read, and how received data is counted, checked and trimmed. BootloaderKeys is read
 * while the test changes the process environment. The environment is the only state shared with
 * other tests, so the key test unsets both variables before it ends.
 */
#include "BootloaderCommRequest.h"
#include "BootloaderInfo.h"
#include "BootloaderKeys.h"

#include <gtest/gtest.h>

using Bytes = CT<unsigned char>::Vector;
using Request = BootloaderCommRequest;

// The replies read their page size high byte first: 01 00 gives 256, 00 80 gives 128. The
// four-byte form starts with 0xFF and adds a last byte; 0x01 there is expected to ask for a write
// unlock and 0xFE not.
TEST(BootloaderInfo, DecodesTheTwoReplyShapes)
{
    const BootloaderInfo twoBytes(Bytes{0x01, 0x00});
    EXPECT_EQ(twoBytes.getPageSize(), 256);
    EXPECT_FALSE(twoBytes.requiresWriteUnlock());

    const BootloaderInfo fourBytes(Bytes{0xFF, 0x00, 0x80, 0x01});
    EXPECT_EQ(fourBytes.getPageSize(), 128);
    EXPECT_TRUE(fourBytes.requiresWriteUnlock());

    const BootloaderInfo noUnlock(Bytes{0xFF, 0x01, 0x00, 0xFE});
    EXPECT_EQ(noUnlock.getPageSize(), 256);
    EXPECT_FALSE(noUnlock.requiresWriteUnlock());

    EXPECT_TRUE(BootloaderInfo::isWellFormed(Bytes{0x01, 0x00}));
    EXPECT_TRUE(BootloaderInfo::isWellFormed(Bytes{0xFF, 0x00, 0x80, 0x01}));
}

TEST(BootloaderInfo, MalformedRepliesAreRefusedAndLeaveNoPageSize)
{
    // The refused shapes are empty, one byte, three bytes, four bytes not led by 0xFF, five bytes,
    // and three bytes led by 0xFF. Each one must also build an info with page size 0 and no
    // unlock, so a caller that skips isWellFormed still cannot get a usable page size.
    const Bytes malformed[] = {
        {}, {0x01}, {0x01, 0x00, 0x00}, {0x00, 0x00, 0x80, 0x01}, {0xFF, 0x00, 0x80, 0x01, 0x00}, {0xFF, 0x00, 0x80},
    };
    for (const Bytes& reply : malformed) {
        // The trace shows only the size, and two of the cases are 3 bytes long, so a failure at
        // size 3 can be either of them.
        SCOPED_TRACE(reply.size());
        EXPECT_FALSE(BootloaderInfo::isWellFormed(reply));
        const BootloaderInfo info(reply);
        EXPECT_EQ(info.getPageSize(), 0);
        EXPECT_FALSE(info.requiresWriteUnlock());
    }
}

TEST(BootloaderCommRequest, AcknowledgeStatusBytes)
{
    // One EraseFirmware request covers every status. Statuses 0, 91 and 92 are success with the
    // same text, 1 to 3 have fixed messages, and any other value is reported with its number in
    // brackets, as for 7 and 255.
    const Request request(Request::Version_1, Request::EraseFirmware);
    struct Case
    {
        unsigned char status;
        bool valid;
        const char* description;
    };
    const Case cases[] = {
        {0, true, "Success"},
        {91, true, "Success"},
        {92, true, "Success"},
        {1, false, "Instruction was not recognised by target device"},
        {2, false, "Target device is busy"},
        {3, false, "Device was not unlocked for write"},
        {7, false, "Instruction stream was corrupted (unexpected return value [7])"},
        {255, false, "Instruction stream was corrupted (unexpected return value [255])"},
    };
    for (const Case& c : cases) {
        const USBResult result = request.validateAcknowledge(c.status);
        EXPECT_EQ(result.isValid(), c.valid) << int(c.status);
        // Validity is checked only on failures; a success is checked through isValid and its
        // description alone.
        if (!c.valid) {
            EXPECT_EQ(result.getValidity(), USBResult::Error) << int(c.status);
        }
        EXPECT_EQ(result.getDescription(), QLatin1String(c.description)) << int(c.status);
    }
}

TEST(BootloaderCommRequest, CodesAndImmediatesPerVersion)
{
    struct Case
    {
        Request::Version version;
        Request::Action action;
        unsigned char code;
        bool immediate;
    };
    // In version 1 the instructions marked immediate go out as a bare code, and the others are
    // framed requests; version 0 has no immediates. In version 0, Reset, ExitBootloaderWithoutInit
    // and ProgramSecondaryFirmware all expect code 0x00.
    const Case cases[] = {
        {Request::Version_1, Request::Reset, 2, true},
        {Request::Version_1, Request::SoftReset, 9, true},
        {Request::Version_1, Request::SendAccessKey, 6, true},
        {Request::Version_1, Request::UnlockWrite, 10, true},
        {Request::Version_1, Request::ToggleDeveloperMode, 8, true},
        {Request::Version_1, Request::GetBootloaderInfo, 20, false},
        {Request::Version_1, Request::ReadUserSignature, 18, false},
        {Request::Version_1, Request::ProgramSecondaryFirmware, 28, false},
        {Request::Version_0, Request::Reset, 0x00, false},
        {Request::Version_0, Request::ExitBootloader, 0x45, false},
        {Request::Version_0, Request::ExitBootloaderWithoutInit, 0x00, false},
        {Request::Version_0, Request::GetBootloaderInfo, 0x70, false},
        {Request::Version_0, Request::ProgramSecondaryFirmware, 0x00, false},
    };
    for (const Case& c : cases) {
        const Request request(c.version, c.action);
        EXPECT_EQ(request.getInstructionCode(), c.code) << c.version << "/" << c.action;
        EXPECT_EQ(request.isIMInstruction(), c.immediate) << c.version << "/" << c.action;
        EXPECT_TRUE(request.matchesAction(c.action));
        // The next enum value serves as a neighbouring action, showing that a request matches only
        // its own action.
        EXPECT_FALSE(request.matchesAction(c.action + 1));
    }
}

TEST(BootloaderCommRequest, SignaturePageIsHandedOutWithoutItsTrailer)
{
    // A signature read of a 128-byte page expects 130 bytes: the page and a two-byte trailer. The
    // reply is valid only with trailer FF FF, and getReceivedData then returns the 128 page bytes
    // without it.
    Request read(Request::Version_1, Request::ReadUserSignature, 128);
    EXPECT_EQ(read.getExpectedReturnDataCount(), 130);

    const Bytes page(128, 0x5A);
    read.setReceivedData(page + Bytes{0xFF, 0xFF});
    EXPECT_TRUE(read.isReceivedDataValid());
    EXPECT_EQ(read.getReceivedData(), page);

    read.setReceivedData(page + Bytes{0xFF, 0x00});
    EXPECT_FALSE(read.isReceivedDataValid());

    // 129 bytes is one short of the 130 expected, so the reply is refused even though every byte
    // is 0xFF.
    read.setReceivedData(Bytes(129, 0xFF)); // one byte short
    EXPECT_FALSE(read.isReceivedDataValid());

    // With page size 0 the reply is the trailer alone, and that is still expected to be invalid.
    Request noPage(Request::Version_1, Request::ReadUserSignature, 0);
    noPage.setReceivedData(Bytes{0xFF, 0xFF});
    EXPECT_FALSE(noPage.isReceivedDataValid());

    // Page sizes below 0 match replies too short for a trailer.
    for (int pageSize : {-1, -2}) {
        // Page size -1 gives a 1-byte reply and -2 gives an empty one; neither can hold the two
        // trailer bytes.
        Request negative(Request::Version_1, Request::ReadUserSignature, pageSize);
        negative.setReceivedData(Bytes(pageSize + 2, 0xFF));
        EXPECT_FALSE(negative.isReceivedDataValid()) << pageSize;
    }
}

TEST(BootloaderCommRequest, InfoRequestKeepsItsReplyWhateverItsLength)
{
    // The info request takes its reply through the custom receive path, with no fixed count. The
    // reply is kept whole at any length, but its page size is read only when the shape is well
    // formed: 0 for the three-byte reply, 256 for 01 00.
    Request info(Request::Version_1, Request::GetBootloaderInfo);
    EXPECT_TRUE(info.isCustomDataReceive());
    EXPECT_EQ(info.getExpectedReturnDataCount(), 0);
    EXPECT_TRUE(info.preformCustomDataReceive(Bytes{0x01, 0x02, 0x03}).isValid());
    EXPECT_EQ(info.getReceivedData(), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(info.getQueriedPageSize(), 0);
    info.preformCustomDataReceive(Bytes{0x01, 0x00});
    EXPECT_EQ(info.getQueriedPageSize(), 256);

    // A request without custom receive ignores preformCustomDataReceive and keeps no data.
    Request other(Request::Version_1, Request::EraseFirmware);
    EXPECT_FALSE(other.isCustomDataReceive());
    other.preformCustomDataReceive(Bytes{0x01});
    EXPECT_TRUE(other.getReceivedData().isEmpty());

    // The secondary page size request expects exactly two bytes; 02 00 reads high byte first as
    // 512.
    Request secondary(Request::Version_1, Request::GetSecondaryPageSize);
    EXPECT_EQ(secondary.getExpectedReturnDataCount(), 2);
    secondary.setReceivedData(Bytes{0x02, 0x00});
    EXPECT_EQ(secondary.getQueriedPageSize(), 512);
}

TEST(BootloaderCommRequest, HandledStateAndIds)
{
    // Every request gets its own ID, and IDs are above 100. A fresh request is unhandled, and its
    // handled result already reads "Success".
    Request first(Request::Version_1, Request::Reset);
    const Request second(Request::Version_1, Request::Reset);
    EXPECT_NE(first.getID(), second.getID());
    EXPECT_GT(first.getID(), 100u);
    EXPECT_FALSE(first.wasHandled());
    EXPECT_EQ(first.getHandledResult().getDescription(), QStringLiteral("Success"));
    EXPECT_TRUE(first.getSendData().isEmpty());

    first.setDataToUpload(Bytes{1, 2, 3});
    EXPECT_EQ(first.getSendData(), (Bytes{1, 2, 3}));
    // setHandled stores the result that getHandledResult returns. clone is expected to give back
    // an empty pointer.
    first.setHandled(USBResult(QStringLiteral("Communication timed out"), USBResult::Error));
    EXPECT_TRUE(first.wasHandled());
    EXPECT_EQ(first.getHandledResult().getDescription(), QStringLiteral("Communication timed out"));
    EXPECT_FALSE(first.clone());
}

TEST(BootloaderKeys, KeyForm)
{
    // The key form is 36 characters in hex groups of 8, 4, 4, 4 and 12 joined by hyphens, in
    // either letter case. The cases refuse a length of 35 or 37, a moved hyphen and a non-hex
    // letter.
    EXPECT_TRUE(BootloaderKeys::isKeyForm(BootloaderKeys::s_defaultAccessKey));
    EXPECT_TRUE(BootloaderKeys::isKeyForm(BootloaderKeys::s_defaultUnlockKey));
    EXPECT_TRUE(BootloaderKeys::isKeyForm("abcdef01-2345-6789-ABCD-ef0123456789"));
    EXPECT_FALSE(BootloaderKeys::isKeyForm("abcdef01-2345-6789-ABCD-ef012345678"));   // 35
    EXPECT_FALSE(BootloaderKeys::isKeyForm("abcdef01-2345-6789-ABCD-ef01234567890")); // 37
    EXPECT_FALSE(BootloaderKeys::isKeyForm("abcdef0112-345-6789-ABCD-ef012345678"));  // hyphen moved
    EXPECT_FALSE(BootloaderKeys::isKeyForm("abcdef01-2345-6789-ABCD-ef012345678g"));  // not hex
}

TEST(BootloaderKeys, SettingsAreReadFromTheEnvironmentWhenUsed)
{
    // Turns a C string into request bytes without its terminator, so keys compare byte for byte.
    const auto bytes = [](const char* text) {
        Bytes key;
        for (const char* c = text; *c; ++c)
            key.append(static_cast<unsigned char>(*c));
        return key;
    };
    Bytes key;

    // Both an unset variable and an empty one fall back to the 36-byte default access key.
    qunsetenv(BootloaderKeys::s_accessKeyVariable);
    ASSERT_TRUE(BootloaderKeys::accessKey(key).isValid());
    EXPECT_EQ(key, bytes(BootloaderKeys::s_defaultAccessKey));
    EXPECT_EQ(key.size(), 36);

    qputenv(BootloaderKeys::s_accessKeyVariable, "");
    ASSERT_TRUE(BootloaderKeys::accessKey(key).isValid());
    EXPECT_EQ(key, bytes(BootloaderKeys::s_defaultAccessKey));

    const char* custom = "01234567-89ab-cdef-0123-456789ABCDEF";
    // A well-formed key in the variable is used exactly as given.
    qputenv(BootloaderKeys::s_accessKeyVariable, custom);
    ASSERT_TRUE(BootloaderKeys::accessKey(key).isValid());
    EXPECT_EQ(key, bytes(custom));

    // The key is cleared first so that its emptiness afterwards shows the refusal wrote nothing
    // into it.
    qputenv(BootloaderKeys::s_unlockKeyVariable, "wrong-value");
    key.clear();
    const USBResult refused = BootloaderKeys::unlockKey(key);
    EXPECT_FALSE(refused.isValid());
    EXPECT_TRUE(key.isEmpty());
    // The message names the setting, never the value.
    EXPECT_TRUE(refused.getDescription().contains(QLatin1String(BootloaderKeys::s_unlockKeyVariable)));
    EXPECT_FALSE(refused.getDescription().contains(QLatin1String("wrong-value")));

    // Both variables are unset here so that later tests see the defaults. The unlock key then
    // falls back to its default.
    qunsetenv(BootloaderKeys::s_accessKeyVariable);
    qunsetenv(BootloaderKeys::s_unlockKeyVariable);
    ASSERT_TRUE(BootloaderKeys::unlockKey(key).isValid());
    EXPECT_EQ(key, bytes(BootloaderKeys::s_defaultUnlockKey));
}
