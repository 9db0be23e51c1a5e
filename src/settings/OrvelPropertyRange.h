#pragma once

#include "Properties.h"
#include "Range.h"

// Brings one property of a record into a range: a value below the minimum is
// raised, one above the maximum lowered, and a value inside is not stored
// again (so observers hear nothing). An absent range reads as [0, 0].
class OrvelPropertyRange
{
public:
    OrvelPropertyRange() = delete;

    template <typename Traits>
    static void match(Properties<Traits>& record, typename Traits::Property property, const Range<double>& range)
    {
        const double low = range.getMin();
        if (low > record.getProperty(property).toDouble())
            record.setProperty(property, low);
        const double high = range.getMax();
        if (record.getProperty(property).toDouble() > high)
            record.setProperty(property, high);
    }

    template <typename Traits>
    static void match(Properties<Traits>& record, typename Traits::Property property, const Range<int>& range)
    {
        const int low = range.getMin();
        if (low > record.getProperty(property).toInt())
            record.setProperty(property, low);
        const int high = range.getMax();
        if (record.getProperty(property).toInt() > high)
            record.setProperty(property, high);
    }
};
