/*
 * Maps a model (device id and device version) and a firmware major to a table of field slots, and
 * uses that one table to size, decode and build process-settings records. layoutOf picks the
 * static table. size sums its widths. read walks the table to decode little-endian values into
 * per-field slots. powerOn encodes its defaults through the same table and then decodes them with
 * read, so a power-on record for a listed model carries both its bytes and its decoded values.
 */
#include "SimProcessRecord.h"

namespace sim {

namespace {

// One field of a record and its width in bytes; the tables use widths of 1, 2 and 4, so every
// value fits the 32-bit value it is decoded into.
struct Slot
{
    ProcessRecord::Field field;
    int size;
};

using Layout = std::vector<Slot>;
using F = ProcessRecord;

// Returns the table for the model and firmware, or nullptr for a model not listed; f only matters
// for ids 11, 13 and 18 with version 1. The tables are function-local statics, so the returned
// pointers stay valid for the whole process and callers never own them.
const Layout* layoutOf(int id, int version, int f)
{
    static const Layout small = {{F::Averaging, 1},
                                 {F::ScanCount, 2},
                                 {F::TriggerSource, 1},
                                 {F::IntegrationTime, 2},
                                 {F::ProcessSpeed, 1}};
    static const Layout model11f2 = {{F::Averaging, 1},       {F::ScanCount, 2},    {F::TriggerSource, 1},
                                     {F::IntegrationTime, 4}, {F::ProcessSpeed, 1}, {F::TriggerFrequency, 2}};
    static const Layout model11f3 = {{F::Averaging, 1},       {F::ScanCount, 2},    {F::TriggerSource, 1},
                                     {F::IntegrationTime, 4}, {F::ProcessSpeed, 1}, {F::TriggerFrequency, 2},
                                     {F::SyncOutMode, 1}};
    static const Layout model13f1 = {{F::Averaging, 1},       {F::ScanCount, 2},    {F::TriggerSource, 1},
                                     {F::IntegrationTime, 2}, {F::ProcessSpeed, 1}, {F::TriggerFrequency, 2},
                                     {F::SyncOutMode, 1}};
    static const Layout model13f2 = model11f3;
    // Builds the device-18 layouts, which differ only in the trigger-frequency width and two
    // optional trailing bytes: 15 fixed bytes plus the frequency width, so model18(4, true, false)
    // gives 15 + 4 + 1 = 20.
    auto model18 = [](int frequencySize, bool property15, bool binning) {
        Layout layout = {{F::Averaging, 1},
                         {F::ScanCount, 2},
                         {F::TriggerSource, 1},
                         {F::IntegrationTime, 4},
                         {F::TriggerFrequency, frequencySize},
                         {F::SyncOutMode, 1},
                         {F::SyncActiveLow, 1},
                         {F::AuxOutMode, 1},
                         {F::AuxActiveLow, 1},
                         {F::OutCycleCount, 1},
                         {F::IntegrationMode, 1},
                         {F::IntegrationModeCode, 1}};
        if (property15)
            layout.push_back({F::Property15, 1});
        if (binning)
            layout.push_back({F::Binning, 1});
        return layout;
    };
    static const Layout model18f3 = model18(2, false, false);
    static const Layout model18f4 = model18(4, false, false);
    static const Layout model18f5 = model18(4, true, false);
    static const Layout model18f6 = model18(4, true, true);
    static const Layout model24 = {{F::ScanCount, 2},        {F::TriggerSource, 1}, {F::IntegrationTime, 4},
                                   {F::TriggerFrequency, 2}, {F::SyncOutMode, 1},   {F::Reserved, 1}};
    // Copies model24 and appends the DAC gain, so (20,1) is (24,1) plus one trailing byte: 11 + 1
    // = 12.
    static const Layout model20 = [] {
        Layout layout = model24;
        layout.push_back({F::DACGain, 1});
        return layout;
    }();

    // Each branch tests both id and version, so a listed id with another version, apart from 18
    // version 2, falls through to nullptr.
    if (version == 1 && (id == 5 || id == 12))
        return &small;
    if (version == 1 && id == 11)
        return f < 2 ? &small : (f == 2 ? &model11f2 : &model11f3);
    if (version == 1 && id == 13)
        return f < 2 ? &model13f1 : &model13f2;
    if (id == 18 && version == 1)
        return f < 4 ? &model18f3 : (f == 4 ? &model18f4 : (f == 5 ? &model18f5 : &model18f6));
    if (id == 18 && version == 2)
        return &model18f6;
    if (version == 1 && id == 20)
        return &model20;
    if (version == 1 && id == 24)
        return &model24;
    return nullptr;
}

// Sums the slot widths; read compares this against the byte count, so the small layout accepts
// exactly 7 bytes.
std::size_t sizeOf(const Layout& layout)
{
    std::size_t size = 0;
    for (const Slot& slot : layout)
        size += static_cast<std::size_t>(slot.size);
    return size;
}

} // namespace

std::size_t ProcessRecord::size(int deviceId, int deviceVersion, int firmwareMajor)
{
    const Layout* layout = layoutOf(deviceId, deviceVersion, firmwareMajor);
    // 0 also means no layout, since every table has at least one slot.
    return layout ? sizeOf(*layout) : 0;
}

std::optional<ProcessRecord> ProcessRecord::read(int deviceId, int deviceVersion, int firmwareMajor,
                                                 const std::vector<std::uint8_t>& bytes)
{
    const Layout* layout = layoutOf(deviceId, deviceVersion, firmwareMajor);
    // The exact-length check keeps the indexing below in range, because the loop reads precisely
    // sizeOf bytes.
    if (!layout || bytes.size() != sizeOf(*layout))
        return std::nullopt;
    ProcessRecord record;
    // Keeps the bytes as given, so bytes() returns them unchanged.
    record.m_bytes = bytes;
    std::size_t offset = 0;
    for (const Slot& slot : *layout) {
        std::uint32_t value = 0;
        // Little-endian: byte i lands at bits 8i, so a 2-byte trigger frequency of 0x10, 0x27
        // decodes to 0x2710, which is 10000.
        for (int i = 0; i < slot.size; ++i)
            value |= static_cast<std::uint32_t>(bytes[offset + static_cast<std::size_t>(i)]) << (8 * i);
        offset += static_cast<std::size_t>(slot.size);
        record.m_values[slot.field] = value;
        // Fields absent from the layout stay unmarked and at 0.
        record.m_present[slot.field] = true;
    }
    return record;
}

ProcessRecord ProcessRecord::powerOn(int deviceId, int deviceVersion, int firmwareMajor)
{
    // Indexed by Field; a field not set below powers on as 0.
    std::array<std::uint32_t, FieldCount> defaults{};
    defaults[ScanCount] = 1;
    defaults[IntegrationTime] = 10;
    defaults[ProcessSpeed] = 1;
    defaults[TriggerFrequency] = 10000;
    defaults[SyncActiveLow] = 1;
    defaults[OutCycleCount] = 2;
    defaults[IntegrationModeCode] = 1;
    defaults[Property15] = 3;

    std::vector<std::uint8_t> bytes;
    if (const Layout* layout = layoutOf(deviceId, deviceVersion, firmwareMajor)) {
        // Each default is cut to its slot's width, low byte first; the defaults here fit their
        // slots, for example 10000 in the 2-byte frequency.
        for (const Slot& slot : *layout)
            for (int i = 0; i < slot.size; ++i)
                bytes.push_back(static_cast<std::uint8_t>(defaults[slot.field] >> (8 * i)));
    }
    // Decoding the just-built bytes marks every field of the layout as present; for a model
    // without a layout the bytes are empty and read fails.
    if (std::optional<ProcessRecord> record = read(deviceId, deviceVersion, firmwareMajor, bytes))
        return *record;
    // For a model without a layout, the defaults sit in m_values, but no field is marked present
    // and bytes() is empty.
    ProcessRecord none;
    none.m_values = defaults;
    return none;
}

std::uint32_t ProcessRecord::value(Field field, std::uint32_t otherwise) const
{
    // Presence decides, not the stored value: a field decoded as 0 returns 0, not `otherwise`.
    return m_present[field] ? m_values[field] : otherwise;
}

} // namespace sim
