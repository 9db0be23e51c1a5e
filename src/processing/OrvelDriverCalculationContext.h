#pragma once

#include "OrvelDriverMeasurementPacket.h"
#include "OrvelDriverReferencedResultSet.h"

#include <QMap>
#include <QVector>

// The input of every calculation for one measurement step. PD channels are
// keyed by PD number * 10 + channel - 1.
struct OrvelDriverCalculationContext
{
    QMap<int, OrvelDriverMeasurementPacket> packets;
    QMap<int, unsigned char> states;
    QMap<int, double> pdValues;
    QMap<int, bool> pdFlags;
    // One set per calculation, by calculation index; owned by the caller.
    QVector<OrvelDriverReferencedResultSet>* pReferencedResultSets = nullptr;
    // The set of the calculation being evaluated, as it was when its step began.
    OrvelDriverReferencedResultSet currentReferencedResultSet;
};
