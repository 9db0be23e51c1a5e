/*
 * Collects, for one calculation, the results of the calculations it references, in one list per
 * calculation index. Only required indexes receive results. isComplete needs each of their lists
 * to be non-empty, getResult reads a list's oldest entry, and clear empties the lists while the
 * required set stays.
 */
#include "OrvelDriverReferencedResultSet.h"

#include "OrvelAssert.h"

#include <algorithm>

OrvelDriverReferencedResultSet::OrvelDriverReferencedResultSet() {}

OrvelDriverReferencedResultSet::OrvelDriverReferencedResultSet(const QSet<int>& requiredCalculations)
    : m_requiredCalculations(requiredCalculations)
{
    // Starts at 1 so the vector is never empty. For example, {0, 3} gives 4 lists, and lists 1 and
    // 2 stay unused.
    int count = 1;
    for (int index : requiredCalculations) {
        ORVEL_ASSERT(index >= 0);
        count = std::max(count, index + 1);
    }
    m_results.resize(count);
}

bool OrvelDriverReferencedResultSet::isComplete() const
{
    // With no required indexes, the set always counts as complete.
    for (int index : m_requiredCalculations) {
        if (m_results[index].isEmpty())
            return false;
    }
    return true;
}

void OrvelDriverReferencedResultSet::addResult(const OrvelDriverCalculationResult& result, int calculationIndex)
{
    // Results of calculations that are not required are dropped, so their lists stay empty.
    if (m_requiredCalculations.contains(calculationIndex))
        m_results[calculationIndex].append(result);
}

const OrvelDriverCalculationResult& OrvelDriverReferencedResultSet::getResult(int calculationIndex) const
{
    ORVEL_ASSERT(m_requiredCalculations.contains(calculationIndex));
    ORVEL_ASSERT(!m_results[calculationIndex].isEmpty());
    return m_results[calculationIndex].first();
}

void OrvelDriverReferencedResultSet::clear()
{
    // The lists are usually shared with the copy that the step reads, and
    // mostly empty already: only a list that holds results is detached.
    for (int i = 0; i < m_results.count(); ++i) {
        if (!m_results.at(i).isEmpty())
            m_results[i].clear();
    }
}
