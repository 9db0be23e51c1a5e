// What the default mapper hands each camera; that a binning camera then
// streams what its decoder expects is shown by a run in DocumentRunTest.

#include "OrvelDriverCamera.h"
#include "OrvelDriverDefaultSettingsMapper.h"
#include "OrvelDriverDocument.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using OT = OrvelTraits;
using P = OrvelDriverProcessSettings;

// The master keeps the document's trigger source (2) and the follower is handed 0; each camera's
// binning replaces the document's 2, so Binning_none reads as 0 and Binning_2 as 1.
TEST(DefaultSettingsMapper, FollowersTakeTheMastersTriggerAndEveryCameraItsOwnBinning)
{
    OrvelDriverDocument document;
    document.getProcessSettings().setProperty(P::TriggerSource, 2);
    document.getProcessSettings().setProperty(P::Binning, 2);
    document.getDelaySettings().setProperty(OrvelDriverDelaySettings::TriggerDelay, 1234);
    OrvelDriverCamera master(true, false, OT::Binning_none);
    OrvelDriverCamera follower(false, false, OT::Binning_2);
    OrvelDriverDefaultSettingsMapper mapper(&document);

    // Both mapped settings come from the one document; the checks below compare them with each
    // other and with the document.
    const OrvelDriverProcessSettings forMaster = mapper.mapProcessSettings(&master);
    const OrvelDriverProcessSettings forFollower = mapper.mapProcessSettings(&follower);
    EXPECT_EQ(forMaster.getProperty(P::TriggerSource).toInt(), 2);
    EXPECT_EQ(forFollower.getProperty(P::TriggerSource).toInt(), 0);
    EXPECT_EQ(forMaster.getProperty(P::Binning).toInt(), 0);
    EXPECT_EQ(forFollower.getProperty(P::Binning).toInt(), 1);
    // The rest is the document's; the document itself is untouched.
    EXPECT_EQ(forFollower.getProperty(P::IntegrationTime),
              document.getProcessSettings().getProperty(P::IntegrationTime));
    // Mapping changed nothing in the document, which still holds trigger source 2 and binning 2.
    EXPECT_EQ(document.getProcessSettings().getProperty(P::TriggerSource).toInt(), 2);
    EXPECT_EQ(document.getProcessSettings().getProperty(P::Binning).toInt(), 2);

    // The delay settings pass through unchanged for a follower, so the document's trigger delay of
    // 1234 arrives as it is.
    OrvelDriverDelaySettings delay = mapper.mapDelaySettings(&follower);
    EXPECT_EQ(delay.getProperty(OrvelDriverDelaySettings::TriggerDelay).toInt(), 1234);
    // Setting the returned delay to 1 leaves the document at 1234, so the mapper hands out a
    // separate object.
    delay.setProperty(OrvelDriverDelaySettings::TriggerDelay, 1);
    EXPECT_EQ(document.getDelaySettings().getProperty(OrvelDriverDelaySettings::TriggerDelay).toInt(), 1234);
}

TEST(DefaultSettingsMapper, ReadsTheDocumentAtEveryCall)
{
    OrvelDriverDocument document;
    OrvelDriverDefaultSettingsMapper mapper(&document);
    // A fresh document gives a scan count of 1 and a process speed of 1.
    EXPECT_EQ(mapper.getScanCount(), 1);
    EXPECT_EQ(mapper.getProcessSpeed(), 1);
    // The same mapper then reports 250 and 0, so it holds no copy taken at construction.
    document.getProcessSettings().setProperty(P::ScanCount, 250);
    document.getProcessSettings().setProperty(P::ProcessSpeed, 0);
    EXPECT_EQ(mapper.getScanCount(), 250);
    EXPECT_EQ(mapper.getProcessSpeed(), 0);
    // A value that is no integer reads as 0.
    document.getProcessSettings().setProperty(P::ScanCount, QStringLiteral("many"));
    EXPECT_EQ(mapper.getScanCount(), 0);
}

} // namespace
