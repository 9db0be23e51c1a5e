/*
 * Checks the leaf nodes of the calculation tree. The camera node takes one camera's scan from the
 * context, normalises it by PD channels and runs its local preprocessors in turn; the reference
 * node reads another calculation's result. A scripted affine preprocessor makes the order of
 * application and the set-up calls visible. Every evaluation is made twice, through evaluate and
 * through evaluateInto over stale storage, and the two must match bit for bit. Storage tests check
 * when the camera node copies and when it writes in place, and the last tests run reference chains
 * through a fake document and through calculations processed step by step.
 */
#include "OrvelDriverBinaryCalculationNode.h"
#include "OrvelDriverCalculationException.h"
#include "OrvelDriverCameraCalculationNode.h"
#include "OrvelDriverIFFTPreprocessor.h"
#include "OrvelDriverReferenceCalculationNode.h"
#include "OrvelDriverUnaryCalculationNode.h"
#include "ProcessingFakes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using Result = OrvelDriverCalculationResult;
using NodePtr = CT<OrvelDriverICalculationNode>::Ptr;

namespace {

// The camera number used for every node and packet here, so a scan stored under any other number
// stays invisible to the node.
const int s_camera = 3;

// real * factor + offset per element; records how it was set up.
class AffinePreprocessor : public OrvelDriverIPreprocessor
{
public:
    // The setup result is returned from both applyCameraInfo and updateSettings, so a non-valid
    // one makes the preprocessor fail either call.
    AffinePreprocessor(double factor, double offset, const USBResult& setup = USBResult())
        : m_factor(factor)
        , m_offset(offset)
        , m_setup(setup)
    {}

    // Records each camera number it is set up with, so tests can see which preprocessors a node
    // reached and with which camera.
    USBResult applyCameraInfo(const OrvelDriverIDocumentView&, int cameraNumber) override
    {
        cameraNumbers.append(cameraNumber);
        return m_setup;
    }
    // Only the real part changes: with factor 2 and offset 0, 1+5i becomes 2+5i.
    void preprocess(ComplexVector& data) override
    {
        for (Complex& z : data)
            z.real(z.real() * m_factor + m_offset);
    }
    USBResult updateSettings(const OrvelDriverIDocumentView&) override
    {
        ++refreshes;
        return m_setup;
    }

    QVector<int> cameraNumbers;
    int refreshes = 0;

private:
    double m_factor;
    double m_offset;
    USBResult m_setup;
};

// Puts the scan under s_camera as its packet with state 0; no other camera gets a packet.
OrvelDriverCalculationContext contextWith(const ComplexVector& scan)
{
    OrvelDriverCalculationContext context;
    context.packets[s_camera] = OrvelDriverMeasurementPacket(0, scan, 0);
    context.states[s_camera] = 0;
    return context;
}

// Both ways of evaluating must agree; returns evaluate's value.
Result evaluateBothWays(const OrvelDriverICalculationNode& node, const OrvelDriverCalculationContext& context)
{
    const Result value = node.evaluate(context);
    // Three sevens act as stale content: a result that kept any of them, or their length, would
    // differ from evaluate's result.
    Result into(realVector({7, 7, 7}));
    node.evaluateInto(context, into);
    // The states must agree as well, so evaluateInto may not leave the given result valid when
    // evaluate returns Empty.
    EXPECT_EQ(into.getState(), value.getState());
    // Bit for bit, NaN included.
    EXPECT_TRUE(into.getData().count() == value.getData().count()
                && std::memcmp(into.getData().constData(), value.getData().constData(),
                               sizeof(Complex) * size_t(value.getData().count()))
                       == 0);
    return value;
}

} // namespace

TEST(LeafCalculationNodeTest, CameraNodeNormalisesByItsPdChannels)
{
    // A NaN PD value must reach the data as NaN, and EXPECT_EQ cannot compare NaN, hence the isnan
    // checks below.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row
    {
        const char* what;
        QVector<int> keys;
        QMap<int, bool> flags;
        QMap<int, double> values;
        QString error; // empty: expect the scan times the factor
        double factor;
    };
    // The rows add three cases to those of the normalisation node test. No keys gives factor 1, a
    // NaN value must come through as NaN, and with 41 absent ahead of 30 unsynchronised the error
    // is about 41's absence because 41 comes first in the list.
    const Row rows[] = {
        {"no keys", {}, {}, {}, QString(), 1.0},
        {"values 1", {0, 11}, {{0, true}, {11, true}}, {{0, 1.0}, {11, 1.0}}, QString(), 1.0},
        {"product", {0, 11}, {{0, true}, {11, true}}, {{0, 4.0}, {11, 0.5}}, QString(), 2.0},
        {"synchronised without a value", {10}, {{10, true}}, {}, QString(), 0.0},
        {"NaN value", {10}, {{10, true}}, {{10, nan}}, QString(), nan},
        {"second key missing",
         {0, 11},
         {{0, true}},
         {{0, 1.0}},
         "PD 1, channel 2 was not found. Unable to normalise measurement.",
         0},
        {"first key not synchronised",
         {0, 11},
         {{0, false}, {11, true}},
         {{0, 1.0}, {11, 1.0}},
         "PD 0, channel 1 is not synchronised. Unable to normalise measurement.",
         0},
        {"first failing key decides",
         {21, 30},
         {{21, false}},
         {},
         "PD 2, channel 2 is not synchronised. Unable to normalise measurement.",
         0},
        {"missing before unsynchronised",
         {41, 30},
         {{30, false}},
         {},
         "PD 4, channel 2 was not found. Unable to normalise measurement.",
         0},
    };
    const ComplexVector scan = {Complex(2, 4), Complex(-1, 0)};
    for (const Row& row : rows) {
        // Each row runs with and without an identity local preprocessor, so normalisation must
        // give the same result whether or not the scan is copied for preprocessing.
        for (bool local : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (local ? ", local preprocessor" : ""));
            OrvelDriverCameraCalculationNode node(s_camera, row.keys);
            if (local)
                node.addLocalPreprocessor(std::make_shared<AffinePreprocessor>(1.0, 0.0));
            OrvelDriverCalculationContext context = contextWith(scan);
            context.pdFlags = row.flags;
            context.pdValues = row.values;
            if (!row.error.isEmpty()) {
                try {
                    node.evaluate(context);
                    ADD_FAILURE() << "no exception";
                } catch (const OrvelDriverCalculationException& e) {
                    EXPECT_EQ(e.getMessage(), row.error);
                }
                continue;
            }
            const Result result = evaluateBothWays(node, context);
            ASSERT_TRUE(result.isValid());
            ASSERT_EQ(result.getData().count(), 2);
            for (int i = 0; i < 2; ++i) {
                // Both parts are scaled: the product 4.0 × 0.5 = 2 turns 2+4i into 4+8i and -1
                // into -2.
                const Complex expected(scan[i].real() * row.factor, scan[i].imag() * row.factor);
                EXPECT_EQ(std::isnan(result.getData()[i].real()), std::isnan(expected.real())) << i;
                if (!std::isnan(expected.real())) {
                    EXPECT_EQ(result.getData()[i], expected) << i;
                }
            }
            // Unscaled and untransformed, the scan is handed on without a copy.
            if (!local && row.factor == 1.0) {
                EXPECT_TRUE(result.getData().isSharedWith(context.packets[s_camera].getData()));
            }
        }
    }
}

TEST(LeafCalculationNodeTest, CameraNodeWithoutAScanIsEmptyWhateverItsPdChannels)
{
    // Keys 0 and 11 would fail normalisation here, 0 being unsynchronised and 11 absent, yet the
    // result must be Empty: a missing scan is decided before any PD check or preprocessor runs.
    OrvelDriverCameraCalculationNode node(s_camera, {0, 11});
    node.addLocalPreprocessor(std::make_shared<AffinePreprocessor>(2.0, 0.0));
    OrvelDriverCalculationContext context;
    // A packet under the next camera number does not count as this node's scan.
    context.packets[s_camera + 1] = OrvelDriverMeasurementPacket(0, realVector({1, 2}), 0);
    context.pdFlags[0] = false;
    const Result result = evaluateBothWays(node, context);
    EXPECT_EQ(result.getState(), Result::Empty);
    EXPECT_TRUE(result.getData().isEmpty());
}

// Two nodes of one camera in one step start from the same data; only the
// one with local preprocessors sees them, applied in list order.
TEST(LeafCalculationNodeTest, LocalPreprocessorsChangeOnlyTheirNodesCopy)
{
    // These preprocessors double the real part and then add 1, in the order they were added, so 1
    // becomes 3 and 10 becomes 21.
    auto transformed = std::make_shared<OrvelDriverCameraCalculationNode>(s_camera);
    transformed->addLocalPreprocessor(std::make_shared<AffinePreprocessor>(2.0, 0.0));
    transformed->addLocalPreprocessor(std::make_shared<AffinePreprocessor>(1.0, 1.0));
    const auto plain = std::make_shared<OrvelDriverCameraCalculationNode>(s_camera);

    const ComplexVector scan = {Complex(1, 5), Complex(10, 0)};
    const OrvelDriverCalculationContext context = contextWith(scan);
    // Both evaluation orders are tried, so neither node may see the other's preprocessed copy
    // whichever of them runs first.
    for (bool transformedFirst : {true, false}) {
        SCOPED_TRACE(transformedFirst);
        const NodePtr first = transformedFirst ? NodePtr(transformed) : NodePtr(plain);
        const NodePtr second = transformedFirst ? NodePtr(plain) : NodePtr(transformed);
        const Result difference =
            evaluateBothWays(OrvelDriverVectorSubtractCalculationNode(first, second), context);
        const double sign = transformedFirst ? 1.0 : -1.0;
        // Transformed minus plain gives (3-1) + (5-5)i = 2 and 21-10 = 11; the reversed order
        // flips the signs.
        EXPECT_EQ(difference.getData(), (ComplexVector{Complex(sign * 2, 0), Complex(sign * 11, 0)}));
        // The packet in the context still holds the raw scan after both evaluations.
        EXPECT_EQ(context.packets[s_camera].getData(), scan);
    }
    EXPECT_EQ(transformed->evaluate(context).getData(), (ComplexVector{Complex(3, 5), Complex(21, 0)}));
}

// The node writes into the storage of the result it is given when nothing
// else holds it, and never into storage that someone still holds.
TEST(LeafCalculationNodeTest, CameraNodeReusesOnlyUnsharedStorage)
{
    const int n = 64;
    // With a local IFFT preprocessor the node's output is new data rather than the packet itself,
    // so any reuse of its storage can be seen by address.
    auto ifft = std::make_shared<OrvelDriverIFFTPreprocessor>(true);
    ASSERT_TRUE(ifft->forceSettings(500.0, 900.0, n).isValid());
    OrvelDriverCameraCalculationNode node(s_camera);
    node.addLocalPreprocessor(ifft);

    // A single nonzero element in first and a constant in second give different outputs, so a
    // wrongly reused buffer would also show in the values.
    ComplexVector first(n, Complex(0, 0));
    first[0] = Complex(n, 0);
    const ComplexVector second(n, Complex(2, 0));

    Result result;
    node.evaluateInto(contextWith(first), result);
    const Complex* storage = result.getData().constData();
    // kept shares result's storage, so the next evaluateInto must not write into it.
    const Result kept = result;
    node.evaluateInto(contextWith(second), result);
    // A new address for result and the old one for kept show that the node allocated instead of
    // overwriting held data, and kept must still equal a fresh evaluation of first.
    EXPECT_NE(result.getData().constData(), storage);
    EXPECT_EQ(kept.getData().constData(), storage);
    EXPECT_EQ(kept.getData(), node.evaluate(contextWith(first)).getData());

    const Complex* unshared = result.getData().constData();
    // Nothing else holds result's storage now, so the node must write into it at the same address.
    node.evaluateInto(contextWith(first), result);
    EXPECT_EQ(result.getData().constData(), unshared);
    EXPECT_EQ(result.getData(), kept.getData());
}

TEST(LeafCalculationNodeTest, CameraNodeSetUpReachesItsLocalPreprocessors)
{
    FakeDocumentView document;
    document.cameras[s_camera].pixelCount = 2048;
    auto first = std::make_shared<AffinePreprocessor>(1.0, 0.0);
    auto failing =
        std::make_shared<AffinePreprocessor>(1.0, 0.0, USBResult(QStringLiteral("broken"), USBResult::Error));
    auto last = std::make_shared<AffinePreprocessor>(1.0, 0.0);
    OrvelDriverCameraCalculationNode node(s_camera);
    node.addLocalPreprocessor(first);
    node.addLocalPreprocessor(failing);
    node.addLocalPreprocessor(last);

    // Before applyCameraInfo the node reports a pixel count of 0; afterwards it reports the 2048
    // that the document gives for its camera.
    EXPECT_EQ(node.getPixelCounts(document), QSet<int>{0});
    // The failing preprocessor's error is returned and the list stops there, so the third
    // preprocessor is never set up, yet the pixel count checked next has already been taken.
    EXPECT_EQ(node.applyCameraInfo(document).getDescription(), QStringLiteral("broken"));
    EXPECT_EQ(node.getPixelCounts(document), QSet<int>{2048});
    EXPECT_EQ(first->cameraNumbers, QVector<int>{s_camera});
    EXPECT_EQ(failing->cameraNumbers, QVector<int>{s_camera});
    EXPECT_TRUE(last->cameraNumbers.isEmpty());

    // updateSettings also stops at the failing preprocessor, so first gets one refresh and last
    // gets none.
    EXPECT_EQ(node.updateSettings(document).getDescription(), QStringLiteral("broken"));
    EXPECT_EQ(first->refreshes, 1);
    EXPECT_EQ(last->refreshes, 0);

    EXPECT_EQ(int(node.getDerivativeInfo()), int(OrvelDriverICalculationNode::UsesCameraData));
    EXPECT_TRUE(node.getReferencedCalculationIndices().isEmpty());
}

TEST(LeafCalculationNodeTest, PixelCountsPassThroughChainsOfReferences)
{
    FakeDocumentView document;
    document.cameras[s_camera].pixelCount = 512;
    auto camera = std::make_shared<OrvelDriverCameraCalculationNode>(s_camera);
    // Calculation 0 is the camera, calculation 1 takes the magnitude of a reference to 0, and the
    // node under test references 1, making a chain of two references.
    document.calculations.append(OrvelDriverCalculation(camera, QStringLiteral("camera")));
    document.calculations.append(
        OrvelDriverCalculation(std::make_shared<OrvelDriverMagnitudeCalculationNode>(
                                   std::make_shared<OrvelDriverReferenceCalculationNode>(0)),
                               QStringLiteral("first")));
    const OrvelDriverReferenceCalculationNode second(1);

    // Until calculation 0 is set up, its count of 0 flows through both references.
    EXPECT_EQ(second.getPixelCounts(document), QSet<int>{0});
    ASSERT_TRUE(document.calculations[0].applyCameraInfo(document).isValid());
    EXPECT_EQ(second.getPixelCounts(document), QSet<int>{512});
    EXPECT_EQ(second.getReferencedCalculationIndices(), QSet<int>{1});
    EXPECT_EQ(int(second.getDerivativeInfo()), int(OrvelDriverICalculationNode::UsesCalculationResult));

    QString message;
    // Validating calculation 1 stores the 512 pixels it gets through the reference as its valid
    // pixel count.
    EXPECT_TRUE(document.calculations[1].validateCalculation(document, message)) << message.toStdString();
    EXPECT_EQ(document.calculations[1].getValidPixelCount(), 512);
}

// A calculation reading calculation 0 through a reference node sees, in every
// step, what calculation 0 produced in that step; kept scans of both stay
// intact although each step's value is evaluated into reused storage.
TEST(LeafCalculationNodeTest, ReferenceNodeYieldsTheSameStepsResult)
{
    auto camera = std::make_shared<OrvelDriverCameraCalculationNode>(s_camera);
    camera->addLocalPreprocessor(std::make_shared<AffinePreprocessor>(1.0, 100.0));
    // Calculation 0 adds 100 to the camera's real part, and calculation 1 doubles whatever
    // calculation 0 produced.
    QVector<OrvelDriverCalculation> calculations{
        OrvelDriverCalculation(camera, QStringLiteral("camera"), OrvelDriverCalculation::GatingInfo(), true),
        OrvelDriverCalculation(std::make_shared<OrvelDriverScalarMultiplyCalculationNode>(
                                   std::make_shared<OrvelDriverReferenceCalculationNode>(0), 2.0),
                               QStringLiteral("twice"), OrvelDriverCalculation::GatingInfo(), true),
    };
    QVector<OrvelDriverReferencedResultSet> sets;
    for (OrvelDriverCalculation& calculation : calculations) {
        calculation.setValidPixelCount(2);
        calculation.init(3);
        // Each calculation gets its own result set, built from the indices it references; all the
        // sets reach every step through the context.
        sets.append(OrvelDriverReferencedResultSet(calculation.getReferencedCalculationIndices()));
    }
    for (int step = 0; step < 3; ++step) {
        OrvelDriverCalculationContext context = contextWith(realVector({double(step), 1.0}));
        context.pReferencedResultSets = &sets;
        // The calculations are processed in index order, with i passed as each one's own index, so
        // calculation 0's value for the step exists before calculation 1 reads it.
        for (int i = 0; i < calculations.count(); ++i) {
            QString message;
            ASSERT_TRUE(calculations[i].processMeasurement(context, message, i)) << message.toStdString();
        }
    }
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        // Step 1 worked through: the scan (1, 1) gives 101 and 101, doubled to 202 and 202, while
        // the kept results of earlier steps hold their own values.
        EXPECT_EQ(calculations[0].getScans()[step].getData(), realVector({100.0 + step, 101.0}));
        EXPECT_EQ(calculations[1].getScans()[step].getData(), realVector({2 * (100.0 + step), 202.0}));
    }
}
