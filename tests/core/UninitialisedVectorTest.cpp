/*
 * Checks that uninitialisedVector yields an empty vector for a zero or negative size and otherwise
 * an unshared vector of that size whose data starts on a 64-byte boundary, and that once every
 * element is written it copies, detaches, grows and clears like any QVector.
 */
#include "UninitialisedVector.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>

namespace {

using Complex = std::complex<double>;

TEST(UninitialisedVector, BehavesAsAnyVectorOnceWritten)
{
    EXPECT_TRUE(uninitialisedVector<Complex>(0).isEmpty());
    EXPECT_TRUE(uninitialisedVector<Complex>(-3).isEmpty());

    QVector<Complex> vector = uninitialisedVector<Complex>(100);
    ASSERT_EQ(vector.size(), 100);
    EXPECT_TRUE(vector.isDetached());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(vector.constData()) % 64, 0u);
    for (int i = 0; i < vector.size(); ++i)
        vector[i] = Complex(i, -i);

    // Shared, then detached by a write; grown past its storage; emptied.
    QVector<Complex> copy = vector;
    copy[5] = Complex(0.5, 0.0);
    EXPECT_EQ(vector[5], Complex(5, -5));
    EXPECT_EQ(copy[6], Complex(6, -6));
    vector.append(Complex(100, -100));
    vector.resize(300);
    EXPECT_EQ(vector[99], Complex(99, -99));
    EXPECT_EQ(vector[100], Complex(100, -100));
    // Elements added by resize past the written part are value-initialised, so the last one
    // compares equal to Complex().
    EXPECT_EQ(vector[299], Complex());
    vector.clear();
    EXPECT_TRUE(vector.isEmpty());
    EXPECT_EQ(copy.size(), 100);
}

} // namespace
