#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// The command bytes an emulated camera understands, by model and firmware.
// Four command sets exist; each maps the camera's actions (0 to 23) to the
// byte that carries them:
//
//   action                       set 0  set 1  set 2  set 3
//    0                             20     20     20     -
//    1 write process settings      21     21     21     20
//    2 write delay settings        22     22     22     21
//    3                             23     23     23     22
//    4                             24     24     24     -
//    5 set flash page              25     25     25     -
//    6 write test mode             26     26     26     -
//    7                             -      27     27     23
//    8 write LED settings          -      28     28     -
//    9 set USB block size          -      -      29     -
//   10                             27     29     2A     -
//   11                             28     2A     2B     -
//   12 start acquisition           29     2B     2C     24
//   13 stop acquisition            2A     2C     2D     25
//   14                             2B     2D     2E     -
//   15                             40     40     40     -
//   16                             41     41     41     -
//   17 read flash page             42     42     42     -
//   18 read process settings       43     43     43     40
//   19                             44     44     44     41
//   20 read offset settings        45     45     45     42
//   21                             46     46     46     -
//   22 read sensor configuration   -      47     47     43
//   23                             -      48     48     -
//
// Set 0: models (5,1), (11,1), (12,1), (13,1), any firmware. Set 1: (18,1)
// with firmware major 4 and below. Set 2: (18,1) from major 5, and (18,2).
// Set 3: (20,1) and (24,1). A byte that is not in the camera's set is not a
// command of that camera (it answers status 1).
class CameraCommandSet
{
public:
    enum Action : int
    {
        WriteProcessSettings = 1,
        WriteDelaySettings = 2,
        SetFlashPage = 5,
        WriteTestMode = 6,
        WriteLEDSettings = 8,
        SetUSBBlockSize = 9,
        StartAcquisition = 12,
        StopAcquisition = 13,
        ReadFlashPage = 17,
        ReadProcessSettings = 18,
        ReadOffsetSettings = 20,
        ReadSensorConfiguration = 22,
    };
    static constexpr int ActionCount = 24;

    // The set a camera of this model and firmware major speaks; a model
    // outside the eight gets set 0.
    static const CameraCommandSet& forCamera(int deviceId, int deviceVersion, int firmwareMajor);
    static const CameraCommandSet& set(int index); // 0 to 3

    int index() const { return m_index; }
    std::optional<int> action(std::uint8_t code) const;
    std::optional<std::uint8_t> code(int action) const;
    // Every command byte of the set, ascending.
    std::vector<std::uint8_t> codes() const;

private:
    explicit CameraCommandSet(int index);

    int m_index;
};

} // namespace sim
