#pragma once

// The PD driver's tests drive emulated PD modules on the simulated bus: a
// fixture with a clean bus and a thread context, the camera record that sets
// the window length, a document view with PD modules only, and a custom
// calculation that records what every measurement step received.

#include "OrvelDriverCalculation.h"
#include "OrvelDriverCalibration.h"
#include "OrvelDriverCalculationContext.h"
#include "OrvelDriverICustomCalculation.h"
#include "OrvelDriverIDocumentView.h"
#include "OrvelDriverPD.h"
#include "OrvelDriverPacketProcessor.h"
#include "OrvelDriverProcessSettings.h"
#include "OrvelDriverThreadContext.h"
#include "OrvelPDDriverProcessSettings.h"
#include "SimBus.h"
#include "SimEmulation.h"
#include "SimPdDevice.h"
#include "processing/TestThread.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QMutexLocker>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using PDChannels = QSet<OrvelDriverPD::Channel>;

inline USBSerialNumber serial(const std::string& text)
{
    return USBSerialNumber(QString::fromStdString(text));
}

// The cameras' process record; the PD takes only its averaging exponent.
inline OrvelDriverProcessSettings cameraAveraging(int exponent)
{
    OrvelDriverProcessSettings settings;
    settings.setProperty(OrvelDriverProcessSettings::Averaging, exponent);
    return settings;
}

inline OrvelPDDriverProcessSettings pdRange(int rangeSelect)
{
    OrvelPDDriverProcessSettings settings;
    settings.setProperty(OrvelPDDriverProcessSettings::RangeSelect, rangeSelect);
    return settings;
}

inline QStringList errorTexts(const OrvelDriverThreadContext& context)
{
    QStringList texts;
    for (const USBResult& error : context.getErrors())
        texts << error.getDescription();
    return texts;
}

// Every test starts and ends on an empty bus at real device time; the
// drivers go before the bus is emptied.
class PDTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::Bus::instance().reset();
        sim::Emulation::reset();
    }

    void TearDown() override
    {
        m_pds.clear();
        sim::Bus::instance().reset();
        sim::Emulation::reset();
    }

    // A driver for the module of this instance, not yet connected.
    OrvelDriverPD& makePD(const PDChannels& enabled, const PDChannels& highGain = {}, int instance = 1,
                          int pdNumber = 1)
    {
        m_pds.push_back(std::make_unique<OrvelDriverPD>(enabled, highGain));
        OrvelDriverPD& pd = *m_pds.back();
        pd.setSerialNumber(serial(sim::PdDevice::serialFor(instance)), pdNumber);
        pd.setThreadContext(&m_context);
        return pd;
    }

    OrvelDriverPD& connectedPD(const PDChannels& enabled, int instance = 1, int pdNumber = 1)
    {
        OrvelDriverPD& pd = makePD(enabled, {}, instance, pdNumber);
        const USBResult result = pd.connectToPD();
        EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();
        return pd;
    }

    static bool queueDrained(const OrvelDriverPD& pd)
    {
        return waitUntil([&] { return pd.isRequestQueueEmpty(); });
    }

    // Arms a run without a processor and waits until the module was started.
    void startRun(OrvelDriverPD& pd, int averagingExponent, int rangeSelect = 2)
    {
        const USBResult result =
            pd.runCalculation(pdRange(rangeSelect), cameraAveraging(averagingExponent), nullptr);
        ASSERT_TRUE(result.isValid()) << result.getDescription().toStdString();
        ASSERT_TRUE(queueDrained(pd));
    }

    static bool waitForWindows(const OrvelDriverPD& pd, OrvelDriverPD::Channel channel, int count)
    {
        return waitUntil([&] { return pd.getValues(channel).size() >= count; });
    }

    OrvelDriverThreadContext m_context;
    std::vector<std::unique_ptr<OrvelDriverPD>> m_pds;
};

// What the packet processor reads of a document that holds PD modules only.
class PDOnlyDocumentView : public OrvelDriverIDocumentView
{
public:
    QMap<int, QSet<int>> pdChannels;
    // The document's end of a run: tells the devices.
    std::function<void()> runCompleted;

    int getCameraPixelCount(int) const override { return 0; }
    OrvelDriverMeasurementPacket getCameraBackground(int) const override { return {}; }
    OrvelDriverCalibration getCameraCalibration(int) const override { return {}; }
    OrvelTraits::Binning getCameraBinning(int) const override { return OrvelTraits::Binning_none; }
    bool isCameraReversed(int) const override { return false; }
    int getProcessSpeed() const override { return 0; }
    double getLambdaMin() const override { return 1.0; }
    double getLambdaMax() const override { return 2.0; }
    const OrvelDriverCalculation& getCalculation(int index) const override { return m_none.at(index); }
    QVector<int> getCameraNumbers() const override { return {}; }
    QVector<int> getPDNumbers() const override { return pdChannels.keys().toVector(); }
    QSet<int> getPDEnabledChannels(int pdNumber) const override { return pdChannels.value(pdNumber); }
    int getMinimumScanTimeout() const override { return 0; }
    void onRunCompleted() override
    {
        if (runCompleted)
            runCompleted();
    }

private:
    QVector<OrvelDriverCalculation> m_none;
};

// Records the PD values and flags of every measurement step.
class StepRecorder : public OrvelDriverICustomCalculation
{
public:
    struct Step
    {
        QMap<int, double> values;
        QMap<int, bool> flags;
    };

    void update(const OrvelDriverIDocumentView&) override {}
    void init(int) override
    {
        QMutexLocker locker(&m_mutex);
        m_steps.clear();
    }
    bool processMeasurement(OrvelDriverCalculationContext& context, QString&, int) override
    {
        QMutexLocker locker(&m_mutex);
        m_steps.append(Step{context.pdValues, context.pdFlags});
        return true;
    }
    void finalise(bool) override {}

    QVector<Step> steps() const
    {
        QMutexLocker locker(&m_mutex);
        return m_steps;
    }

private:
    mutable QMutex m_mutex;
    QVector<Step> m_steps;
};
