#pragma once

#include "Properties.h"
#include "USBResult.h"

#include <QList>
#include <QVector>

class OrvelPDDriverTriggerLevelSettingsTraits
{
public:
    enum Property {
        TriggerLevel1 = 0, // mV
        TriggerLevel2 = 1, // mV
        LevelFlag = 4,
        AutoLevelValid = 100,
        AutoLevel1 = 101, // mV
        AutoLevel2 = 102,
        AutoLevel3 = 103,
        AutoLevel4 = 104,
        AutoLevelStatus = 105
    };
};

// The trigger levels of a PD module (a 5-byte record in units of 5 mV), and
// the auto-level data the module reports, with observers of that data.
class OrvelPDDriverTriggerLevelSettings : public OrvelPDDriverTriggerLevelSettingsTraits,
                                          public Properties<OrvelPDDriverTriggerLevelSettingsTraits>
{
public:
    // Not owned by the record; an observer deregisters before it goes away.
    class IAutoLevelObserver
    {
    public:
        virtual void onTriggerLevelSettingsDestroyed(OrvelPDDriverTriggerLevelSettings* pSettings) = 0;
        virtual void onAutoLevelDataChanged(OrvelPDDriverTriggerLevelSettings* pSettings) = 0;

    protected:
        // Never deleted through this interface.
        ~IAutoLevelObserver() = default;
    };

    static constexpr int s_rawDataSize = 5;
    static constexpr int s_autoLevelDataSize = 9;
    static constexpr int s_millivoltsPerStep = 5;
    // The largest level the 16-bit field of 5 mV steps carries.
    static constexpr int s_maximumTriggerLevel = 0xFFFF * s_millivoltsPerStep;

    OrvelPDDriverTriggerLevelSettings();
    // Precondition: exactly 5 bytes (fromRawData checks device data). The
    // auto-level properties are not set.
    explicit OrvelPDDriverTriggerLevelSettings(const QVector<unsigned char>& data);
    // Copies the values; the copy starts without observers.
    OrvelPDDriverTriggerLevelSettings(const OrvelPDDriverTriggerLevelSettings& other);
    ~OrvelPDDriverTriggerLevelSettings() override;
    // Copies the values; each record keeps its own observers.
    OrvelPDDriverTriggerLevelSettings& operator=(const OrvelPDDriverTriggerLevelSettings& other);

    // A record of another length is an error result and leaves pResult alone.
    static USBResult fromRawData(const QVector<unsigned char>& data, OrvelPDDriverTriggerLevelSettings* pResult);

    // Whether a level (mV) fits the record. The encoder saturates a level that
    // does not; callers that take one from a user check it here.
    static bool isValidTriggerLevel(double millivolts);

    // Each level truncated to whole millivolts, saturated into
    // [0, s_maximumTriggerLevel], then in steps of 5 mV (remainder dropped).
    QVector<unsigned char> toRawData() const;

    // Precondition: exactly 9 bytes. Stores the four levels and the status,
    // marks the data valid, then tells every observer.
    void setAutoLevelData(const QVector<unsigned char>& data);
    // The same for device data: another length is an error result and
    // changes nothing.
    USBResult applyAutoLevelData(const QVector<unsigned char>& data);

    void registerObserver(IAutoLevelObserver* pObserver);
    void deregisterObserver(IAutoLevelObserver* pObserver);

private:
    QList<IAutoLevelObserver*> m_observers;
};
