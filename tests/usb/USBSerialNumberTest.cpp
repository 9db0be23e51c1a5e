/*
 * Checks USBSerialNumber parsing, formatting, field access and equality with table-driven cases.
 * The cases show what parsing accepts: nine characters, or thirteen whose last four are digits or
 * an X wildcard in any case; letters are upper-cased. A nine-character serial formats as instance
 * 0000. In equality, an XXXX instance matches any instance of the same device, and the
 * nine-character form counts as instance zero.
 */
#include "USBSerialNumber.h"

#include <gtest/gtest.h>

namespace {

// One parse expectation: whether the text is accepted, and both formatted forms, which are empty
// when it is not.
struct ParseCase
{
    const char* text;
    bool valid;
    const char* device;   // asDeviceSerialNumber
    const char* instance; // asInstanceSerialNumber
};

} // namespace

TEST(USBSerialNumber, ParsesAndFormats)
{
    // Letters are accepted in either case and printed upper-cased; lengths other than nine or
    // thirteen, foreign letters and any non-digit in a numeric field are rejected.
    const ParseCase cases[] = {
        {"KVBP01801", true, "KVBP01801", "KVBP018010000"},
        {"kvbp01801", true, "KVBP01801", "KVBP018010000"},
        {"KvAh00511", true, "KVAH00511", "KVAH005110000"},
        {"KVBP018010007", true, "KVBP01801", "KVBP018010007"},
        {"KVBP01801xXxX", true, "KVBP01801", "KVBP01801XXXX"},
        {"KVAP02401XXXX", true, "KVAP02401", "KVAP02401XXXX"},
        // wrong lengths
        {"KVBP0180", false, "", ""},
        {"KVBP0180123", false, "", ""},
        {"", false, "", ""},
        {"KVBP018010007X", false, "", ""},
        // wrong prefix and letters
        {"XVBP01801", false, "", ""},
        {"KVCP01801", false, "", ""},
        {"KVBQ01801", false, "", ""},
        // numeric fields hold the digits 0 to 9, and nothing next to them
        {"KVBP09990", true, "KVBP09990", "KVBP099900000"},
        {"KVAH000009999", true, "KVAH00000", "KVAH000009999"},
        {"KVBP0/801", false, "", ""},
        {"KVBP0:801", false, "", ""},
        {"KVBP018/1", false, "", ""},
        {"KVBP01801000:", false, "", ""},
        {"KVBP01801ABCD", false, "", ""},
        {"KVBP0A801", false, "", ""},
        {"KVBP-1801", false, "", ""},
        {"KVBP+1801", false, "", ""},
        {"KVBP 1801", false, "", ""},
        {"KVBP018-1", false, "", ""},
        {"KVBP01801 007", false, "", ""},
        {"KVBP01801-007", false, "", ""},
    };
    // Each row checks validity and both formatted forms together, tagged with the input text.
    for (const ParseCase& c : cases) {
        const USBSerialNumber serial(QString::fromLatin1(c.text));
        EXPECT_EQ(serial.isValid(), c.valid) << c.text;
        EXPECT_EQ(serial.asDeviceSerialNumber(), QLatin1String(c.device)) << c.text;
        EXPECT_EQ(serial.asInstanceSerialNumber(), QLatin1String(c.instance)) << c.text;
    }
}

TEST(USBSerialNumber, ExposesFields)
{
    // Traced: K V, then B (RTS/CTS), H (mode H), device 018, version 02 and instance 0042 give 18,
    // 2 and 42.
    const USBSerialNumber serial(QStringLiteral("kvbh018020042"));
    EXPECT_EQ(serial.getFlowControl(), USBSerialNumber::RtsCtsFlowControl);
    EXPECT_EQ(serial.getCommunicationMode(), USBSerialNumber::ModeH);
    EXPECT_EQ(serial.getDeviceID(), 18);
    EXPECT_EQ(serial.getDeviceVersion(), 2);
    EXPECT_EQ(serial.getInstanceID(), 42);
    EXPECT_FALSE(serial.isInstanceWildcard());
    EXPECT_EQ(serial.getDeviceDescriptor(), USBDeviceDescriptor(18, 2));

    // A wildcard instance reads as id 0 but is still distinguished by isInstanceWildcard; A gives
    // no flow control and P gives mode P.
    const USBSerialNumber wildcard(QStringLiteral("KVAP00511XXXX"));
    EXPECT_TRUE(wildcard.isInstanceWildcard());
    EXPECT_EQ(wildcard.getInstanceID(), 0);
    EXPECT_EQ(wildcard.getFlowControl(), USBSerialNumber::NoFlowControl);
    EXPECT_EQ(wildcard.getCommunicationMode(), USBSerialNumber::ModeP);

    // Built from fields, it formats as the thirteen-character text and equals the parsed form.
    const USBSerialNumber built(USBSerialNumber::ModeP, USBSerialNumber::RtsCtsFlowControl, 18, 1, 7);
    EXPECT_TRUE(built.isValid());
    EXPECT_EQ(built.asInstanceSerialNumber(), QStringLiteral("KVBP018010007"));
    EXPECT_EQ(built, USBSerialNumber(QStringLiteral("KVBP018010007")));
    // Numbers wider than their field are written in full.
    EXPECT_EQ(USBSerialNumber(USBSerialNumber::ModeH, USBSerialNumber::NoFlowControl, 1234, 567, 89012)
                  .asInstanceSerialNumber(),
              QStringLiteral("KVAH123456789012"));

    // A default-constructed serial is invalid and reads its fields as zero.
    EXPECT_FALSE(USBSerialNumber().isValid());
    EXPECT_EQ(USBSerialNumber().getDeviceID(), 0);
}

TEST(USBSerialNumber, ComparesWithWildcardAndInstanceZero)
{
    struct Case { const char* a; const char* b; bool equal; };
    // XXXX matches any instance of the same device, version, mode and flow control; the short form
    // equals only instance 0000; and a valid serial never equals an invalid one.
    const Case cases[] = {
        {"KVBP01801XXXX", "KVBP018010042", true},
        {"KVBP018010042", "kvbp01801xxxx", true},
        {"KVBP018010041", "KVBP018010042", false},
        {"KVBP01801", "KVBP018010000", true},
        {"KVBP01801", "KVBP018010001", false},
        {"kvbp01801", "KVBP01801", true},
        {"KVBP01801XXXX", "KVBP01802XXXX", false},
        {"KVBP01801XXXX", "KVAP01801XXXX", false},
        {"KVBP01801XXXX", "KVBH018010001", false},
        {"KVBP01801XXXX", "KVBP01801", true},
        {"KVBP01801", "KVBP0180", false}, // valid against invalid
    };
    for (const Case& c : cases) {
        const USBSerialNumber a(QString::fromLatin1(c.a));
        const USBSerialNumber b(QString::fromLatin1(c.b));
        EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
        // Each pair is checked both ways round, and != is checked to be the exact negation of ==.
        EXPECT_EQ(b == a, c.equal) << c.b << " vs " << c.a;
        EXPECT_EQ(a != b, !c.equal) << c.a << " vs " << c.b;
    }
}
