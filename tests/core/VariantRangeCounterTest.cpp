/*
 * Tests Variant's text and number conversions under a chosen default locale, the validity and NaN
 * helpers of Range, and that Counter hands out unique ids from several threads. DefaultLocale
 * switches the process-wide QLocale default for the life of one test and puts the earlier one back
 * on exit, so a locale set here cannot change the result of another test. Each case table pairs an
 * input with the expected value and ok flag, and each row's name is streamed into its failure
 * messages.
 */
#include "Counter.h"
#include "Range.h"
#include "Variant.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

// Every instance the library offers must compile in full.
template class Range<double>;
template class Range<float>;
template class Range<int>;
template class Range<unsigned short>;
template class Range<char>;

namespace {

// Switches the process's default locale for one test.
class DefaultLocale
{
public:
    // Reads the current default before replacing it, so the destructor restores whatever was in
    // force, even a locale that an enclosing DefaultLocale had set.
    explicit DefaultLocale(const QLocale& locale) : m_previous(QLocale()) { QLocale::setDefault(locale); }
    ~DefaultLocale() { QLocale::setDefault(m_previous); }

private:
    QLocale m_previous;
};

struct IntCase
{
    const char* name;
    QVariant value;
    int expected;
    bool ok;
};

struct DoubleCase
{
    const char* name;
    QVariant value;
    double expected;
    bool ok;
};

} // namespace

TEST(Variant, ToIntInTheCLocale)
{
    DefaultLocale c(QLocale::c());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Fractions are dropped toward zero before the range check: -2147483648.9 becomes -2147483648,
    // which fits, while 2147483648.0 is one above the largest int and fails with 0; a long long of
    // 2^40 fails the same way.
    const IntCase cases[] = {
        {"blanks around and between digits", QStringLiteral(" 1 2 5 "), 125, true},
        {"negative text", QStringLiteral("-17"), -17, true},
        {"decimal text is no int", QStringLiteral("2.5"), 0, false},
        {"not a number", QStringLiteral("abc"), 0, false},
        {"double truncates", 2.9, 2, true},
        {"float truncates", QVariant(2.9f), 2, true},
        {"negative double truncates toward zero", -2.7, -2, true},
        {"bool", true, 1, true},
        {"largest int as double", 2147483647.0, 2147483647, true},
        {"smallest int as double", -2147483648.0, -2147483647 - 1, true},
        {"just below the int range", -2147483648.9, -2147483647 - 1, true},
        {"NaN", nan, 0, false},
        {"infinity", inf, 0, false},
        {"above the int range", 2147483648.0, 0, false},
        {"below the int range", -2147483649.0, 0, false},
        {"large long long", QVariant(qlonglong(1) << 40), 0, false},
        {"invalid variant", QVariant(), 0, false},
    };
    for (const IntCase& c : cases) {
        // Seeded with the opposite of the expected flag, so the check can only pass if toInt
        // actually wrote the flag.
        bool ok = !c.ok;
        EXPECT_EQ(Variant(c.value).toInt(&ok), c.expected) << c.name;
        EXPECT_EQ(ok, c.ok) << c.name;
        // Without an ok pointer the value must be the same, 0 on failure included.
        EXPECT_EQ(Variant(c.value).toInt(), c.expected) << c.name << " (no ok flag)";
    }
}

TEST(Variant, ToDoubleAndToStringInTheCLocale)
{
    DefaultLocale c(QLocale::c());
    const DoubleCase cases[] = {
        {"blanks removed", QStringLiteral(" 1 2 5 "), 125.0, true},
        {"decimal text", QStringLiteral("2.5"), 2.5, true},
        {"comma is no decimal point here", QStringLiteral("2,5"), 0.0, false},
        {"int", 3, 3.0, true},
        {"invalid variant", QVariant(), 0.0, false},
    };
    for (const DoubleCase& c : cases) {
        bool ok = !c.ok;
        EXPECT_DOUBLE_EQ(Variant(c.value).toDouble(&ok), c.expected) << c.name;
        EXPECT_EQ(ok, c.ok) << c.name;
    }

    // In the C locale a double is written with six significant digits and here switches to
    // exponent form; a float 0.5 prints without trailing zeros.
    EXPECT_EQ(Variant(1234567.0).toString(), QStringLiteral("1.23457e+06"));
    EXPECT_EQ(Variant(QVariant(0.5f)).toString(), QStringLiteral("0.5"));
    EXPECT_EQ(Variant(QStringLiteral(" a b ")).toString(), QStringLiteral(" a b ")); // text stays as it is
    EXPECT_EQ(Variant(42).toString(), QStringLiteral("42"));
    EXPECT_EQ(Variant().toString(), QString());
}

TEST(Variant, ConversionsFollowTheDefaultLocale)
{
    // German uses a comma as decimal point and a dot as group separator, and Variant must follow
    // whichever locale is the default.
    DefaultLocale german(QLocale(QLocale::German, QLocale::Germany));
    bool ok = false;
    EXPECT_DOUBLE_EQ(Variant(QStringLiteral("2,5")).toDouble(&ok), 2.5);
    EXPECT_TRUE(ok);
    // Blanks are dropped before parsing, as in the C locale, so "1 234,5" is read as 1234,5.
    EXPECT_DOUBLE_EQ(Variant(QStringLiteral("1 234,5")).toDouble(&ok), 1234.5);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Variant(QStringLiteral(" 1.250 ")).toInt(&ok), 1250); // group separator
    EXPECT_TRUE(ok);
    EXPECT_EQ(Variant(2.5).toString(), QStringLiteral("2,5"));
    EXPECT_EQ(Variant(1234567.0).toString(), QStringLiteral("1,23457e+06"));
    // Round trip through the locale's text form.
    EXPECT_DOUBLE_EQ(Variant(Variant(0.125).toString()).toDouble(&ok), 0.125);
    EXPECT_TRUE(ok);
}

TEST(Range, ValidAndInvalidRanges)
{
    // A default-constructed range is invalid and reports both bounds as 0.
    const Range<int> none;
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.getMin(), 0);
    EXPECT_EQ(none.getMax(), 0);

    const Range<double> frequencies(0.5, 50);
    EXPECT_TRUE(frequencies.isValid());
    EXPECT_EQ(frequencies.getMin(), 0.5);
    EXPECT_EQ(frequencies.getMax(), 50.0);

    const Range<unsigned short> reversed(9, 3); // stored as given
    EXPECT_TRUE(reversed.isValid());
    EXPECT_EQ(reversed.getMin(), 9);

    // getNaN gives a quiet NaN for the floating types; for char it gives 0, and int reports no NaN
    // at all.
    EXPECT_TRUE(std::isnan(Range<double>::getNaN()));
    EXPECT_TRUE(std::isnan(Range<float>::getNaN()));
    EXPECT_TRUE(Range<float>::hasNaN());
    EXPECT_FALSE(Range<int>::hasNaN());
    EXPECT_EQ(Range<char>::getNaN(), 0);
    EXPECT_EQ(Range<float>::defaultValue(), 0.0f);
}

// Draws 8 × 5000 ids concurrently and checks that none repeats and that together they fill a
// gap-free run.
TEST(Counter, IdsAreUniqueAcrossThreadsAndStartAt101)
{
    // Must run before anything else in this program draws an id.
    EXPECT_EQ(Counter::getNextId(), 101);

    constexpr int threads = 8;
    constexpr int perThread = 5000;
    // Each thread pushes only into its own vector, so the containers need no lock and only
    // getNextId is shared.
    std::vector<std::vector<int>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&drawn, t] {
            drawn[t].reserve(perThread);
            for (int i = 0; i < perThread; ++i)
                drawn[t].push_back(Counter::getNextId());
        });
    }
    // All threads must have finished before their vectors are read.
    for (auto& worker : workers)
        worker.join();

    std::vector<int> all;
    for (const auto& ids : drawn)
        all.insert(all.end(), ids.begin(), ids.end());
    std::sort(all.begin(), all.end());
    // After sorting, any duplicate id sits next to its twin, so adjacent_find returning end means
    // every id is unique.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // 101 was drawn above, so 40000 unique ids from 102 up to 101 + 40000 = 40101 leave no value
    // skipped.
    EXPECT_EQ(all.front(), 102);
    EXPECT_EQ(all.back(), 101 + threads * perThread);
}
