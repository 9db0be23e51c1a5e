#pragma once

#include "CT.h"

// Source of a main firmware image, cut into pages of the size the device asks
// for. Implemented by the host that uploads firmware.
class BootloaderIData
{
public:
    virtual ~BootloaderIData() = default;

    virtual int getPageCount(int pageSize) = 0;
    // The bytes of one page, sent to the device unchanged.
    virtual CT<unsigned char>::Vector getPage(int pageSize, int pageIndex) = 0;
};
