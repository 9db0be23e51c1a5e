/*
 * Drives the process-wide OrvelDriverUSBSettings holder through its single creation. Environment
 * values set before first use must be parsed, with latency and transfer size handed on to
 * USBGlobalSettings. A later call must neither recreate the holder nor read the environment again.
 */
#include "OrvelDriverUSBSettings.h"

#include "USBGlobalSettings.h"

#include <gtest/gtest.h>

#include <QtGlobal>

namespace {

// The process-wide holder reads the environment once, on first use; this
// program creates it exactly once.
TEST(OrvelDriverUSBSettingsInstanceTest, ReadsTheEnvironmentOnceAndPushesTheTransportValues)
{
    qputenv(OrvelDriverUSBSettings::LatencyVariable, "0x10");
    qputenv(OrvelDriverUSBSettings::TransferSizeVariable, "4096");
    // -1 is refused as a block size, so the holder falls back to 0xF800.
    qputenv(OrvelDriverUSBSettings::BlockSizeVariable, "-1");

    OrvelDriverUSBSettings::forceInstantiation();
    OrvelDriverUSBSettings* pSettings = OrvelDriverUSBSettings::getInstance();
    ASSERT_NE(pSettings, nullptr);
    EXPECT_EQ(USBGlobalSettings::getInstance()->getLatency(), 16);
    EXPECT_EQ(USBGlobalSettings::getInstance()->getTransferSize(), 4096);
    EXPECT_EQ(pSettings->getUSBBlockSize(), 0xF800);

    // Values changed after creation must have no effect: the same pointer, block size and latency
    // come back.
    qputenv(OrvelDriverUSBSettings::BlockSizeVariable, "4096");
    qputenv(OrvelDriverUSBSettings::LatencyVariable, "20");
    OrvelDriverUSBSettings::forceInstantiation();
    EXPECT_EQ(OrvelDriverUSBSettings::getInstance(), pSettings);
    EXPECT_EQ(pSettings->getUSBBlockSize(), 0xF800);
    EXPECT_EQ(USBGlobalSettings::getInstance()->getLatency(), 16);
}

} // namespace
