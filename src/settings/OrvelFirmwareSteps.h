#pragma once

#include "USBFirmwareVersion.h"

#include <QVector>

#include <climits>

// A per-model value that changes with the firmware: the value of the earliest
// firmware, and the versions at which it changes, each step holding from its
// version on. Steps are given in ascending order; a firmware older than the
// first step gets the initial value.
//
// Built once with the model records and only read afterwards, so it may be
// read from any thread.
template <typename T>
class OrvelFirmwareSteps
{
public:
    // The same value for every firmware.
    OrvelFirmwareSteps(const T& initial = T())
        : m_initial(initial)
    {}

    // The value from this version on.
    OrvelFirmwareSteps& from(const USBFirmwareVersion& version, const T& value)
    {
        m_steps.append(Step{version, value});
        return *this;
    }

    // The value from this major version on, whatever the minor version.
    OrvelFirmwareSteps& fromMajor(int major, const T& value)
    {
        return from(USBFirmwareVersion(major, INT_MIN), value);
    }

    const T& at(const USBFirmwareVersion& firmwareVersion) const
    {
        const T* value = &m_initial;
        for (const Step& step : m_steps) {
            if (step.version <= firmwareVersion)
                value = &step.value;
        }
        return *value;
    }

private:
    struct Step
    {
        USBFirmwareVersion version;
        T value;
    };

    T m_initial;
    QVector<Step> m_steps;
};
