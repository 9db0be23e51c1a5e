/*
 * Holds the eight known models in a fixed table whose entries follow CameraModel's field order.
 * find scans it linearly and returns a pointer into that static table. The other methods derive
 * block size and tick length from the device ID.
 */
#include "SimCameraModel.h"

namespace sim {

namespace {

const CameraModel s_models[] = {
    {5, 1, FT_DEVICE_232R, 1024, false, false, 2},  {11, 1, FT_DEVICE_232R, 2048, false, false, 2},
    {12, 1, FT_DEVICE_232R, 2048, false, false, 2}, {13, 1, FT_DEVICE_232R, 2048, false, false, 2},
    {18, 1, FT_DEVICE_2232H, 0, true, true, 2},     {18, 2, FT_DEVICE_2232H, 0, true, true, 2},
    {20, 1, FT_DEVICE_232H, 2048, false, true, 3},  {24, 1, FT_DEVICE_232H, 2048, false, true, 2},
};

} // namespace

const CameraModel* CameraModel::find(int deviceId, int deviceVersion)
{
    for (const CameraModel& model : s_models)
        if (model.deviceId == deviceId && model.deviceVersion == deviceVersion)
            return &model;
    return nullptr;
}

std::uint32_t CameraModel::powerOnBlockSize(int firmwareMajor) const
{
    return takesBlockSize(firmwareMajor) ? 0xF800u : 0xFF00u;
}

std::uint32_t CameraModel::tickNs(int processSpeed) const
{
    // Device ID 18 ignores process speed; on other models any value but 0, a negative one
    // included, gives 50 ns.
    if (deviceId == 18)
        return 200;
    return processSpeed == 0 ? 100 : 50;
}

} // namespace sim
