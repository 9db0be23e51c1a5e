#pragma once

#include "OrvelDriverCalculationResult.h"

#include <QSet>
#include <QVector>

// The results that one calculation receives from the calculations it
// references, by calculation index, oldest first.
class OrvelDriverReferencedResultSet
{
public:
    OrvelDriverReferencedResultSet();
    explicit OrvelDriverReferencedResultSet(const QSet<int>& requiredCalculations);

    // True when every required calculation has delivered a result.
    bool isComplete() const;
    // Stores a copy when the calculation at this index is required.
    void addResult(const OrvelDriverCalculationResult& result, int calculationIndex);
    // The oldest result of a required calculation; one must be present.
    const OrvelDriverCalculationResult& getResult(int calculationIndex) const;
    // Drops every held result; the required indexes stay.
    void clear();

private:
    QVector<QVector<OrvelDriverCalculationResult>> m_results;
    QSet<int> m_requiredCalculations;
};
