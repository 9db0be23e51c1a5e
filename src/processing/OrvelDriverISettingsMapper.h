#pragma once

#include "OrvelDriverDelaySettings.h"
#include "OrvelDriverProcessSettings.h"

class OrvelDriverCamera;

// Decides, for one run or background capture, the settings each camera
// receives and the number of measurement steps. The records handed out are
// copies, so encoding them never touches the document.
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
