// The "calculation" element and its expression: the element's checks in
// their order, every expression message with its line, the typing rules
// between constants and vectors, phase thresholds, references to earlier
// calculations only, and the trees the readers build, evaluated on fixed
// scans.

#include "OrvelDriverBinaryCalculationNode.h"
#include "OrvelDriverCalculationScriptNode.h"
#include "OrvelDriverReferenceCalculationNode.h"
#include "OrvelDriverUnaryCalculationNode.h"
#include "ScriptTestSupport.h"

#include <cmath>
#include <typeinfo>

using namespace scripttest;

namespace {

// Lines 2 to 5 declare two cameras, a PD module with both channels, a PD
// module with channel 1 only and the calculation "first"; the element under
// test starts on line 7.
const QString s_prelude = "<camera serial=\"" + cameraSerial(1) + "\" number=\"1\"/>\n<camera serial=\""
                          + cameraSerial(2) + "\" number=\"2\"/>\n<pd serial=\"" + pdSerial(1)
                          + "\" number=\"1\" ch1=\"1\" ch2=\"1\"/>\n<pd serial=\"" + pdSerial(2)
                          + "\" number=\"2\" ch1=\"1\"/>\n"
                            "<calculation name=\"first\"><measurement camera=\"1\"/></calculation>\n";

// One loader case: a name for the trace, the element text placed after the prelude, and the exact
// message expected.
struct MessageCase
{
    const char* name;
    QString element;
    QString message;
};

// Loads prelude + element; a failing element adds no calculation.
void expectMessages(const std::vector<MessageCase>& cases)
{
    // Each case loads into a fresh document so that calculations added by earlier cases cannot
    // collide with its names.
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelDriverDocument document;
        EXPECT_EQ(textMessageFor(s_prelude + c.element, document), c.message);
        // s_untouched is what a successful load leaves, as SetUp below relies on; for any other
        // message only the prelude's "first" may remain, which shows that the failed element added
        // nothing.
        if (c.message != s_untouched) {
            EXPECT_EQ(document.getCalculations().count(), 1);
        }
    }
}

// An expression element inside a calculation on line 7.
QString calc(const QString& expression)
{
    return "<calculation>" + expression + "</calculation>";
}

const QString s_cam1 = "<measurement camera=\"1\"/>";
const QString s_cam2 = "<measurement camera=\"2\"/>";
const QString s_refFirst = "<reference calculation=\"first\"/>";

// A scalar operand; value is passed through as written, so tests can feed it malformed text.
QString scalar(const QString& value)
{
    return "<scalar value=\"" + value + "\"/>";
}

QString invalidBool(const QString& text, int line)
{
    return QStringLiteral("Invalid value for \"%1\" (%2). Expected \"true\", \"1\", \"false\" or \"0\".")
        .arg(text)
        .arg(line);
}

// A document holding the prelude, for reading expressions directly.
class Expressions : public ::testing::Test
{
protected:
    // Every expression test needs the prelude's cameras, PD modules and the calculation "first";
    // ASSERT stops the test if that load fails.
    void SetUp() override { ASSERT_EQ(textMessageFor(s_prelude, m_document), s_untouched); }

    // The failure message of an expression snippet read on its own (its
    // root on line 1).
    QString failureOf(const QString& snippet)
    {
        QDomDocument dom;
        QDomElement element = elementOf(dom, snippet);
        OrvelDriverCalculationNodeScriptNode reader;
        // Starting from s_untouched means a refusal that sets no message shows up as a mismatch
        // rather than as an empty string.
        QString message = s_untouched;
        // Only refusals are expected here; a snippet that parses makes the test fail.
        EXPECT_FALSE(reader.processNode(element, m_document, message));
        return message;
    }

    // The values of the built tree over one step in which camera 1 delivered
    // scan1 and camera 2 scan2.
    ComplexVector evaluate(const CT<OrvelDriverICalculationNode>::Ptr& node, const ComplexVector& scan1,
                           const ComplexVector& scan2 = {})
    {
        // The view only needs pixel counts that match the scans handed to the context.
        FakeDocumentView view;
        view.cameras[1].pixelCount = scan1.count();
        // When scan2 is empty, camera 2 gets a copy of scan1, so single-camera expressions still
        // find both packets and two-camera operations see equal lengths.
        view.cameras[2].pixelCount = scan2.isEmpty() ? scan1.count() : scan2.count();
        return valuesOf(*node, view, contextWith({{1, scan1}, {2, scan2.isEmpty() ? scan1 : scan2}}));
    }

    // Shared by every failureOf and buildExpression call in one test, so each snippet is read
    // against the same prelude.
    OrvelDriverDocument m_document;
};

} // namespace

// Each case breaks two or more checks; the message that wins shows which check runs first. "name
// taken, keepscans bad" reports the name, so names are checked before keepscans, and "auxgate not
// an integer, expression bad" shows the attributes are checked before the expression is read.
TEST(CalculationElementTest, ChecksRunInOrderWithTheElementsLine)
{
    const QString both = "Calculation references both a camera measurement and another calculation. "
                         "This is not supported (7).";
    // The expected order follows from the cases: child count, name, keepscans, pdgate, gatestate,
    // auxgate, the combined-gates check, the expression, the lone scalar, and finally mixing
    // cameras with references.
    expectMessages({
        {"no expression", "<calculation name=\"x\"/>", "Invalid number of child nodes (7)."},
        {"comment beside the expression", "<calculation><!-- c -->" + s_cam1 + "</calculation>",
         "Invalid number of child nodes (7)."},
        {"two expressions", calc(s_cam1 + s_cam2), "Invalid number of child nodes (7)."},
        {"name taken, keepscans bad",
         "<calculation name=\"first\" keepscans=\"yes\">" + s_cam1 + "</calculation>",
         "Calculation \"first\" already defined (7)."},
        {"keepscans bad, pdgate bad",
         "<calculation keepscans=\"yes\" pdgate=\"x\">" + s_cam1 + "</calculation>", invalidBool("yes", 7)},
        {"pdgate list fails", "<calculation pdgate=\"9:1\" gatestate=\"1\">" + s_cam1 + "</calculation>",
         "Undefined PD number \"9\" (7)."},
        {"pdgate of two entries", "<calculation pdgate=\"1:1,1:2\">" + s_cam1 + "</calculation>",
         "Only one PD number/channel expected (7)."},
        {"pdgate of a channel the module does not stream",
         "<calculation pdgate=\"2:2\" gatestate=\"1\">" + s_cam1 + "</calculation>",
         "PD channel \"2:2\" is not enabled (7)."},
        {"pdgate without gatestate", "<calculation pdgate=\"1:1\">" + s_cam1 + "</calculation>",
         "Missing attribute \"gatestate\" (7)"},
        {"pdgate, gatestate bad", "<calculation pdgate=\"1:1\" gatestate=\"on\">" + s_cam1 + "</calculation>",
         invalidBool("on", 7)},
        {"auxgate not an integer, expression bad",
         "<calculation auxgate=\"cam\" gatestate=\"1\"><Add/></calculation>",
         "Invalid parameter for \"auxgate\" (7)"},
        {"auxgate undefined beside pdgate",
         "<calculation pdgate=\"1:1\" auxgate=\"3\" gatestate=\"1\">" + s_cam1 + "</calculation>",
         "Undefined AUX-gate camera number \"3\" (7)."},
        {"auxgate without gatestate", "<calculation auxgate=\"1\">" + s_cam1 + "</calculation>",
         "Missing attribute \"gatestate\" (7)"},
        {"auxgate, gatestate bad", "<calculation auxgate=\"1\" gatestate=\"\">" + s_cam1 + "</calculation>",
         invalidBool("", 7)},
        {"both gates",
         "<calculation pdgate=\"1:1\" auxgate=\"2\" gatestate=\"0\">" + s_cam1 + "</calculation>",
         "Combined PD-gating and AUX-gating is not supported (7)."},
        {"expression fails", calc("<Add/>"), "Unknown calculation node \"Add\" (7)."},
        {"bare constant", calc(scalar("2")), "A calculation cannot be a scalar value alone (7)."},
        {"text in place of the expression", calc("measurement"),
         "Invalid child node, an expression element is expected (7)."},
        {"comment in place of the expression", calc("<!-- <measurement camera=\"1\"/> -->"),
         "Invalid child node, an expression element is expected (7)."},
        {"processing instruction in place of the expression", calc("<?measurement camera=\"1\"?>"),
         "Invalid child node, an expression element is expected (7)."},
        {"camera and calculation", calc("<add>" + s_cam1 + s_refFirst + "</add>"), both},
        {"camera and calculation, deeper",
         calc("<magnitude><divide>" + s_refFirst + "<phase>" + s_cam2 + "</phase></divide></magnitude>"),
         both},
        // Only calculations before the element exist while it is read.
        {"itself", "<calculation name=\"self\"><reference calculation=\"self\"/></calculation>",
         "Undefined calculation \"self\" (7)."},
        {"a later one",
         calc("<reference calculation=\"later\"/>") + "\n<calculation name=\"later\">" + s_cam1
             + "</calculation>",
         "Undefined calculation \"later\" (7)."},
        // Messages name the line of the element that failed.
        {"failing element on its own line",
         "<calculation>\n  <add>\n    " + s_cam1
             + "\n    <measurement camera=\"9\"/>\n  </add>\n</calculation>",
         "Undefined camera number \"9\" (10)."},
    });
}

// A valid element appends exactly one calculation whose name, keepscans flag and gating match its
// attributes.
TEST(CalculationElementTest, AValidElementAppendsTheCalculation)
{
    using G = OrvelDriverCalculation::GatingInfo;
    struct Case
    {
        const char* name;
        QString element;
        QString calculationName;
        bool keepScans;
        // Compared with the GatingInfo type; state and number only mean something when there is
        // gating.
        int gating;
        bool state;
        // For PD gating the cases give PD number times ten plus the channel minus one: "1:2" gives
        // 11 and "2:1" gives 20. For AUX gating it is the camera number itself.
        int number;
    };
    // "TRUE" and "True" are accepted although the message lists lower-case spellings only, and
    // empty entries in the pdgate list are skipped. A gatestate with no gate is ignored, even when
    // it is invalid.
    const Case cases[] = {
        {"plain", calc(s_cam1), "", false, G::NoGating, false, 0},
        {"named, keeping scans",
         "<calculation name=\"Spektrum \u00b5m\" keepscans=\"TRUE\">" + s_cam1 + "</calculation>",
         "Spektrum \u00b5m", true, G::NoGating, false, 0},
        {"gated by PD 1 channel 2",
         "<calculation pdgate=\"1:2\" gatestate=\"0\">" + s_cam1 + "</calculation>", "", false, G::PDGating,
         false, 11},
        {"gated by PD 2 channel 1, empty entries",
         "<calculation pdgate=\",2:1,\" gatestate=\"1\">" + s_cam1 + "</calculation>", "", false, G::PDGating,
         true, 20},
        {"gated by camera 2's aux port",
         "<calculation auxgate=\"2\" gatestate=\"True\">" + s_cam1 + "</calculation>", "", false,
         G::AUXGating, true, 2},
        {"gatestate alone", "<calculation gatestate=\"x\">" + s_cam1 + "</calculation>", "", false,
         G::NoGating, false, 0},
        {"references only", calc("<add>" + s_refFirst + s_refFirst + "</add>"), "", false, G::NoGating, false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelDriverDocument document;
        // After the load there are two calculations: the prelude's "first" and the new one, which
        // last() returns.
        ASSERT_EQ(textMessageFor(s_prelude + c.element, document), s_untouched);
        ASSERT_EQ(document.getCalculations().count(), 2);
        const OrvelDriverCalculation& calculation = document.getCalculations().last();
        EXPECT_EQ(calculation.getName(), c.calculationName);
        EXPECT_EQ(calculation.isKeepingScans(), c.keepScans);
        EXPECT_EQ(calculation.getGatingInfo().type, c.gating);
        // State and number are only compared for gated cases, because an ungated calculation gives
        // them no defined value.
        if (c.gating != G::NoGating) {
            EXPECT_EQ(calculation.getGatingInfo().state, c.state);
            EXPECT_EQ(calculation.getGatingInfo().number, c.number);
        }
    }
}

// Names may repeat only among calculations that omit the attribute.
TEST(CalculationElementTest, UnnamedCalculationsShareTheEmptyName)
{
    // Without "name" no name is compared; a present empty name is compared
    // with the empty names before it.
    OrvelDriverDocument document;
    EXPECT_EQ(textMessageFor(s_prelude + calc(s_cam1) + "\n" + calc(s_cam2) + "\n<calculation name=\"\">"
                                 + s_cam1 + "</calculation>",
                             document),
              "Calculation \"\" already defined (9).");
    // Three calculations remain: "first" and the two unnamed ones; the third was refused.
    EXPECT_EQ(document.getCalculations().count(), 3);

    // A reference with an empty name means the first unnamed calculation.
    OrvelDriverDocument references;
    // Index 0 is "first", so the empty reference resolving to {1} means it picked the first
    // unnamed calculation, not the second.
    ASSERT_EQ(textMessageFor(s_prelude + calc(s_cam1) + "\n" + calc(s_cam2) + "\n"
                                 + calc("<reference calculation=\"\"/>"),
                             references),
              s_untouched);
    ASSERT_EQ(references.getCalculations().count(), 4);
    EXPECT_EQ(references.getCalculations().last().getReferencedCalculationIndices(), QSet<int>({1}));
}

// A refusal by the final camera/reference check still leaves the built calculation in the reader,
// but it is not appended to the document.
TEST(CalculationElementTest, TheReaderKeepsWhatItBuilt)
{
    OrvelDriverDocument document;
    ASSERT_EQ(textMessageFor(s_prelude, document), s_untouched);
    QDomDocument dom;
    OrvelDriverCalculationScriptNode reader;
    QString message;
    // Refused by the final check: built, but not added.
    EXPECT_FALSE(reader.processNode(
        elementOf(dom, "<calculation name=\"mixed\"><add>" + s_cam1 + s_refFirst + "</add></calculation>"),
        document, message));
    // The name was read before the refusal, so getCalculation reflects the element.
    EXPECT_EQ(reader.getCalculation().getName(), "mixed");
    EXPECT_EQ(document.getCalculations().count(), 1);
}

TEST_F(Expressions, EveryMessageWithTheLineOfTheElementThatFailed)
{
    const QString count = QStringLiteral("Invalid number of child nodes (1).");
    const QString notElement = QStringLiteral("Invalid child node, an expression element is expected (1).");
    // Read from the cases: the camera is checked before ifft, and ifft before interpolate, which
    // is validated even when ifft is false. normalise and phase check their child count before
    // their attributes, and a bad phase threshold wins over a bad child. A threshold of 1e308
    // turns passes the 0.5 minimum but is still refused, and 1e308 × 2π exceeds the largest
    // double. In the too-small message the value appears with six significant digits, so 0.1234567
    // shows as 0.123457 and -2e-7 as -2e-07.
    const std::vector<MessageCase> cases = {
        {"unknown", "<Add/>", "Unknown calculation node \"Add\" (1)."},
        // measurement
        {"camera missing", "<measurement ifft=\"x\"/>", "Missing attribute \"camera\" (1)"},
        {"camera not an integer", "<measurement camera=\"1.0\"/>", "Invalid parameter for \"camera\" (1)"},
        {"camera undefined", "<measurement camera=\"3\" ifft=\"x\"/>", "Undefined camera number \"3\" (1)."},
        {"ifft bad", "<measurement camera=\"1\" ifft=\"x\" interpolate=\"y\"/>", invalidBool("x", 1)},
        {"interpolate bad without ifft", "<measurement camera=\"1\" ifft=\"false\" interpolate=\"maybe\"/>",
         invalidBool("maybe", 1)},
        {"pdnorm empty", "<measurement camera=\"1\" pdnorm=\"\"/>", "No PD entries found \"\" (1)."},
        {"pdnorm channel 3", "<measurement camera=\"1\" pdnorm=\"1:1,1:3\"/>",
         "Channel number \"3\" is out of range (1)."},
        // reference
        {"calculation missing", "<reference name=\"first\"/>", "Missing attribute \"calculation\" (1)"},
        {"calculation undefined", "<reference calculation=\"First\"/>",
         "Undefined calculation \"First\" (1)."},
        // scalar, as an operand
        {"value missing", "<add>" + s_cam1 + "<scalar/></add>", "Missing attribute \"value\" (1)"},
        {"value not a number", "<add>" + s_cam1 + scalar("two") + "</add>",
         "Invalid parameter for \"value\" (1)"},
        {"value NaN", "<add>" + s_cam1 + scalar("nan") + "</add>", "Invalid parameter for \"value\" (1)"},
        {"value infinite", "<multiply>" + scalar("-inf") + s_cam1 + "</multiply>",
         "Invalid parameter for \"value\" (1)"},
        // normalise
        {"normalise, two children", "<normalise pdnorm=\"1:1\">" + s_cam1 + s_cam2 + "</normalise>", count},
        {"normalise, no child", "<normalise pdnorm=\"1:1\"/>", count},
        {"normalise, bad child and no pdnorm", "<normalise><measurement/></normalise>",
         "Missing attribute \"camera\" (1)"},
        {"normalise a constant", "<normalise pdnorm=\"1:1\">" + scalar("1") + "</normalise>",
         "Normalisation cannot be calculated from scalar (1)."},
        {"normalise, no pdnorm", "<normalise>" + s_cam1 + "</normalise>", "Missing attribute \"pdnorm\" (1)"},
        {"normalise, undefined PD", "<normalise pdnorm=\"3:1\">" + s_cam1 + "</normalise>",
         "Undefined PD number \"3\" (1)."},
        // magnitude
        {"magnitude, comment and child", "<magnitude><!-- c -->" + s_cam1 + "</magnitude>", count},
        {"magnitude, no child", "<magnitude/>", count},
        {"magnitude of a constant", "<magnitude>" + scalar("1") + "</magnitude>",
         "Magnitude cannot be calculated from scalar (1)."},
        {"magnitude of text", "<magnitude>abs</magnitude>", notElement},
        // phase
        {"phase, two children and a bad threshold", "<phase threshold=\"x\">" + s_cam1 + s_cam1 + "</phase>",
         count},
        {"phase, bad threshold and bad child", "<phase threshold=\"x\"><Add/></phase>",
         "Invalid parameter for \"threshold\" (1)"},
        {"phase, threshold NaN", "<phase threshold=\"nan\">" + s_cam1 + "</phase>",
         "Invalid parameter for \"threshold\" (1)"},
        {"phase, threshold without an angle", "<phase threshold=\"1e308\">" + s_cam1 + "</phase>",
         "Invalid parameter for \"threshold\" (1)"},
        {"phase, threshold 0.4999", "<phase threshold=\"0.4999\">" + s_cam1 + "</phase>",
         "Phase unwrap threshold too small \"0.4999 < 0.5\" (1)"},
        {"phase, threshold 0.25", "<phase threshold=\"0.25\">" + s_cam1 + "</phase>",
         "Phase unwrap threshold too small \"0.25 < 0.5\" (1)"},
        {"phase, threshold 0.1234567", "<phase threshold=\"0.1234567\">" + s_cam1 + "</phase>",
         "Phase unwrap threshold too small \"0.123457 < 0.5\" (1)"},
        {"phase, threshold negative", "<phase threshold=\"-2e-7\">" + s_cam1 + "</phase>",
         "Phase unwrap threshold too small \"-2e-07 < 0.5\" (1)"},
        {"phase of a constant", "<phase>" + scalar("1") + "</phase>",
         "Phase cannot be calculated from scalar (1)."},
        // the four operations
        {"add, one child", "<add>" + s_cam1 + "</add>", count},
        {"divide, three children", "<divide>" + s_cam1 + s_cam1 + s_cam1 + "</divide>", count},
        {"subtract, a comment beside one child", "<subtract>" + s_cam1 + "<!-- c --></subtract>", notElement},
        {"left fails before right",
         "<multiply><measurement camera=\"8\"/><measurement camera=\"9\"/></multiply>",
         "Undefined camera number \"8\" (1)."},
        {"right fails", "<multiply>" + s_cam1 + "<measurement camera=\"9\"/></multiply>",
         "Undefined camera number \"9\" (1)."},
    };
    // Each snippet is read afresh against the shared prelude document.
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.element), c.message);
    }
}

// Operands a = (1, 2, 4) and b = (8, 4, 2) let each case check both the node type the reader
// chooses and its values over one step.
TEST_F(Expressions, ConstantsMayStandOnEitherSideOfAddAndMultiplyOnlyRightOfSubtractAndDivide)
{
    const ComplexVector a = realVector({1, 2, 4});
    const ComplexVector b = realVector({8, 4, 2});
    struct Case
    {
        const char* op;
        QString left;
        QString right;
        // Compared by type name, so each case pins the exact node class, not just its values.
        const std::type_info* type; // null when refused
        ComplexVector values;
        QString message;
    };
    const QString two = scalar("2");
    const QString twoScalars = "Operation on two scalar results is not supported (1).";
    const Case cases[] = {
        {"add", s_cam1, s_cam2, &typeid(OrvelDriverVectorAddCalculationNode), realVector({9, 6, 6}), ""},
        {"add", two, s_cam1, &typeid(OrvelDriverScalarAddCalculationNode), realVector({3, 4, 6}), ""},
        {"add", s_cam1, two, &typeid(OrvelDriverScalarAddCalculationNode), realVector({3, 4, 6}), ""},
        {"add", two, two, nullptr, {}, twoScalars},
        {"subtract", s_cam1, s_cam2, &typeid(OrvelDriverVectorSubtractCalculationNode),
         realVector({-7, -2, 2}), ""},
        {"subtract", two, s_cam1, nullptr, {}, "Cannot subtract vector from scalar (1)."},
        {"subtract", s_cam1, two, &typeid(OrvelDriverScalarSubtractCalculationNode), realVector({-1, 0, 2}),
         ""},
        {"subtract", two, two, nullptr, {}, twoScalars},
        {"multiply", s_cam1, s_cam2, &typeid(OrvelDriverVectorMultiplyCalculationNode), realVector({8, 8, 8}),
         ""},
        {"multiply", two, s_cam1, &typeid(OrvelDriverScalarMultiplyCalculationNode), realVector({2, 4, 8}),
         ""},
        {"multiply", s_cam1, two, &typeid(OrvelDriverScalarMultiplyCalculationNode), realVector({2, 4, 8}),
         ""},
        {"multiply", two, two, nullptr, {}, twoScalars},
        {"divide", s_cam1, s_cam2, &typeid(OrvelDriverVectorDivideCalculationNode),
         realVector({0.125, 0.5, 2}), ""},
        {"divide", two, s_cam1, nullptr, {}, "Cannot divide scalar by vector (1)."},
        {"divide", s_cam1, two, &typeid(OrvelDriverScalarDivideCalculationNode), realVector({0.5, 1, 2}), ""},
        {"divide", two, two, nullptr, {}, twoScalars},
    };
    for (const Case& c : cases) {
        // The operation name serves as both the opening and the closing tag.
        const QString snippet = QStringLiteral("<%1>%2%3</%1>").arg(c.op, c.left, c.right);
        SCOPED_TRACE(snippet.toStdString());
        // Refused cases only check the message, because no tree exists to evaluate.
        if (!c.type) {
            EXPECT_EQ(failureOf(snippet), c.message);
            continue;
        }
        // typeid on the dereferenced pointer gives the node's dynamic class.
        const CT<OrvelDriverICalculationNode>::Ptr node = buildExpression(snippet, m_document);
        ASSERT_TRUE(node);
        EXPECT_EQ(std::string(typeid(*node).name()), c.type->name());
        // Worked values: subtract gives a − b = (1−8, 2−4, 4−2) = (−7, −2, 2), and a scalar divide
        // gives a / 2 = (0.5, 1, 2).
        EXPECT_EQ(evaluate(node, a, b), c.values);
    }
    // No range is imposed on a divisor: zero gives infinities.
    const CT<OrvelDriverICalculationNode>::Ptr node =
        buildExpression("<divide>" + s_cam1 + scalar("0") + "</divide>", m_document);
    ASSERT_TRUE(node);
    for (const Complex& value : evaluate(node, a, b))
        EXPECT_TRUE(std::isinf(value.real()));
}

// The threshold attribute is in turns: 0.5 becomes π and 0.7 becomes 1.4π, and without the
// attribute it is 1.5π, three quarters of a turn. A jump just below the threshold is kept, and one
// just above is unwrapped.
TEST_F(Expressions, PhaseThresholdsAreTurnsAndDefaultToThreeQuarters)
{
    // Two elements whose angles lie `jump` apart: the second is unwrapped
    // by a full turn only when the jump exceeds the threshold.
    const auto secondAngle = [&](const CT<OrvelDriverICalculationNode>::Ptr& node, double jump) {
        // Unit points at −jump/2 and +jump/2 differ in angle by exactly jump, centred on zero so
        // that both raw angles stay inside (−π, π].
        const ComplexVector scan = {std::polar(1.0, -jump / 2), std::polar(1.0, jump / 2)};
        return evaluate(node, scan).at(1).real();
    };
    struct Case
    {
        const char* attribute;
        double radians;
    };
    const Case cases[] = {
        {"", 4.71238898038469},
        {" threshold=\"0.5\"", M_PI},
        {" threshold=\"0.7\"", 1.4 * M_PI},
        {" threshold=\"+7.5e-1\"", 1.5 * M_PI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        const CT<OrvelDriverICalculationNode>::Ptr node =
            buildExpression(QStringLiteral("<phase%1>%2</phase>").arg(c.attribute, s_cam1), m_document);
        ASSERT_TRUE(node);
        // A margin of 1e-9 on either side of the threshold; for threshold π the jump π + 1e-9
        // should put the second angle at about π/2 − 2π.
        const double below = c.radians - 1e-9;
        const double above = c.radians + 1e-9;
        EXPECT_NEAR(secondAngle(node, below), below / 2, 1e-12);
        EXPECT_NEAR(secondAngle(node, above), above / 2 - 2 * M_PI, 1e-12);
    }
}

// An inverse transform of the constant 3 over eight bins leaves 3 in bin 0 and zero elsewhere, so
// the output shows that exactly one transform ran.
TEST_F(Expressions, AMeasurementWithIfftTransformsOnlyItsOwnCopy)
{
    // A constant scan transforms to its value in bin 0: exactly one inverse
    // transform ran (a second would spread it over every bin again).
    const ComplexVector scan = realVector({3, 3, 3, 3, 3, 3, 3, 3});
    struct Case
    {
        QString snippet;
        double scale;
    };
    // PD 1 channel 1 reads 2 and channel 2 reads 5 in this step.
    const Case cases[] = {
        {"<measurement camera=\"1\" ifft=\"1\" interpolate=\"0\"/>", 1.0},
        {"<measurement camera=\"1\" ifft=\"1\" interpolate=\"0\" pdnorm=\"1:1,1:2\"/>", 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snippet.toStdString());
        const CT<OrvelDriverICalculationNode>::Ptr node = buildExpression(c.snippet, m_document);
        ASSERT_TRUE(node);
        FakeDocumentView view;
        view.cameras[1].pixelCount = scan.count();
        OrvelDriverCalculationContext context = contextWith({{1, scan}});
        // Keys 10 and 11 stand for PD 1 channel 1 and channel 2, matching the gating numbers seen
        // earlier.
        context.pdValues = {{10, 2.0}, {11, 5.0}};
        context.pdFlags = {{10, true}, {11, true}};
        const ComplexVector values = valuesOf(*node, view, context);
        ASSERT_EQ(values.count(), scan.count());
        EXPECT_NEAR(values[0].real(), 3.0 * c.scale, 1e-5);
        for (int i = 1; i < values.count(); ++i)
            EXPECT_NEAR(std::abs(values[i]), 0.0, 1e-5) << "bin " << i;
        // The scan in the step is left as the camera delivered it.
        EXPECT_EQ(context.packets[1].getData(), scan);
    }
    // Without ifft the scan passes unchanged; the camera's own list stays
    // empty either way.
    EXPECT_EQ(evaluate(buildExpression("<measurement camera=\"1\" interpolate=\"0\"/>", m_document), scan),
              scan);
    // Reading a measurement with ifft registered nothing on the camera itself, so its
    // preprocessors list stays empty.
    EXPECT_TRUE(m_document.getCamera(1)->getPreprocessors().isEmpty());
}

// Two references to "first" resolve to the single index 0, and the whole tree counts as derived
// from calculation results.
TEST_F(Expressions, ReferencesNameEarlierCalculationsByIndex)
{
    const CT<OrvelDriverICalculationNode>::Ptr node = buildExpression(
        "<magnitude><add>" + s_refFirst + "<reference calculation=\"first\"/></add></magnitude>", m_document);
    ASSERT_TRUE(node);
    // A set, so the duplicate reference contributes index 0 once.
    EXPECT_EQ(node->getReferencedCalculationIndices(), QSet<int>({0}));
    // magnitude and add pass on the reference leaves' kind, so the tree counts as using
    // calculation results, not camera data.
    EXPECT_EQ(node->getDerivativeInfo(), OrvelDriverICalculationNode::DerivativeInfo(
                                             OrvelDriverICalculationNode::UsesCalculationResult));
}
