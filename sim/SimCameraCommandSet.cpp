/*
 * Maps between camera actions and command bytes for the four command sets. The table has one row
 * per action and one column per set, and 0 marks an action that the set lacks. set() hands out one
 * of four shared instances, each knowing only its column. forCamera picks the instance from the
 * model and firmware, and action, code and codes all read that instance's column.
 */
#include "SimCameraCommandSet.h"

#include <algorithm>

namespace sim {

namespace {

// Command byte per action and set; 0 marks an action the set lacks.
const std::uint8_t s_codes[CameraCommandSet::ActionCount][4] = {
    {0x20, 0x20, 0x20, 0x00}, // 0
    {0x21, 0x21, 0x21, 0x20}, // 1 write process settings
    {0x22, 0x22, 0x22, 0x21}, // 2 write delay settings
    {0x23, 0x23, 0x23, 0x22}, // 3
    {0x24, 0x24, 0x24, 0x00}, // 4
    {0x25, 0x25, 0x25, 0x00}, // 5 set flash page
    {0x26, 0x26, 0x26, 0x00}, // 6 write test mode
    {0x00, 0x27, 0x27, 0x23}, // 7
    {0x00, 0x28, 0x28, 0x00}, // 8 write LED settings
    {0x00, 0x00, 0x29, 0x00}, // 9 set USB block size
    {0x27, 0x29, 0x2A, 0x00}, // 10
    {0x28, 0x2A, 0x2B, 0x00}, // 11
    {0x29, 0x2B, 0x2C, 0x24}, // 12 start acquisition
    {0x2A, 0x2C, 0x2D, 0x25}, // 13 stop acquisition
    {0x2B, 0x2D, 0x2E, 0x00}, // 14
    {0x40, 0x40, 0x40, 0x00}, // 15
    {0x41, 0x41, 0x41, 0x00}, // 16
    {0x42, 0x42, 0x42, 0x00}, // 17 read flash page
    {0x43, 0x43, 0x43, 0x40}, // 18 read process settings
    {0x44, 0x44, 0x44, 0x41}, // 19
    {0x45, 0x45, 0x45, 0x42}, // 20 read offset settings
    {0x46, 0x46, 0x46, 0x00}, // 21
    {0x00, 0x47, 0x47, 0x43}, // 22 read sensor configuration
    {0x00, 0x48, 0x48, 0x00}, // 23
};

} // namespace

CameraCommandSet::CameraCommandSet(int index)
    : m_index(index)
{}

const CameraCommandSet& CameraCommandSet::set(int index)
{
    // A function-local static, so the four instances are built once on first use; the references
    // that set() returns stay valid for the whole program.
    static const CameraCommandSet s_sets[4] = {CameraCommandSet(0), CameraCommandSet(1), CameraCommandSet(2),
                                               CameraCommandSet(3)};
    // An index out of range is clamped rather than rejected: set(7) gives set 3 and set(-1) gives
    // set 0.
    return s_sets[std::clamp(index, 0, 3)];
}

// Examples: (18,1) with firmware major 4 gets set 1 and with major 5 gets set 2; (18,2) always
// gets set 2; (20,1) and (24,1) get set 3; every other pair gets set 0.
const CameraCommandSet& CameraCommandSet::forCamera(int deviceId, int deviceVersion, int firmwareMajor)
{
    if (deviceId == 18 && deviceVersion == 1)
        return set(firmwareMajor >= 5 ? 2 : 1);
    if (deviceId == 18 && deviceVersion == 2)
        return set(2);
    if ((deviceId == 20 || deviceId == 24) && deviceVersion == 1)
        return set(3);
    return set(0);
}

std::optional<int> CameraCommandSet::action(std::uint8_t code) const
{
    // Code 0 has to be turned away before the search, because otherwise it would match the first
    // action the set lacks.
    if (code == 0)
        return std::nullopt;
    // A linear search over 24 rows that returns the first action whose entry in this column
    // matches.
    for (int action = 0; action < ActionCount; ++action)
        if (s_codes[action][m_index] == code)
            return action;
    return std::nullopt;
}

std::optional<std::uint8_t> CameraCommandSet::code(int action) const
{
    // Actions out of range and actions this set lacks both give nullopt, never 0.
    if (action < 0 || action >= ActionCount || s_codes[action][m_index] == 0)
        return std::nullopt;
    return s_codes[action][m_index];
}

std::vector<std::uint8_t> CameraCommandSet::codes() const
{
    std::vector<std::uint8_t> out;
    for (int action = 0; action < ActionCount; ++action)
        if (s_codes[action][m_index] != 0)
            out.push_back(s_codes[action][m_index]);
    // Sorted, because the table rows run in action order rather than byte order; set 3 yields its
    // ten bytes.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace sim
