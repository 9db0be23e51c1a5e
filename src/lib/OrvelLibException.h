#pragma once

// The one exception type that leaves OrvelLibObj. Public header: it includes
// only the standard library.

#include <cstdint>
#include <string>

#if defined(_WIN32)
#if defined(ORVEL_LIB_BUILDING)
#define ORVEL_LIB_EXPORT __declspec(dllexport)
#else
#define ORVEL_LIB_EXPORT __declspec(dllimport)
#endif
#else
#define ORVEL_LIB_EXPORT __attribute__((visibility("default")))
#endif

// What failed, why, and where the library threw it. A plain value class with
// no base class: catch it by this type (it does not derive from
// std::exception). Every member of OrvelLibDocument that fails throws one;
// internal errors of any kind are turned into one at the library's boundary.
//
// Texts are UTF-8. The file name is the library source that threw (always
// "src/OrvelLibDocument") and the line that of the throw, for a support
// request; a default-constructed exception carries code 0 and line -1.
//
// Thread rule: none; an object is used by one thread at a time like any value.
class ORVEL_LIB_EXPORT OrvelLibException
{
public:
    // The numbers are part of the interface and never change. 0, 5 and 19
    // are never thrown.
    enum ErrorCode : std::int32_t
    {
        NoError = 0,
        NotInitialised = 1,
        ScriptFileError = 2,
        ConnectError = 3,
        CalibrationError = 4,
        Unused5 = 5,
        HardwareAveragingOutOfRange = 6,
        ScanCountOutOfRange = 7,
        InvalidTriggerMode = 8,
        TriggerDelayOutOfRange = 9,
        IntegrationTimeOutOfRange = 10,
        InvalidClockSpeed = 11,
        InvalidSettings = 12,
        BackgroundCaptureError = 13,
        MeasurementError = 14,
        IndexOutOfRange = 15,
        InvalidDataPointCount = 16,
        PDNotAvailable = 17,
        InvalidPDChannel = 18,
        Unused19 = 19,
        TriggerFrequencyOutOfRange = 20,
        MeasurementNotRun = 21,
        ScriptTextError = 22,
        UnsupportedDeviceType = 23,
        InvalidSyncOutMode = 24,
        InvalidIntegrationMode = 25,
        ClockSpeedNotSupported = 26,
        InvalidAuxOutMode = 27,
        CycleCountingNotSupported = 28,
        CycleCountOutOfRange = 29,
        ResolutionNotSupported = 30
    };

    OrvelLibException();
    OrvelLibException(ErrorCode errorCode, std::string description, std::string fileName, int lineNumber);
    OrvelLibException(const OrvelLibException& other);
    const OrvelLibException& operator=(const OrvelLibException& other);
    ~OrvelLibException();

    ErrorCode getErrorCode() const;
    std::string getDescription() const;
    std::string getFileName() const;
    int getLineNumber() const;

private:
    ErrorCode m_errorCode;
    std::string m_description;
    std::string m_fileName;
    int m_lineNumber;
};
