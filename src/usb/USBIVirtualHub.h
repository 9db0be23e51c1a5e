#pragma once

#include <QVector>

#include "CT.h"
#include "USBDevice.h"

// A further source of devices that a host may offer beside the USB bus. The
// library declares it and never implements it; a camera or PD module that was
// given a hub searches the hub's devices after the ones the bus lists.
//
// Thread rule: called on the thread that connects the device (the caller's
// thread of the connection), never from a worker; an implementation needs no
// lock unless the host shares it between documents on several threads.
class USBIVirtualHub
{
public:
    virtual ~USBIVirtualHub() = default;

    // The devices the hub offers now, in the order they are to be tried.
    virtual QVector<CT<USBDevice>::Ptr> getDevices() const = 0;
};
