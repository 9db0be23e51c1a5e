#pragma once

#include <QString>

// Receiver of an upload's progress, implemented by the host.
class BootloaderIProgress
{
public:
    virtual ~BootloaderIProgress() = default;

    virtual void reportProgress(const QString& text, int percent) = 0;
    virtual void reportCompleted() = 0;
};
