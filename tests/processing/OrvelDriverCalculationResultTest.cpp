/*
 * Tests the arithmetic result type, a complex vector tagged Empty, Valid or Invalid. Element-wise
 * operators between two results are checked against a table of all sixteen state pairs for each of
 * the four operators. Scalar operators, magnitudes and unwrapped phases are then checked with
 * worked values. The helpers build one result of each kind and pair each operator on results with
 * the same operator on single complex numbers, so expected data is computed element by element
 * rather than written out.
 */
#include "OrvelDriverCalculationResult.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using Complex = std::complex<double>;
using ComplexVector = CT<Complex>::Vector;
using Result = OrvelDriverCalculationResult;

namespace {

// The four operand kinds of the state table; Valid3 and Valid4 differ only in length, which is
// what produces a mismatch.
enum Kind { EmptyKind, InvalidKind, Valid3, Valid4 };

const ComplexVector s_three = {Complex(1, 2), Complex(3, 0), Complex(0, -1)};
const ComplexVector s_four = {Complex(2, 0), Complex(0, 4), Complex(1, 1), Complex(5, 0)};
// Data kept inside the Invalid operand, so the table can check that a failed operation returns the
// left operand's data.
const ComplexVector s_invalidData = {Complex(7, 0), Complex(8, 0)};

Result make(Kind kind)
{
    switch (kind) {
    case EmptyKind:
        return Result();
    case InvalidKind: {
        Result r(s_invalidData);
        r.invalidate();
        return r;
    }
    case Valid3:
        return Result(s_three);
    case Valid4:
        return Result(s_four);
    }
    return Result();
}

const char* name(Kind kind)
{
    // Indexed by Kind, so its order must follow the enum.
    static const char* names[] = {"Empty", "Invalid", "Valid(3)", "Valid(4)"};
    return names[kind];
}

// Pairs a result operator with its per-element counterpart; element gives the expected value of
// each entry of a Valid result.
struct Operation
{
    const char* symbol;
    std::function<Result(const Result&, const Result&)> apply;
    std::function<Complex(Complex, Complex)> element;
};

const Operation s_operations[] = {
    {"+", [](const Result& a, const Result& b) { return a + b; }, [](Complex a, Complex b) { return a + b; }},
    {"-", [](const Result& a, const Result& b) { return a - b; }, [](Complex a, Complex b) { return a - b; }},
    {"*", [](const Result& a, const Result& b) { return a * b; }, [](Complex a, Complex b) { return a * b; }},
    {"/", [](const Result& a, const Result& b) { return a / b; }, [](Complex a, Complex b) { return a / b; }},
};

} // namespace

TEST(CalculationResultTest, StateTransitionsOfElementWiseArithmetic)
{
    struct Row
    {
        Kind left;
        Kind right;
        Result::State expected;
    };
    // These are the rules the table encodes. Any Invalid side, a length mismatch, or a Valid left
    // with an Empty right yields Invalid. An Empty left takes on the right operand's length, so
    // Empty with Empty is Valid with no elements.
    const Row rows[] = {
        {EmptyKind, EmptyKind, Result::Valid},       {EmptyKind, InvalidKind, Result::Invalid},
        {EmptyKind, Valid3, Result::Valid},          {EmptyKind, Valid4, Result::Valid},
        {InvalidKind, EmptyKind, Result::Invalid},   {InvalidKind, InvalidKind, Result::Invalid},
        {InvalidKind, Valid3, Result::Invalid},      {InvalidKind, Valid4, Result::Invalid},
        {Valid3, EmptyKind, Result::Invalid},        {Valid3, InvalidKind, Result::Invalid},
        {Valid3, Valid3, Result::Valid},             {Valid3, Valid4, Result::Invalid},
        {Valid4, EmptyKind, Result::Invalid},        {Valid4, InvalidKind, Result::Invalid},
        {Valid4, Valid3, Result::Invalid},           {Valid4, Valid4, Result::Valid},
    };

    for (const Operation& op : s_operations) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(name(row.left)) + " " + op.symbol + " " + name(row.right));
            const Result left = make(row.left);
            const Result right = make(row.right);
            const Result result = op.apply(left, right);

            EXPECT_EQ(result.getState(), row.expected);
            // The free operators never touch their operands.
            EXPECT_EQ(left.getState(), make(row.left).getState());
            EXPECT_EQ(left.getData(), make(row.left).getData());

            // For Empty with Empty both lengths are 0, and only the count is checked.
            if (row.expected == Result::Valid) {
                // An Empty left operand takes part as zeros of the other length.
                const ComplexVector leftData =
                    row.left == EmptyKind ? ComplexVector(right.getData().count()) : left.getData();
                ASSERT_EQ(result.getData().count(), right.getData().count());
                for (int i = 0; i < leftData.count(); ++i)
                    EXPECT_EQ(result.getData()[i], op.element(leftData[i], right.getData()[i])) << i;
            } else if (row.left != EmptyKind) {
                // A failed operation keeps the left operand's data, such as s_three for Valid(3) -
                // Valid(4); with an Empty left there is no data to compare.
                EXPECT_EQ(result.getData(), left.getData());
            }
        }
    }
}

TEST(CalculationResultTest, InvalidStaysInvalidUntilAssigned)
{
    Result r(s_three);
    // Lengths 3 and 4 differ, so the sum turns Invalid and keeps the left data.
    r += Result(s_four);
    EXPECT_EQ(r.getState(), Result::Invalid);
    // A matching length later does not revive the result; only assignment does.
    r += Result(s_three);
    EXPECT_EQ(r.getState(), Result::Invalid);
    EXPECT_EQ(r.getData(), s_three);

    r = Result(s_four);
    EXPECT_TRUE(r.isValid());
}

TEST(CalculationResultTest, DivisionByZeroElementFollowsFloatingPoint)
{
    // The element quotient 2/0 is left to complex division, so the result stays Valid with a
    // non-finite entry instead of turning Invalid.
    const Result r = Result({Complex(2, 0)}) / Result({Complex(0, 0)});
    ASSERT_TRUE(r.isValid());
    EXPECT_FALSE(std::isfinite(r.getData()[0].real()) && std::isfinite(r.getData()[0].imag()));
}

TEST(CalculationResultTest, NumberOperations)
{
    struct Row
    {
        const char* what;
        Result input;
        std::function<Result(const Result&)> apply;
        Result::State expectedState;
        ComplexVector expected;
    };
    const ComplexVector one = {Complex(1, 1)};
    Result invalid(one);
    invalid.invalidate();
    // Scalar operators act on each element and leave an Empty or Invalid input as it was, both
    // state and data.
    const Row rows[] = {
        {"valid + 2", Result(one), [](const Result& r) { return r + 2.0; }, Result::Valid, {Complex(3, 1)}},
        {"2 + valid", Result(one), [](const Result& r) { return 2.0 + r; }, Result::Valid, {Complex(3, 1)}},
        {"valid - 2", Result(one), [](const Result& r) { return r - 2.0; }, Result::Valid, {Complex(-1, 1)}},
        {"valid * 2", Result(one), [](const Result& r) { return r * 2.0; }, Result::Valid, {Complex(2, 2)}},
        {"2 * valid", Result(one), [](const Result& r) { return 2.0 * r; }, Result::Valid, {Complex(2, 2)}},
        {"valid / 2", Result({Complex(2, 4)}), [](const Result& r) { return r / 2.0; }, Result::Valid, {Complex(1, 2)}},
        {"empty * 2", Result(), [](const Result& r) { return r * 2.0; }, Result::Empty, {}},
        {"empty + 2", Result(), [](const Result& r) { return r + 2.0; }, Result::Empty, {}},
        {"invalid + 2", invalid, [](const Result& r) { return r + 2.0; }, Result::Invalid, one},
        {"invalid / 2", invalid, [](const Result& r) { return r / 2.0; }, Result::Invalid, one},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Result result = row.apply(row.input);
        EXPECT_EQ(result.getState(), row.expectedState);
        EXPECT_EQ(result.getData(), row.expected);
    }

    // A zero scalar divisor is not rejected either; both parts of (1, -1) / 0 become infinite.
    const Result divided = Result({Complex(1, -1)}) / 0.0;
    EXPECT_TRUE(std::isinf(divided.getData()[0].real()));
    EXPECT_TRUE(std::isinf(divided.getData()[0].imag()));
}

TEST(CalculationResultTest, Magnitudes)
{
    // Each magnitude lands in the real part with imaginary 0; |3+4i| = 5 and |-5| = 5.
    const Result magnitudes = Result({Complex(3, 4), Complex(-5, 0)}).getMagnitudes();
    EXPECT_TRUE(magnitudes.isValid());
    EXPECT_EQ(magnitudes.getData(), (ComplexVector{Complex(5, 0), Complex(5, 0)}));

    // Parts whose squares would overflow or underflow, and non-finite parts.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Squaring 3e200 would overflow and squaring 3e-200 would underflow to 0, yet 5e200 and 5e-200
    // are expected. An infinite part wins over NaN, while NaN with a finite part stays NaN.
    const Result extremes =
        Result({Complex(3e200, 4e200), Complex(-3e-200, 4e-200), Complex(0, 0), Complex(inf, nan), Complex(nan, 1)})
            .getMagnitudes();
    EXPECT_DOUBLE_EQ(extremes.getData()[0].real(), 5e200);
    EXPECT_DOUBLE_EQ(extremes.getData()[1].real(), 5e-200);
    EXPECT_EQ(extremes.getData()[2].real(), 0.0);
    EXPECT_EQ(extremes.getData()[3].real(), inf);
    EXPECT_TRUE(std::isnan(extremes.getData()[4].real()));

    // The magnitudes of a temporary reuse its storage; an lvalue stays as it was.
    const Result source({Complex(0, -2)});
    EXPECT_EQ(source.getMagnitudes().getData(), (ComplexVector{Complex(2, 0)}));
    EXPECT_EQ(source.getData(), (ComplexVector{Complex(0, -2)}));
}

// Deriving a vector from nothing, or from unusable data, must not produce a
// usable vector: an Empty magnitude would otherwise be a Valid result of
// length 0 that spoils every later sum, and an Invalid one would hide the
// mismatch that caused it.
TEST(CalculationResultTest, MagnitudesAndPhasesKeepEmptyAndInvalid)
{
    const Result empty;
    Result invalid(s_three);
    invalid.invalidate();

    EXPECT_EQ(empty.getMagnitudes().getState(), Result::Empty);
    EXPECT_TRUE(empty.getMagnitudes().getData().isEmpty());
    // M_PI is only the unwrap threshold here; its value does not matter for Empty or Invalid
    // input.
    EXPECT_EQ(empty.getPhases(M_PI).getState(), Result::Empty);
    EXPECT_EQ(invalid.getMagnitudes().getState(), Result::Invalid);
    EXPECT_EQ(invalid.getPhases(M_PI).getState(), Result::Invalid);

    // A running sum that starts from the magnitude of an empty step still
    // adopts the length of the next valid step.
    Result sum = empty.getMagnitudes();
    sum += Result(s_three).getMagnitudes();
    EXPECT_TRUE(sum.isValid());
    EXPECT_EQ(sum.getData().count(), 3);
}

TEST(CalculationResultTest, UnwrappedPhases)
{
    // Threshold for two rows: one shows a drop of 6 being corrected and the other a rise of 1.5
    // being kept.
    const double defaultThreshold = 4.71238898038469;
    const double twoPi = 6.283185307179586;
    struct Row
    {
        const char* what;
        double threshold;
        QVector<double> angles;
        QVector<double> expected;
    };
    // A jump between angles larger than the threshold, with the first angle measured from 0,
    // shifts the value by 2π the other way, and the shifts add up. With threshold 1.0, 1.5 becomes
    // 1.5 - 2π, then the drop from 1.5 to 0.2 adds 2π back, leaving 0.2. A step exactly equal to
    // the threshold is kept. For quarter turns, -π/2 follows π by a drop of 3π/2, which exceeds π,
    // so it becomes 3π/2.
    const Row rows[] = {
        {"quarter turns, threshold pi", M_PI, {0.0, M_PI / 2, M_PI, -M_PI / 2}, {0.0, M_PI / 2, M_PI, 3 * M_PI / 2}},
        {"step down beyond the default threshold", defaultThreshold, {3.0, -3.0}, {3.0, -3.0 + twoPi}},
        {"step up within the default threshold", defaultThreshold, {0.5, 2.0}, {0.5, 2.0}},
        {"threshold 1.0 shifts the first element", 1.0, {3.0}, {3.0 - twoPi}},
        {"threshold 1.0, step up then down", 1.0, {0.0, 1.5, 0.2}, {0.0, 1.5 - twoPi, 0.2}},
        {"step up of exactly the threshold is kept", M_PI, {0.0, M_PI}, {0.0, M_PI}},
        {"step down of exactly the threshold is kept", M_PI, {0.0, -M_PI}, {0.0, -M_PI}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ComplexVector input;
        // Unit vectors at each angle, so the phases read back are the angles themselves.
        for (double angle : row.angles)
            input.append(std::polar(1.0, angle));
        const Result phases = Result(input).getPhases(row.threshold);
        ASSERT_TRUE(phases.isValid());
        ASSERT_EQ(phases.getData().count(), row.expected.count());
        for (int i = 0; i < row.expected.count(); ++i) {
            EXPECT_NEAR(phases.getData()[i].real(), row.expected[i], 1e-12) << i;
            EXPECT_EQ(phases.getData()[i].imag(), 0.0);
        }
    }
}
