#pragma once

#include "OrvelDriverCalculationContext.h"

#include <QString>

class OrvelDriverIDocumentView;

// A calculation a host supplies in code. The packet processor runs every
// custom calculation after its calculation list, in the order they were
// added, and drives it through a run like the calculations of the list.
//
// Threads: update runs on the caller's thread between runs; init,
// processMeasurement and finalise run on the thread of the processing loop.
class OrvelDriverICustomCalculation
{
public:
    virtual ~OrvelDriverICustomCalculation() = default;

    // The cameras were connected, or a run is about to start with the
    // document's current settings.
    virtual void update(const OrvelDriverIDocumentView& document) = 0;
    // A run of scanCount measurement steps starts.
    virtual void init(int scanCount) = 0;
    // One measurement step; false with `message` set fails the run. index is
    // the calculation's position among the custom calculations.
    virtual bool processMeasurement(OrvelDriverCalculationContext& context, QString& message, int index) = 0;
    // The run ended; aborted when it ended on an error.
    virtual void finalise(bool aborted) = 0;
};
