// The "camera", "pd" and "preprocessor" elements, PD lists, boolean
// attributes and the number forms the readers take: each element's checks in
// their order, every message with the line it names, and what a valid
// element adds to the document.

#include "OrvelDriverBackgroundSubtractPreprocessor.h"
#include "OrvelDriverCalibratePreprocessor.h"
#include "OrvelDriverIFFTPreprocessor.h"
#include "OrvelDriverPDScriptNode.h"
#include "OrvelDriverScriptUtil.h"
#include "ScriptTestSupport.h"

#include <typeinfo>

using namespace scripttest;

namespace {

// One row of a message table: a name that labels a failing case in the test output, the script
// text, and the exact message the parser must return for it.
struct MessageCase
{
    const char* name;
    QString body; // the element under test stands on line 2 unless said
    QString message;
};

// Parses each body into its own new document, so cameras or PDs added by one case cannot cause a
// duplicate message in the next. SCOPED_TRACE attaches the case name to any failure, and the whole
// message is compared, including its line number.
void expectMessages(const std::vector<MessageCase>& cases)
{
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelDriverDocument document;
        EXPECT_EQ(textMessageFor(c.body, document), c.message);
    }
}

// Serials computed once and shared by the tests. s_p1 is shown below to be rejected as a camera's
// device ID, so it serves as a PD module's serial.
const QString s_c1 = cameraSerial(1);
const QString s_p1 = pdSerial(1);

} // namespace

// The cases follow the parser's check order. The child-node count comes before even a missing
// serial. The serial is parsed before the number, and duplicates are checked by number before
// serial. Then master, reverse and binning are read, and the device ID is checked last, which is
// why a PD serial with a bad binning reports the binning.
TEST(CameraElementTest, ChecksRunInOrderWithTheElementsLine)
{
    // Left open so each case can append attributes, close the tag, or add children.
    const QString cam = "<camera serial=\"" + s_c1 + "\" number=\"1\"";
    expectMessages({
        {"comment inside", cam + "><!-- c --></camera>", "Invalid number of child nodes (2)."},
        {"text inside, before a missing serial", "<camera>x</camera>", "Invalid number of child nodes (2)."},
        {"no serial, no number", "<camera/>", "Missing attribute \"serial\" (2)"},
        {"no number", "<camera serial=\"" + s_c1 + "\"/>", "Missing attribute \"number\" (2)"},
        {"serial that does not parse, number neither", "<camera serial=\"KVBP0050\" number=\"one\"/>",
         "Invalid camera serial number \"KVBP0050\" (2)."},
        // The element's line, not the -1 the DOM gives attributes.
        {"number as a word", "<camera serial=\"" + s_c1 + "\" number=\"one\"/>",
         "Invalid parameter for \"number\" (2)"},
        {"number with a fraction", "<camera serial=\"" + s_c1 + "\" number=\"1.0\"/>",
         "Invalid parameter for \"number\" (2)"},
        {"same number", cam + "/>\n<camera serial=\"" + cameraSerial(2) + "\" number=\"1\" master=\"yes\"/>",
         "Camera \"1\" already defined (3)."},
        {"same number and serial: the number's message", cam + "/>\n" + cam + "/>",
         "Camera \"1\" already defined (3)."},
        {"wildcard serial matching an earlier camera",
         cam + "/>\n<camera serial=\"KVBP00501XXXX\" number=\"2\"/>",
         "Camera \"KVBP00501XXXX\" already defined (3)."},
        {"earlier wildcard matching this serial",
         "<camera serial=\"KVBP00501XXXX\" number=\"2\"/>\n" + cam + "/>",
         "Camera \"" + s_c1 + "\" already defined (3)."},
        {"master not a boolean, reverse neither", cam + " master=\"yes\" reverse=\"no\"/>",
         "Invalid value for \"yes\" (2). Expected \"true\", \"1\", \"false\" or \"0\"."},
        {"reverse not a boolean", cam + " master=\"1\" reverse=\"2\" binning=\"x\"/>",
         "Invalid value for \"2\" (2). Expected \"true\", \"1\", \"false\" or \"0\"."},
        {"binning not an integer", cam + " binning=\"by two\"/>", "Invalid value for \"binning\" (2)."},
        {"binning negative", cam + " binning=\"-1\"/>", "Value out of range for \"binning\" (2)."},
        // The camera knows no binning beyond by four.
        {"binning above by four", cam + " binning=\"3\"/>", "Value out of range for \"binning\" (2)."},
        {"binning far out", cam + " binning=\"2147483647\"/>", "Value out of range for \"binning\" (2)."},
        {"PD module's device ID, with a bad binning",
         "<camera serial=\"" + s_p1 + "\" number=\"1\" binning=\"9\"/>",
         "Value out of range for \"binning\" (2)."},
        {"PD module's device ID", "<camera serial=\"" + s_p1 + "\" number=\"1\"/>",
         "Unsupported/Unknown camera device ID (2)."},
        {"unknown device ID", "<camera serial=\"KVBP00701XXXX\" number=\"1\"/>",
         "Unsupported/Unknown camera device ID (2)."},
        // The element's line is where its start tag ends.
        {"element over three lines", "<camera\n  serial=\"KVBP00601XXXX\"\n  number=\"1\"/>",
         "Unsupported/Unknown camera device ID (4)."},
    });
}

// Reads back every field of an accepted camera. Binning "1" maps to Binning_2, "2" to Binning_4,
// and an absent binning to Binning_none. Zero and negative camera numbers are accepted, and
// unknown attributes are ignored.
TEST(CameraElementTest, AValidElementAddsTheCameraAsWritten)
{
    struct Case
    {
        const char* name;
        QString attributes;
        int number;
        bool master;
        bool reverse;
        // Expected enum value, not the attribute text.
        OrvelTraits::Binning binning;
    };
    const Case cases[] = {
        {"defaults", "number=\"1\"", 1, false, false, OrvelTraits::Binning_none},
        {"all given", "number=\"7\" master=\"TRUE\" reverse=\"1\" binning=\"2\"", 7, true, true,
         OrvelTraits::Binning_4},
        {"explicit false", "number=\"0\" master=\"False\" reverse=\"0\" binning=\"1\"", 0, false, false,
         OrvelTraits::Binning_2},
        // Qt's integer reader takes blanks around the digits and a sign.
        {"number with blanks and sign", "number=\" +12 \" binning=\" 1\"", 12, false, false,
         OrvelTraits::Binning_2},
        {"negative number", "number=\"-3\"", -3, false, false, OrvelTraits::Binning_none},
        {"unknown attribute", "number=\"1\" colour=\"blue\"", 1, false, false, OrvelTraits::Binning_none},
    };
    // A new document for each case, so each one holds exactly one camera.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelDriverDocument document;
        // A message still equal to s_untouched means the element was accepted with nothing
        // reported.
        ASSERT_EQ(
            textMessageFor("<camera serial=\"" + cameraSerial(4) + "\" " + c.attributes + "/>", document),
            s_untouched);
        // Exactly one camera, under the number as written, e.g. " +12 " is stored as 12.
        ASSERT_EQ(document.getCameraNumbers(), QVector<int>({c.number}));
        const CT<OrvelDriverCamera>::Ptr camera = document.getCamera(c.number);
        EXPECT_EQ(camera->getNumber(), c.number);
        // The serial read back in the same form cameraSerial produced it.
        EXPECT_EQ(camera->getSerialNumber().asInstanceSerialNumber(), cameraSerial(4));
        EXPECT_EQ(camera->isMaster(), c.master);
        EXPECT_EQ(camera->isReversed(), c.reverse);
        EXPECT_EQ(camera->getBinning(), c.binning);
    }
}

// PD checks in order: child nodes, serial and number presence, serial parse, number parse and
// range, duplicates by number then by serial, at least one enabled channel, trigger level, window.
// A bad channel flag such as "yes" gives no message of its own and only counts as off.
TEST(PDElementTest, ChecksRunInOrderWithTheElementsLine)
{
    const QString pd = "<pd serial=\"" + s_p1 + "\" number=\"1\" ch1=\"1\"";
    // This message carries no line, and %1 is the value cut toward zero: 49.9 gives 49, -0.5 gives
    // 0, and 3000.5 gives 3000.
    const QString outOfRange =
        QStringLiteral("Trigger level \"%1\" out of range. Must be in range [50 .. 3000] mV.");
    // The case "trigger level not a number" also has a bad window but reports only the trigger
    // level, so the trigger level is read first.
    expectMessages({
        {"comment inside", pd + "><!-- c --></pd>", "Invalid number of child nodes (2)."},
        {"no serial", "<pd number=\"1\"/>", "Missing attribute \"serial\" (2)"},
        {"no number", "<pd serial=\"" + s_p1 + "\"/>", "Missing attribute \"number\" (2)"},
        // The text names a camera serial number for PD modules too.
        {"serial that does not parse", "<pd serial=\"x\" number=\"x\"/>",
         "Invalid camera serial number \"x\" (2)."},
        {"number as a word", "<pd serial=\"" + s_p1 + "\" number=\"one\" ch1=\"1\"/>",
         "Invalid parameter for \"number\" (2)"},
        // Numbers whose channel keys (number * 10 + channel - 1) would not
        // be non-negative ints.
        {"negative number", "<pd serial=\"" + s_p1 + "\" number=\"-1\" ch1=\"1\"/>",
         "Value out of range for \"number\" (2)."},
        {"number beyond the keys", "<pd serial=\"" + s_p1 + "\" number=\"214748365\" ch1=\"1\"/>",
         "Value out of range for \"number\" (2)."},
        {"same number", pd + "/>\n<pd serial=\"" + pdSerial(2) + "\" number=\"1\"/>",
         "PD \"1\" already defined (3)."},
        {"same number and serial: the number's message", pd + "/>\n" + pd + "/>", "PD \"1\" already defined (3)."},
        {"same serial", pd + "/>\n<pd serial=\"" + s_p1 + "\" number=\"2\"/>",
         "PD \"" + s_p1 + "\" already defined (3)."},
        {"no channel", "<pd serial=\"" + s_p1 + "\" number=\"1\" triglevel=\"1\"/>",
         "No PD channels are enabled (2)."},
        {"flags that are not on",
         "<pd serial=\"" + s_p1 + "\" number=\"1\" ch1=\"yes\" ch2=\"0\" highgain1=\"1\"/>",
         "No PD channels are enabled (2)."},
        {"trigger level not a number", pd + " triglevel=\"high\" window=\"x\"/>",
         "Invalid parameter for \"triglevel\" (2)"},
        {"trigger level NaN", pd + " triglevel=\"nan\"/>", "Invalid parameter for \"triglevel\" (2)"},
        {"trigger level infinite", pd + " triglevel=\"inf\"/>", "Invalid parameter for \"triglevel\" (2)"},
        {"trigger level beyond double", pd + " triglevel=\"1e400\"/>",
         "Invalid parameter for \"triglevel\" (2)"},
        // Out of range: the value cut toward zero, no line.
        {"trigger level below", pd + " triglevel=\"49.9\"/>", outOfRange.arg("49")},
        {"trigger level above", pd + " triglevel=\"3000.5\"/>", outOfRange.arg("3000")},
        {"trigger level small negative", pd + " triglevel=\"-0.5\"/>", outOfRange.arg("0")},
        {"trigger level beyond int", pd + " triglevel=\"-3e9\"/>", outOfRange.arg("-3000000000")},
        {"trigger level far beyond int", pd + " triglevel=\"1.5e19\"/>",
         outOfRange.arg("15000000000000000000")},
        {"window not an integer", pd + " window=\"10.5\"/>", "Invalid parameter for \"window\" (2)"},
    });
}

// 214748364 is the largest accepted PD number, since its channel-2 key is 214748364 * 10 + 1 =
// 2147483641, still below INT_MAX, while 214748365 * 10 = 2147483650 is not. Channel flags are on
// for "true" in any case or "1", and off for anything else.
TEST(PDElementTest, AValidElementAddsTheModuleWithItsChannels)
{
    using Channels = QSet<OrvelDriverPD::Channel>;
    struct Case
    {
        const char* name;
        QString attributes;
        // Channels read back from the module; high gain is kept even for a channel that is not
        // enabled.
        Channels enabled;
        Channels highGain;
    };
    const Case cases[] = {
        {"channel 1 in capitals", "ch1=\"TRUE\"", {OrvelDriverPD::PD1}, {}},
        {"channel 2, high gain on the disabled 1",
         "ch2=\"1\" highgain1=\"true\"",
         {OrvelDriverPD::PD2},
         {OrvelDriverPD::PD1}},
        {"both, other values off",
         "ch1=\"1\" ch2=\"True\" highgain1=\"on\" highgain2=\"\"",
         {OrvelDriverPD::PD1, OrvelDriverPD::PD2},
         {}},
        // Bounds of the trigger level, and windows that are taken unchanged.
        {"lowest trigger level", "ch1=\"1\" triglevel=\"50\" window=\"0\"", {OrvelDriverPD::PD1}, {}},
        {"highest trigger level", "ch1=\"1\" triglevel=\"3e3\" window=\"-5\"", {OrvelDriverPD::PD1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelDriverDocument document;
        // Each case uses a fresh document holding this one module.
        ASSERT_EQ(
            textMessageFor("<pd serial=\"" + pdSerial(3) + "\" number=\"214748364\" " + c.attributes + "/>",
                           document),
            s_untouched);
        ASSERT_EQ(document.getPDNumbers(), QVector<int>({214748364}));
        const CT<OrvelDriverPD>::Ptr pd = document.getPD(214748364);
        EXPECT_EQ(pd->getPDNumber(), 214748364);
        EXPECT_EQ(pd->getSerialNumber().asInstanceSerialNumber(), pdSerial(3));
        EXPECT_EQ(pd->getChannels(), c.enabled);
        EXPECT_EQ(pd->getHighGainChannels(), c.highGain);
    }
    // A failing trigger level or window adds nothing.
    for (const QString attributes : {"ch1=\"1\" triglevel=\"10\"", "ch1=\"1\" window=\"w\""}) {
        OrvelDriverDocument document;
        EXPECT_NE(textMessageFor("<pd serial=\"" + s_p1 + "\" number=\"1\" " + attributes + "/>", document),
                  s_untouched);
        EXPECT_TRUE(document.getPDNumbers().isEmpty());
    }
}

// Preprocessor checks in order: child nodes, presence of camera then type, camera as an integer,
// camera defined earlier in the script, interpolate as a boolean, known type. Type names are
// case-sensitive. A "%2" in the type appears as written in the message.
TEST(PreprocessorElementTest, ChecksRunInOrderAndPreprocessorsKeepTheirOrder)
{
    const QString cam = "<camera serial=\"" + s_c1 + "\" number=\"1\"/>\n";
    expectMessages({
        {"comment inside", "<preprocessor camera=\"1\" type=\"ifft\"><!-- --></preprocessor>",
         "Invalid number of child nodes (2)."},
        {"no camera", "<preprocessor type=\"ifft\"/>", "Missing attribute \"camera\" (2)"},
        {"no type", cam + "<preprocessor camera=\"1\"/>", "Missing attribute \"type\" (3)"},
        {"camera not an integer", "<preprocessor camera=\"first\" type=\"x\"/>",
         "Invalid parameter for \"camera\" (2)"},
        {"camera declared after it", "<preprocessor camera=\"1\" type=\"calibrate\"/>\n" + cam,
         "Camera \"1\" not defined (2)."},
        {"interpolate not a boolean", cam + "<preprocessor camera=\"1\" type=\"ifft\" interpolate=\"yes\"/>",
         "Invalid value for \"yes\" (3). Expected \"true\", \"1\", \"false\" or \"0\"."},
        {"type in capitals", cam + "<preprocessor camera=\"1\" type=\"IFFT\"/>",
         "Preprocessor \"IFFT\" is unknown (3)."},
        {"type with a placeholder", cam + "<preprocessor camera=\"1\" type=\"%2\"/>",
         "Preprocessor \"%2\" is unknown (3)."},
    });

    // Each camera's list in the order of the elements; "interpolate" is
    // read for "ifft" only.
    OrvelDriverDocument document;
    // interpolate="x" on subtract_background is accepted because only the ifft type reads it.
    // Camera 2's entry between camera 1's entries does not change camera 1's order.
    ASSERT_EQ(
        textMessageFor(cam + "<camera serial=\"" + cameraSerial(2)
                           + "\" number=\"2\"/>\n"
                             "<preprocessor camera=\"1\" type=\"subtract_background\" interpolate=\"x\"/>\n"
                             "<preprocessor camera=\"2\" type=\"ifft\" interpolate=\"0\"/>\n"
                             "<preprocessor camera=\"1\" type=\"calibrate\"/>\n"
                             "<preprocessor camera=\"1\" type=\"ifft\"/>",
                       document),
        s_untouched);
    // Names each preprocessor by typeid of the pointed-to object, so the concrete class appears in
    // the list, not the pointer's type.
    const auto types = [&](int camera) {
        std::vector<std::string> names;
        for (const auto& preprocessor : document.getCamera(camera)->getPreprocessors())
            names.push_back(typeid(*preprocessor).name());
        return names;
    };
    // Camera 1 gets its three preprocessors in script order: background subtract, calibrate, ifft.
    EXPECT_EQ(types(1), std::vector<std::string>({typeid(OrvelDriverBackgroundSubtractPreprocessor).name(),
                                                  typeid(OrvelDriverCalibratePreprocessor).name(),
                                                  typeid(OrvelDriverIFFTPreprocessor).name()}));
    EXPECT_EQ(types(2), std::vector<std::string>({typeid(OrvelDriverIFFTPreprocessor).name()}));
}

// processPDNumber turns "pd:channel" entries into keys number * 10 + channel - 1. For example,
// "3:1" gives 30 and "1:2" gives 11. Empty entries are skipped, duplicates are kept, and blanks
// around each part are allowed. The first fault in the list empties the result and sets the
// message, so "1:1,9:1" returns no keys.
TEST(PDListTest, EntriesBecomeKeysOrTheFirstFaultIsNamed)
{
    // PD 1 with both channels, PD 3 with channel 1 only.
    OrvelDriverDocument document;
    // Two modules with different channels, so the cases can reach both the undefined-PD and the
    // not-enabled checks.
    ASSERT_EQ(textMessageFor("<pd serial=\"" + s_p1 + "\" number=\"1\" ch1=\"1\" ch2=\"1\"/>\n<pd serial=\""
                                 + pdSerial(3) + "\" number=\"3\" ch1=\"1\"/>",
                             document),
              s_untouched);
    struct Case
    {
        QString list;
        QVector<int> keys;
        // The case's expected result; for a valid list it is compared against s_untouched instead.
        QString message; // empty when the list is valid
    };
    const Case cases[] = {
        {"1:1", {10}, ""},
        {"1:2", {11}, ""},
        {"1:1,1:2,3:1", {10, 11, 30}, ""},
        {"1:1,,3:1,", {10, 30}, ""},
        {"1:2,1:2", {11, 11}, ""},
        {" 1 : 2 ", {11}, ""},
        {"", {}, "No PD entries found \"\" (42)."},
        {",", {}, "No PD entries found \",\" (42)."},
        {"1", {}, "Invalid PD entry \"1\" (42)."},
        {"1:2:3", {}, "Invalid PD entry \"1:2:3\" (42)."},
        {"1:1,2", {}, "Invalid PD entry \"2\" (42)."},
        {"a:1", {}, "Invalid PD number \"a\" (42)"},
        {":1", {}, "Invalid PD number \"\" (42)"},
        {"-1:1", {}, "Invalid PD number \"-1\" (42)"},
        {"214748365:1", {}, "Invalid PD number \"214748365\" (42)"},
        {"1:b", {}, "Invalid PD channel number \"b\" (42)"},
        {"1:", {}, "Invalid PD channel number \"\" (42)"},
        {"1:3", {}, "Channel number \"3\" is out of range (42)."},
        {"1:0", {}, "Channel number \"0\" is out of range (42)."},
        {"9:1", {}, "Undefined PD number \"9\" (42)."},
        {"1:1,9:1", {}, "Undefined PD number \"9\" (42)."},
        {"02:1", {}, "Undefined PD number \"2\" (42)."},
        // A channel the module does not stream would gate out every scan.
        {"1:1,3:2", {}, "PD channel \"3:2\" is not enabled (42)."},
    };
    // The fault checks go entry shape, PD number parse and key range, channel parse, channel in
    // 1..2, PD defined, channel enabled.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list.toStdString());
        QString message = s_untouched;
        // 42 is passed as the line number, and every message repeats it.
        EXPECT_EQ(OrvelDriverPDScriptNode::processPDNumber(c.list, 42, document, message), c.keys);
        EXPECT_EQ(message, c.message.isEmpty() ? s_untouched : c.message);
    }
}

// toBool takes "true" in any case, "1", "false" in any case, and "0". An absent attribute gives
// the default and succeeds. Anything else, including blanks, "01" and an empty value, fails.
TEST(ScriptUtilTest, BooleanAttributes)
{
    struct Case
    {
        const char* element;
        bool defaultValue;
        bool ok;
        // The value after the call; on failure this stays at the starting value.
        bool value; // the value after the call, which starts as !defaultValue
        QString message;
    };
    const QString invalid =
        QStringLiteral("Invalid value for \"%1\" (1). Expected \"true\", \"1\", \"false\" or \"0\".");
    const Case cases[] = {
        {"<e/>", true, true, true, ""},
        {"<e/>", false, true, false, ""},
        {"<e a=\"true\"/>", false, true, true, ""},
        {"<e a=\"TRUE\"/>", false, true, true, ""},
        {"<e a=\"True\"/>", false, true, true, ""},
        {"<e a=\"1\"/>", false, true, true, ""},
        {"<e a=\"False\"/>", true, true, false, ""},
        {"<e a=\"0\"/>", true, true, false, ""},
        // A failure leaves the value alone.
        {"<e a=\"yes\"/>", false, false, true, invalid.arg("yes")},
        {"<e a=\"\"/>", false, false, true, invalid.arg("")},
        {"<e a=\" 1\"/>", true, false, false, invalid.arg(" 1")},
        {"<e a=\"01\"/>", true, false, false, invalid.arg("01")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        QDomDocument dom;
        const QDomElement element = elementOf(dom, c.element);
        // Starting from the opposite of the default shows whether the call wrote the default or
        // left the value alone.
        bool value = !c.defaultValue;
        QString message = s_untouched;
        EXPECT_EQ(OrvelDriverScriptUtil::toBool(element, "a", c.defaultValue, value, message), c.ok);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(message, c.ok ? s_untouched : c.message);
    }
}

TEST(ScriptUtilTest, NumberAttributes)
{
    // What Qt reads as numbers: decimal with blanks and a sign; decimal
    // numbers with a point and exponent. Non-finite values are no values.
    struct Case
    {
        const char* text;
        bool intOk;
        int intValue;
        bool doubleOk;
        double doubleValue;
    };
    const Case cases[] = {
        {"12", true, 12, true, 12.0},
        {" +12 ", true, 12, true, 12.0},
        {"-0", true, 0, true, 0.0},
        {"007", true, 7, true, 7.0},
        {"2147483647", true, 2147483647, true, 2147483647.0},
        {"2147483648", false, 0, true, 2147483648.0},
        {"0x10", false, 0, false, 0},
        {"1e3", false, 0, true, 1000.0},
        {"1.5", false, 0, true, 1.5},
        {".5", false, 0, true, 0.5},
        {"1,5", false, 0, false, 0},
        {"", false, 0, false, 0},
        {"nan", false, 0, false, 0},
        {"-inf", false, 0, false, 0},
        {"1e400", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QDomDocument dom;
        QDomElement element = elementOf(dom, "<e/>");
        element.setAttribute("a", c.text);
        // The -99 start values show that a failed read writes nothing.
        int intValue = -99;
        double doubleValue = -99.0;
        QString message;
        EXPECT_EQ(OrvelDriverScriptUtil::toInt(element, "a", intValue, message), c.intOk);
        EXPECT_EQ(intValue, c.intOk ? c.intValue : -99);
        EXPECT_EQ(message, c.intOk ? QString() : QStringLiteral("Invalid parameter for \"a\" (1)"));
        message.clear();
        EXPECT_EQ(OrvelDriverScriptUtil::toDouble(element, "a", doubleValue, message), c.doubleOk);
        EXPECT_EQ(doubleValue, c.doubleOk ? c.doubleValue : -99.0);
    }
    // Absent: the missing-attribute message.
    QDomDocument dom;
    const QDomElement element = elementOf(dom, "<e/>");
    int value = 0;
    QString message;
    // A missing attribute gets its own message rather than the invalid-parameter one.
    EXPECT_FALSE(OrvelDriverScriptUtil::toInt(element, "b", value, message));
    EXPECT_EQ(message, "Missing attribute \"b\" (1)");
}
