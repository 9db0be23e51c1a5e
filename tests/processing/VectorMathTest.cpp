#include "OrvelDriverVectorMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using Math = OrvelDriverVectorMath;
using Complex = std::complex<double>;

namespace {

const Math::Form s_forms[] = {Math::Portable, Math::SSE2, Math::AVX2, Math::AVX512};
const double s_inf = std::numeric_limits<double>::infinity();
const double s_nan = std::numeric_limits<double>::quiet_NaN();
const double s_twoPi = 6.283185307179586;

// Zero, negative zero, the smallest denormal, the smallest normal, tiny,
// ordinary, the edges of the plain magnitude formula, huge, infinite, NaN.
const double s_extremes[] = {0.0, -0.0,  5e-324, -5e-324, DBL_MIN, 1e-300, -1e-151, 1e-150, 3.0,    -4.0,
                             0.5, -7.25, 1e150,  -2e150,  1e300,   -1e308, DBL_MAX, s_inf,  -s_inf, s_nan};

// Every pair of extremes and ordinary values of all four quadrants, mixed so
// that the vector forms' blocks and tails hold every kind of value next to
// every other.
std::vector<Complex> testValues()
{
    std::vector<Complex> values;
    for (double re : s_extremes)
        for (double im : s_extremes)
            values.emplace_back(re, im);
    std::mt19937 generator(11);
    std::normal_distribution<double> part(0.0, 1000.0);
    for (int i = 0; i < 333; ++i)
        values.emplace_back(part(generator), part(generator));
    std::shuffle(values.begin(), values.end(), generator);
    return values;
}

// Distance in units in the last place between two doubles of one sign; 0 for
// two NaN.
std::int64_t ulpDistance(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) ? 0 : std::numeric_limits<std::int64_t>::max();
    if (a == b)
        return 0;
    if (std::signbit(a) != std::signbit(b))
        return std::numeric_limits<std::int64_t>::max();
    std::int64_t x;
    std::int64_t y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x > y ? x - y : y - x;
}

std::vector<Complex> magnitudes(std::vector<Complex> values, Math::Form form)
{
    Math::magnitudes(values.data(), int(values.size()), form);
    return values;
}

std::vector<Complex> phases(std::vector<Complex> values, double threshold, Math::Form form)
{
    Math::unwrappedPhases(values.data(), int(values.size()), threshold, form);
    return values;
}

std::string formName(Math::Form form)
{
    const char* names[] = {"portable", "SSE2", "AVX2", "AVX-512"};
    return names[form];
}

} // namespace

// Magnitudes do not depend on the processor: every form gives what the
// portable form gives, bit for bit, and that is hypot's value within one ULP
// (exact where hypot takes over: zeros, denormals, huge, infinite, NaN).
TEST(VectorMathTest, MagnitudesAreTheSameInEveryForm)
{
    const std::vector<Complex> values = testValues();
    const std::vector<Complex> portable = magnitudes(values, Math::Portable);
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(testing::Message() << values[i]);
        EXPECT_LE(ulpDistance(portable[i].real(), std::hypot(values[i].real(), values[i].imag())), 1);
        EXPECT_EQ(portable[i].imag(), 0.0);
    }
    EXPECT_EQ(magnitudes({Complex(3, 4), Complex(-5, 0), Complex(0, -2)}, Math::Portable),
              (std::vector<Complex>{Complex(5, 0), Complex(5, 0), Complex(2, 0)}));

    EXPECT_TRUE(Math::isAvailable(Math::bestForm()));
    for (Math::Form form : s_forms) {
        if (!Math::isAvailable(form))
            continue;
        for (size_t count : {size_t(0), size_t(1), size_t(7), size_t(9), size_t(17), values.size()}) {
            SCOPED_TRACE(formName(form) + ", " + std::to_string(count) + " values");
            const std::vector<Complex> part(values.begin(), values.begin() + long(count));
            const std::vector<Complex> actual = magnitudes(part, form);
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(ulpDistance(actual[i].real(), portable[i].real()), 0) << part[i];
                EXPECT_EQ(actual[i].imag(), 0.0);
            }
        }
    }
}

// Without unwrapping (an infinite threshold) the phases are the raw angles:
// within 2 ULP of std::atan2 in every form, and exactly its value, sign
// included, wherever that is a special value (signed zeros, pi, NaN).
TEST(VectorMathTest, AnglesFollowStdAtan2)
{
    const std::vector<Complex> values = testValues();
    for (Math::Form form : s_forms) {
        if (!Math::isAvailable(form))
            continue;
        SCOPED_TRACE(formName(form));
        const std::vector<Complex> angles = phases(values, s_inf, form);
        std::int64_t worst = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            const double expected = std::atan2(values[i].imag(), values[i].real());
            const double actual = angles[i].real();
            const bool special = std::isnan(expected) || expected == 0.0 || std::fabs(expected) == M_PI;
            if (special) {
                EXPECT_EQ(ulpDistance(actual, expected), 0)
                    << values[i] << ": " << actual << " for " << expected;
            } else {
                EXPECT_LE(ulpDistance(actual, expected), 2) << values[i];
            }
            EXPECT_EQ(angles[i].imag(), 0.0);
            worst = std::max(worst, ulpDistance(actual, expected));
        }
        RecordProperty("worst_ulp_" + formName(form), std::to_string(worst));
    }
}

// Steps exactly at the threshold are not unwrapped, steps beyond it are; with
// a negative threshold both tests apply to small steps and cancel. The angles
// here are exact in every form (axes and diagonals), so every form decides
// alike.
TEST(VectorMathTest, UnwrappingAtTheThreshold)
{
    const Complex east(1, 0);
    const Complex north(0, 1);
    const Complex west(-1, 0);
    const Complex south(0, -1);
    const double quarter = std::atan2(1.0, 0.0);
    struct Row
    {
        const char* what;
        double threshold;
        std::vector<Complex> points;
        std::vector<double> expected;
    };
    const Row rows[] = {
        {"steps of exactly the threshold",
         quarter,
         {east, north, west, north, east},
         {0, quarter, M_PI, quarter, 0}},
        {"steps just beyond the threshold",
         std::nextafter(quarter, 0.0),
         {east, north, west, north, east},
         {0, quarter - s_twoPi, M_PI - 2 * s_twoPi, quarter - s_twoPi, 0}},
        {"half turn down at threshold pi", M_PI, {west, south, east}, {M_PI, -quarter + s_twoPi, s_twoPi}},
        {"negative threshold", -1.0, {east, north, east, west}, {0, quarter - s_twoPi, 0, M_PI - s_twoPi}},
    };
    for (const Row& row : rows) {
        // Repeated, so that the vector forms see the pattern across blocks and in their tails.
        std::vector<Complex> input;
        for (int copy = 0; copy < 5; ++copy)
            input.insert(input.end(), row.points.begin(), row.points.end());
        const std::vector<Complex> portable = phases(input, row.threshold, Math::Portable);
        for (size_t i = 0; i < row.expected.size(); ++i)
            EXPECT_NEAR(portable[i].real(), row.expected[i], 1e-12) << row.what << ", element " << i;
        for (Math::Form form : s_forms) {
            if (!Math::isAvailable(form))
                continue;
            SCOPED_TRACE(std::string(row.what) + ", " + formName(form));
            const std::vector<Complex> actual = phases(input, row.threshold, form);
            for (size_t i = 0; i < input.size(); ++i)
                EXPECT_EQ(ulpDistance(actual[i].real(), portable[i].real()), 0) << i;
        }
    }
}

// Noise-like scans jump across the threshold often; every form unwraps them
// alike, its phases within 2 ULP of the portable ones.
TEST(VectorMathTest, UnwrappedPhasesOfNoiseAgreeInEveryForm)
{
    std::mt19937 generator(5);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    std::uniform_real_distribution<double> radius(1e-3, 1e4);
    std::vector<Complex> input(1027);
    for (Complex& z : input)
        z = std::polar(radius(generator), angle(generator));
    const double defaultThreshold = 4.71238898038469;
    const std::vector<Complex> portable = phases(input, defaultThreshold, Math::Portable);
    for (Math::Form form : s_forms) {
        if (!Math::isAvailable(form))
            continue;
        SCOPED_TRACE(formName(form));
        const std::vector<Complex> actual = phases(input, defaultThreshold, form);
        for (size_t i = 0; i < input.size(); ++i)
            EXPECT_LE(ulpDistance(actual[i].real(), portable[i].real()), 2) << i;
    }
}
