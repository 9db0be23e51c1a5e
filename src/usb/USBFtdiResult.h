#pragma once

#include "USBResult.h"

// A D2XX status as a result: valid for status 0, an error with the status
// text otherwise.
class USBFtdiResult : public USBResult
{
public:
    USBFtdiResult();
    explicit USBFtdiResult(const unsigned int& status);

    static QString statusText(unsigned int status);
};
