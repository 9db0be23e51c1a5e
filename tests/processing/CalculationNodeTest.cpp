/*
 * Checks the calculation tree nodes one at a time, mostly on constant leaves and an empty context.
 * It covers scalar and one-operand nodes, element-wise two-operand nodes with their length rules,
 * normalisation by PD channels, and how set-up calls and errors travel through a tree. Each node
 * is built over child node pointers and then asked for evaluate, applyCameraInfo, updateSettings
 * or its queries, with the fakes from ProcessingFakes standing in for cameras, references and the
 * document. Results are compared as OrvelDriverCalculationResult, whose state (valid, Empty or
 * Invalid) is checked as closely as its data.
 */
#include "OrvelDriverBinaryCalculationNode.h"
#include "OrvelDriverCalculationException.h"
#include "OrvelDriverUnaryCalculationNode.h"
#include "ProcessingFakes.h"

#include <gtest/gtest.h>

#include <functional>

using Result = OrvelDriverCalculationResult;
using NodePtr = CT<OrvelDriverICalculationNode>::Ptr;

namespace {

// A leaf made from a result holding exactly this data; every test below expects it to yield that
// data unchanged.
NodePtr constant(const ComplexVector& data)
{
    return std::make_shared<FakeConstantLeaf>(Result(data));
}

// A default context with no packets, PD flags or PD values, which is enough for trees whose leaves
// are constants.
OrvelDriverCalculationContext emptyContext()
{
    return OrvelDriverCalculationContext();
}

} // namespace

TEST(CalculationNodeTest, OneOperandNodes)
{
    // One shared child, 1+2i, sits under every scalar row, so each expected value follows from it:
    // plus 3 gives 4+2i, times 3 gives 3+6i and divided by 2 gives 0.5+i.
    const NodePtr child = constant({Complex(1, 2)});
    struct Row
    {
        const char* what;
        NodePtr node;
        Complex expected;
    };
    // Passed as the phase node's threshold; for 1+2i the node must put atan2(2, 1) in the real
    // part and zero in the imaginary part.
    const double defaultThreshold = 4.71238898038469;
    const Row rows[] = {
        {"add 3", std::make_shared<OrvelDriverScalarAddCalculationNode>(child, 3.0), Complex(4, 2)},
        {"subtract 3", std::make_shared<OrvelDriverScalarSubtractCalculationNode>(child, 3.0), Complex(-2, 2)},
        {"multiply 3", std::make_shared<OrvelDriverScalarMultiplyCalculationNode>(child, 3.0), Complex(3, 6)},
        {"divide 2", std::make_shared<OrvelDriverScalarDivideCalculationNode>(child, 2.0), Complex(0.5, 1)},
        {"magnitude", std::make_shared<OrvelDriverMagnitudeCalculationNode>(constant({Complex(3, 4)})), Complex(5, 0)},
        {"phase", std::make_shared<OrvelDriverPhaseCalculationNode>(child, defaultThreshold),
         Complex(std::atan2(2.0, 1.0), 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each node is evaluated with no context data, and exactly one element must come back, so
        // no node may pad or drop values.
        const Result result = row.node->evaluate(emptyContext());
        ASSERT_TRUE(result.isValid());
        ASSERT_EQ(result.getData().count(), 1);
        EXPECT_NEAR(result.getData()[0].real(), row.expected.real(), 1e-15);
        EXPECT_NEAR(result.getData()[0].imag(), row.expected.imag(), 1e-15);
    }
}

TEST(CalculationNodeTest, PhaseNodeUnwrapsWithItsThreshold)
{
    // Two unit phasors at angles 3 and -3, so the raw phases jump by -6 from the first element to
    // the second.
    const NodePtr child = constant({std::polar(1.0, 3.0), std::polar(1.0, -3.0)});
    const Result phases = OrvelDriverPhaseCalculationNode(child, 4.71238898038469).evaluate(emptyContext());
    EXPECT_NEAR(phases.getData()[0].real(), 3.0, 1e-12);
    // The second expected value is -3 plus 2π, so the node shifts the later phase by a full turn
    // to remove the jump.
    EXPECT_NEAR(phases.getData()[1].real(), 3.2831853071795862, 1e-12);
}

TEST(CalculationNodeTest, TwoOperandNodes)
{
    using Make = std::function<NodePtr(NodePtr, NodePtr)>;
    struct Row
    {
        const char* what;
        Make make;
        std::function<Complex(Complex, Complex)> element;
    };
    const Row rows[] = {
        {"add", [](NodePtr l, NodePtr r) { return std::make_shared<OrvelDriverVectorAddCalculationNode>(l, r); },
         [](Complex a, Complex b) { return a + b; }},
        {"subtract",
         [](NodePtr l, NodePtr r) { return std::make_shared<OrvelDriverVectorSubtractCalculationNode>(l, r); },
         [](Complex a, Complex b) { return a - b; }},
        {"multiply",
         [](NodePtr l, NodePtr r) { return std::make_shared<OrvelDriverVectorMultiplyCalculationNode>(l, r); },
         [](Complex a, Complex b) { return a * b; }},
        {"divide", [](NodePtr l, NodePtr r) { return std::make_shared<OrvelDriverVectorDivideCalculationNode>(l, r); },
         [](Complex a, Complex b) { return a / b; }},
    };
    // The right operand has no zero element, so each row's element function gives the exact
    // expected value, division included.
    const ComplexVector left = {Complex(1, 2), Complex(-3, 0.5)};
    const ComplexVector right = {Complex(2, -1), Complex(0, 4)};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Result same = row.make(constant(left), constant(right))->evaluate(emptyContext());
        ASSERT_TRUE(same.isValid());
        for (int i = 0; i < left.count(); ++i)
            EXPECT_EQ(same.getData()[i], row.element(left[i], right[i]));

        // A right operand of length 1 against one of length 2 makes the whole result Invalid
        // rather than broadcasting or truncating.
        const Result mismatch = row.make(constant(left), constant({Complex(1, 0)}))->evaluate(emptyContext());
        EXPECT_EQ(mismatch.getState(), Result::Invalid);

        // An Empty left operand counts as zeros of the right operand's length: for subtract the
        // expected elements are 0 minus right[i], and for divide they are 0 over right[i].
        const Result emptyLeft =
            row.make(std::make_shared<FakeConstantLeaf>(Result()), constant(right))->evaluate(emptyContext());
        ASSERT_TRUE(emptyLeft.isValid());
        for (int i = 0; i < right.count(); ++i)
            EXPECT_EQ(emptyLeft.getData()[i], row.element(Complex(0, 0), right[i]));
    }
}

// A camera without a scan in a step yields an Empty result; its magnitude
// must stay Empty so that the sum still takes the other operand's length.
TEST(CalculationNodeTest, MagnitudeOfMissingScanDoesNotSpoilTheTree)
{
    const NodePtr missing = std::make_shared<FakeCameraLeaf>(9, 2);
    const NodePtr tree = std::make_shared<OrvelDriverVectorAddCalculationNode>(
        std::make_shared<OrvelDriverMagnitudeCalculationNode>(missing), constant({Complex(3, 4), Complex(1, 0)}));
    // The expected data equal the constant exactly, so the Empty magnitude added nothing and
    // imposed no length of its own.
    const Result result = tree->evaluate(emptyContext());
    EXPECT_TRUE(result.isValid());
    EXPECT_EQ(result.getData(), (ComplexVector{Complex(3, 4), Complex(1, 0)}));
}

TEST(CalculationNodeTest, QueriesCombineBothOperands)
{
    FakeDocumentView document;
    const NodePtr cameraA = std::make_shared<FakeCameraLeaf>(1, 1024);
    const NodePtr cameraB = std::make_shared<FakeCameraLeaf>(1, 1024);
    const NodePtr reference = std::make_shared<FakeReferenceLeaf>(2);

    // Camera data on the left and a reference to calculation 2 under a magnitude on the right;
    // each query result must carry both sides.
    const OrvelDriverVectorAddCalculationNode mixed(cameraA, std::make_shared<OrvelDriverMagnitudeCalculationNode>(reference));
    // The mixed node reports 3, where the two-camera node below reports UsesCameraData alone, so
    // the right operand's kind is merged in.
    EXPECT_EQ(int(mixed.getDerivativeInfo()), 3);
    EXPECT_EQ(mixed.getReferencedCalculationIndices(), QSet<int>{2});

    const OrvelDriverVectorSubtractCalculationNode sameCamera(cameraA, cameraB);
    // Two leaves of 1024 pixels each give a single entry, since the counts are collected into a
    // set.
    EXPECT_EQ(sameCamera.getPixelCounts(document), QSet<int>{1024});
    EXPECT_EQ(int(sameCamera.getDerivativeInfo()), int(OrvelDriverICalculationNode::UsesCameraData));
}

TEST(CalculationNodeTest, SetUpReachesEveryLeafAndStopsAtTheFirstError)
{
    FakeDocumentView document;
    auto left = std::make_shared<FakeConstantLeaf>(Result(), 0, USBResult(QStringLiteral("left broke"), USBResult::Error));
    auto right = std::make_shared<FakeConstantLeaf>(Result());
    OrvelDriverVectorMultiplyCalculationNode node(left, right);

    // The left leaf fails its set-up, so the node returns that error and never calls the right
    // leaf.
    const USBResult result = node.applyCameraInfo(document);
    EXPECT_EQ(result.getDescription(), QStringLiteral("left broke"));
    EXPECT_EQ(right->setupCalls, 0);

    auto good = std::make_shared<FakeConstantLeaf>(Result());
    // A scalar node over a binary node: updateSettings must pass through both levels and reach
    // each leaf exactly once.
    OrvelDriverScalarAddCalculationNode unary(std::make_shared<OrvelDriverVectorAddCalculationNode>(good, right), 1.0);
    EXPECT_TRUE(unary.updateSettings(document).isValid());
    EXPECT_EQ(good->setupCalls, 1);
    EXPECT_EQ(right->setupCalls, 1);
}

TEST(CalculationNodeTest, NormalisationByPdChannels)
{
    struct Row
    {
        const char* what;
        QVector<int> keys;
        QMap<int, bool> flags;
        QMap<int, double> values;
        QString error; // empty: expect the factor
        double factor;
    };
    // Going by the expected messages, a key's tens digit is the PD and its units digit plus one is
    // the channel, so key 11 is PD 1, channel 2. The factor is the product of the keys' values,
    // for example 2.0 × 0.25 = 0.5, and a single synchronised key with no value gives 0.
    const Row rows[] = {
        {"all present, values 1", {0, 11}, {{0, true}, {11, true}}, {{0, 1.0}, {11, 1.0}}, QString(), 1.0},
        {"product of values", {0, 11}, {{0, true}, {11, true}}, {{0, 2.0}, {11, 0.25}}, QString(), 0.5},
        {"synchronised without a value", {10}, {{10, true}}, {}, QString(), 0.0},
        {"second key missing", {0, 11}, {{0, true}}, {{0, 1.0}},
         "PD 1, channel 2 was not found. Unable to normalise measurement.", 0},
        {"first key not synchronised", {0, 11}, {{0, false}, {11, true}}, {{0, 1.0}, {11, 1.0}},
         "PD 0, channel 1 is not synchronised. Unable to normalise measurement.", 0},
        {"first failing key decides", {21, 30}, {{21, false}}, {},
         "PD 2, channel 2 is not synchronised. Unable to normalise measurement.", 0},
    };
    const ComplexVector data = {Complex(2, 4), Complex(-1, 0)};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OrvelDriverCalculationContext context;
        context.pdFlags = row.flags;
        context.pdValues = row.values;
        // Keys are checked in list order and the first bad one decides the message: with 21
        // unsynchronised and 30 absent, the error names PD 2, channel 2.
        const OrvelDriverNormalisationCalculationNode node(constant(data), row.keys);
        if (row.error.isEmpty()) {
            const Result result = node.evaluate(context);
            ASSERT_TRUE(result.isValid());
            EXPECT_EQ(result.getData(), (ComplexVector{data[0] * row.factor, data[1] * row.factor}));
        } else {
            // A failing key throws OrvelDriverCalculationException instead of returning an Invalid
            // result.
            try {
                node.evaluate(context);
                ADD_FAILURE() << "no exception";
            } catch (const OrvelDriverCalculationException& e) {
                EXPECT_EQ(e.getMessage(), row.error);
            }
        }
    }
}

TEST(CalculationNodeTest, LeftSubtreeFirstAndAnErrorEndsTheEvaluation)
{
    auto right = std::make_shared<FakeCameraLeaf>(1, 4);
    // Key 5 has no flag in the empty context, so this subtree throws as soon as it is evaluated.
    const NodePtr failing = std::make_shared<OrvelDriverNormalisationCalculationNode>(constant({Complex(1, 0)}),
                                                                                      QVector<int>{5});
    const OrvelDriverVectorAddCalculationNode node(failing, right);
    EXPECT_THROW(node.evaluate(emptyContext()), OrvelDriverCalculationException);
    // Zero evaluations of the right leaf show that the left operand is evaluated first and that
    // the exception stops the node before it reaches its right side.
    EXPECT_EQ(right->evaluations(), 0);
}
