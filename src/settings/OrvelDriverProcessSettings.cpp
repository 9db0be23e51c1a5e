/*
 * Converts a camera's acquisition settings to and from the raw process record, using per-model
 * field lists from OrvelDriverCameraModel instead of code written for each model. The model is
 * found from the USB descriptor and its layout is chosen by firmware version. encodeLayout and
 * decode walk the same field list, so byte positions, widths and lengthOf always match. Before
 * encoding, models with the integration-mode rule may rewrite the sync-out and
 * integration-mode-code properties. fromRawData is the checked entry point for device data, while
 * the decoding constructor and the loadFromDevice forms assert instead, and the settings are also
 * kept in a QSettings group named process.
 */
#include "OrvelDriverProcessSettings.h"

#include "OrvelAssert.h"
#include "OrvelDriverCameraModel.h"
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
using Model = OrvelDriverCameraModel;
using Field = Model::ProcessField;
using Kind = Field::Kind;
using Layout = Model::ProcessLayout;

// Byte width of one field kind in the record; Byte, Flag, BinningFlag and Zero fall to the default
// branch and take one byte.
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

// Record length is the sum of field widths, e.g. a layout of Byte, U16 and Frequency32 gives 1 + 2
// + 4 = 7 bytes; an empty layout gives 0.
int lengthOf(const Layout& layout)
{
    int length = 0;
    for (const Field& field : layout)
        length += sizeOf(field.kind);
    return length;
}

// Unlike fromRawData and getMaximumTriggerFrequency, which turn an unknown descriptor into an
// error or 0.0, this asserts that the model exists before dereferencing it.
const Model& requireModel(const USBDeviceDescriptor& descriptor)
{
    const Model* pModel = Model::find(descriptor);
    ORVEL_ASSERT_X(pModel != nullptr, "descriptor is one of the eight known models");
    return *pModel;
}

// The firmware below the model's first process record is a broken invariant.
void requireFirmware(const Model& model, const USBFirmwareVersion& firmwareVersion)
{
    // Only the major version is compared, e.g. a minimum of 3 accepts 3.0 and 4.2 but rejects 2.9.
    if (firmwareVersion.majorVersion >= model.processRecordMinimumMajor)
        return;
    const QByteArray text =
        "firmwareVersion.majorVersion >= " + QByteArray::number(model.processRecordMinimumMajor);
    ORVEL_ASSERT_X(false, text.constData());
}

// A Zero field names a property but sends only a padding byte, so it does not count as carrying
// it; decode then still applies the model's default for that property.
bool carries(const Layout& layout, Traits::Property property)
{
    for (const Field& field : layout) {
        if (field.property == property && field.kind != Kind::Zero)
            return true;
    }
    return false;
}

const Layout& layoutOf(const Model& model, const USBFirmwareVersion& firmwareVersion)
{
    return model.processLayout.at(firmwareVersion);
}

// The rule of the models where integration mode 1 drives the sync-out port.
void applyIntegrationModeRule(OrvelDriverProcessSettings& settings)
{
    // Code 1 is sent for every integration mode except 1. For mode 1 the sync-out mode is forced
    // to 2, active-low to true, and the code becomes 3, overwriting whatever the caller had set.
    int code = 1;
    if (settings.getProperty(Traits::IntegrationMode).toInt() == 1) {
        settings.setProperty(Traits::SyncOutMode, 2);
        settings.setProperty(Traits::SyncActiveLow, true);
        code = 3;
    }
    settings.setProperty(Traits::IntegrationModeCode, code);
}

// --- Generic encoder and decoder -----------------------------------------------

Bytes encodeLayout(const OrvelDriverProcessSettings& settings, const Layout& layout)
{
    Bytes data;
    // Every case below appends exactly sizeOf bytes, so the result is exactly lengthOf(layout)
    // long and this reserve is never outgrown.
    data.reserve(lengthOf(layout));
    for (const Field& field : layout) {
        const Variant value = settings.getProperty(field.property);
        switch (field.kind) {
        case Kind::Byte:
            // Integers are masked, not clamped: 300 goes out as 300 & 0xFF = 44.
            data.append(static_cast<unsigned char>(OrvelRawValue::integer(value) & 0xFF));
            break;
        case Kind::U16:
            USBUtils::appendUINT16(data, static_cast<unsigned short>(OrvelRawValue::integer(value) & 0xFFFF));
            break;
        case Kind::U32:
            USBUtils::appendUINT32(data, static_cast<unsigned int>(OrvelRawValue::integer(value) & 0xFFFFFFFF));
            break;
        // Frequencies are sent in tenths and saturate: 1000.0 becomes 10000, while 7000.0 would be
        // 70000 and is held at 0xFFFF = 65535, which is s_maximumTriggerFrequency16 (6553.5).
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
        // Any nonzero binning sends 1, so the different nonzero binnings cannot be told apart in
        // the record.
        case Kind::BinningFlag:
            data.append(OrvelRawValue::integer(value) != 0 ? 1 : 0);
            break;
        // Padding: one 0 byte whatever the property holds.
        case Kind::Zero:
            data.append(0);
            break;
        }
    }
    return data;
}

void decode(OrvelDriverProcessSettings& settings, const Model& model,
            const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    requireFirmware(model, firmwareVersion);
    const Layout& layout = layoutOf(model, firmwareVersion);
    // Exact length is a precondition here; device data of unknown length must go through
    // fromRawData.
    ORVEL_ASSERT(data.size() == lengthOf(layout));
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
            // Stored as the unsigned value toUINT32 returns, without the int conversion used for
            // Byte and U16.
            settings.setProperty(field.property, USBUtils::toUINT32(data, offset));
            break;
        case Kind::Frequency16:
            // Tenths back to units: a raw 10000 decodes as 1000.0.
            settings.setProperty(field.property, USBUtils::toUINT16(data, offset) / 10.0);
            break;
        case Kind::Frequency32:
            settings.setProperty(field.property, USBUtils::toUINT32(data, offset) / 10.0);
            break;
        case Kind::Flag:
            // Only a byte of exactly 1 reads as true; 2 or 255 read as false.
            settings.setProperty(field.property, data[offset] == 1);
            break;
        case Kind::BinningFlag: // one bit cannot say which binning it was
        case Kind::Zero:
            break;
        }
        // The position advances after the switch, so skipped BinningFlag and Zero fields still
        // count and later fields stay aligned.
        offset += sizeOf(field.kind);
    }
    // What the layout leaves out, for example the fixed internal rate of the
    // early models, which they do not report.
    for (auto value = model.processDecodeDefaults.cbegin(); value != model.processDecodeDefaults.cend();
         ++value) {
        // Defaults fill only properties the layout leaves out or sends only as Zero; decoded
        // values are never overwritten, and properties absent from the defaults keep whatever the
        // object already held.
        if (!carries(layout, value.key()))
            settings.setProperty(value.key(), value.value());
    }
}

Bytes encode(OrvelDriverProcessSettings& settings, const Model& model,
             const USBFirmwareVersion& firmwareVersion)
{
    requireFirmware(model, firmwareVersion);
    // The rule runs before encoding so its rewritten values are what go into the bytes; it changes
    // the settings object itself.
    if (model.processIntegrationModeRule)
        applyIntegrationModeRule(settings);
    return encodeLayout(settings, layoutOf(model, firmwareVersion));
}

// One persisted property: its key inside the process group and the fallback passed to
// OrvelSettingsValue::read when loading.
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
    // A function-local static, so the returned pointer outlives the call; the count comes from the
    // array size, so adding a row needs no other change.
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

// Every property of the enumeration gets a value, so encodeLayout finds a value for any field a
// layout names.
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
    // Enumerations are stored as int, the type decode and matchPropertyValue work with.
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
    // Asserts a known model, firmware at or above the model's minimum and an exact length;
    // fromRawData checks the same three things as errors first.
    decode(*this, requireModel(descriptor), firmwareVersion, data);
}

USBResult OrvelDriverProcessSettings::fromRawData(const USBDeviceDescriptor& descriptor,
                                                  const USBFirmwareVersion& firmwareVersion, const Bytes& data,
                                                  OrvelDriverProcessSettings* pResult)
{
    // The checks run in the order decode would assert them, so a record that passes all three
    // cannot trip an assertion in the constructor below.
    const Model* pModel = Model::find(descriptor);
    if (!pModel)
        return USBResult(QStringLiteral("Unknown device type %1.%2.").arg(descriptor.deviceID).arg(descriptor.version),
                         USBResult::Error);
    if (firmwareVersion.majorVersion < pModel->processRecordMinimumMajor)
        return USBResult(QStringLiteral("Unsupported firmware version %1.%2.")
                             .arg(firmwareVersion.majorVersion)
                             .arg(firmwareVersion.minorVersion),
                         USBResult::Error);
    const int expected = lengthOf(layoutOf(*pModel, firmwareVersion));
    if (data.size() != expected)
        return USBResult(QStringLiteral("Unexpected process settings length %1 (expected %2).")
                             .arg(data.size())
                             .arg(expected),
                         USBResult::Error);
    *pResult = OrvelDriverProcessSettings(descriptor, firmwareVersion, data);
    // pResult is written only on this path, after all three checks have passed.
    return USBResult();
}

int OrvelDriverProcessSettings::getAverageCount() const
{
    // Averaging is an exponent: 4 gives 1 << 4 = 16 averaged scans, and 15 gives the largest,
    // 32768.
    const int exponent = getProperty(Averaging).toInt();
    ORVEL_ASSERT(exponent >= 0 && exponent <= 15);
    return 1 << exponent;
}

Bytes OrvelDriverProcessSettings::toRawData(const USBDeviceDescriptor& descriptor,
                                            const USBFirmwareVersion& firmwareVersion) const
{
    // The record a camera encodes is its own copy, never a const object.
    return encode(const_cast<OrvelDriverProcessSettings&>(*this), requireModel(descriptor), firmwareVersion);
}

int OrvelDriverProcessSettings::getExpectedReturnDataCount(const USBDeviceDescriptor& descriptor,
                                                          const USBFirmwareVersion& firmwareVersion)
{
    // Uses the same lengthOf and layout as the encoder and decoder, so it matches any record
    // toRawData builds for this model and firmware.
    return lengthOf(layoutOf(requireModel(descriptor), firmwareVersion));
}

bool OrvelDriverProcessSettings::carriesTriggerFrequency(const USBDeviceDescriptor& descriptor,
                                                         const USBFirmwareVersion& firmwareVersion)
{
    // Derived from the maximum, so a layout without a Frequency16 or Frequency32 field, or an
    // unknown model, gives false.
    return getMaximumTriggerFrequency(descriptor, firmwareVersion) > 0.0;
}

double OrvelDriverProcessSettings::getMaximumTriggerFrequency(const USBDeviceDescriptor& descriptor,
                                                              const USBFirmwareVersion& firmwareVersion)
{
    const Model* pModel = Model::find(descriptor);
    if (!pModel)
        return 0.0;
    // The first frequency field in the layout decides; Frequency16 gives 6553.5, the largest value
    // that 65535 tenths can hold.
    for (const Field& field : layoutOf(*pModel, firmwareVersion)) {
        if (field.kind == Kind::Frequency16)
            return s_maximumTriggerFrequency16;
        if (field.kind == Kind::Frequency32)
            return s_maximumTriggerFrequency32;
    }
    return 0.0;
}

void OrvelDriverProcessSettings::matchPropertyValue(Property property, const Range<double>& range)
{
    // Both range overloads defer to OrvelPropertyRange::match, where the range rules live.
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
    // Returns on the first member equal to the stored value; e.g. with {2, 5}, a stored 5 stays,
    // while a stored 7 falls through and becomes 2.
    for (const T member : values) {
        if (int(member) == current)
            return;
    }
    // The smallest member, not the first of the set's hash order, so the
    // outcome is the same in every process.
    setProperty(property, int(*std::min_element(values.cbegin(), values.cend())));
}

// The template body lives only in this file, so an enumeration type not instantiated here will not
// link.
template void OrvelDriverProcessSettings::matchPropertyValue<OrvelTraits::Averaging>(
    Property, const QSet<OrvelTraits::Averaging>&);
template void OrvelDriverProcessSettings::matchPropertyValue<OrvelTraits::PortOutMode>(
    Property, const QSet<OrvelTraits::PortOutMode>&);
template void OrvelDriverProcessSettings::matchPropertyValue<OrvelTraits::IntegrationtMode>(
    Property, const QSet<OrvelTraits::IntegrationtMode>&);
template void OrvelDriverProcessSettings::matchPropertyValue<OrvelTraits::TriggerSource>(
    Property, const QSet<OrvelTraits::TriggerSource>&);

// Writes only the thirteen keys of settingsKeys; OutCycleCount, IntegrationModeCode and Property15
// are left out. beginGroup and endGroup must pair so that later keys do not land in the group.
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
        // Each key's table default is the fallback handed to read, e.g. 10 for inttime and true
        // for syncactlo.
        const QVariant value = OrvelSettingsValue::read(settings, QLatin1String(keys[i].key), keys[i].defaultValue);
        setProperty(keys[i].property, value);
    }
    settings.endGroup();
}

// The per-model forms: each reads its model's record.

Bytes OrvelDriverProcessSettings::toRawDataDevice_5_1(const USBFirmwareVersion& firmwareVersion) const
{
    // Each wrapper passes a fixed descriptor constant, so it behaves exactly like toRawData for
    // that model, including the firmware assertion.
    return toRawData(OrvelTraits::Device_5_1, firmwareVersion);
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_11_1(const USBFirmwareVersion& firmwareVersion) const
{
    return toRawData(OrvelTraits::Device_11_1, firmwareVersion);
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_12_1(const USBFirmwareVersion& firmwareVersion) const
{
    return toRawData(OrvelTraits::Device_12_1, firmwareVersion);
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_13_1(const USBFirmwareVersion& firmwareVersion) const
{
    return toRawData(OrvelTraits::Device_13_1, firmwareVersion);
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_18_1(const USBFirmwareVersion& firmwareVersion) const
{
    return toRawData(OrvelTraits::Device_18_1, firmwareVersion);
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_18_2(const USBFirmwareVersion& firmwareVersion) const
{
    return toRawData(OrvelTraits::Device_18_2, firmwareVersion);
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_20_1(const USBFirmwareVersion& firmwareVersion) const
{
    return toRawData(OrvelTraits::Device_20_1, firmwareVersion);
}

Bytes OrvelDriverProcessSettings::toRawDataDevice_24_1(const USBFirmwareVersion& firmwareVersion) const
{
    return toRawData(OrvelTraits::Device_24_1, firmwareVersion);
}

void OrvelDriverProcessSettings::loadFromDevice_5_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    // Decodes into this object, so properties that neither the layout nor the model defaults touch
    // keep their current values.
    decode(*this, requireModel(OrvelTraits::Device_5_1), firmwareVersion, data);
}

void OrvelDriverProcessSettings::loadFromDevice_11_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, requireModel(OrvelTraits::Device_11_1), firmwareVersion, data);
}

void OrvelDriverProcessSettings::loadFromDevice_12_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, requireModel(OrvelTraits::Device_12_1), firmwareVersion, data);
}

void OrvelDriverProcessSettings::loadFromDevice_13_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, requireModel(OrvelTraits::Device_13_1), firmwareVersion, data);
}

void OrvelDriverProcessSettings::loadFromDevice_18_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, requireModel(OrvelTraits::Device_18_1), firmwareVersion, data);
}

void OrvelDriverProcessSettings::loadFromDevice_18_2(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, requireModel(OrvelTraits::Device_18_2), firmwareVersion, data);
}

void OrvelDriverProcessSettings::loadFromDevice_20_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    decode(*this, requireModel(OrvelTraits::Device_20_1), firmwareVersion, data);
}

void OrvelDriverProcessSettings::loadFromDevice_24_1(const USBFirmwareVersion& firmwareVersion, const Bytes& data)
{
    // Same assertions as the decoding constructor; the length is not returned as an error, so
    // unchecked device data belongs in fromRawData.
    decode(*this, requireModel(OrvelTraits::Device_24_1), firmwareVersion, data);
}
