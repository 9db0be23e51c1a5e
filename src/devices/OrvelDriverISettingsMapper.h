#pragma once

#include "OrvelDriverDelaySettings.h"
#include "OrvelDriverProcessSettings.h"

class OrvelDriverCamera;

// Decides, for one run or background capture, the settings each camera
// receives and the number of measurement steps. The records handed out are
// copies, so encoding them never touches the document.
//
// Thread rule: handed down by pointer for one capture or run call and used
// only within it, on the thread that runs it; an implementation needs no lock
// and is not shared between threads.
class OrvelDriverISettingsMapper
{
public:
    virtual ~OrvelDriverISettingsMapper() = default;

    virtual OrvelDriverProcessSettings mapProcessSettings(OrvelDriverCamera* camera) = 0;
    virtual OrvelDriverDelaySettings mapDelaySettings(OrvelDriverCamera* camera) = 0;
    // Steps of the run; 1 for a background capture.
    virtual int getScanCount() = 0;
    // An OrvelTraits::ProcessSpeed value.
    virtual int getProcessSpeed() = 0;
};
