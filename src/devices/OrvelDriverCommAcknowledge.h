#pragma once

#include "USBResult.h"

// The status byte that cameras and PD modules put into every reply, turned
// into a result: 0 accepts the command, every other value fails it with the
// device's reason. Stateless; any thread may call it.
class OrvelDriverCommAcknowledge
{
public:
    static USBResult check(unsigned char status);
};
