#pragma once

// The interface through which a host drives OrvelLibObj. Public header: it
// includes only the standard library and the exception's header.

#include "OrvelLibException.h"

#include <complex>
#include <memory>
#include <string>
#include <vector>

class OrvelLibDocument_Private;

// One measurement set-up: a host creates one object per set-up it holds,
// initialises it from a measurement script (or from one camera type, for
// which the library supplies the script), sets the acquisition settings,
// captures backgrounds, runs measurements and reads the results.
//
// Failures. Every member that fails throws OrvelLibException and nothing
// else; a member that needs an initialised object throws NotInitialised
// first when it has none. A setter that refuses its value changes nothing.
// close() and the destructor never throw. Memory that runs out fails the
// member with its own code and the description "Out of memory."; when it
// runs out during a run or capture (as it starts, on one of the library's
// own threads, or as it ends), the run or capture ends as it does on a
// device error: every device is stopped, what the run held is let go, and
// the object may run again.
//
// Texts (paths, descriptions) are UTF-8; a path is read up to its first NUL.
//
// Threads. Every member runs on the caller's thread and returns when its work
// is done (a measurement or a background capture with trigger mode 2 waits
// for its external triggers for as long as it takes, unless a device fails
// or vanishes). One object is used by one thread at a time. Several objects
// may live on different threads: the
// process-wide list of objects and the USB parameters are guarded, so
// objects may be created and destroyed, and the static members called, on
// any thread; resetAllDevices and resetAllPorts close every object, so no
// other thread may be inside a member of an object while they run.
class ORVEL_LIB_EXPORT OrvelLibDocument
{
public:
    // The camera types initialiseSingleDevice sets up; each names a camera
    // model by (device ID, device version). 0 is the older name of 1.
    enum SingleDeviceType : int
    {
        SingleDevice_5_1_Legacy = 0,
        SingleDevice_5_1 = 1,
        SingleDevice_12_1 = 2,
        SingleDevice_11_1 = 3,
        SingleDevice_13_1 = 4,
        SingleDevice_18_1 = 5,
        SingleDevice_18_2 = 6
    };

    // The exponent n of hardware averaging: the camera averages 2^n scans
    // into every scan it sends.
    enum HardwareAveraging : int
    {
        HardwareAveraging_1 = 0,
        HardwareAveraging_2 = 1,
        HardwareAveraging_4 = 2,
        HardwareAveraging_8 = 3,
        HardwareAveraging_16 = 4,
        HardwareAveraging_32 = 5,
        HardwareAveraging_64 = 6,
        HardwareAveraging_128 = 7,
        HardwareAveraging_256 = 8,
        HardwareAveraging_512 = 9,
        HardwareAveraging_1024 = 10,
        HardwareAveraging_2048 = 11,
        HardwareAveraging_4096 = 12,
        HardwareAveraging_8192 = 13,
        HardwareAveraging_16384 = 14,
        HardwareAveraging_32768 = 15
    };

    // Any value above 2 means resolution 3.
    enum Resolution : int
    {
        Resolution_0 = 0,
        Resolution_1 = 1,
        Resolution_2 = 2,
        Resolution_3 = 3
    };

    // What starts each scan of the master camera (every other camera of a
    // set-up follows the master's triggers on its sync input).
    enum TriggerMode : int
    {
        // The camera paces itself: one scan after the other, as fast as the
        // integration time and the hardware averaging allow.
        TriggerMode_Internal = 0,
        // The camera's internal trigger paces each scan, at the internal
        // trigger frequency (setInternalTriggerFrequency).
        TriggerMode_InternalFrequency = 1,
        // Each scan waits for the external trigger input; a measurement and
        // a background capture wait for their scans without a time limit (a
        // device error or a vanished device still ends either).
        TriggerMode_ExternalUntimed = 2,
        // The older name of 1, which does not wait for the external input.
        TriggerMode_External [[deprecated("trigger mode 1 is paced by the internal trigger frequency: "
                                          "TriggerMode_InternalFrequency")]] = 1
    };

    enum IntegrationMode : int
    {
        // The mode in which several cameras and PD modules run together.
        IntegrationMode_Synchronised = 0,
        IntegrationMode_Standard = 1
    };

    enum ScanClockSpeed : int
    {
        ScanClockSpeed_Fast = 0,
        ScanClockSpeed_Slow = 1
    };

    // What a camera's sync-out or aux-out port shows. 3 and 4 count output
    // cycles (setOutCycleCount); on the aux port 5 carries the gate that
    // aux-gated calculations read.
    enum OutPortMode : int
    {
        OutPortMode_0 = 0,
        OutPortMode_1 = 1,
        OutPortMode_2 = 2,
        OutPortMode_CycleOut3 = 3,
        OutPortMode_CycleOut4 = 4,
        OutPortMode_5 = 5
    };

    // ---- Life cycle ---------------------------------------------------------------
    // Not initialised.
    OrvelLibDocument();
    // Closes the object (its devices are released).
    ~OrvelLibDocument();

    OrvelLibDocument(const OrvelLibDocument&) = delete;
    OrvelLibDocument& operator=(const OrvelLibDocument&) = delete;

    // Reads the measurement script at `path`, connects its cameras and PD
    // modules, checks the settings and downloads the calibrations. Replaces
    // the object's previous set-up (which is closed first, so the same
    // devices can be initialised again); on failure the object is left not
    // initialised with every device closed. Codes: ScriptFileError,
    // ConnectError, InvalidSettings, CalibrationError.
    void initialiseScript(const std::string& path);
    // The same for a set-up of one camera of the given type, as master, with
    // one calculation "Camera 1" of its measurement that keeps every scan
    // when `keepScans`. An unknown type throws UnsupportedDeviceType and
    // leaves the object as it was. Codes: ScriptTextError, ConnectError,
    // CalibrationError.
    void initialiseSingleDevice(SingleDeviceType type, bool keepScans);
    // Releases the devices and leaves the object not initialised; does
    // nothing when it is not initialised.
    void close();

    // ---- Process-wide -----------------------------------------------------------------
    // The library's version: 8 and 3. A null pointer is skipped.
    static void getVersion(int* major, int* minor);
    // The USB parameters the next initialisation opens devices with: FTDI
    // latency (ms), USB transfer size and stream block size (bytes). A null
    // pointer is skipped.
    static void getUSBParameters(int* latency, int* transferSize, int* blockSize);
    // Sets them for the next initialisation. A value the bridge cannot take
    // (latency outside 2..255, transfer size outside 64..65536 or not a
    // multiple of 64, block size outside 64..1048576) keeps the previous one.
    static void setUSBParameters(int latency, int transferSize, int blockSize);
    // Closes every object of the process, then resets every camera on the
    // bus that no other program holds open (through its bootloader, or by
    // cycling its USB port for resetAllPorts). PD modules are not reset.
    static void resetAllDevices();
    static void resetAllPorts();

    // ---- Acquisition settings (checked against the connected cameras) --------------
    // 0 .. the largest exponent every camera supports.
    void setHardwareAveraging(HardwareAveraging n);
    // A resolution that any camera of the set-up supports.
    void setResolution(Resolution r);
    // Scans per measurement: 1 .. 60000.
    void setScanCount(int n);
    void setTriggerMode(TriggerMode m);
    void setIntegrationMode(IntegrationMode m);
    // Output cycles counted by port modes 3 and 4: 1 .. 31.
    void setOutCycleCount(int n);
    void setScanClockSpeed(ScanClockSpeed s);
    // Microseconds between a trigger and the scan: 0 .. 100000.
    void setTriggerDelay(int us);
    // Microseconds, within the range every camera supports.
    void setIntegrationTime(int us);
    // Hz, within the range every camera supports; paces the scans in
    // trigger mode 1.
    void setInternalTriggerFrequency(double f);
    void setSyncOutMode(OutPortMode m);
    void setAuxOutMode(OutPortMode m);

    // ---- Runs and results ---------------------------------------------------------------
    // One measurement of the set scan count; the results replace the previous
    // ones. Codes: InvalidSettings, MeasurementError (the object stays
    // initialised; the host may run again).
    void runMeasurement();
    // One background scan per camera, for the cameras' background
    // subtraction. With trigger mode 2 it waits for the external triggers
    // without a time limit, as a measurement does; a device error or a
    // vanished device still ends it. Code: BackgroundCaptureError.
    void captureBackground();
    // How long in milliseconds the devices of a measurement with trigger
    // mode 0 or 1 may send nothing before it fails (default 4000); data
    // still waiting to be processed counts as sent. The time-out is never
    // below the floor: twice the time one scan takes with the current
    // settings (integration time, averaging, internal trigger frequency,
    // trigger delay), plus what the USB transfer and the host's threads add
    // (the USB latency and 250 ms). 0 asks for the floor itself; a negative
    // value waits without limit. Before its first scan a device also gets
    // the time its start commands take. With trigger mode 2 a measurement
    // waits without limit whatever the value. Device errors end a
    // measurement whatever the time-out.
    void setTimeout(int ms);
    // The following measurements write the scans of this calculation (its
    // index in the script, from 0) to the file at `path`; an empty path
    // stops that. The path is not checked here: when the file cannot be
    // created or written, every following measurement fails with
    // MeasurementError, whose description names the dump file, until
    // another path, or an empty one, is given.
    void enableWriteScansToFile(int calculation, const std::string& path);

    // A calculation's average over the last measurement: the real parts, or
    // the complex values, one per pixel.
    std::vector<double> getResult(int calculation) const;
    std::vector<std::complex<double>> getComplexResult(int calculation) const;
    // The result of one scan of the last measurement, for a calculation that
    // keeps its scans.
    std::vector<double> getScan(int calculation, int scan) const;
    std::vector<std::complex<double>> getComplexScan(int calculation, int scan) const;
    // Every kept scan, the real parts as unsigned 16-bit values: truncated,
    // values below 0 (and NaN) give 0, values above 65535 give 65535.
    std::vector<std::vector<unsigned short>> getAllScans(int calculation) const;
    // A PD module's values of one channel (1 or 2) over the last measurement,
    // one per averaging window, and its reference (the first valid value).
    std::vector<double> getPDValues(int pd, int channel) const;
    double getPDReference(int pd, int channel) const;

private:
    std::unique_ptr<OrvelLibDocument_Private> m_pPrivate;
};
