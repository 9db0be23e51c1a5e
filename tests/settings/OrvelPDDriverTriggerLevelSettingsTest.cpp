/*
 * Checks the five-byte trigger level record of OrvelPDDriverTriggerLevelSettings and its
 * auto-level observers. Levels are given in millivolts and stored as 16-bit little-endian counts
 * of 5 mV: truncated, saturated at 65535, and zero for -5 and NaN, with the level flag in bit 2 of
 * the last byte. Nine-byte auto-level data from setAutoLevelData or applyAutoLevelData fills the
 * AutoLevel properties and notifies the registered IAutoLevelObserver objects, which may
 * deregister during a notification. Observers stay with the object they registered on through copy
 * and assignment, and they hear of its destruction.
 */
#include "OrvelPDDriverTriggerLevelSettings.h"

#include "SettingsTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace {

using TL = OrvelPDDriverTriggerLevelSettings;

// Worked numbers: 52.9 / 5 = 10.58 and 54 / 5 = 10.8 both encode as 10 (0A 00), so the division
// truncates rather than rounds. 4.9 gives 0, and 327675 / 5 = 65535 is the largest count, FF FF.
// The same level goes into both fields, so each row shows it twice.
TEST(OrvelPDDriverTriggerLevelSettingsTest, EncodesInStepsOfFiveMillivolts)
{
    const struct {
        QVariant level;
        bool flag;
        const char* hex;
    } rows[] = {
        {500, false, "64 00 64 00 00"},
        {2500.0, true, "F4 01 F4 01 04"},
        {52.9, false, "0A 00 0A 00 00"},
        {54, false, "0A 00 0A 00 00"},
        {4.9, false, "00 00 00 00 00"},
        {327675, false, "FF FF FF FF 00"},
        // Levels the field cannot carry saturate instead of wrapping.
        {400000, false, "FF FF FF FF 00"},
        {-5, false, "00 00 00 00 00"},
        {std::numeric_limits<double>::quiet_NaN(), false, "00 00 00 00 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level.toString().toStdString());
        TL settings;
        settings.setProperty(TL::TriggerLevel1, row.level);
        settings.setProperty(TL::TriggerLevel2, row.level);
        settings.setProperty(TL::LevelFlag, row.flag);
        EXPECT_EQ(toHex(settings.toRawData()), row.hex);
    }
    // A default object encodes 500 mV in both fields (100 steps, 64 00) with the flag clear.
    EXPECT_EQ(toHex(TL().toRawData()), "64 00 64 00 00");
}

// Decoding multiplies each count by 5, so FF FF gives 327675 and 01 00 gives 5. The flag byte FB
// has bit 2 clear, so the flag reads false even though the other bits are set.
TEST(OrvelPDDriverTriggerLevelSettingsTest, Decodes)
{
    const struct {
        const char* hex;
        int level1;
        int level2;
        bool flag;
    } rows[] = {
        {"F4 01 64 00 04", 2500, 500, true},
        {"0A 00 00 00 FB", 50, 0, false},
        {"FF FF 01 00 00", 327675, 5, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hex);
        const TL decoded(hexBytes(row.hex));
        EXPECT_EQ(decoded.getProperty(TL::TriggerLevel1), QVariant(row.level1));
        EXPECT_EQ(decoded.getProperty(TL::TriggerLevel2), QVariant(row.level2));
        EXPECT_EQ(decoded.getProperty(TL::LevelFlag), QVariant(row.flag));
        // A decoded record carries no auto-level state: AutoLevelValid is absent, not false.
        EXPECT_FALSE(decoded.hasProperty(TL::AutoLevelValid));
    }
    // A four-byte record is refused and leaves the target at its default level of 500, whereas the
    // constructor asserts on the size.
    TL target;
    EXPECT_FALSE(TL::fromRawData(hexBytes("F4 01 64 00"), &target).isValid());
    EXPECT_EQ(target.getProperty(TL::TriggerLevel1), QVariant(500));
    EXPECT_DEATH(TL(hexBytes("F4 01")), "data.size\\(\\) == 5");
}

TEST(OrvelPDDriverTriggerLevelSettingsTest, LevelCheck)
{
    // Accepted levels run from 0 to 327675 mV, which is 65535 steps. 327680 would need 65536 steps
    // and is refused, as are -0.5 and NaN.
    EXPECT_TRUE(TL::isValidTriggerLevel(50.0));
    EXPECT_TRUE(TL::isValidTriggerLevel(3000.0));
    EXPECT_TRUE(TL::isValidTriggerLevel(327675.0));
    EXPECT_FALSE(TL::isValidTriggerLevel(327680.0));
    EXPECT_FALSE(TL::isValidTriggerLevel(-0.5));
    EXPECT_FALSE(TL::isValidTriggerLevel(std::numeric_limits<double>::quiet_NaN()));
}

// Records each notification by pointer and can run onChange inside onAutoLevelDataChanged, so a
// test can change registrations while the settings object is still notifying.
class RecordingObserver : public TL::IAutoLevelObserver
{
public:
    void onTriggerLevelSettingsDestroyed(TL* pSettings) override { destroyed.push_back(pSettings); }
    void onAutoLevelDataChanged(TL* pSettings) override
    {
        changed.push_back(pSettings);
        if (onChange)
            onChange();
    }

    std::vector<TL*> destroyed;
    std::vector<TL*> changed;
    std::function<void()> onChange;
};

TEST(OrvelPDDriverTriggerLevelSettingsTest, AutoLevelDataIsStoredAndAnnounced)
{
    TL settings;
    RecordingObserver first;
    RecordingObserver second;
    settings.registerObserver(&first);
    settings.registerObserver(&second);
    // The first observer deregisters itself from inside its own callback, yet the second must
    // still be notified in the same round.
    first.onChange = [&] { settings.deregisterObserver(&first); };

    // Counts of 1, 2, 3 and 65535 steps read back as 5, 10, 15 and 327675 mV; the ninth byte is
    // the status.
    settings.setAutoLevelData(hexBytes("01 00 02 00 03 00 FF FF 07"));
    EXPECT_EQ(settings.getProperty(TL::AutoLevel1), QVariant(5));
    EXPECT_EQ(settings.getProperty(TL::AutoLevel2), QVariant(10));
    EXPECT_EQ(settings.getProperty(TL::AutoLevel3), QVariant(15));
    EXPECT_EQ(settings.getProperty(TL::AutoLevel4), QVariant(327675));
    EXPECT_EQ(settings.getProperty(TL::AutoLevelStatus), QVariant(7));
    EXPECT_EQ(settings.getProperty(TL::AutoLevelValid), QVariant(true));
    EXPECT_EQ(first.changed.size(), 1u);
    EXPECT_EQ(second.changed.size(), 1u);

    // The first left during the call; device data of the wrong length changes nothing.
    EXPECT_FALSE(settings.applyAutoLevelData(hexBytes("01 00 02 00")).isValid());
    // Only the second observer hears this change, and changed.back() checks that it was passed the
    // settings object that changed.
    ASSERT_TRUE(settings.applyAutoLevelData(hexBytes("00 00 00 00 00 00 00 00 01")).isValid());
    EXPECT_EQ(first.changed.size(), 1u);
    EXPECT_EQ(second.changed.size(), 2u);
    EXPECT_EQ(second.changed.back(), &settings);
    settings.deregisterObserver(&second);
}

TEST(OrvelPDDriverTriggerLevelSettingsTest, ObserverThatLeavesIsNotCalledLater)
{
    TL settings;
    RecordingObserver first;
    auto pSecond = std::make_unique<RecordingObserver>();
    settings.registerObserver(&first);
    settings.registerObserver(pSecond.get());
    // The first observer takes the second away (and it is gone) mid-notification.
    first.onChange = [&] {
        // The settings object must not call the second observer once the first has deregistered
        // and destroyed it in the same notification round.
        settings.deregisterObserver(pSecond.get());
        pSecond.reset();
    };
    settings.setAutoLevelData(hexBytes("01 00 02 00 03 00 04 00 00"));
    EXPECT_EQ(first.changed.size(), 1u);
    settings.deregisterObserver(&first);
}

TEST(OrvelPDDriverTriggerLevelSettingsTest, ObserversBelongToOneRecord)
{
    RecordingObserver observer;
    auto pSettings = std::make_unique<TL>();
    pSettings->registerObserver(&observer);

    // A copy does not take over the original's observers, so data set on the copy notifies nobody.
    TL copy(*pSettings);
    copy.setAutoLevelData(hexBytes("01 00 01 00 01 00 01 00 00"));
    EXPECT_TRUE(observer.changed.empty());

    TL other;
    other.setProperty(TL::TriggerLevel1, 1000);
    *pSettings = other;
    // Assignment copies the properties but keeps the observer registered on the target, as the
    // next notification proves.
    EXPECT_EQ(pSettings->getProperty(TL::TriggerLevel1), QVariant(1000));
    pSettings->setAutoLevelData(hexBytes("01 00 01 00 01 00 01 00 00"));
    EXPECT_EQ(observer.changed.size(), 1u);

    // The address is saved before the reset so it can be compared after the object is gone; the
    // destructor reports its own address to the observer.
    TL* const pAddress = pSettings.get();
    pSettings.reset();
    ASSERT_EQ(observer.destroyed.size(), 1u);
    EXPECT_EQ(observer.destroyed[0], pAddress);
}

TEST(OrvelPDDriverTriggerLevelSettingsTest, RegistrationMistakesStopTheProcess)
{
    TL settings;
    RecordingObserver observer;
    // Deregistering an unknown observer, or registering one twice, fails an assertion and ends the
    // process; the death tests match on the assertion text.
    EXPECT_DEATH(settings.deregisterObserver(&observer), "m_observers.contains\\(pObserver\\)");
    settings.registerObserver(&observer);
    EXPECT_DEATH(settings.registerObserver(&observer), "!m_observers.contains\\(pObserver\\)");
    settings.deregisterObserver(&observer);
}

} // namespace
