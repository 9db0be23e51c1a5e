#include "OrvelDriverProcessSettings.h"

#include "OrvelAssert.h"
#include "OrvelPropertyRange.h"
#include "OrvelRawValue.h"
#include "OrvelSettingsValue.h"
#include "SaturatingConversion.h"
#include "USBUtils.h"

#include <QSettings>

#include <algorithm>
#include <vector>

namespace {

using Traits = OrvelDriverProcessSettingsTraits;
using Bytes = CT<unsigned char>::Vector;

enum class Kind {
    Byte,        // low 8 bits
    U16,         // low 16 bits, little-endian
    U32,         // low 32 bits, little-endian
    Frequency16, // tenths, saturated to 16 bits
    Frequency32, // tenths, saturated to 32 bits
    Flag,        // 1 or 0
    BinningFlag, // 1 when any binning is set; not read back
    Zero         // reserved byte
};

struct Field
{
    Kind kind;
    Traits::Property property;
};

using Layout = std::vector<Field>;

int sizeOf(Kind kind)
{
    switch (kind) {
    case Kind::U16:
    case Kind::Frequency16:
        return 2;
    case Kind::U32:
    case Kind::Frequency32:
        return 4;
    default:
        return 1;
    }
}

int lengthOf(const Layout& layout)
{
    int length = 0;
    for (const Field& field : layout)
        length += sizeOf(field.kind);
    return length;
}

// --- Layouts by model and firmware major ------------------------------------

Layout layout_5_1(int)
{
    return {{Kind::Byte, Traits::Averaging},      {Kind::U16, Traits::ScanCount},
            {Kind::Byte, Traits::TriggerSource},  {Kind::U16, Traits::IntegrationTime},
            {Kind::Byte, Traits::ProcessSpeed}};
}

// A major of 0 or below reads as the first firmware's layout everywhere
// (encoding, decoding and length), so the three always agree.
Layout layout_11_1(int major)
{
    if (major < 2)
        return layout_5_1(major);
    Layout layout{{Kind::Byte, Traits::Averaging},     {Kind::U16, Traits::ScanCount},
                  {Kind::Byte, Traits::TriggerSource}, {Kind::U32, Traits::IntegrationTime},
                  {Kind::Byte, Traits::ProcessSpeed},  {Kind::Frequency16, Traits::TriggerFrequency}};
    if (major >= 3)
        layout.push_back({Kind::Byte, Traits::SyncOutMode});
    return layout;
}

Layout layout_13_1(int major)
{
    return {{Kind::Byte, Traits::Averaging},
            {Kind::U16, Traits::ScanCount},
            {Kind::Byte, Traits::TriggerSource},
            {major < 2 ? Kind::U16 : Kind::U32, Traits::IntegrationTime},
            {Kind::Byte, Traits::ProcessSpeed},
            {Kind::Frequency16, Traits::TriggerFrequency},
            {Kind::Byte, Traits::SyncOutMode}};
}

Layout layout_18(int major)
{
    Layout layout{{Kind::Byte, Traits::Averaging},
                  {Kind::U16, Traits::ScanCount},
                  {Kind::Byte, Traits::TriggerSource},
                  {Kind::U32, Traits::IntegrationTime},
                  {major < 4 ? Kind::Frequency16 : Kind::Frequency32, Traits::TriggerFrequency},
                  {Kind::Byte, Traits::SyncOutMode},
                  {Kind::Flag, Traits::SyncActiveLow},
                  {Kind::Byte, Traits::AuxOutMode},
                  {Kind::Flag, Traits::AuxActiveLow},
                  {Kind::Byte, Traits::OutCycleCount},
                  {Kind::Byte, Traits::IntegrationMode},
                  {Kind::Byte, Traits::IntegrationModeCode}};
    if (major >= 5)
        layout.push_back({Kind::Byte, Traits::Property15});
    if (major >= 6)
        layout.push_back({Kind::BinningFlag, Traits::Binning});
    return layout;
}

Layout layout_18_1(int major)
{
    return layout_18(major);
}

// (18,2) exists only with firmware major 6 and above.
Layout layout_18_2(int)
{
    return layout_18(6);
}

Layout layout_24_1(int)
{
    return {{Kind::U16, Traits::ScanCount},
            {Kind::Byte, Traits::TriggerSource},
            {Kind::U32, Traits::IntegrationTime},
            {Kind::Frequency16, Traits::TriggerFrequency},
            {Kind::Byte, Traits::SyncOutMode},
            {Kind::Zero, Traits::ScanCount}};
}

Layout layout_20_1(int major)
{
    Layout layout = layout_24_1(major);
    layout.push_back({Kind::Byte, Traits::DACGain});
    return layout;
}

struct Model
{
    const USBDeviceDescriptor* pDescriptor;
    Layout (*layout)(int major);
    Bytes (OrvelDriverProcessSettings::*encode)(const USBFirmwareVersion&) const;
    void (OrvelDriverProcessSettings::*decode)(const USBFirmwareVersion&, const Bytes&);
};

const Model s_models[] = {
    {&OrvelTraits::Device_5_1, layout_5_1, &OrvelDriverProcessSettings::toRawDataDevice_5_1,
     &OrvelDriverProcessSettings::loadFromDevice_5_1},
    {&OrvelTraits::Device_11_1, layout_11_1, &OrvelDriverProcessSettings::toRawDataDevice_11_1,
     &OrvelDriverProcessSettings::loadFromDevice_11_1},
    {&OrvelTraits::Device_12_1, layout_5_1, &OrvelDriverProcessSettings::toRawDataDevice_12_1,
     &OrvelDriverProcessSettings::loadFromDevice_12_1},
    {&OrvelTraits::Device_13_1, layout_13_1, &OrvelDriverProcessSettings::toRawDataDevice_13_1,
     &OrvelDriverProcessSettings::loadFromDevice_13_1},
    {&OrvelTraits::Device_18_1, layout_18_1, &OrvelDriverProcessSettings::toRawDataDevice_18_1,
     &OrvelDriverProcessSettings::loadFromDevice_18_1},
    {&OrvelTraits::Device_18_2, layout_18_2, &OrvelDriverProcessSettings::toRawDataDevice_18_2,
     &OrvelDriverProcessSettings::loadFromDevice_18_2},
    {&OrvelTraits::Device_20_1, layout_20_1, &OrvelDriverProcessSettings::toRawDataDevice_20_1,
     &OrvelDriverProcessSettings::loadFromDevice_20_1},
    {&OrvelTraits::Device_24_1, layout_24_1, &OrvelDriverProcessSettings::toRawDataDevice_24_1,
     &OrvelDriverProcessSettings::loadFromDevice_24_1},
};

const Model* findModel(const USBDeviceDescriptor& descriptor)
{
    for (const Model& model : s_models) {
        if (*model.pDescriptor == descriptor)
            return &model;
    }
    return nullptr;
}

const Model& requireModel(const USBDeviceDescriptor& descriptor)
{
    const Model* pModel = findModel(descriptor);
    ORVEL_ASSERT_X(pModel != nullptr, "descriptor is one of the eight known models");
    return *pModel;
}

// --- Generic encoder and decoder -----------------------------------------------

Bytes encode(const OrvelDriverProcessSettings& settings, const Layout& layout)
{
    Bytes data;
    data.reserve(lengthOf(layout));
    for (const Field& field : layout) {
        const Variant value = settings.getProperty(field.property);
        switch (field.kind) {
        case Kind::Byte:
            data.append(static_cast<unsigned char>(OrvelRawValue::integer(value) & 0xFF));
            break;
        case Kind::U16:
            USBUtils::appendUINT16(data, static_cast<unsigned short>(OrvelRawValue::integer(value) & 0xFFFF));
            break;
        case Kind::U32:
            USBUtils::appendUINT32(data, static_cast<unsigned int>(OrvelRawValue::integer(value) & 0xFFFFFFFF));
            break;
        case Kind::Frequency16:
            USBUtils::appendUINT16(
                data, static_cast<unsigned short>(toSaturatedUnsigned(value.toDouble() * 10.0, 0xFFFF)));
            break;
        case Kind::Frequency32:
            USBUtils::appendUINT32(
                data, static_cast<unsigned int>(toSaturatedUnsigned(value.toDouble() * 10.0, 0xFFFFFFFF)));
            break;
        case Kind::Flag:
            data.append(OrvelRawValue::flag(value) ? 1 : 0);
            break;
        case Kind::BinningFlag:
            data.append(OrvelRawValue::integer(value) != 0 ? 1 : 0);
            break;
        case Kind::Zero:
            data.append(0);
            break;
        }
    }
    return data;
}

void decode(OrvelDriverProcessSettings& settings, const Layout& layout, const Bytes& data)
{
    ORVEL_ASSERT(data.size() == lengthOf(layout));
    bool hasFrequency = false;
    int offset = 0;
    for (const Field& field : layout) {
        switch (field.kind) {
        case Kind::Byte:
            settings.setProperty(field.property, int(data[offset]));
            break;
        case Kind::U16:
            settings.setProperty(field.property, int(USBUtils::toUINT16(data, offset)));
            break;
        case Kind::U32:
            settings.setProperty(field.property, USBUtils::toUINT32(data, offset));
            break;
        case Kind::Frequency16:
            settings.setProperty(field.property, USBUtils::toUINT16(data, offset) / 10.0);
            hasFrequency = true;
            break;
        case Kind::Frequency32:
            settings.setProperty(field.property, USBUtils::toUINT32(data, offset) / 10.0);
            hasFrequency = true;
            break;
        case Kind::Flag:
            settings.setProperty(field.property, data[offset] == 1);
            break;
        case Kind::BinningFlag: // one bit cannot say which binning it was
        case Kind::Zero:
            break;
        }
        offset += sizeOf(field.kind);
    }
    // The early models run at a fixed internal rate they do not report.
    if (!hasFrequency)
        settings.setProperty(Traits::TriggerFrequency, 1000);
}

void decode18(OrvelDriverProcessSettings& settings, const Layout& layout, const Bytes& data)
{
    decode(settings, layout, data);
    if (!settings.hasProperty(Traits::Property15))
        settings.setProperty(Traits::Property15, 3);
}

struct SettingsKey
{
    Traits::Property property;
    const char* key;
    QVariant defaultValue;
};

// Persistence order and defaults; OutCycleCount, IntegrationModeCode and
// Property15 are derived or device-internal and not persisted.
const SettingsKey* settingsKeys(int* pCount)
{
    static const SettingsKey keys[] = {
        {Traits::Averaging, "averaging", 0},     {Traits::ScanCount, "scancount", 1},
        {Traits::TriggerSource, "trigsource", 0}, {Traits::IntegrationTime, "inttime", 10},
        {Traits::ProcessSpeed, "speed", 1},      {Traits::TriggerFrequency, "trigf", 1000.0},
        {Traits::SyncOutMode, "syncoutmode", 0}, {Traits::AuxOutMode, "auxoutmode", 0},
        {Traits::SyncActiveLow, "syncactlo", true}, {Traits::AuxActiveLow, "auxactlo", false},
        {Traits::Binning, "binning", 0},         {Traits::IntegrationMode, "intmode", 0},
        {Traits::DACGain, "dacgain", 0},
    };
    *pCount = int(sizeof(keys) / sizeof(keys[0]));
    return keys;
}

} // namespace

OrvelDriverProcessSettings::OrvelDriverProcessSettings()
{
    setProperty(Averaging, 0);
    setProperty(ScanCount, 1);
    setProperty(TriggerSource, 0);
    setProperty(IntegrationTime, 10);
    setProperty(ProcessSpeed, 1);
    setProperty(TriggerFrequency, 1000);
    setProperty(SyncOutMode, 0);
    setProperty(SyncActiveLow, true);
    setProperty(AuxOutMode, 0);
    setProperty(AuxActiveLow, false);
    setProperty(OutCycleCount, 2);
    setProperty(Binning, 0);
    setProperty(IntegrationMode, 0);
    setProperty(IntegrationModeCode, 1);
    setProperty(DACGain, 0);
    setProperty(Property15, 3);
}

OrvelDriverProcessSettings::OrvelDriverProcessSettings(OrvelTraits::Averaging averaging, int scanCount,
                                                       OrvelTraits::TriggerSource triggerSource, int integrationTime,
                                                       OrvelTraits::ProcessSpeed processSpeed,
                                                       OrvelTraits::Binning binning, int triggerFrequency)
{
    setProperty(Averaging, int(averaging));
    setProperty(ScanCount, scanCount);
    setProperty(TriggerSource, int(triggerSource));
    setProperty(IntegrationTime, integrationTime);
    setProperty(ProcessSpeed, int(processSpeed));
    setProperty(TriggerFrequency, triggerFrequency);
    setProperty(Binning, int(binning));
}

OrvelDriverProcessSettings::OrvelDriverProcessSettings(const USBDeviceDescriptor& descriptor,
                                                       const USBFirmwareVersion& firmwareVersion,
                                                       const Bytes& data)
{
    const Model& model = requireModel(descriptor);
    (this->*model.decode)(firmwareVersion, data);
}

USBResult OrvelDriverProcessSettings::fromRawData(const USBDeviceDescriptor& descriptor,
                                                  const USBFirmwareVersion& firmwareVersion, const Bytes& data,
                                                  OrvelDriverProcessSettings* pResult)
{
    const Model* pModel = findModel(descriptor);
    if (!pModel)
        return USBResult(QStringLiteral("Unknown device type %1.%2.").arg(descriptor.deviceID).arg(descriptor.version),
                         USBResult::Error);
    if (descriptor == OrvelTraits::Device_18_2 && firmwareVersion.majorVersion < 6)
        return USBResult(QStringLiteral("Unsupported firmware version %1.%2.")
                             .arg(firmwareVersion.majorVersion)
                             .arg(firmwareVersion.minorVersion),
                         USBResult::Error);
    const int expected = lengthOf(pModel->layout(firmwareVersion.majorVersion));
    if (data.size() != expected)
        return USBResult(QStringLiteral("Unexpected process settings length %1 (expected %2).")
                             .arg(data.size())
                             .arg(expected),
                         USBResult::Error);
    *pResult = OrvelDriverProcessSettings(descriptor, firmwareVersion, data);
    return USBResult();
}

int OrvelDriverProcessSettings::getAverageCount() const
{
    const int exponent = getProperty(Averaging).toInt();
    ORVEL_ASSERT(exponent >= 0 && exponent <= 15);
    return 1 << exponent;
}

Bytes OrvelDriverProcessSettings::toRawData(const USBDeviceDescriptor& descriptor,
                                            const USBFirmwareVersion& firmwareVersion) const
{
    const Model& model = requireModel(descriptor);
    return (this->*model.encode)(firmwareVersion);
}

int OrvelDriverProcessSettings::getExpectedReturnDataCount(const USBDeviceDescriptor& descriptor,
                                                          const USBFirmwareVersion& firmwareVersion)
{
    return lengthOf(requireModel(descriptor).layout(firmwareVersion.majorVersion));
}

bool OrvelDriverProcessSettings::carriesTriggerFrequency(const USBDeviceDescriptor& descriptor,
                                                         const USBFirmwareVersion& firmwareVersion)
{
    return getMaximumTriggerFrequency(descriptor, firmwareVersion) > 0.0;
}

double OrvelDriverProcessSettings::getMaximumTriggerFrequency(const USBDeviceDescriptor& descriptor,
                                                              const USBFirmwareVersion& firmwareVersion)
{
    const Model* pModel = findModel(descriptor);
    if (!pModel)
        return 0.0;
    for (const Field& field : pModel->layout(firmwareVersion.majorVersion)) {
        if (field.kind == Kind::Frequency16)
            return s_maximumTriggerFrequency16;
        if (field.kind == Kind::Frequency32)
            return s_maximumTriggerFrequency32;
    }
    return 0.0;
}

void OrvelDriverProcessSettings::matchPropertyValue(Property property, const Range<double>& range)
{
    OrvelPropertyRange::match(*this, property, range);
}

void OrvelDriverProcessSettings::matchPropertyValue(Property property, const Range<int>& range)
{
    OrvelPropertyRange::match(*this, property, range);
}

template <typename T>
void OrvelDriverProcessSettings::matchPropertyValue(Property property, const QSet<T>& values)
{
    if (values.isEmpty())
        return;
    // Compared as int, the type the record stores: a stored value need not be
    // one of the enumeration's named values.
    const int current = getProperty(property).toInt();
    for (const T member : values) {
        if (int(member) == current)
            return;
    }
    // The smallest member, not the first of the set's hash order, so the
    // outcome is the same in every process.
    setProperty(property, int(*std::min_element(values.cbegin(), values.cend())));
}

template void OrvelDriverProcessSettings::matchPropertyValue<OrvelTraits::Averaging>(
    Property, const QSet<OrvelTraits::Averaging>&);
template void OrvelDriverProcessSettings::matchPropertyValue<OrvelTraits::PortOutMode>(
    Property, const QSet<OrvelTraits::PortOutMode>&);
template void OrvelDriverProcessSettings::matchPropertyValue<OrvelTraits::IntegrationtMode>(
    Property, const QSet<OrvelTraits::IntegrationtMode>&);
template void OrvelDriverProcessSettings::matchPropertyValue<OrvelTraits::TriggerSource>(
    Property, const QSet<OrvelTraits::TriggerSource>&);

void OrvelDriverProcessSettings::saveToGlobalSettings(QSettings& settings) const
{
    int count = 0;
    const SettingsKey* keys = settingsKeys(&count);
    settings.beginGroup(QStringLiteral("process"));
    for (int i = 0; i < count; ++i)
        settings.setValue(QLatin1String(keys[i].key), QVariant(getProperty(keys[i].property)));
    settings.endGroup();
}

void OrvelDriverProcessSettings::loadFromGlobalSettings(QSettings& settings)
{
    int count = 0;
    const SettingsKey* keys = settingsKeys(&count);
    settings.beginGroup(QStringLiteral("process"));
    for (int i = 0; i < count; ++i) {
        const QVariant value = OrvelSettingsValue::read(settings, QLatin1String(keys[i].key), keys[i].defaultValue);
        setProperty(keys[i].property, value);
    }
    settings.endGroup();
}

void OrvelDriverProcessSettings::applyIntegrationModeRule()
{
    int code = 1;
    if (getProperty(IntegrationMode).toInt() == 1) {
        setProperty(SyncOutMode, 2);
        setProperty(SyncActiveLow, true);
        code = 3;
    }
    setProperty(IntegrationModeCode, code);
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_5_1(const USBFirmwareVersion& firmwareVersion) const
{
    return encode(*this, layout_5_1(firmwareVersion.majorVersion));
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_11_1(const USBFirmwareVersion& firmwareVersion) const
{
    return encode(*this, layout_11_1(firmwareVersion.majorVersion));
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_12_1(const USBFirmwareVersion& firmwareVersion) const
{
    return toRawDataDevice_5_1(firmwareVersion);
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_13_1(const USBFirmwareVersion& firmwareVersion) const
{
    return encode(*this, layout_13_1(firmwareVersion.majorVersion));
}

// The (18,x) encoders store what integration mode 1 implies before encoding;
// the record the camera encodes is its own copy, never a const object.
Bytes OrvelDriverProcessSettings::toRawDataDevice_18_1(const USBFirmwareVersion& firmwareVersion) const
{
    const_cast<OrvelDriverProcessSettings*>(this)->applyIntegrationModeRule();
    return encode(*this, layout_18_1(firmwareVersion.majorVersion));
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_18_2(const USBFirmwareVersion& firmwareVersion) const
{
    ORVEL_ASSERT_X(firmwareVersion.majorVersion >= 6, "firmwareVersion.majorVersion >= 6");
    const_cast<OrvelDriverProcessSettings*>(this)->applyIntegrationModeRule();
    return encode(*this, layout_18_2(firmwareVersion.majorVersion));
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_20_1(const USBFirmwareVersion& firmwareVersion) const
{
    return encode(*this, layout_20_1(firmwareVersion.majorVersion));
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_24_1(const USBFirmwareVersion& firmwareVersion) const
{
    return encode(*this, layout_24_1(firmwareVersion.majorVersion));
}

void OrvelDriverProcessSettings::loadFromDevice_5_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, layout_5_1(firmwareVersion.majorVersion), data);
}

void OrvelDriverProcessSettings::loadFromDevice_11_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, layout_11_1(firmwareVersion.majorVersion), data);
}

void OrvelDriverProcessSettings::loadFromDevice_12_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, layout_5_1(firmwareVersion.majorVersion), data);
}

void OrvelDriverProcessSettings::loadFromDevice_13_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, layout_13_1(firmwareVersion.majorVersion), data);
}

void OrvelDriverProcessSettings::loadFromDevice_18_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode18(*this, layout_18_1(firmwareVersion.majorVersion), data);
}

void OrvelDriverProcessSettings::loadFromDevice_18_2(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    ORVEL_ASSERT_X(firmwareVersion.majorVersion >= 6, "firmwareVersion.majorVersion >= 6");
    decode18(*this, layout_18_2(firmwareVersion.majorVersion), data);
}

void OrvelDriverProcessSettings::loadFromDevice_20_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, layout_20_1(firmwareVersion.majorVersion), data);
}

void OrvelDriverProcessSettings::loadFromDevice_24_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, layout_24_1(firmwareVersion.majorVersion), data);
}
