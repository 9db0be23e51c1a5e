#pragma once

// The camera actions a command request can be built for. Each camera model and
// firmware maps them to its own command bytes (the command tables of
// OrvelDriverCameraModel); the request class of the devices layer derives from
// this scope, so the actions read OrvelDriverCommRequest::StartAcquisition and
// so on.
//
// Actions run from 0 to ActionCount - 1. Only the ones the library issues have
// names; the others exist in the command tables and reply sizes alone, and are
// written as plain numbers.
class OrvelDriverCommRequestTraits
{
public:
    enum Action : int
    {
        WriteProcessSettings = 1,
        WriteDelaySettings = 2,
        SetFlashPage = 5,
        WriteTestMode = 6,
        WriteLEDSettings = 8,
        SetUSBBlockSize = 9,
        StartAcquisition = 12,
        StopAcquisition = 13,
        ReadFlashPage = 17,
        ReadProcessSettings = 18,
        ReadOffsetSettings = 20,
        ReadSensorConfiguration = 22
    };

    static constexpr int ActionCount = 24;
};
