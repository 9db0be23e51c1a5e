/*
 * Checks that the eight OrvelTraits descriptor constants equal USBDeviceDescriptor values built
 * from their device ID and version, that no two are equal, and that ID 18 version 3 matches none
 * of them.
 */
#include "OrvelTraits.h"

#include <gtest/gtest.h>

#include <QSet>

namespace {

TEST(OrvelTraitsTest, DescriptorConstantsNameTheEightModels)
{
    const struct {
        USBDeviceDescriptor constant;
        int deviceID;
        int version;
    } rows[] = {
        {OrvelTraits::Device_5_1, 5, 1},   {OrvelTraits::Device_11_1, 11, 1},
        {OrvelTraits::Device_12_1, 12, 1}, {OrvelTraits::Device_13_1, 13, 1},
        {OrvelTraits::Device_18_1, 18, 1}, {OrvelTraits::Device_18_2, 18, 2},
        {OrvelTraits::Device_20_1, 20, 1}, {OrvelTraits::Device_24_1, 24, 1},
    };
    // The QSet drops duplicates, so a size of eight proves that no two constants compare equal;
    // this relies on USBDeviceDescriptor being hashable.
    QSet<USBDeviceDescriptor> distinct;
    for (const auto& row : rows) {
        EXPECT_EQ(row.constant, USBDeviceDescriptor(row.deviceID, row.version));
        distinct.insert(row.constant);
    }
    EXPECT_EQ(distinct.size(), 8);
    // A third version of ID 18 is none of the known models.
    EXPECT_FALSE(distinct.contains(USBDeviceDescriptor(18, 3)));
    EXPECT_NE(OrvelTraits::Device_18_1, OrvelTraits::Device_18_2);
}

} // namespace
