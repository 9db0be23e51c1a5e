/*
 * Resets the shared bus around each test and gives tests host-side helpers over the D2XX calls.
 * openSerial finds a serial through indexOf, which takes a fresh deviceList, so a device is opened
 * by its position in a list built just before.
 */
#pragma once

#include "SimBus.h"
#include "d2xx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Every test starts and ends on an empty bus.
class SimBusTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Bus::instance().reset(); }
    void TearDown() override { sim::Bus::instance().reset(); }

    sim::Bus& bus() { return sim::Bus::instance(); }

    static std::vector<FT_DEVICE_LIST_INFO_NODE> deviceList()
    {
        DWORD count = 0;
        EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
        // With no devices the second call is skipped, and the vector is cut to whatever count the
        // calls leave.
        if (count > 0) {
            EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &count), FT_OK);
        }
        nodes.resize(count);
        return nodes;
    }

    // The list index of the entry with this serial number, -1 when absent.
    static int indexOf(const std::string& serial)
    {
        const auto nodes = deviceList();
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (serial == nodes[i].SerialNumber)
                return static_cast<int>(i);
        return -1;
    }

    static FT_HANDLE openSerial(const std::string& serial)
    {
        FT_HANDLE handle = nullptr;
        const int index = indexOf(serial);
        // This check only records the failure: an absent serial still reaches FT_Open with index
        // -1.
        EXPECT_GE(index, 0) << serial;
        EXPECT_EQ(FT_Open(index, &handle), FT_OK) << serial;
        return handle;
    }

    static std::vector<uint8_t> readBytes(FT_HANDLE handle, DWORD count, FT_STATUS* status = nullptr)
    {
        std::vector<uint8_t> data(count);
        DWORD got = 0;
        const FT_STATUS s = FT_Read(handle, data.data(), count, &got);
        // A caller that passes status checks it itself, for example when it expects an I/O error.
        // Otherwise any result but FT_OK fails the test.
        if (status) {
            *status = s;
        } else {
            EXPECT_EQ(s, FT_OK);
        }
        data.resize(got);
        return data;
    }

    static void writeBytes(FT_HANDLE handle, std::vector<uint8_t> data)
    {
        DWORD written = 0;
        // A failing ASSERT here ends only this helper, not the calling test.
        ASSERT_EQ(FT_Write(handle, data.data(), static_cast<DWORD>(data.size()), &written), FT_OK);
        ASSERT_EQ(written, data.size());
    }
};
