/*
 * Test doubles for the processing code: three calculation-tree leaves and a document view whose
 * answers all come from public fields. The camera leaf returns the scan that the step's context
 * holds for its camera, the reference leaf returns another calculation's result from the same
 * step, and the constant leaf returns a fixed value. The camera and constant leaves count calls so
 * tests can check how often the processing touched them. FakeDocumentView serves camera, PD,
 * wavelength and calculation queries from maps and vectors that a test fills in beforehand. It
 * counts completed runs atomically, because those calls arrive on another thread.
 */
#pragma once

#include "OrvelDriverCalculation.h"
#include "OrvelDriverCalibration.h"
#include "OrvelDriverICalculationNode.h"
#include "OrvelDriverIDocumentView.h"

#include <QMap>

#include <atomic>
#include <complex>
#include <memory>

using Complex = std::complex<double>;
using ComplexVector = CT<Complex>::Vector;

// Builds a complex vector whose imaginary parts are all zero, so tests can write scans as plain
// numbers; realVector({1, 2}) gives (1,0),(2,0), and an empty list gives an empty vector.
inline ComplexVector realVector(std::initializer_list<double> values)
{
    ComplexVector result;
    for (double v : values)
        result.append(Complex(v, 0.0));
    return result;
}

// Reads the scan of one camera from the context, like the camera leaf of an
// expression does (without local preprocessing or PD normalisation).
class FakeCameraLeaf : public OrvelDriverICalculationNode
{
public:
    FakeCameraLeaf(int cameraNumber, int pixelCount) : m_cameraNumber(cameraNumber), m_pixelCount(pixelCount) {}

    USBResult applyCameraInfo(const OrvelDriverIDocumentView&) override { return USBResult(); }
    USBResult updateSettings(const OrvelDriverIDocumentView&) override { return USBResult(); }
    OrvelDriverCalculationResult evaluate(const OrvelDriverCalculationContext& context) const override
    {
        // m_evaluations is mutable so that the const evaluate can count; every call is counted,
        // including one that finds no packet.
        ++m_evaluations;
        const auto packet = context.packets.constFind(m_cameraNumber);
        // A step without a packet for this camera yields a default-constructed result instead of
        // failing.
        if (packet == context.packets.constEnd())
            return OrvelDriverCalculationResult();
        return OrvelDriverCalculationResult(packet->getData());
    }
    DerivativeInfo getDerivativeInfo() const override { return UsesCameraData; }
    QSet<int> getReferencedCalculationIndices() const override { return {}; }
    // Reports the pixel count fixed at construction whatever the view says about the camera.
    QSet<int> getPixelCounts(const OrvelDriverIDocumentView&) const override { return {m_pixelCount}; }

    int evaluations() const { return m_evaluations; }

private:
    int m_cameraNumber;
    int m_pixelCount;
    mutable int m_evaluations = 0;
};

// Yields what another calculation produced in the current step.
class FakeReferenceLeaf : public OrvelDriverICalculationNode
{
public:
    explicit FakeReferenceLeaf(int index) : m_index(index) {}

    USBResult applyCameraInfo(const OrvelDriverIDocumentView&) override { return USBResult(); }
    USBResult updateSettings(const OrvelDriverIDocumentView&) override { return USBResult(); }
    OrvelDriverCalculationResult evaluate(const OrvelDriverCalculationContext& context) const override
    {
        // Takes the result stored at m_index in the current step's referenced set, so that
        // calculation must have run earlier in the same step.
        return context.currentReferencedResultSet.getResult(m_index);
    }
    DerivativeInfo getDerivativeInfo() const override { return UsesCalculationResult; }
    // Reporting its index lets any node above it collect the calculations it depends on.
    QSet<int> getReferencedCalculationIndices() const override { return {m_index}; }
    QSet<int> getPixelCounts(const OrvelDriverIDocumentView&) const override { return {}; }

private:
    int m_index;
};

// A leaf with a fixed value, set-up result and pixel count.
class FakeConstantLeaf : public OrvelDriverICalculationNode
{
public:
    explicit FakeConstantLeaf(const OrvelDriverCalculationResult& value, int pixelCount = 0,
                              const USBResult& setup = USBResult())
        : m_value(value), m_pixelCount(pixelCount), m_setup(setup)
    {
    }

    USBResult applyCameraInfo(const OrvelDriverIDocumentView&) override
    {
        // Both set-up methods bump setupCalls and return the configured result, so a test can
        // count set-up passes or inject a failing set-up.
        ++setupCalls;
        return m_setup;
    }
    USBResult updateSettings(const OrvelDriverIDocumentView&) override
    {
        ++setupCalls;
        return m_setup;
    }
    OrvelDriverCalculationResult evaluate(const OrvelDriverCalculationContext&) const override { return m_value; }
    DerivativeInfo getDerivativeInfo() const override { return UsesCameraData; }
    QSet<int> getReferencedCalculationIndices() const override { return {}; }
    // With the default pixel count this reports the set {0}, not an empty set.
    QSet<int> getPixelCounts(const OrvelDriverIDocumentView&) const override { return {m_pixelCount}; }

    int setupCalls = 0;

private:
    OrvelDriverCalculationResult m_value;
    int m_pixelCount;
    USBResult m_setup;
};

// Per-camera answers of FakeDocumentView; a default instance means zero pixels, no binning and not
// reversed.
struct FakeCamera
{
    int pixelCount = 0;
    OrvelDriverMeasurementPacket background;
    OrvelDriverCalibration calibration;
    OrvelTraits::Binning binning = OrvelTraits::Binning_none;
    bool reversed = false;
};

class FakeDocumentView : public OrvelDriverIDocumentView
{
public:
    QMap<int, FakeCamera> cameras;
    int processSpeed = 0;
    double lambdaMin = 1.0;
    double lambdaMax = 2.0;
    QVector<OrvelDriverCalculation> calculations;

    // QMap::value returns a default FakeCamera for a number that was never added, so unknown
    // cameras report zero pixels, an empty background and default settings.
    int getCameraPixelCount(int cameraNumber) const override { return cameras.value(cameraNumber).pixelCount; }
    OrvelDriverMeasurementPacket getCameraBackground(int cameraNumber) const override
    {
        return cameras.value(cameraNumber).background;
    }
    OrvelDriverCalibration getCameraCalibration(int cameraNumber) const override
    {
        return cameras.value(cameraNumber).calibration;
    }
    OrvelTraits::Binning getCameraBinning(int cameraNumber) const override
    {
        return cameras.value(cameraNumber).binning;
    }
    bool isCameraReversed(int cameraNumber) const override { return cameras.value(cameraNumber).reversed; }
    int getProcessSpeed() const override { return processSpeed; }
    double getLambdaMin() const override { return lambdaMin; }
    double getLambdaMax() const override { return lambdaMax; }
    // The index must lie within calculations; nothing here guards it.
    const OrvelDriverCalculation& getCalculation(int index) const override { return calculations.at(index); }

    // Run set-up: PD number -> enabled channels (0 first, 1 second).
    QMap<int, QSet<int>> pdChannels;
    int minimumScanTimeout = 0;
    // Called on the loop's thread, read by the test's.
    std::atomic<int> runsCompleted{0};

    // QMap keeps its keys sorted, so camera numbers come back in ascending order; getPDNumbers
    // behaves the same way.
    QVector<int> getCameraNumbers() const override { return cameras.keys().toVector(); }
    QVector<int> getPDNumbers() const override { return pdChannels.keys().toVector(); }
    // A PD number missing from pdChannels reports no enabled channels.
    QSet<int> getPDEnabledChannels(int pdNumber) const override { return pdChannels.value(pdNumber); }
    int getMinimumScanTimeout() const override { return minimumScanTimeout; }
    // Incremented atomically because the processing loop calls this on its own thread while the
    // test thread polls runsCompleted.
    void onRunCompleted() override { ++runsCompleted; }
};
