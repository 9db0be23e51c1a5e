#pragma once

#include "USBDeviceDescriptor.h"

// The camera models and the value sets of the acquisition parameters.
//
// Every per-model decision (raw record layouts, command tables, capabilities,
// geometry, USB block sizes) reads the OrvelDriverCameraModel record of one of
// the eight descriptors below. The constants are set while the library is loaded
// and never change; code that runs during static initialisation of another
// translation unit must not read them (lookup tables fill on first use).
//
// The enumerations are int-based so that any int a record holds is a value of
// its type (values outside the named ones stay defined). Property records store
// them as int values, and values outside an enumeration are not rejected when
// stored; the operations that consume them say what they do with such values.
class OrvelTraits
{
public:
    static const USBDeviceDescriptor Device_5_1;
    static const USBDeviceDescriptor Device_11_1;
    static const USBDeviceDescriptor Device_12_1;
    static const USBDeviceDescriptor Device_13_1;
    static const USBDeviceDescriptor Device_18_1;
    static const USBDeviceDescriptor Device_18_2;
    static const USBDeviceDescriptor Device_20_1;
    static const USBDeviceDescriptor Device_24_1;

    // Hardware averaging exponent n: the camera averages 2^n scans into one.
    enum Averaging : int {
        Averaging_1 = 0,
        Averaging_2 = 1,
        Averaging_4 = 2,
        Averaging_8 = 3,
        Averaging_16 = 4,
        Averaging_32 = 5,
        Averaging_64 = 6,
        Averaging_128 = 7,
        Averaging_256 = 8,
        Averaging_512 = 9,
        Averaging_1024 = 10,
        Averaging_2048 = 11,
        Averaging_4096 = 12,
        Averaging_8192 = 13,
        Averaging_16384 = 14,
        Averaging_32768 = 15
    };

    // Scan clock speed; selects the time-stamp factor and the calibration set.
    enum ProcessSpeed : int {
        ProcessSpeed_slow = 0,
        ProcessSpeed_fast = 1
    };

    enum TriggerSource : int {
        TriggerSource_internal = 0,
        TriggerSource_external = 1,
        // Waits for scans without a time limit.
        TriggerSource_externalUntimed = 2
    };

    // Mode of the sync-out and aux-out ports; 3 and 4 are the cycle-out modes.
    enum PortOutMode : int {
        PortOutMode_0 = 0,
        PortOutMode_1 = 1,
        PortOutMode_2 = 2,
        PortOutMode_cycleOut3 = 3,
        PortOutMode_cycleOut4 = 4,
        PortOutMode_5 = 5
    };

    // (The spelling is the library's established name of this enumeration.)
    enum IntegrationtMode : int {
        IntegrationMode_normal = 0,
        IntegrationMode_1 = 1
    };

    // A binned scan has pixel count >> binning.
    enum Binning : int {
        Binning_none = 0,
        Binning_2 = 1,
        Binning_4 = 2
    };

    enum ADCGain : int {
        ADCGain_0 = 0,
        ADCGain_1 = 1,
        ADCGain_2 = 2
    };

    enum DACMode : int {
        DACMode_off = 0,
        DACMode_1 = 1,
        DACMode_2 = 2,
        DACMode_3 = 3,
        DACMode_4 = 4
    };

    enum Resolution : int {
        Resolution_0 = 0,
        Resolution_1 = 1,
        Resolution_2 = 2,
        Resolution_3 = 3
    };
};

// Short form used in assertion texts.
using OT = OrvelTraits;
