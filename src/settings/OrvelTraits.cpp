/*
 * Defines the named USBDeviceDescriptor constants of OrvelTraits, one per number pair. They are
 * built during static initialisation, so other static initialisers must not depend on them.
 */
#include "OrvelTraits.h"

const USBDeviceDescriptor OrvelTraits::Device_5_1(5, 1);
const USBDeviceDescriptor OrvelTraits::Device_11_1(11, 1);
const USBDeviceDescriptor OrvelTraits::Device_12_1(12, 1);
const USBDeviceDescriptor OrvelTraits::Device_13_1(13, 1);
const USBDeviceDescriptor OrvelTraits::Device_18_1(18, 1);
const USBDeviceDescriptor OrvelTraits::Device_18_2(18, 2);
const USBDeviceDescriptor OrvelTraits::Device_20_1(20, 1);
const USBDeviceDescriptor OrvelTraits::Device_24_1(24, 1);
